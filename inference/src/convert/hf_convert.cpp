#include "convert/hf_convert.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <unordered_map>
#include <utility>

#include <tbb/parallel_pipeline.h>

#include "convert/bundle_file_writer.hpp"
#include "kivo/base/ascii.hpp"
#include "kivo/kernel/error.hpp"
#include "model/family.hpp"
#include "kivo/kernel/parallel.hpp"
#include "convert/quantize.hpp"
#include "convert/safetensors.hpp"

namespace kivo::convert {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace st = safetensors;

bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

// A JSON integer >= 0, parsed (unsigned) or built in code (signed).
std::optional<std::uint64_t> as_uint(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::string qtext(std::string_view s) { return json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace); }

// ---------------------------------------------------------------------------
// Family and model id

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
constexpr NameFamily kModelTypes[] = {
    {"qwen3", Family::Qwen3},     {"qwen3_5", Family::Qwen35},       {"qwen3_5_text", Family::Qwen35},
    {"gemma3", Family::Gemma3},   {"gemma3_text", Family::Gemma3},   {"gemma3n", Family::Gemma3n},
    {"gemma3n_text", Family::Gemma3n}, {"gemma4", Family::Gemma4},   {"gemma4_text", Family::Gemma4},
    {"lfm2", Family::Lfm2},       {"lfm2_vl", Family::Lfm2},         {"lfm2-vl", Family::Lfm2},
    {"lfm2_moe", Family::Lfm2Moe},
};

std::optional<Family> lookup(std::span<const NameFamily> table, std::string_view name) {
  for (const auto& r : table)
    if (r.name == name) return r.family;
  return std::nullopt;
}

const json* text_config(const json& c) {
  const auto it = c.find("text_config");
  return it != c.end() && it->is_object() ? &*it : nullptr;
}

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
  if (ec) abs = src_dir;
  for (const auto& part : abs.lexically_normal()) {
    std::string s = part.string();
    if (s.empty() || s == "/" || s == "." || s == "..") continue;
    const auto dd = s.rfind("--");
    if (s.starts_with("models--") && dd != std::string::npos) s = s.substr(dd + 2);
    names.push_back(ascii_lower(s));
  }
  std::reverse(names.begin(), names.end());  // the directory itself first
  if (const auto it = c.find("_name_or_path"); it != c.end() && it->is_string()) {
    std::string s = it->get<std::string>();
    while (!s.empty() && s.back() == '/') s.pop_back();
    const auto slash = s.rfind('/');
    names.insert(names.begin(), ascii_lower(slash == std::string::npos ? s : s.substr(slash + 1)));
  }
  return names;
}

std::string_view final_segment(std::string_view id) {
  const auto slash = id.rfind('/');
  return slash == std::string_view::npos ? id : id.substr(slash + 1);
}

// ---------------------------------------------------------------------------
// Configuration fields

// Fields are read from text_config first (multimodal wrappers keep the text
// model's architecture there) and then from the top level.
class Fields {
 public:
  Fields(const json& top, std::string file) : top_(top), text_(text_config(top)), file_(std::move(file)) {}

  const json* get(std::string_view key) const {
    for (const json* o : {text_, &top_}) {
      if (!o) continue;
      const auto it = o->find(key);
      if (it != o->end() && !it->is_null()) return &*it;
    }
    return nullptr;
  }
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

  std::optional<std::uint64_t> uint(std::initializer_list<std::string_view> keys) const {
    std::string_view k;
    const json* v = first(keys, &k);
    if (!v) return std::nullopt;
    const auto u = as_uint(*v);
    if (!u) bad(k, "a non-negative integer");
    return *u;
  }
  std::uint64_t required_uint(std::initializer_list<std::string_view> keys) const {
    if (auto v = uint(keys)) return *v;
    std::string names;
    for (auto k : keys) names += (names.empty() ? "" : " or ") + qtext(k);
    throw EngineError::format(file_ + ": missing required field " + names);
  }
  std::optional<double> number(std::initializer_list<std::string_view> keys) const {
    std::string_view k;
    const json* v = first(keys, &k);
    if (!v) return std::nullopt;
    if (!v->is_number()) bad(k, "a number");
    return v->get<double>();
  }
  std::optional<bool> boolean(std::initializer_list<std::string_view> keys) const {
    std::string_view k;
    const json* v = first(keys, &k);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) bad(k, "true or false");
    return v->get<bool>();
  }
  std::optional<std::string> string(std::initializer_list<std::string_view> keys) const {
    std::string_view k;
    const json* v = first(keys, &k);
    if (!v) return std::nullopt;
    if (!v->is_string()) bad(k, "a string");
    return v->get<std::string>();
  }
  const std::string& file() const { return file_; }

 private:
  const json& top_;
  const json* text_;
  std::string file_;
};

