// Converting a Hugging Face checkpoint (config.json, *.safetensors,
// tokenizer.json) into a bundle: the model detected (hf_detect.hpp), its
// architecture record and tensor names mapped to what the engine reads
// (hf_config.hpp, hf_tensors.hpp), and every tensor encoded (raw, or a group
// codebook, rotated or not) in parallel and streamed into weight.bin.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "convert/hf_config.hpp"
#include "convert/hf_detect.hpp"
#include "convert/hf_tensors.hpp"

namespace kivo::convert {

// The storage of projections and embedding tables in the output.
enum class Quant { F32, F16, Q8, Q4, Q3, Q2 };
// "f32", "f16", "q8", ...; nullopt for anything else.
std::optional<Quant> parse_quant(std::string_view text) noexcept;
std::string_view quant_name(Quant q) noexcept;
unsigned quant_bits(Quant q) noexcept;  // 32, 16, 8, 4, 3, 2

struct ConvertOptions {
  Quant quant = Quant::Q4;
  std::uint64_t group_size = 0;          // 0: the library default
  std::optional<bool> rotate;            // default: on for codebook output
  std::optional<std::string> model_id;
  bool keep_embeddings_f16 = false;      // embeddings raw f16 instead of quantised
  // Called after each tensor is written, one call at a time (from the pool's
  // writing stage, not necessarily the calling thread).
  std::function<void(std::size_t done, std::size_t total)> progress;
};

struct TensorReport {
  std::string name;    // in the bundle
  std::string source;  // in the checkpoint
  TensorClass cls = TensorClass::Vector;
  std::string kind;    // the encoder's kind text
  unsigned bits = 32;
  double rel_rms = 0;
  std::uint64_t values = 0;
  std::uint64_t bytes = 0;
};

struct Skipped {
  std::string name;
  std::string reason;
};

struct ConvertReport {
  Detected model;
  std::filesystem::path output;
  std::string quantization;  // the bundle's quantization text
  std::uint64_t group_size = 0;
  bool rotate = false;
  std::vector<TensorReport> tensors;  // in weight.bin order
  std::vector<Skipped> skipped;
  std::uint64_t input_bytes = 0;
  std::uint64_t output_bytes = 0;   // weight.bin + config.json + tokenizer.json
  bool tokenizer_copied = false;
  // The id the engine will infer from the output directory's name (none:
  // it falls back to its default id).
  std::optional<std::string> load_id;
  std::vector<std::string> warnings;
  double seconds = 0;
};

// The whole conversion. Nothing is left at out_dir unless it succeeds.
ConvertReport convert_checkpoint(const std::filesystem::path& src_dir, const std::filesystem::path& out_dir,
                                 const ConvertOptions& opts);

// The report as JSON (the tool's --json output).
nlohmann::json report_json(const ConvertReport& r);

}  // namespace kivo::convert
