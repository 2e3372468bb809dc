/*
 * Builds the engine's model record from a Hugging Face config.json. A Fields object answers each
 * lookup by trying a list of alternative key names, first in text_config and then at the top
 * level, and it turns a present value of the wrong type into an EngineError that names the key.
 * map_model_config reads the required sizes, then copies each optional field only when the
 * checkpoint has it. Rotary values may come from a nested rope_parameters object, and a layer-type
 * list may be derived from an older pattern field.
 */
#include "convert/hf_config.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "convert/json_util.hpp"
#include "kivo/kernel/error.hpp"

namespace kivo::convert {

namespace {

using nlohmann::json;
using family::Family;

// Fields are read from text_config first (multimodal wrappers keep the text
// model's architecture there) and then from the top level.
class Fields {
 public:
  // Holds a reference to top, so the parsed config must outlive this object; text_config is looked
  // up once, here.
  Fields(const json& top, std::string file) : top_(top), text_(text_config(top)), file_(std::move(file)) {}

  // A null value counts as absent, so a null in text_config falls through to the top-level value.
  const json* get(std::string_view key) const {
    for (const json* o : {text_, &top_}) {
      if (!o) continue;
      const auto it = o->find(key);
      if (it != o->end() && !it->is_null()) return &*it;
    }
    return nullptr;
  }
  // The order of keys is the priority; which receives the matching key so that error messages name
  // the field actually read.
  const json* first(std::initializer_list<std::string_view> keys, std::string_view* which = nullptr) const {
    for (auto k : keys)
      if (const json* v = get(k)) {
        if (which) *which = k;
        return v;
      }
    return nullptr;
  }

  [[noreturn]] void bad(std::string_view key, std::string_view want) const {
    throw EngineError::format(file_ + ": field " + qtext(key) + " must be " + std::string(want));
  }

  // A present value that non_negative rejects is an error, not treated as absent.
  std::optional<std::uint64_t> uint(std::initializer_list<std::string_view> keys) const {
    std::string_view k;
    const json* v = first(keys, &k);
    if (!v) return std::nullopt;
    const auto u = non_negative(*v);
    if (!u) bad(k, "a non-negative integer");
    return *u;
  }
  // The error lists every alternative, e.g. "num_hidden_layers" or "num_layers".
  std::uint64_t required_uint(std::initializer_list<std::string_view> keys) const {
    if (auto v = uint(keys)) return *v;
    std::string names;
    for (auto k : keys) names += (names.empty() ? "" : " or ") + qtext(k);
    throw EngineError::format(file_ + ": missing required field " + names);
  }
  std::optional<double> number(std::initializer_list<std::string_view> keys) const {
    return typed<double>(keys, &json::is_number, "a number");
  }
  std::optional<bool> boolean(std::initializer_list<std::string_view> keys) const {
    return typed<bool>(keys, &json::is_boolean, "true or false");
  }
  std::optional<std::string> string(std::initializer_list<std::string_view> keys) const {
    return typed<std::string>(keys, &json::is_string, "a string");
  }

 private:
  // The value of the first of keys present, which is_t must accept; any
  // other value is a fault that names the key and says it must be want.
  template <class T>
  std::optional<T> typed(std::initializer_list<std::string_view> keys, bool (json::*is_t)() const noexcept,
                         std::string_view want) const {
    std::string_view k;
    const json* v = first(keys, &k);
    if (!v) return std::nullopt;
    // Only the first present key is checked; a mistyped value throws even when a later alternative
    // would have had the right type.
    if (!(v->*is_t)()) bad(k, want);
    return v->get<T>();
  }

