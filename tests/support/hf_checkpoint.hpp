// Writes Hugging Face style checkpoints for tests: .safetensors files (one or
// sharded with model.safetensors.index.json) and a config.json with the field
// names and tensor names the published checkpoints of each family use. The
// tensors come from the fixture bundles (raw f32), read here without the
// engine, so the converter is checked against an independent writer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kivo::testing {

enum class StDtype { F32, F16, BF16 };

const char* st_dtype_name(StDtype d);

// Round to nearest even, as torch's conversions do.
std::uint16_t f32_to_bf16_bits(float f);
float bf16_bits_to_f32(std::uint16_t b);
float f16_bits_to_f32(std::uint16_t h);
// What a value reads back as after being stored in dtype d.
float stored_value(float f, StDtype d);

struct HfTensor {
  std::string name;
  std::vector<std::uint64_t> shape;
  std::vector<float> values;
  StDtype dtype = StDtype::F32;
};

// A .safetensors file from a header text and data bytes exactly as given
// (the 8-byte length is the header's size): for malformed files.
std::string safetensors_bytes(const std::string& header, const std::string& data);

// A well-formed .safetensors file: tensors in the given order, each stored in
// its own dtype, offsets contiguous.
void write_safetensors(const std::filesystem::path& file, const std::vector<HfTensor>& tensors,
                       const nlohmann::json& metadata = nlohmann::json::object());

// A fixture bundle (config.json + weight.bin with raw f32 tensors) read back.
struct FixtureBundle {
  nlohmann::json model;          // the bundle's "model" record
  std::vector<HfTensor> tensors; // in table order, dtype F32
};
FixtureBundle read_fixture_bundle(const std::filesystem::path& dir);

struct HfWriteOptions {
  StDtype dtype = StDtype::F32;  // of every tensor
  std::size_t shards = 1;        // > 1: model-0000k-of-0000n files + index
  bool extras = true;            // add the non-text tensors real checkpoints carry
};

// The checkpoint the fixture bundle `bundle_name` (e.g. "lfm2-350m_tiny")
// would have been made from: config.json in the family's own field names
// (nested text_config for the multimodal ones), tensors under the published
// names, sorted by name as the hub's files are.
void write_hf_checkpoint(const FixtureBundle& fixture, const std::string& bundle_name,
                         const std::filesystem::path& dir, const HfWriteOptions& opts = {});

// The published name of a fixture tensor for the family of bundle_name
// (identity for most; LFM2 differs).
std::string hf_tensor_name(const std::string& bundle_name, const std::string& fixture_name);

}  // namespace kivo::testing
