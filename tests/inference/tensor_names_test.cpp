/*
 * Checks the functions that list candidate tensor names for one weight, in the order a loader is
 * expected to try them. Per-layer lists begin with the short "blk.<layer>" form. They then give
 * each long suffix under the prefixes model.layers, model.language_model.layers,
 * language_model.model.layers and model.model.layers, finishing all four prefixes for one suffix
 * before the next suffix starts. Model-level lists use the three nested prefixes first and plain
 * "model." last. Tests compare whole lists, sizes and ends, and a few middle positions.
 */
#include <gtest/gtest.h>

#include "model/tensor_names.hpp"

namespace kivo::tensor_names {
namespace {

using V = std::vector<std::string>;

// Shows the base pattern: one short name plus one suffix under four prefixes gives five
// candidates.
TEST(TensorNames, AttnQExample) {
  EXPECT_EQ(attn_q_names(7), (V{"blk.7.attn_q.weight", "model.layers.7.self_attn.q_proj.weight",
                                "model.language_model.layers.7.self_attn.q_proj.weight",
                                "language_model.model.layers.7.self_attn.q_proj.weight",
                                "model.model.layers.7.self_attn.q_proj.weight"}));
}

// Nine entries are 1 + 2 suffixes × 4 prefixes; indices 1–4 hold input_layernorm and 5–8 hold
// operator_norm, so the prefix loop runs inside the suffix loop.
TEST(TensorNames, SuffixOrderIsPrefixesWithinSuffix) {
  V n = attn_norm_names(0);
  ASSERT_EQ(n.size(), 9u);
  EXPECT_EQ(n[0], "blk.0.attn_norm.weight");
  EXPECT_EQ(n[1], "model.layers.0.input_layernorm.weight");
  EXPECT_EQ(n[4], "model.model.layers.0.input_layernorm.weight");
  EXPECT_EQ(n[5], "model.layers.0.operator_norm.weight");
  EXPECT_EQ(n[8], "model.model.layers.0.operator_norm.weight");
}

// Each size follows 1 + suffixes × 4, with extra short names where the list has them: 13 is three
// suffixes, the router's 14 adds a second short name, the expert lists' 17 hold four suffixes, and
// the correct-scale list's 10 holds two short names and two suffixes.
TEST(TensorNames, ListLengthsAndEnds) {
  struct Case {
    V names;
    std::size_t size;
    const char* first;
    const char* last;
  };
  const Case cases[] = {
      {attn_k_names(1), 5, "blk.1.attn_k.weight", "model.model.layers.1.self_attn.k_proj.weight"},
      {attn_v_names(1), 5, "blk.1.attn_v.weight", "model.model.layers.1.self_attn.v_proj.weight"},
      {attn_o_names(2), 5, "blk.2.attn_output.weight", "model.model.layers.2.self_attn.o_proj.weight"},
      {attn_q_norm_names(0), 9, "blk.0.attn_q_norm.weight", "model.model.layers.0.self_attn.query_layernorm.weight"},
      {attn_k_norm_names(0), 9, "blk.0.attn_k_norm.weight", "model.model.layers.0.self_attn.key_layernorm.weight"},
      {attn_v_norm_names(0), 9, "blk.0.attn_v_norm.weight", "model.model.layers.0.self_attn.value_layernorm.weight"},
      {attn_post_norm_names(3), 5, "blk.3.attn_post_norm.weight", "model.model.layers.3.post_attention_layernorm.weight"},
      {ffn_norm_names(4), 13, "blk.4.ffn_norm.weight", "model.model.layers.4.ffn_norm.weight"},
      {ffn_post_norm_names(4), 5, "blk.4.ffn_post_norm.weight", "model.model.layers.4.post_feedforward_layernorm.weight"},
      {ffn_gate_names(5), 13, "blk.5.ffn_gate.weight", "model.model.layers.5.feed_forward.w1.weight"},
      {ffn_up_names(5), 13, "blk.5.ffn_up.weight", "model.model.layers.5.feed_forward.w3.weight"},
      {ffn_down_names(5), 13, "blk.5.ffn_down.weight", "model.model.layers.5.feed_forward.w2.weight"},
      {moe_router_names(6), 14, "blk.6.ffn_gate_inp.weight", "model.model.layers.6.feed_forward.gate.weight"},
      {moe_expert_gate_names(2, 11), 17, "blk.2.ffn_gate.11.weight", "model.model.layers.2.mlp.experts.11.w1.weight"},
      {moe_expert_up_names(2, 11), 17, "blk.2.ffn_up.11.weight", "model.model.layers.2.mlp.experts.11.w3.weight"},
      {moe_expert_down_names(2, 11), 17, "blk.2.ffn_down.11.weight", "model.model.layers.2.mlp.experts.11.w2.weight"},
      {conv_in_proj_names(0), 5, "blk.0.conv_in.weight", "model.model.layers.0.conv.in_proj.weight"},
      {conv_out_proj_names(0), 5, "blk.0.conv_out.weight", "model.model.layers.0.conv.out_proj.weight"},
      {conv_kernel_names(0), 5, "blk.0.conv_kernel.weight", "model.model.layers.0.conv.conv.weight"},
      {linear_attn_names(9, "in_proj_qkvz.weight"), 9, "blk.9.linear_attn.in_proj_qkvz.weight",
       "model.model.layers.9.self_attn.in_proj_qkvz.weight"},
      {layer_scalar_names(1), 5, "blk.1.layer_scalar", "model.model.layers.1.layer_scalar"},
      {layer_ple_gate_names(1), 5, "blk.1.ple_gate.weight", "model.model.layers.1.per_layer_input_gate.weight"},
      {layer_ple_proj_names(1), 5, "blk.1.ple_proj.weight", "model.model.layers.1.per_layer_projection.weight"},
      {layer_ple_post_norm_names(1), 5, "blk.1.ple_post_norm.weight",
       "model.model.layers.1.post_per_layer_input_norm.weight"},
      {layer_laurel_left_names(1), 5, "blk.1.laurel_left.weight", "model.model.layers.1.laurel.linear_left.weight"},
      {layer_laurel_right_names(1), 5, "blk.1.laurel_right.weight", "model.model.layers.1.laurel.linear_right.weight"},
      {layer_laurel_norm_names(1), 5, "blk.1.laurel_norm.weight", "model.model.layers.1.laurel.post_laurel_norm.weight"},
      {layer_altup_router_names(1), 5, "blk.1.altup_router.weight", "model.model.layers.1.altup.modality_router.weight"},
      {layer_altup_router_norm_names(1), 5, "blk.1.altup_router_norm.weight", "model.model.layers.1.altup.router_norm.weight"},
      {layer_altup_prediction_coef_names(1), 5, "blk.1.altup_pred.weight",
       "model.model.layers.1.altup.prediction_coefs.weight"},
      {layer_altup_correction_coef_names(1), 5, "blk.1.altup_corr.weight",
       "model.model.layers.1.altup.correction_coefs.weight"},
      {layer_altup_correct_scale_names(3), 10, "blk.3.altup_correct_scale",
       "model.model.layers.3.altup.correct_output_scale.weight"},
  };
  // ASSERT stops on a wrong size so front() and back() are never read from an unexpected list; the
  // first name tags the failure.
  for (const auto& c : cases) {
    ASSERT_EQ(c.names.size(), c.size) << c.first;
    EXPECT_EQ(c.names.front(), c.first);
    EXPECT_EQ(c.names.back(), c.last);
  }
}

// Pins positions that sizes and ends can't show: the router's second short name, and the expert
// suffix order (block_sparse_moe w1, block_sparse_moe gate_proj, mlp gate_proj, ending with mlp
// w1). It also checks that correct-scale tries the name without ".weight" before the one with it,
// and that linear_attn comes before self_attn.
TEST(TensorNames, SecondaryOrderDetails) {
  V r = moe_router_names(6);
  EXPECT_EQ(r[1], "blk.6.moe_gate.weight");
  EXPECT_EQ(r[2], "model.layers.6.block_sparse_moe.gate.weight");
  V e = moe_expert_gate_names(0, 3);
  EXPECT_EQ(e[1], "model.layers.0.block_sparse_moe.experts.3.w1.weight");
  EXPECT_EQ(e[5], "model.layers.0.block_sparse_moe.experts.3.gate_proj.weight");
  EXPECT_EQ(e[9], "model.layers.0.mlp.experts.3.gate_proj.weight");
  V s = layer_altup_correct_scale_names(3);
  EXPECT_EQ(s[1], "blk.3.altup_correct_scale.weight");
  EXPECT_EQ(s[2], "model.layers.3.altup.correct_output_scale");
  V f = ffn_norm_names(0);
  EXPECT_EQ(f[5], "model.layers.0.post_attention_layernorm.weight");
  V la = linear_attn_names(2, "A_log");
  EXPECT_EQ(la[1], "model.layers.2.linear_attn.A_log");
  EXPECT_EQ(la[5], "model.layers.2.self_attn.A_log");
}

// These lists carry no layer number; with_layer_suffix gives only the four prefixed forms with no
// "blk" short name, matching the four-prefix tail of each per-layer suffix group.
TEST(TensorNames, ModelLevel) {
  EXPECT_EQ(model_level_names("norm.weight"),
            (V{"model.language_model.norm.weight", "language_model.model.norm.weight", "model.norm.weight"}));
  // The altup lists put a short indexed name first, then the three nested prefixes, with plain
  // "model." last.
  EXPECT_EQ(altup_unembed_names(2),
            (V{"altup_unembed.2.weight", "model.language_model.altup_unembed_projections.2.weight",
               "language_model.model.altup_unembed_projections.2.weight", "model.altup_unembed_projections.2.weight"}));
  EXPECT_EQ(altup_projection_names(0),
            (V{"altup_proj.0.weight", "model.language_model.altup_projections.0.weight",
               "language_model.model.altup_projections.0.weight", "model.altup_projections.0.weight"}));
  EXPECT_EQ(with_layer_suffix(12, "x"),
            (V{"model.layers.12.x", "model.language_model.layers.12.x", "language_model.model.layers.12.x",
               "model.model.layers.12.x"}));
}

}  // namespace
}  // namespace kivo::tensor_names
