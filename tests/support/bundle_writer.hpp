// Writes model bundles for tests: config.json and weight.bin with exactly the
// records and tensors a test needs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kivo::testing {

// IEEE binary16 bits of a float, rounded to nearest even.
std::uint16_t f32_to_f16_bits(float f);

class BundleWriter {
 public:
  // Starts with a valid, small model record and an empty tensor table.
  BundleWriter();

  // The whole config.json object; tests may edit anything in it.
  nlohmann::json& config() { return config_; }
  nlohmann::json& model() { return config_["model"]; }
  // The bytes of weight.bin so far.
  std::string& weights() { return weights_; }

  // Appends bytes to weight.bin; returns [start, length].
  std::pair<std::uint64_t, std::uint64_t> append(std::string_view bytes);
  std::pair<std::uint64_t, std::uint64_t> append_f32(std::span<const float> values);
  std::pair<std::uint64_t, std::uint64_t> append_f16(std::span<const float> values);

  // Raw tensors, row-major: "f32" stores the floats bit for bit, "f16" rounds.
  void add_raw_f32(const std::string& name, std::vector<std::uint64_t> shape,
                   std::span<const float> values);
  void add_raw_f16(const std::string& name, std::vector<std::uint64_t> shape,
                   std::span<const float> values);
  // Any entry as JSON, for malformed-entry tests.
  void set_entry(const std::string& name, nlohmann::json entry);

  // Writes config.json (as JSON text) and weight.bin into dir, creating it.
  void write(const std::filesystem::path& dir) const;

 private:
  nlohmann::json config_;
  std::string weights_;
};

}  // namespace kivo::testing
