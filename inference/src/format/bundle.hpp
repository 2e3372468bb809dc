// A model bundle on disk: config.json (bundle and architecture records plus
// the tensor table) and weight.bin (mapped read-only).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "format/mapped_file.hpp"
#include "kivo/kernel/error.hpp"
#include "format/tensor_table.hpp"

namespace kivo {

// The architecture record under "model". Optional fields stay absent rather
// than zero: session construction tells "not given" from an explicit 0.
struct ModelConfig {
  std::uint64_t hidden_size = 0;
  std::uint64_t num_layers = 0;
  std::uint64_t num_attention_heads = 0;
  std::uint64_t num_kv_heads = 0;
  std::uint64_t intermediate_size = 0;
  std::uint64_t vocab_size = 0;
  std::uint64_t context_length = 0;
  float rope_theta = 10000.0f;
  std::optional<std::uint64_t> head_dim;
  std::optional<std::vector<std::string>> layer_types;
  std::optional<std::uint64_t> num_kv_shared_layers;
  std::optional<bool> use_double_wide_mlp;
  std::optional<std::string> hidden_act;
  std::optional<std::uint64_t> num_experts;
  std::optional<std::uint64_t> num_experts_per_tok;
  std::optional<bool> tie_word_embeddings;
  std::optional<std::uint64_t> conv_l_cache;
  std::optional<std::uint64_t> sliding_window;
  std::optional<float> partial_rotary_factor;
  std::optional<std::uint64_t> global_head_dim;
};

// The top-level record of config.json.
struct BundleConfig {
  std::string format;
  std::uint32_t format_version = 0;
  std::string quantization;
  std::uint64_t group_size_default = 0;
  std::optional<std::int64_t> hadamard_seed;
  ModelConfig model;
  nlohmann::json tensors;  // object: tensor name -> entry (last duplicate wins)
};

// Parses config.json text with the exact key rules (unknown keys ignored,
// duplicates refused, null per field). Throws EngineError(Format) with a
// message naming the key and giving line and column. Does not check the
// format tag or version.
BundleConfig parse_bundle_config(std::string_view text);

// Throws Format "missing tensor (tried a, b, ...)".
[[noreturn]] void throw_missing_tensor(std::span<const std::string> tried);

struct Bundle {
  std::filesystem::path root;
  ModelConfig model;
  std::string quantization;
  std::uint32_t format_version = 0;
  std::uint64_t group_size_default = 0;
  std::optional<std::int64_t> hadamard_seed;
  // Tensor name -> checked entry; codebook tensors stay packed until requested.
  TensorTable tensors;
  std::shared_ptr<const MappedFile> weight_map;

  // The tensor as plain floats, codebooks looked up and rotations undone.
  // Throws Format "missing tensor {}" for an unknown name.
  LoadedWeight weight_loaded(std::string_view name) const;
  // The first candidate that exists; a decoding error of an existing tensor
  // is returned at once, without trying further names.
  LoadedWeight weight_loaded_any(std::span<const std::string> names) const;
};

// The result of load for the first of names that exists: a Format error of
// one name moves on to the next, any other error is returned at once. Throws
// Format "missing tensor (tried a, b, ...)" when none exists.
template <class Load>
auto first_present(std::span<const std::string> names, Load&& load) -> decltype(load(names[0])) {
  for (const auto& n : names) {
    try {
      return load(n);
    } catch (const EngineError& e) {
      if (e.kind() != ErrorKind::Format) throw;
    }
  }
  throw_missing_tensor(names);
}

// Loads and validates a bundle directory. Throws EngineError.
Bundle load_bundle(const std::filesystem::path& dir);

}  // namespace kivo

namespace kivo {

// The architecture record as JSON (absent optional fields left out), for
// tools and diagnostics.
nlohmann::json model_config_to_json(const ModelConfig& m);

}  // namespace kivo
