/*
 * Determines which supported model a checkpoint is. detect_model takes an explicit id when one is
 * given. Otherwise it finds the family from the first recognised architectures entry, then from
 * model_type at the top level and then in text_config. Within that family it matches the names
 * from checkpoint_names against each model's upstream and id final segments, falling back to the
 * family's first model in supported_models order. Every family comparison goes through
 * conversion_family, so Bonsai models sit with Other.
 */
#include "convert/hf_detect.hpp"

#include <algorithm>
#include <span>
#include <vector>

#include "convert/hf_config.hpp"
#include "convert/json_util.hpp"
#include "kivo/base/ascii.hpp"
#include "kivo/kernel/error.hpp"

namespace kivo::convert {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using family::Family;

// One row of the lookup tables: an exact name and the family it means.
struct NameFamily {
  std::string_view name;
  Family family;
};

// Checkpoint class names (architectures) and model_type values of the
// families we convert. Multimodal wrappers count as their text model's family.
constexpr NameFamily kArchitectures[] = {
    {"Qwen3ForCausalLM", Family::Qwen3},
    {"Qwen3_5ForConditionalGeneration", Family::Qwen35},
    {"Qwen3_5ForCausalLM", Family::Qwen35},
    {"Gemma3ForCausalLM", Family::Gemma3},
    {"Gemma3ForConditionalGeneration", Family::Gemma3},
    {"Gemma3nForConditionalGeneration", Family::Gemma3n},
    {"Gemma3nForCausalLM", Family::Gemma3n},
    {"Gemma4ForConditionalGeneration", Family::Gemma4},
    {"Gemma4ForCausalLM", Family::Gemma4},
    {"Lfm2ForCausalLM", Family::Lfm2},
    {"Lfm2VlForConditionalGeneration", Family::Lfm2},
    {"Lfm2MoeForCausalLM", Family::Lfm2Moe},
};
// model_type values are consulted only when no architectures entry matched.
constexpr NameFamily kModelTypes[] = {
    {"qwen3", Family::Qwen3},     {"qwen3_5", Family::Qwen35},       {"qwen3_5_text", Family::Qwen35},
    {"gemma3", Family::Gemma3},   {"gemma3_text", Family::Gemma3},   {"gemma3n", Family::Gemma3n},
    {"gemma3n_text", Family::Gemma3n}, {"gemma4", Family::Gemma4},   {"gemma4_text", Family::Gemma4},
    {"lfm2", Family::Lfm2},       {"lfm2_vl", Family::Lfm2},         {"lfm2-vl", Family::Lfm2},
    {"lfm2_moe", Family::Lfm2Moe},
};

// A linear, case-sensitive scan in which the first matching row wins.
std::optional<Family> lookup(std::span<const NameFamily> table, std::string_view name) {
  for (const auto& r : table)
    if (r.name == name) return r.family;
  return std::nullopt;
}

// Gives an empty string when model_type is absent or not a string, and the empty string matches no
// row of kModelTypes.
std::string model_type_text(const json& c) {
  const auto it = c.find("model_type");
  return it != c.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Names a checkpoint goes by: its directory (a hub cache's "models--Org--Name"
// counts too) and the _name_or_path it records; lower case, final segment.
std::vector<std::string> checkpoint_names(const json& c, const fs::path& src_dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::path abs = fs::absolute(src_dir, ec);
  // If the path cannot be made absolute, it is used as given.
  if (ec) abs = src_dir;
  for (const auto& part : abs.lexically_normal()) {
    std::string s = part.string();
    if (s.empty() || s == "/" || s == "." || s == "..") continue;
    const auto dd = s.rfind("--");
    // rfind takes the last "--", so "models--Org--Name" becomes "Name".
    if (s.starts_with("models--") && dd != std::string::npos) s = s.substr(dd + 2);
    names.push_back(ascii_lower(s));
  }
  // For example, /x/Org/Name gives ["name", "org", "x"], innermost directory first.
  std::reverse(names.begin(), names.end());  // the directory itself first
  if (const auto it = c.find("_name_or_path"); it != c.end() && it->is_string()) {
    std::string s = it->get<std::string>();
    while (!s.empty() && s.back() == '/') s.pop_back();
    const auto slash = s.rfind('/');
    // _name_or_path goes in front, so it outranks the directory names. For example, "Org/Name/"
    // gives "name".
    names.insert(names.begin(), ascii_lower(slash == std::string::npos ? s : s.substr(slash + 1)));
  }
  return names;
}

}  // namespace

Family conversion_family(Family f) noexcept { return f == Family::Bonsai ? Family::Other : f; }

std::string_view final_segment(std::string_view id) {
  const auto slash = id.rfind('/');
  return slash == std::string_view::npos ? id : id.substr(slash + 1);
}

Detected detect_model(const json& c, const fs::path& src_dir, const std::optional<std::string>& model_id_opt) {
  Detected d;
  // An explicit id must be a supported model. Its family comes from the model table, and
  // config.json is not consulted.
  if (model_id_opt) {
    const family::SupportedModel* m = family::find_model(*model_id_opt);
    if (!m) throw EngineError::unsupported_family(*model_id_opt);
    d.model_id = *model_id_opt;
    d.family = conversion_family(m->family);
    d.source = "--model-id";
    return d;
  }
  std::optional<Family> fam;
  if (const auto it = c.find("architectures"); it != c.end() && it->is_array())
    for (const json& a : *it)
      if (a.is_string() && !fam && (fam = lookup(kArchitectures, a.get<std::string>())))
        d.source = "architectures " + a.get<std::string>();
  for (const json* o : {&c, text_config(c)}) {
    // text_config may give null, and a family already found skips the model_type scan.
    if (fam || !o) continue;
    const std::string mt = model_type_text(*o);
    if ((fam = lookup(kModelTypes, mt))) d.source = "model_type " + mt;
  }
  if (!fam) {
    std::string seen;
    // The error lists what config.json did contain, so the user sees why nothing matched.
    if (const auto it = c.find("architectures"); it != c.end()) seen += "architectures " + it->dump();
    const std::string mt = model_type_text(c);
    if (!mt.empty()) seen += (seen.empty() ? "" : ", ") + std::string("model_type ") + qtext(mt);
    throw EngineError::unsupported_family("cannot tell the model family from config.json (" +
                                          (seen.empty() ? std::string("no architectures or model_type") : seen) +
                                          "); name a supported model with --model-id");
  }
  d.family = *fam;
  // Within the family, the model the checkpoint's own name points at.
  const auto names = checkpoint_names(c, src_dir);
  // Names form the outer loop, so a name's rank decides before model order does. The upstream
  // segment is lowercased for the comparison, but the id's final segment is compared as it stands.
  for (const std::string& n : names) {
    for (const auto& m : family::supported_models()) {
      if (conversion_family(m.family) != d.family) continue;
      if (n == ascii_lower(final_segment(m.upstream)) || n == final_segment(m.id)) {
        d.model_id = std::string(m.id);
        d.source += ", name " + n;
        return d;
      }
    }
  }
  // With no name match, the first supported model of the family in table order is used.
  for (const auto& m : family::supported_models())
    if (conversion_family(m.family) == d.family) {
      d.model_id = std::string(m.id);
      break;
    }
  return d;
}

}  // namespace kivo::convert
