/*
 * Builds the ordered lists of names under which each logical weight may be stored, so a loader can
 * try them in turn and take the first present. Per-layer lists come from build: the compact
 * "blk.{layer}." names first, then each long suffix expanded over the four kLayerPrefixes by
 * with_layer_suffix, with all prefixes of one suffix before the next. Model-level lists are
 * function-local statics built on first call and returned by reference. The per-layer and AltUp
 * lists are built afresh on each call and returned by value. Position in a list is the preference,
 * so reordering entries changes which tensor is resolved in a bundle that holds several spellings.
 */
#include "model/tensor_names.hpp"

#include <initializer_list>

namespace kivo::tensor_names {
namespace {

// E.g. layer 3 and "attn_q.weight" give "blk.3.attn_q.weight".
std::string blk(std::size_t layer, std::string_view rest) {
  std::string s = "blk." + std::to_string(layer) + ".";
  s += rest;
  return s;
}

// Compact names first, then every prefix of one suffix before the next suffix.
Candidates build(std::size_t layer, std::initializer_list<std::string> compact,
                 std::initializer_list<std::string> suffixes) {
  Candidates out;
  // Four long names per suffix, one for each of kLayerPrefixes.
  out.reserve(compact.size() + 4 * suffixes.size());
  for (const auto& c : compact) out.push_back(blk(layer, c));
  // For attn_norm_names(2) this gives "blk.2.attn_norm.weight", then the four prefixes of
  // input_layernorm.weight, then the four of operator_norm.weight, nine names in all.
  for (const auto& s : suffixes)
    for (auto& n : with_layer_suffix(layer, s)) out.push_back(std::move(n));
  return out;
}

// E.g. ("mlp.experts.", 7, ".up_proj.weight") gives "mlp.experts.7.up_proj.weight"; head and tail
// carry their own dots.
std::string expert(std::string_view head, std::size_t e, std::string_view tail) {
  std::string s(head);
  s += std::to_string(e);
  s += tail;
  return s;
}

}  // namespace

// No compact form here. Layer 0 and "mlp.up_proj.weight" give "model.layers.0.mlp.up_proj.weight"
// first and "model.model.layers.0.mlp.up_proj.weight" last.
Candidates with_layer_suffix(std::size_t layer, std::string_view suffix) {
  Candidates out;
  out.reserve(kLayerPrefixes.size());
  const std::string idx = std::to_string(layer);
  for (std::string_view p : kLayerPrefixes) {
    std::string s(p);
    s += '.';
    s += idx;
    s += '.';
    s += suffix;
    out.push_back(std::move(s));
  }
  return out;
}

Candidates model_level_names(std::string_view name) {
  const std::string n(name);
  // No bare name without a prefix is produced; the AltUp callers put their own compact form in
  // front.
  return {"model.language_model." + n, "language_model.model." + n, "model." + n};
}

Candidates attn_q_names(std::size_t i) { return build(i, {"attn_q.weight"}, {"self_attn.q_proj.weight"}); }
Candidates attn_k_names(std::size_t i) { return build(i, {"attn_k.weight"}, {"self_attn.k_proj.weight"}); }
Candidates attn_v_names(std::size_t i) { return build(i, {"attn_v.weight"}, {"self_attn.v_proj.weight"}); }
Candidates attn_o_names(std::size_t i) { return build(i, {"attn_output.weight"}, {"self_attn.o_proj.weight"}); }

Candidates attn_q_norm_names(std::size_t i) {
  // Each of the q, k and v norms accepts two long spellings. Every prefix of the *_norm spelling
  // is tried before any *_layernorm one.
  return build(i, {"attn_q_norm.weight"}, {"self_attn.q_norm.weight", "self_attn.query_layernorm.weight"});
}
Candidates attn_k_norm_names(std::size_t i) {
  return build(i, {"attn_k_norm.weight"}, {"self_attn.k_norm.weight", "self_attn.key_layernorm.weight"});
}
Candidates attn_v_norm_names(std::size_t i) {
  return build(i, {"attn_v_norm.weight"}, {"self_attn.v_norm.weight", "self_attn.value_layernorm.weight"});
}
Candidates attn_norm_names(std::size_t i) {
  return build(i, {"attn_norm.weight"}, {"input_layernorm.weight", "operator_norm.weight"});
}
Candidates attn_post_norm_names(std::size_t i) {
  return build(i, {"attn_post_norm.weight"}, {"post_attention_layernorm.weight"});
}
Candidates ffn_norm_names(std::size_t i) {
  // post_attention_layernorm.weight is also the long name of the attention post-norm, so a bundle
  // holding only that name resolves it for both lookups. pre_feedforward_layernorm.weight is
  // preferred here when present.
  return build(i, {"ffn_norm.weight"},
               {"pre_feedforward_layernorm.weight", "post_attention_layernorm.weight", "ffn_norm.weight"});
}
Candidates ffn_post_norm_names(std::size_t i) {
  return build(i, {"ffn_post_norm.weight"}, {"post_feedforward_layernorm.weight"});
}
Candidates ffn_gate_names(std::size_t i) {
  // Gate, up and down pair with w1, w3 and w2 in the long names.
  return build(i, {"ffn_gate.weight"}, {"mlp.gate_proj.weight", "mlp.w1.weight", "feed_forward.w1.weight"});
}
Candidates ffn_up_names(std::size_t i) {
  return build(i, {"ffn_up.weight"}, {"mlp.up_proj.weight", "mlp.w3.weight", "feed_forward.w3.weight"});
}
Candidates ffn_down_names(std::size_t i) {
  return build(i, {"ffn_down.weight"}, {"mlp.down_proj.weight", "mlp.w2.weight", "feed_forward.w2.weight"});
}
Candidates moe_router_names(std::size_t i) {
  // Two compact names are tried before the long ones. mlp.gate.weight is the router, distinct from
  // the mlp.gate_proj.weight that ffn_gate_names looks for.
  return build(i, {"ffn_gate_inp.weight", "moe_gate.weight"},
               {"block_sparse_moe.gate.weight", "mlp.gate.weight", "feed_forward.gate.weight"});
}
Candidates moe_expert_gate_names(std::size_t i, std::size_t e) {
  // Seventeen names per expert: one compact "blk.{i}.ffn_gate.{e}.weight", then four long
  // spellings under each of the four prefixes.
  return build(i, {expert("ffn_gate.", e, ".weight")},
               {expert("block_sparse_moe.experts.", e, ".w1.weight"),
                expert("block_sparse_moe.experts.", e, ".gate_proj.weight"),
                expert("mlp.experts.", e, ".gate_proj.weight"), expert("mlp.experts.", e, ".w1.weight")});
}
Candidates moe_expert_up_names(std::size_t i, std::size_t e) {
  return build(i, {expert("ffn_up.", e, ".weight")},
               {expert("block_sparse_moe.experts.", e, ".w3.weight"),
                expert("block_sparse_moe.experts.", e, ".up_proj.weight"),
                expert("mlp.experts.", e, ".up_proj.weight"), expert("mlp.experts.", e, ".w3.weight")});
}
Candidates moe_expert_down_names(std::size_t i, std::size_t e) {
  return build(i, {expert("ffn_down.", e, ".weight")},
               {expert("block_sparse_moe.experts.", e, ".w2.weight"),
                expert("block_sparse_moe.experts.", e, ".down_proj.weight"),
                expert("mlp.experts.", e, ".down_proj.weight"), expert("mlp.experts.", e, ".w2.weight")});
}
Candidates conv_in_proj_names(std::size_t i) { return build(i, {"conv_in.weight"}, {"conv.in_proj.weight"}); }
Candidates conv_out_proj_names(std::size_t i) { return build(i, {"conv_out.weight"}, {"conv.out_proj.weight"}); }
Candidates conv_kernel_names(std::size_t i) { return build(i, {"conv_kernel.weight"}, {"conv.conv.weight"}); }
Candidates linear_attn_names(std::size_t i, std::string_view name) {
  const std::string n(name);
  // The compact form keeps the linear_attn. part, and the long forms try linear_attn, then
  // self_attn. For name "in_proj_qkvz.weight" at layer 1, the first candidate is
  // "blk.1.linear_attn.in_proj_qkvz.weight".
  return build(i, {"linear_attn." + n}, {"linear_attn." + n, "self_attn." + n});
}
// A bare scalar with no .weight part, spelt the same in compact and long form.
Candidates layer_scalar_names(std::size_t i) { return build(i, {"layer_scalar"}, {"layer_scalar"}); }
Candidates layer_ple_gate_names(std::size_t i) {
  return build(i, {"ple_gate.weight"}, {"per_layer_input_gate.weight"});
}
Candidates layer_ple_proj_names(std::size_t i) {
  return build(i, {"ple_proj.weight"}, {"per_layer_projection.weight"});
}
Candidates layer_ple_post_norm_names(std::size_t i) {
  return build(i, {"ple_post_norm.weight"}, {"post_per_layer_input_norm.weight"});
}
Candidates layer_laurel_left_names(std::size_t i) {
  return build(i, {"laurel_left.weight"}, {"laurel.linear_left.weight"});
}
Candidates layer_laurel_right_names(std::size_t i) {
  return build(i, {"laurel_right.weight"}, {"laurel.linear_right.weight"});
}
Candidates layer_laurel_norm_names(std::size_t i) {
  return build(i, {"laurel_norm.weight"}, {"laurel.post_laurel_norm.weight"});
}
Candidates layer_altup_router_names(std::size_t i) {
  return build(i, {"altup_router.weight"}, {"altup.modality_router.weight"});
}
Candidates layer_altup_router_norm_names(std::size_t i) {
  return build(i, {"altup_router_norm.weight"}, {"altup.router_norm.weight"});
}
Candidates layer_altup_prediction_coef_names(std::size_t i) {
  return build(i, {"altup_pred.weight"}, {"altup.prediction_coefs.weight"});
}
Candidates layer_altup_correction_coef_names(std::size_t i) {
  return build(i, {"altup_corr.weight"}, {"altup.correction_coefs.weight"});
}
Candidates layer_altup_correct_scale_names(std::size_t i) {
  // Both the bare name and its .weight form are accepted, compact before long.
  return build(i, {"altup_correct_scale", "altup_correct_scale.weight"},
               {"altup.correct_output_scale", "altup.correct_output_scale.weight"});
}

// The compact name has no blk prefix. j = 1 gives "altup_proj.1.weight", then
// "model.language_model.altup_projections.1.weight" and its two other model-level forms.
Candidates altup_projection_names(std::size_t j) {
  const std::string idx = std::to_string(j);
  Candidates out{"altup_proj." + idx + ".weight"};
  for (auto& n : model_level_names("altup_projections." + idx + ".weight")) out.push_back(std::move(n));
  return out;
}
Candidates altup_unembed_names(std::size_t j) {
  const std::string idx = std::to_string(j);
  Candidates out{"altup_unembed." + idx + ".weight"};
  for (auto& n : model_level_names("altup_unembed_projections." + idx + ".weight")) out.push_back(std::move(n));
  return out;
}

// The list is initialised once, on the first call, even when first calls happen concurrently. The
// returned reference stays valid for the rest of the program.
const Candidates& embed_names() {
  static const Candidates names{"token_embd.weight", "model.language_model.embed_tokens.weight",
                                "language_model.model.embed_tokens.weight", "model.embed_tokens.weight",
                                "model.model.embed_tokens.weight"};
  return names;
}

// Falls back to the embedding's long names but not to the compact "token_embd.weight", so a
// compact bundle with no output.weight finds no head in this list.
const Candidates& head_names() {
  static const Candidates names{"output.weight",
                                "lm_head.weight",
                                "model.language_model.embed_tokens.weight",
                                "language_model.model.embed_tokens.weight",
                                "model.embed_tokens.weight",
                                "model.model.embed_tokens.weight"};
  return names;
}

// Here the "model.language_model." form comes first, unlike in the two lists below.
const Candidates& ple_embed_names() {
  static const Candidates names{"model.language_model.embed_tokens_per_layer.weight",
                                "language_model.model.embed_tokens_per_layer.weight",
                                "model.embed_tokens_per_layer.weight"};
  return names;
}

const Candidates& ple_proj_names() {
  static const Candidates names{"model.per_layer_model_projection.weight",
                                "model.language_model.per_layer_model_projection.weight",
                                "language_model.model.per_layer_model_projection.weight"};
  return names;
}

const Candidates& ple_norm_names() {
  static const Candidates names{"model.per_layer_projection_norm.weight",
                                "model.language_model.per_layer_projection_norm.weight",
                                "language_model.model.per_layer_projection_norm.weight"};
  return names;
}

// The compact name comes first, then the long forms, ending with the doubled "model.model." prefix
// that embed_names also accepts.
const Candidates& final_norm_names() {
  static const Candidates names{"output_norm.weight", "model.norm.weight", "model.language_model.norm.weight",
                                "language_model.model.norm.weight", "model.model.norm.weight"};
  return names;
}

// Only model-level names; no per-layer form is tried.
const Candidates& mm_projector_names() {
  static const Candidates names{"mm_projector.weight",
                                "vision_projector.weight",
                                "multi_modal_projector.linear.weight",
                                "multi_modal_projector.weight",
                                "model.visual.merger.mlp.0.weight",
                                "visual.merger.mlp.0.weight",
                                "model.mm_projector.weight",
                                "vision_tower.projector.weight"};
  return names;
}

const Candidates& action_head_names() {
  static const Candidates names{"action_head.weight", "action_out.weight", "model.action_head.weight",
                                "model.action_out_proj.weight", "policy.action_out.weight"};
  return names;
}

}  // namespace kivo::tensor_names
