/*
 * Holds the fixed table of supported models and answers lookups against it: family display names,
 * exact id lookup, and deriving a table id from a bundle directory path. model_name_base reduces a
 * path to its last component and strips the size and quantisation suffixes. infer_family_path then
 * matches that base against whole ids and, failing that, against the part of each id after its
 * slash.
 */
#include "model/family.hpp"

#include <array>
#include <string>

#include "kivo/base/utf8.hpp"

namespace kivo::family {
namespace {

// Each row holds an id, a repository name, a family and a flag. Tail matching in infer_family_path
// returns the first row that fits, in this order.
constexpr std::array<SupportedModel, 28> kModels{{
    {"qwen/qwen3-0.6b", "Qwen/Qwen3-0.6B", Family::Qwen3, false},
    {"qwen/qwen3-1.7b", "Qwen/Qwen3-1.7B", Family::Qwen3, false},
    {"qwen/qwen3.5-0.8b", "Qwen/Qwen3.5-0.8B", Family::Qwen35, false},
    {"qwen/qwen3.5-2b", "Qwen/Qwen3.5-2B", Family::Qwen35, false},
    {"gemma/gemma-3-270m-it", "google/gemma-3-270m-it", Family::Gemma3, false},
    {"gemma/gemma-3-1b-it", "google/gemma-3-1b-it", Family::Gemma3, false},
    {"gemma/gemma-3n-e2b-it", "google/gemma-3n-E2B-it", Family::Gemma3n, false},
    {"gemma/gemma-3n-e4b-it", "google/gemma-3n-E4B-it", Family::Gemma3n, false},
    {"gemma/gemma-4-e2b-it", "google/gemma-4-E2B-it", Family::Gemma4, false},
    {"gemma/gemma-4-e4b-it", "google/gemma-4-E4B-it", Family::Gemma4, false},
    {"lfm/lfm2-350m", "LiquidAI/LFM2-350M", Family::Lfm2, false},
    {"lfm/lfm2-700m", "LiquidAI/LFM2-700M", Family::Lfm2, false},
    {"lfm/lfm2-1.2b", "LiquidAI/LFM2-1.2B", Family::Lfm2, false},
    {"lfm/lfm2-2.6b", "LiquidAI/LFM2-2.6B", Family::Lfm2, false},
    {"lfm/lfm2-8b-a1b", "LiquidAI/LFM2-8B-A1B", Family::Lfm2Moe, true},
    {"lfm/lfm2-vl-450m", "LiquidAI/LFM2-VL-450M", Family::Lfm2, false},
    {"lfm/lfm2.5-350m", "LiquidAI/LFM2.5-350M", Family::Lfm2, false},
    {"lfm/lfm2.5-1.2b-instruct", "LiquidAI/LFM2.5-1.2B-Instruct", Family::Lfm2, false},
    {"lfm/lfm2.5-1.2b-thinking", "LiquidAI/LFM2.5-1.2B-Thinking", Family::Lfm2, false},
    {"lfm/lfm2.5-2.6b", "LiquidAI/LFM2.5-2.6B", Family::Lfm2, false},
    {"lfm/lfm2.5-vl-1.6b", "LiquidAI/LFM2.5-VL-1.6B", Family::Lfm2, false},
    {"nanbeige/nanbeige4.2-3b", "Nanbeige/Nanbeige4.2-3B", Family::Other, false},
    {"bonsai/bonsai-27b", "prism-ml/Bonsai-27B-unpacked", Family::Bonsai, false},
    {"inkling/inkling-small", "thinkingmachines/Inkling-Small", Family::Other, true},
    {"openvla/openvla-7b", "openvla/openvla-7b", Family::Other, false},
    {"openpi/openpi-pi0-3b", "lerobot/pi0_base", Family::Other, false},
    {"openpi/openpi-pi0.5-3b", "lerobot/pi05_base", Family::Other, false},
    {"lingbot/lingbot-vla-v2-6b", "robbyant/lingbot-vla-v2-6b", Family::Other, false},
}};

// The last component of a path as the directory-name rules see it: trailing
// separators and "." components do not count; ".." or a path with no
// component at all (like "/") gives none.
std::optional<std::string> last_component(const std::string& text) {
  // Example: "a/b/./" gives "b", "a/." gives "a", while "/", "./" and "a/.." give none.
  std::size_t end = text.size();
  while (end > 0) {
    while (end > 0 && text[end - 1] == '/') --end;
    if (end == 0) return std::nullopt;
    std::size_t begin = text.rfind('/', end - 1);
    begin = (begin == std::string::npos) ? 0 : begin + 1;
    std::string_view comp(text.data() + begin, end - begin);
    if (comp == ".") {
      // "a/." names a; a leading "." alone names nothing useful.
      if (begin == 0) return std::nullopt;
      end = begin;
      continue;
    }
    if (comp == "..") return std::nullopt;
    return std::string(comp);
  }
  return std::nullopt;
}

}  // namespace

std::string_view family_name(Family f) noexcept {
  switch (f) {
    case Family::Qwen3: return "Qwen3";
    case Family::Qwen35: return "Qwen3.5";
    case Family::Gemma3: return "Gemma-3";
    case Family::Gemma3n: return "Gemma-3n";
    case Family::Gemma4: return "Gemma-4";
    case Family::Lfm2: return "LFM2";
    case Family::Lfm2Moe: return "LFM2-MoE";
    case Family::Bonsai: return "Bonsai";
    case Family::Other: break;
  }
  // Family::Other, and any value outside the enumerators, map to "other".
  return "other";
}

std::span<const SupportedModel> supported_models() noexcept { return kModels; }

// A linear scan with exact comparison, so case and surrounding white space must match a table id.
const SupportedModel* find_model(std::string_view id) noexcept {
  for (const auto& m : kModels)
    if (m.id == id) return &m;
  return nullptr;
}

Family family_of_id(std::string_view id) noexcept {
  const SupportedModel* m = find_model(id);
  // Ids not in the table count as Other.
  return m ? m->family : Family::Other;
}

std::string model_name_base(const std::filesystem::path& path) {
  const std::string& text = path.native();
  std::string name;
  auto comp = last_component(text);
  if (comp && !utf8::validate(*comp)) {
    name = std::move(*comp);
  } else {
    name = utf8::lossy(text);
  }

  std::string_view n = name;
  // "_tiny" is removed before the quantisation suffix, so it counts only as the very last suffix.
  if (n.ends_with("_tiny")) n.remove_suffix(5);

  // Only the last "_q" is examined. Its tail, after an optional "_channel" or "_group", must be
  // non-empty and made only of digits and dots. Example: "qwen3-0.6b_q4_group_tiny" becomes
  // "qwen3-0.6b", while "x_quick" keeps its name.
  std::size_t p = n.rfind("_q");
  if (p != std::string_view::npos) {
    std::string_view tail = n.substr(p + 2);
    if (tail.ends_with("_channel"))
      tail.remove_suffix(8);
    else if (tail.ends_with("_group"))
      tail.remove_suffix(6);
    bool numeric = !tail.empty();
    for (char c : tail)
      if (!((c >= '0' && c <= '9') || c == '.')) numeric = false;
    if (numeric) n = n.substr(0, p);
  }
  return std::string(n);
}

std::optional<std::string_view> infer_family_path(const std::filesystem::path& path) {
  const std::string base = model_name_base(path);
  // An empty base matches nothing.
  if (base.empty()) return std::nullopt;
  // Every id contains a slash, so an exact match needs a base that contains one too.
  if (const SupportedModel* m = find_model(base)) return m->id;
  for (const auto& m : kModels) {
    // Since each id has a slash, rfind finds one, and the tail is the text after it.
    std::string_view tail = m.id.substr(m.id.rfind('/') + 1);
    if (tail == base) return m.id;
  }
  // The returned view points into the static table, so it outlives the call.
  return std::nullopt;
}

}  // namespace kivo::family
