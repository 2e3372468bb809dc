// Candidate tensor names for each logical weight. Bundles of different
// origins store the same weight under different names; callers try the
// candidates in order and take the first that exists.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::tensor_names {

using Candidates = std::vector<std::string>;

// The per-layer prefixes, in preference order.
inline constexpr std::array<std::string_view, 4> kLayerPrefixes{
    "model.layers", "model.language_model.layers", "language_model.model.layers",
    "model.model.layers"};

// "{prefix}.{layer}.{suffix}" for the four prefixes in order.
Candidates with_layer_suffix(std::size_t layer, std::string_view suffix);

// "model.language_model.{n}", "language_model.model.{n}", "model.{n}".
Candidates model_level_names(std::string_view name);

Candidates attn_q_names(std::size_t layer);
Candidates attn_k_names(std::size_t layer);
Candidates attn_v_names(std::size_t layer);
Candidates attn_o_names(std::size_t layer);
Candidates attn_q_norm_names(std::size_t layer);
Candidates attn_k_norm_names(std::size_t layer);
Candidates attn_v_norm_names(std::size_t layer);
Candidates attn_norm_names(std::size_t layer);
Candidates attn_post_norm_names(std::size_t layer);
Candidates ffn_norm_names(std::size_t layer);
Candidates ffn_post_norm_names(std::size_t layer);
Candidates ffn_gate_names(std::size_t layer);
Candidates ffn_up_names(std::size_t layer);
Candidates ffn_down_names(std::size_t layer);
Candidates moe_router_names(std::size_t layer);
Candidates moe_expert_gate_names(std::size_t layer, std::size_t expert);
Candidates moe_expert_up_names(std::size_t layer, std::size_t expert);
Candidates moe_expert_down_names(std::size_t layer, std::size_t expert);
Candidates conv_in_proj_names(std::size_t layer);
Candidates conv_out_proj_names(std::size_t layer);
Candidates conv_kernel_names(std::size_t layer);
// name: a tensor within the linear-attention block, e.g. "in_proj_qkvz.weight".
Candidates linear_attn_names(std::size_t layer, std::string_view name);
Candidates layer_scalar_names(std::size_t layer);
Candidates layer_ple_gate_names(std::size_t layer);
Candidates layer_ple_proj_names(std::size_t layer);
Candidates layer_ple_post_norm_names(std::size_t layer);
Candidates layer_laurel_left_names(std::size_t layer);
Candidates layer_laurel_right_names(std::size_t layer);
Candidates layer_laurel_norm_names(std::size_t layer);
Candidates layer_altup_router_names(std::size_t layer);
Candidates layer_altup_router_norm_names(std::size_t layer);
Candidates layer_altup_prediction_coef_names(std::size_t layer);
Candidates layer_altup_correction_coef_names(std::size_t layer);
Candidates layer_altup_correct_scale_names(std::size_t layer);

// Model-level tensors.
const Candidates& embed_names();         // token embedding
const Candidates& head_names();          // output head, falling back to the embedding's long names
const Candidates& ple_embed_names();     // per-layer embedding table
const Candidates& ple_proj_names();      // per-layer model projection
const Candidates& ple_norm_names();      // per-layer projection norm
const Candidates& final_norm_names();
const Candidates& mm_projector_names();  // multimodal projector
const Candidates& action_head_names();

// Model-level AltUp projections, j = 0, 1, 2.
Candidates altup_projection_names(std::size_t j);
Candidates altup_unembed_names(std::size_t j);

}  // namespace kivo::tensor_names
