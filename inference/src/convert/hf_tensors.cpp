/*
 * Decides how checkpoint tensors appear in the bundle. map_tensor_name first drops tensors by
 * substring or suffix (other modalities, multi-token prediction, rotary caches), then, for the two
 * LFM2 families only, rewrites expert weights into "blk." names and renames some attention and
 * norm tensors. classify_tensor then picks the storage class from rank, name and size.
 */
#include "convert/hf_tensors.hpp"

#include <algorithm>

namespace kivo::convert {

namespace {

using family::Family;

// Plain substring test, true anywhere in s.
bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

// "…layers.{i}.feed_forward.experts.{e}.w{1,2,3}.weight" -> (i, e, w).
struct ExpertName {
  // Digit strings copied from the name, kept as text so they can be spliced into the new name.
  std::string layer, expert;
  char w = 0;
};
// For example, "model.layers.3.feed_forward.experts.17.w2.weight" gives layer "3", expert "17" and
// w '2'. Anything else gives nullopt.
std::optional<ExpertName> lfm_expert(std::string_view n) {
  const auto lp = n.find("layers.");
  const auto ep = n.find(".feed_forward.experts.");
  // Rejects an experts marker that starts inside or before the "layers." text, which would leave
  // no layer number.
  if (lp == std::string_view::npos || ep == std::string_view::npos || ep < lp + 7) return std::nullopt;
  ExpertName r;
  r.layer = std::string(n.substr(lp + 7, ep - lp - 7));
  std::string_view rest = n.substr(ep + 22);
  const auto dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  r.expert = std::string(rest.substr(0, dot));
  rest = rest.substr(dot + 1);
  // What follows the expert number must be exactly "w1.weight", "w2.weight" or "w3.weight", which
  // are 9 characters.
  if (rest.size() != 9 || rest[0] != 'w' || rest.substr(2) != ".weight" || rest[1] < '1' || rest[1] > '3')
    return std::nullopt;
  r.w = rest[1];
  const auto digits = [](const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(r.layer) || !digits(r.expert)) return std::nullopt;
  return r;
}

// Replaces only a trailing match and reports whether one was made.
bool replace_suffix(std::string& s, std::string_view from, std::string_view to) {
  if (!s.ends_with(from)) return false;
  s.replace(s.size() - from.size(), from.size(), to);
  return true;
}

}  // namespace

std::optional<std::string> map_tensor_name(std::string_view n, Family family, std::string* why) {
  // why may be null, and then the reason is simply dropped.
  const auto skip = [&](const char* reason) -> std::optional<std::string> {
    if (why) *why = reason;
    return std::nullopt;
  };
  constexpr std::string_view kOtherModalities[] = {"vision_tower.", "audio_tower.", "embed_vision.", "embed_audio.",
                                                   "visual.", "multi_modal_projector.", "vision_model."};
  // Matched anywhere in the name, so a prefix such as "model." does not hide a vision or audio
  // tensor.
  for (auto p : kOtherModalities)
    if (contains(n, p)) return skip("vision or audio part; the engine runs the text model");
  if (n.starts_with("mtp.") || contains(n, ".mtp.")) return skip("multi-token prediction head; not used");
  if (n.ends_with("rotary_emb.inv_freq")) return skip("rotary cache; recomputed by the engine");

  std::string out(n);
  // Other families keep their checkpoint names unchanged.
  if (family == Family::Lfm2 || family == Family::Lfm2Moe) {
    if (auto e = lfm_expert(n)) {
      // w1 becomes ffn_gate, w3 becomes ffn_up and w2 becomes ffn_down. The example above becomes
      // "blk.3.ffn_down.17.weight".
      const char* part = e->w == '1' ? "ffn_gate" : e->w == '3' ? "ffn_up" : "ffn_down";
      return "blk." + e->layer + "." + part + "." + e->expert + ".weight";
    }
    if (n.ends_with(".feed_forward.expert_bias"))
      return skip("router bias; the engine routes on the plain scores");
    // The || chain makes at most one renaming apply.
    if (replace_suffix(out, ".self_attn.out_proj.weight", ".self_attn.o_proj.weight") ||
        replace_suffix(out, ".self_attn.q_layernorm.weight", ".self_attn.q_norm.weight") ||
        replace_suffix(out, ".self_attn.k_layernorm.weight", ".self_attn.k_norm.weight"))
      return out;
    // LFM2 applies its "embedding norm" after the last layer: it is the final norm.
    if (out == "model.embedding_norm.weight") return std::string("model.norm.weight");
    // Both prefixes are handled, so a multimodal wrapper's text model is renamed too.
    if (out == "model.language_model.embedding_norm.weight") return std::string("model.language_model.norm.weight");
  }
  return out;
}

// Vector is reported as "small".
std::string_view class_name(TensorClass c) noexcept {
  switch (c) {
    case TensorClass::Projection: return "projection";
    case TensorClass::Embedding: return "embedding";
    case TensorClass::Vector: break;
  }
  return "small";
}

// Anything not 2-D is a Vector. Embedding names are checked before size, so even a small embedding
// table stays an Embedding. After that, a matrix with either side under 64, such as 32x2048, stays
// exact. Router and gate names stay exact at any size, and everything else is a Projection.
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

}  // namespace kivo::convert