// The rotary parameters: flat fields, or a rope_parameters object that is
// either flat or keyed by layer kind (the full-attention entry is the one the
// engine's single base describes).
const json* rope_parameters(const Fields& f) {
  const json* rp = f.get("rope_parameters");
  if (!rp || !rp->is_object()) return nullptr;
  if (const auto it = rp->find("full_attention"); it != rp->end() && it->is_object()) return &*it;
  return rp;
}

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
    for (std::uint64_t j = 0; j < layers; ++j) out.emplace_back((j + 1) % n == 0 ? hit : miss);
    return out;
  };
  if (const json* idx = f.get("full_attn_idxs")) {
    if (!idx->is_array()) f.bad("full_attn_idxs", "an array of layer indices");
    std::vector<std::string> out(layers, "conv");
    for (const json& e : *idx) {
      const auto i = as_uint(e);
      if (!i || *i >= layers) f.bad("full_attn_idxs", "an array of layer indices below num_hidden_layers");
      out[static_cast<std::size_t>(*i)] = "full_attention";
    }
    return out;
  }
  if (auto n = f.uint({"full_attention_interval"}); n && *n > 0 && family == Family::Qwen35)
    return every(*n, "full_attention", "linear_attention");
  if (auto n = f.uint({"sliding_window_pattern"}); n && *n > 0) return every(*n, "full_attention", "sliding_attention");
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Tensor names

// "…layers.{i}.feed_forward.experts.{e}.w{1,2,3}.weight" -> (i, e, w).
struct ExpertName {
  std::string layer, expert;
  char w = 0;
};
std::optional<ExpertName> lfm_expert(std::string_view n) {
  const auto lp = n.find("layers.");
  const auto ep = n.find(".feed_forward.experts.");
  if (lp == std::string_view::npos || ep == std::string_view::npos || ep < lp + 7) return std::nullopt;
  ExpertName r;
  r.layer = std::string(n.substr(lp + 7, ep - lp - 7));
  std::string_view rest = n.substr(ep + 22);
  const auto dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  r.expert = std::string(rest.substr(0, dot));
  rest = rest.substr(dot + 1);
  if (rest.size() != 9 || rest[0] != 'w' || rest.substr(2) != ".weight" || rest[1] < '1' || rest[1] > '3')
    return std::nullopt;
  r.w = rest[1];
  const auto digits = [](const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(r.layer) || !digits(r.expert)) return std::nullopt;
  return r;
}

bool replace_suffix(std::string& s, std::string_view from, std::string_view to) {
  if (!s.ends_with(from)) return false;
  s.replace(s.size() - from.size(), from.size(), to);
  return true;
}

// 64-bit FNV-1a: a rotation seed that depends only on the tensor's name, so a
// conversion is reproducible and every tensor gets its own signs.
std::uint64_t name_seed(std::string_view name) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : name) h = (h ^ c) * 0x100000001b3ull;
  return h & 0x7fffffffffffffffull;  // the table stores seeds as signed 64-bit
}

bool is_codebook(Quant q) { return q != Quant::F32 && q != Quant::F16; }

std::string quantization_text(Quant q, bool rotate) {
  if (q == Quant::F32) return "none-f32";
  if (q == Quant::F16) return "none-f16";
  return std::string(quant_name(q)) + "-group-codebook" + (rotate ? "-rotated" : "");
}

std::uint64_t dir_bytes(const fs::path& dir) {
  std::uint64_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) n += it->file_size(ec);
  return n;
}

