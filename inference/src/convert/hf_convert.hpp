// Converting a Hugging Face checkpoint (config.json, *.safetensors,
// tokenizer.json) into a bundle: the model family and id, the architecture
// record mapped from the checkpoint's own field names, tensor names mapped to
// names the engine looks up, and every tensor encoded (raw, or a group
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

namespace kivo::convert {

// Model families whose checkpoints differ in names or configuration fields.
// Other tells a supported id without family rules: names and fields as they are.
enum class Family { Qwen3, Qwen35, Gemma3, Gemma3n, Gemma4, Lfm2, Lfm2Moe, Other };

std::string_view family_name(Family f) noexcept;
// The family a supported model id belongs to.
Family family_of_id(std::string_view model_id) noexcept;

enum class Quant { F32, F16, Q8, Q4, Q3, Q2 };
// "f32", "f16", "q8", ...; nullopt for anything else.
std::optional<Quant> parse_quant(std::string_view text) noexcept;
std::string_view quant_name(Quant q) noexcept;
unsigned quant_bits(Quant q) noexcept;  // 32, 16, 8, 4, 3, 2

struct Detected {
  std::string model_id;  // a supported id
  Family family = Family::Other;
  std::string source;    // how it was decided, for the report
};

// The model id: model_id_opt when given (must be a supported id, else
// UnsupportedFamily), else the family from the checkpoint's architectures /
// model_type (top level or text_config) and, within it, the id whose upstream
// name matches the checkpoint directory's name or _name_or_path; else the
// family's first id. Throws UnsupportedFamily when nothing matches.
Detected detect_model(const nlohmann::json& hf_config, const std::filesystem::path& src_dir,
                      const std::optional<std::string>& model_id_opt);

// The bundle's "model" record from the checkpoint's config.json (fields of a
// nested text_config take precedence over top-level ones). Throws Format
// "{file}: ..." naming a missing or mistyped required field.
nlohmann::json map_model_config(const nlohmann::json& hf_config, Family family, const std::string& file = "config.json");

// The bundle name of a checkpoint tensor, or nullopt when the engine does not
// use it (vision/audio towers, multi-token-prediction heads, rotary caches,
// router biases the engine does not apply); *why then says which.
std::optional<std::string> map_tensor_name(std::string_view hf_name, Family family, std::string* why = nullptr);

// How a tensor is stored.
enum class TensorClass { Projection, Embedding, Vector };
std::string_view class_name(TensorClass c) noexcept;
TensorClass classify_tensor(std::string_view bundle_name, const std::vector<std::uint64_t>& shape) noexcept;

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