  const json& top_;
  const json* text_;
  std::string file_;
};

// The rotary parameters: flat fields, or a rope_parameters object that is
// either flat or keyed by layer kind (the full-attention entry is the one the
// engine's single base describes).
const json* rope_parameters(const Fields& f) {
  // A rope_parameters value that is not an object is ignored rather than rejected.
  const json* rp = f.get("rope_parameters");
  if (!rp || !rp->is_object()) return nullptr;
  if (const auto it = rp->find("full_attention"); it != rp->end() && it->is_object()) return &*it;
  return rp;
}

// A flat top-level or text_config field wins over rope_parameters; the error for a nested value
// names it as rope_parameters.<key>.
std::optional<double> rope_number(const Fields& f, std::string_view key) {
  if (auto v = f.number({key})) return v;
  if (const json* rp = rope_parameters(f)) {
    const auto it = rp->find(key);
    if (it != rp->end() && !it->is_null()) {
      if (!it->is_number()) f.bad("rope_parameters." + std::string(key), "a number");
      return it->get<double>();
    }
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> layer_types(const Fields& f, Family family, std::uint64_t layers) {
  // An explicit list is taken as is; its length is not compared with the layer count.
  if (const json* v = f.get("layer_types")) {
    if (!v->is_array()) f.bad("layer_types", "an array of strings");
    std::vector<std::string> out;
    for (const json& e : *v) {
      if (!e.is_string()) f.bad("layer_types", "an array of strings");
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  // Older checkpoints state the pattern instead of listing it.
  const auto every = [&](std::uint64_t n, const char* hit, const char* miss) {
    std::vector<std::string> out;
    // Every n-th layer is a hit: n 4 and 8 layers give layers 3 and 7 the hit name and the other
    // six the miss name.
    for (std::uint64_t j = 0; j < layers; ++j) out.emplace_back((j + 1) % n == 0 ? hit : miss);
    return out;
  };
  if (const json* idx = f.get("full_attn_idxs")) {
    if (!idx->is_array()) f.bad("full_attn_idxs", "an array of layer indices");
    // Unlisted layers stay "conv"; a repeated index just sets the same entry again, and the bound
    // check keeps the write inside the vector.
    std::vector<std::string> out(layers, "conv");
    for (const json& e : *idx) {
      const auto i = non_negative(e);
      if (!i || *i >= layers) f.bad("full_attn_idxs", "an array of layer indices below num_hidden_layers");
      out[static_cast<std::size_t>(*i)] = "full_attention";
    }
    return out;
  }
  // The interval field is only honoured for Qwen35; other families fall through to
  // sliding_window_pattern.
  if (auto n = f.uint({"full_attention_interval"}); n && *n > 0 && family == Family::Qwen35)
    return every(*n, "full_attention", "linear_attention");
  // A pattern of 0 is skipped because every() would take j+1 modulo zero.
  if (auto n = f.uint({"sliding_window_pattern"}); n && *n > 0) return every(*n, "full_attention", "sliding_attention");
  return std::nullopt;
}

}  // namespace

// A text_config that is not an object is treated as missing.
const json* text_config(const json& c) {
  const auto it = c.find("text_config");
  return it != c.end() && it->is_object() ? &*it : nullptr;
}

// Required sizes throw when missing; every other key is written only when the checkpoint supplies
// it.
json map_model_config(const json& hf, Family family, const std::string& file) {
  const Fields f(hf, file);
  json m = json::object();
  const std::uint64_t hidden = f.required_uint({"hidden_size"});
  const std::uint64_t layers = f.required_uint({"num_hidden_layers", "num_layers"});
  // The layer count sizes the layer-type list built below.
  if (layers > (1u << 16)) f.bad("num_hidden_layers", "a layer count of a real model (at most 65536)");
  const std::uint64_t heads = f.required_uint({"num_attention_heads", "num_heads"});
  m["hidden_size"] = hidden;
  m["num_layers"] = layers;
  m["num_attention_heads"] = heads;
  // Without a key-value head count, every attention head gets its own key and value head.
  m["num_kv_heads"] = f.uint({"num_key_value_heads", "num_kv_heads"}).value_or(heads);
  // Gemma-3n lists one width per layer; the record holds one declared width.
  std::string_view inter_key;
  const json* inter = f.first({"intermediate_size", "block_ff_dim"}, &inter_key);
  if (!inter) throw EngineError::format(file + ": missing required field \"intermediate_size\"");
  // Only the first per-layer width is kept.
  if (inter->is_array() && !inter->empty()) inter = &(*inter)[0];
  const auto inter_v = non_negative(*inter);
  if (!inter_v) f.bad(inter_key, "a non-negative integer or a list of them");
  m["intermediate_size"] = *inter_v;
  m["vocab_size"] = f.required_uint({"vocab_size"});
  m["context_length"] = f.required_uint({"max_position_embeddings", "context_length"});
  if (auto v = rope_number(f, "rope_theta")) m["rope_theta"] = *v;
  if (auto v = f.uint({"head_dim"})) m["head_dim"] = *v;
  if (auto v = layer_types(f, family, layers)) m["layer_types"] = *v;
  if (auto v = f.uint({"num_kv_shared_layers"})) m["num_kv_shared_layers"] = *v;
  if (auto v = f.boolean({"use_double_wide_mlp"})) m["use_double_wide_mlp"] = *v;
  if (auto v = f.string({"hidden_act", "hidden_activation"})) m["hidden_act"] = *v;
  if (auto v = f.uint({"num_experts", "num_local_experts", "n_routed_experts"})) m["num_experts"] = *v;
  if (auto v = f.uint({"num_experts_per_tok"})) m["num_experts_per_tok"] = *v;
  if (auto v = f.boolean({"tie_word_embeddings", "tie_embedding"})) m["tie_word_embeddings"] = *v;
  if (auto v = f.uint({"conv_L_cache", "conv_l_cache"})) m["conv_l_cache"] = *v;
  // A window the checkpoint switches off is not a window.
  if (f.boolean({"use_sliding_window"}).value_or(true))
    if (auto v = f.uint({"sliding_window"})) m["sliding_window"] = *v;
  if (auto v = rope_number(f, "partial_rotary_factor")) m["partial_rotary_factor"] = *v;
  if (auto v = f.uint({"global_head_dim"})) m["global_head_dim"] = *v;
  return m;
}

}  // namespace kivo::convert