json read_json_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw EngineError::io(p.string() + ": cannot be read");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    json j = json::parse(text);
    if (!j.is_object()) throw EngineError::format(p.string() + ": not a JSON object");
    return j;
  } catch (const json::exception& e) {
    throw EngineError::format(p.string() + ": not valid JSON (" + e.what() + ")");
  }
}

struct Work {
  const st::TensorView* src = nullptr;
  std::string name;
  TensorClass cls = TensorClass::Vector;
};

}  // namespace

// ---------------------------------------------------------------------------

std::string_view family_name(Family f) noexcept {
  switch (f) {
    case Family::Qwen3: return "Qwen3";
    case Family::Qwen35: return "Qwen3.5";
    case Family::Gemma3: return "Gemma-3";
    case Family::Gemma3n: return "Gemma-3n";
    case Family::Gemma4: return "Gemma-4";
    case Family::Lfm2: return "LFM2";
    case Family::Lfm2Moe: return "LFM2-MoE";
    case Family::Other: break;
  }
  return "other";
}

Family family_of_id(std::string_view id) noexcept {
  if (contains(id, "qwen3.5")) return Family::Qwen35;
  if (contains(id, "qwen3")) return Family::Qwen3;
  if (contains(id, "gemma-3n")) return Family::Gemma3n;
  if (contains(id, "gemma-4")) return Family::Gemma4;
  if (contains(id, "gemma-3-")) return Family::Gemma3;
  if (id.starts_with("lfm/")) {
    const auto* m = family::find_model(id);
    return m && m->moe ? Family::Lfm2Moe : Family::Lfm2;
  }
  return Family::Other;
}

std::optional<Quant> parse_quant(std::string_view t) noexcept {
  constexpr std::pair<std::string_view, Quant> kQ[] = {{"f32", Quant::F32}, {"f16", Quant::F16}, {"q8", Quant::Q8},
                                                       {"q4", Quant::Q4},   {"q3", Quant::Q3},   {"q2", Quant::Q2}};
  for (const auto& [n, q] : kQ)
    if (n == t) return q;
  return std::nullopt;
}

std::string_view quant_name(Quant q) noexcept {
  switch (q) {
    case Quant::F32: return "f32";
    case Quant::F16: return "f16";
    case Quant::Q8: return "q8";
    case Quant::Q4: return "q4";
    case Quant::Q3: return "q3";
    case Quant::Q2: return "q2";
  }
  return "?";
}

unsigned quant_bits(Quant q) noexcept {
  switch (q) {
    case Quant::F32: return 32;
    case Quant::F16: return 16;
    case Quant::Q8: return 8;
    case Quant::Q4: return 4;
    case Quant::Q3: return 3;
    case Quant::Q2: return 2;
  }
  return 32;
}

