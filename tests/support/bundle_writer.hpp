// Writes model bundles for tests: config.json and weight.bin with exactly the
// records and tensors a test needs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kivo::testing {

// IEEE binary16 bits of a float, rounded to nearest even.
std::uint16_t f32_to_f16_bits(float f);

// Bit-packs indices (each below 2^bits) LSB-first into a little-endian bit
// stream, the layout weight.bin uses for codebook indices.
std::string pack_indices(std::span<const std::uint8_t> indices, unsigned bits);

// How a codebook tensor is laid out and whether it is stored rotated.
struct CodebookForm {
  unsigned bits = 4;
  // Rows per group; unset: the entry carries no group_size and the bundle's
  // group_size_default applies (which must then be set in config()).
  std::optional<std::uint64_t> group_size;
  bool channel = false;  // one codebook per (group, column) instead of per group
  bool rotate = false;   // store H*D-rotated along rows, with "applied": true
  std::optional<std::int64_t> seed;  // written as the entry's seed; none: no signs
  // Explicit row tiles written as "blocks"; empty: omitted (power-of-two tiles).
  std::vector<std::uint64_t> blocks;
};

// What a codebook tensor decodes to.
struct WrittenCodebook {
  // The looked-up matrix as stored (rotated domain when rotated), K*N floats:
  // exactly what decoding yields before any un-rotation.
  std::vector<float> quantised;
  // quantised with the rotation undone in double precision (= quantised
  // when not rotated).
  std::vector<double> expected;
  std::vector<std::uint64_t> tiles;  // rotation tiles used
};

// The forward (inverse=false) or inverse blocked signed Walsh-Hadamard
// rotation along rows, in double precision: an independent reference for
// tests. The sign seed only applies when given.
void rotate_rows_reference(std::vector<double>& m, std::uint64_t rows, std::uint64_t cols,
                           std::span<const std::uint64_t> tiles, std::optional<std::uint64_t> seed,
                           bool inverse);
// The base-2 expansion of n, largest part first.
std::vector<std::uint64_t> pow2_tiles_reference(std::uint64_t n);

// The bundle record with a valid, small model record and no tensor table.
nlohmann::json small_bundle_config();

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
  // A codebook tensor approximating the K x N matrix (row-major): rotated
  // first when form.rotate, then every group (or group column) quantised to
  // 2^bits f16 levels (its distinct values when they are few enough, else
  // evenly spaced), padding rows of the last group filled with index 0.
  // A seed of the bundle (config()["hadamard_seed"]) must be set before.
  WrittenCodebook add_codebook(const std::string& name, const CodebookForm& form, std::uint64_t rows,
                               std::uint64_t cols, std::span<const float> matrix);
  // Any entry as JSON, for malformed-entry tests.
  void set_entry(const std::string& name, nlohmann::json entry);

  // Writes config.json (as JSON text) and weight.bin into dir, creating it.
  void write(const std::filesystem::path& dir) const;

 private:
  nlohmann::json config_;
  std::string weights_;
};

}  // namespace kivo::testing
