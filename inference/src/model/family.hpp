// The closed list of models the engine serves, each with its family, and the
// model id inferred from a bundle directory's name. What a family means for
// the engine is decided in model/rules.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kivo::family {

// The architectures the engine tells apart. Every rule that depends on the
// model (defaults, rotary, norms, scales, chat layout, checkpoint mapping)
// is decided from this value, never from the id's text.
enum class Family : std::uint8_t { Qwen3, Qwen35, Gemma3, Gemma3n, Gemma4, Lfm2, Lfm2Moe, Bonsai, Other };

// "Qwen3", "Qwen3.5", "Gemma-3", "Gemma-3n", "Gemma-4", "LFM2", "LFM2-MoE",
// "Bonsai", "other".
std::string_view family_name(Family f) noexcept;

struct SupportedModel {
  std::string_view id;        // canonical id, lower case, "family/name"
  std::string_view upstream;  // published checkpoint the id stands for (informational)
  Family family;
  bool moe;                   // mixture-of-experts: num_experts is required
};

// All 28 rows in table order; the order decides ties in infer_family_path.
std::span<const SupportedModel> supported_models() noexcept;

// The table row whose id equals id exactly, or nullptr.
const SupportedModel* find_model(std::string_view id) noexcept;

// The family of a supported id; Other for an id not in the table.
Family family_of_id(std::string_view id) noexcept;

// The name a bundle directory is matched by: its last component (or the
// whole path as text when there is none) without a final "_tiny" and then
// without a final quantisation marker. Empty when nothing is left.
std::string model_name_base(const std::filesystem::path& path);

// The model id named by a bundle directory: its last component, with an
// optional "_tiny" suffix and then an optional quantisation marker
// (_q4, _q4_group, _q2.5_channel, ...) removed, matched against the ids'
// final segments in table order. Case-sensitive. The returned view points
// into the static table.
std::optional<std::string_view> infer_family_path(const std::filesystem::path& path);

}  // namespace kivo::family