Detected detect_model(const json& c, const fs::path& src_dir, const std::optional<std::string>& model_id_opt) {
  Detected d;
  if (model_id_opt) {
    if (!family::find_model(*model_id_opt)) throw EngineError::unsupported_family(*model_id_opt);
    d.model_id = *model_id_opt;
    d.family = family_of_id(d.model_id);
    d.source = "--model-id";
    return d;
  }
  std::optional<Family> fam;
  if (const auto it = c.find("architectures"); it != c.end() && it->is_array())
    for (const json& a : *it)
      if (a.is_string() && !fam && (fam = lookup(kArchitectures, a.get<std::string>())))
        d.source = "architectures " + a.get<std::string>();
  for (const json* o : {&c, text_config(c)}) {
    if (fam || !o) continue;
    const std::string mt = model_type_text(*o);
    if ((fam = lookup(kModelTypes, mt))) d.source = "model_type " + mt;
  }
  if (!fam) {
    std::string seen;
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
  for (const std::string& n : names) {
    for (const auto& m : family::supported_models()) {
      if (family_of_id(m.id) != d.family) continue;
      if (n == ascii_lower(final_segment(m.upstream)) || n == final_segment(m.id)) {
        d.model_id = std::string(m.id);
        d.source += ", name " + n;
        return d;
      }
    }
  }
  for (const auto& m : family::supported_models())
    if (family_of_id(m.id) == d.family) {
      d.model_id = std::string(m.id);
      break;
    }
  return d;
}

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
  m["num_kv_heads"] = f.uint({"num_key_value_heads", "num_kv_heads"}).value_or(heads);
  // Gemma-3n lists one width per layer; the record holds one declared width.
  std::string_view inter_key;
  const json* inter = f.first({"intermediate_size", "block_ff_dim"}, &inter_key);
  if (!inter) throw EngineError::format(file + ": missing required field \"intermediate_size\"");
  if (inter->is_array() && !inter->empty()) inter = &(*inter)[0];
  const auto inter_v = as_uint(*inter);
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

std::optional<std::string> map_tensor_name(std::string_view n, Family family, std::string* why) {
  const auto skip = [&](const char* reason) -> std::optional<std::string> {
    if (why) *why = reason;
    return std::nullopt;
  };
  constexpr std::string_view kOtherModalities[] = {"vision_tower.", "audio_tower.", "embed_vision.", "embed_audio.",
                                                   "visual.", "multi_modal_projector.", "vision_model."};
  for (auto p : kOtherModalities)
    if (contains(n, p)) return skip("vision or audio part; the engine runs the text model");
  if (n.starts_with("mtp.") || contains(n, ".mtp.")) return skip("multi-token prediction head; not used");
  if (n.ends_with("rotary_emb.inv_freq")) return skip("rotary cache; recomputed by the engine");

  std::string out(n);
  if (family == Family::Lfm2 || family == Family::Lfm2Moe) {
    if (auto e = lfm_expert(n)) {
      const char* part = e->w == '1' ? "ffn_gate" : e->w == '3' ? "ffn_up" : "ffn_down";
      return "blk." + e->layer + "." + part + "." + e->expert + ".weight";
    }
    if (n.ends_with(".feed_forward.expert_bias"))
      return skip("router bias; the engine routes on the plain scores");
    if (replace_suffix(out, ".self_attn.out_proj.weight", ".self_attn.o_proj.weight") ||
        replace_suffix(out, ".self_attn.q_layernorm.weight", ".self_attn.q_norm.weight") ||
        replace_suffix(out, ".self_attn.k_layernorm.weight", ".self_attn.k_norm.weight"))
      return out;
    // LFM2 applies its "embedding norm" after the last layer: it is the final norm.
    if (out == "model.embedding_norm.weight") return std::string("model.norm.weight");
    if (out == "model.language_model.embedding_norm.weight") return std::string("model.language_model.norm.weight");
  }
  return out;
}

std::string_view class_name(TensorClass c) noexcept {
  switch (c) {
    case TensorClass::Projection: return "projection";
    case TensorClass::Embedding: return "embedding";
    case TensorClass::Vector: break;
  }
  return "small";
}

TensorClass classify_tensor(std::string_view name, const std::vector<std::uint64_t>& shape) noexcept {
  if (shape.size() != 2) return TensorClass::Vector;
  if (name.ends_with("embed_tokens.weight") || name.ends_with("embed_tokens_per_layer.weight") ||
      name == "token_embd.weight")
    return TensorClass::Embedding;
  // Routers, gates per head and mixing coefficients: few rows, each one a
  // decision; they cost nothing to keep exact.
  if (shape[0] < 64 || shape[1] < 64) return TensorClass::Vector;
  if (contains(name, "router") || name.ends_with(".feed_forward.gate.weight") || name.ends_with(".mlp.gate.weight") ||
      name.ends_with(".block_sparse_moe.gate.weight") || contains(name, "ffn_gate_inp") || contains(name, "moe_gate"))
    return TensorClass::Vector;
  return TensorClass::Projection;
}

ConvertReport convert_checkpoint(const fs::path& src_dir, const fs::path& out_dir, const ConvertOptions& opts) {
  const auto t0 = std::chrono::steady_clock::now();
  ConvertReport r;
  r.output = out_dir;
  std::error_code ec;
  // Refused before any work; the writer checks again when it renames.
  if (fs::exists(out_dir, ec) || fs::is_symlink(out_dir, ec))
    throw EngineError::io(out_dir.string() + ": output directory already exists");

  const fs::path config_path = src_dir / "config.json";
  if (!fs::is_regular_file(config_path, ec)) throw EngineError::format(src_dir.string() + ": missing config.json");
  const json hf = read_json_file(config_path);
  r.model = detect_model(hf, src_dir, opts.model_id);
  json model = map_model_config(hf, r.model.family, config_path.string());
  const st::Checkpoint ckpt = st::Checkpoint::open(src_dir);
  r.input_bytes = ckpt.total_bytes();

  const bool codebook = is_codebook(opts.quant);
  r.rotate = codebook && opts.rotate.value_or(true);
  r.group_size = codebook ? (opts.group_size ? opts.group_size : group_size_default()) : 0;
  r.quantization = quantization_text(opts.quant, r.rotate);

  // Which tensors go in, under which names: decided and checked up front so a
  // bad checkpoint fails before anything is written.
  const bool tied = model.value("tie_word_embeddings", false);
  std::vector<Work> work;
  std::unordered_map<std::string, std::string> taken;  // bundle name -> source
  for (const st::TensorView* t : ckpt.tensors()) {
    std::string why;
    std::optional<std::string> name = map_tensor_name(t->name, r.model.family, &why);
    if (name && tied && (*name == "lm_head.weight" || name->ends_with(".lm_head.weight"))) {
      name.reset();
      why = "output head tied to the embedding table";
    }
    if (!name) {
      r.skipped.push_back({t->name, why});
      continue;
    }
    if (!st::is_float_dtype(t->dtype))
      throw EngineError::unsupported(ckpt.file_of(*t).string() + ": tensor " + qtext(t->name) + " has dtype " +
                                     std::string(st::dtype_name(t->dtype)) +
                                     "; only F32, F16 and BF16 tensors can be converted");
    const auto [it, fresh] = taken.emplace(*name, t->name);
    if (!fresh)
      throw EngineError::format(src_dir.string() + ": tensors " + qtext(it->second) + " and " + qtext(t->name) +
                                " both map to " + qtext(*name));
    work.push_back({t, *name, classify_tensor(*name, t->shape)});
  }
  if (work.empty()) throw EngineError::format(src_dir.string() + ": no tensors of a text model to convert");
  if (std::none_of(work.begin(), work.end(), [](const Work& w) { return w.cls == TensorClass::Embedding; }))
    r.warnings.push_back("no embedding table found (embed_tokens.weight): the bundle will not load");

  json config = {{"format", "kivo-quant-bundle"},
                 {"format_version", 2},
                 {"quantization", r.quantization},
                 {"model", std::move(model)}};
  if (codebook) config["group_size_default"] = r.group_size;

  BundleFileWriter writer(out_dir, std::move(config));
  CodebookOptions cb;
  cb.bits = quant_bits(opts.quant);
  cb.group_size = r.group_size;

  const auto encode_one = [&](const Work& w) -> EncodedTensor {
    std::vector<float> values = st::take_f32(*w.src);
    const auto& shape = w.src->shape;
    if (opts.quant == Quant::F32 || w.cls == TensorClass::Vector) return encode_raw_f32(shape, values);
    if (opts.quant == Quant::F16 || (w.cls == TensorClass::Embedding && opts.keep_embeddings_f16))
      return encode_raw_f16(shape, values);
    CodebookOptions o = cb;
    // A lookup decodes one row alone, so embedding tables are never rotated.
    o.rotate = w.cls == TensorClass::Projection && r.rotate;
    o.seed = name_seed(w.name);
    return encode_codebook(shape[0], shape[1], values, o);
  };
  // Encoder errors (a value that is not finite, say) name the tensor and file.
  const auto encode = [&](const Work& w) -> EncodedTensor {
    try {
      return encode_one(w);
    } catch (const EngineError& e) {
      throw EngineError(e.kind(), ckpt.file_of(*w.src).string() + ": tensor " + qtext(w.src->name) + ": " + e.message());
    }
  };

  // Read, encode in parallel, write in order: at most `tokens` tensors (their
  // floats and encodings) are alive at once, whatever the model's size. Only
  // indices travel between the stages; the encodings wait in `slots`, so a
  // failing stage leaves nothing the pipeline would have to free.
  r.tensors.reserve(work.size());
  const std::size_t tokens = std::max<std::size_t>(2, par::concurrency() + 1);
  std::vector<std::optional<EncodedTensor>> slots(work.size());
  std::size_t next = 0;
  std::size_t done = 0;
  tbb::parallel_pipeline(
      tokens,
      tbb::make_filter<void, std::size_t>(tbb::filter_mode::serial_in_order,
                                          [&](tbb::flow_control& fc) -> std::size_t {
                                            if (next == work.size()) {
                                              fc.stop();
                                              return 0;
                                            }
                                            return next++;
                                          }) &
          tbb::make_filter<std::size_t, std::size_t>(tbb::filter_mode::parallel,
                                                     [&](std::size_t i) {
                                                       slots[i] = encode(work[i]);
                                                       return i;
                                                     }) &
          tbb::make_filter<std::size_t, void>(tbb::filter_mode::serial_in_order, [&](std::size_t i) {
            const Work& w = work[i];
            EncodedTensor e = std::move(*slots[i]);
            slots[i].reset();
            r.tensors.push_back({w.name, w.src->name, w.cls, e.kind, e.bits, e.rel_rms, e.values,
                                 static_cast<std::uint64_t>(e.bytes.size())});
            writer.append(w.name, std::move(e));
            ++done;
            if (opts.progress) opts.progress(done, work.size());
          }));

  const fs::path tok = src_dir / "tokenizer.json";
  if (fs::is_regular_file(tok, ec)) {
    writer.copy_file(tok, "tokenizer.json");
    r.tokenizer_copied = true;
  } else {
    r.warnings.push_back("no tokenizer.json in the checkpoint: the bundle loads without a tokenizer");
  }
  writer.commit();
  r.output_bytes = dir_bytes(out_dir);

  // The engine takes the model id from the directory name: say what it will
  // take, and warn when that is not this checkpoint's family.
  if (auto id = family::infer_family_path(out_dir)) r.load_id = std::string(*id);
  const std::string suggest = std::string(final_segment(r.model.model_id)) +
                              (codebook ? "_" + std::string(quant_name(opts.quant)) : std::string());
  if (!r.load_id) {
    r.warnings.push_back("the engine infers no model id from the directory name " +
                         qtext(out_dir.filename().string()) + " and will load it as its default model; name it " +
                         qtext(suggest) + " to load it as " + r.model.model_id);
  } else if (family_of_id(*r.load_id) != r.model.family) {
    r.warnings.push_back("the directory name loads as " + *r.load_id + " (" +
                         std::string(family_name(family_of_id(*r.load_id))) + "), but the checkpoint is " +
                         std::string(family_name(r.model.family)) + "; name it " + qtext(suggest));
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return r;
}

json report_json(const ConvertReport& r) {
  json tensors = json::array();
  for (const auto& t : r.tensors)
    tensors.push_back({{"name", t.name},
                       {"source", t.source},
                       {"class", class_name(t.cls)},
                       {"kind", t.kind},
                       {"bits", t.bits},
                       {"rel_rms", t.rel_rms},
                       {"values", t.values},
                       {"bytes", t.bytes}});
  json skipped = json::array();
  for (const auto& s : r.skipped) skipped.push_back({{"name", s.name}, {"reason", s.reason}});
  json j = {{"model_id", r.model.model_id},
            {"family", family_name(r.model.family)},
            {"detected_from", r.model.source},
            {"output", r.output.string()},
            {"quantization", r.quantization},
            {"group_size", r.group_size},
            {"rotate", r.rotate},
            {"tensors", std::move(tensors)},
            {"skipped", std::move(skipped)},
            {"input_bytes", r.input_bytes},
            {"output_bytes", r.output_bytes},
            {"tokenizer_copied", r.tokenizer_copied},
            {"warnings", r.warnings},
            {"seconds", r.seconds}};
  j["load_id"] = r.load_id ? json(*r.load_id) : json(nullptr);
  return j;
}

}  // namespace kivo::convert
