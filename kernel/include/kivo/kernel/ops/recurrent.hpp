// One-token steps of the recurrent mixers (short depthwise convolution, Gated
// DeltaNet) and the mixture-of-experts router. The recurrent states belong to
// the caller and are rewritten in place; every check runs before any write.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace kivo {

// weight is hidden x K (tap K-1 multiplies the current input); state is
// hidden x (K-1), oldest first. Returns hidden outputs; shifts x into state.
std::vector<float> short_conv_step(std::span<const float> x, std::span<const float> weight,
                                   std::span<float> state, std::size_t hidden, std::size_t K);

struct GatedDeltaArgs {
  std::span<const float> q;     // heads x dk
  std::span<const float> k;     // heads x dk
  std::span<const float> v;     // heads x dv
  std::span<const float> g;     // heads: decay factor of the state this step
  std::span<const float> beta;  // heads: write strength
  std::span<float> state;       // heads x dk x dv, updated in place
  std::size_t heads = 0;
  std::size_t dk = 0;
  std::size_t dv = 0;
};

// Returns heads x dv outputs read from the updated state.
std::vector<float> gated_delta_step(const GatedDeltaArgs& args);

struct MoeRoute {
  std::vector<std::size_t> experts;  // rank order, best first
  std::vector<float> weights;        // same order, renormalised
};

// Top min(top_k, n) experts by softmax (or sigmoid) score; ties keep index order.
MoeRoute moe_topk_route(std::span<const float> logits, std::size_t top_k, bool sigmoid);

}  // namespace kivo
