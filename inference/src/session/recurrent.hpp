// The recurrent token mixers: LFM2 short convolution and Gated DeltaNet.
// Both take rows consecutive positions: the projections run once for all
// rows, the recurrence runs row by row in order, and the output is added to
// the residual stream x through add_normed_residual with post_attn_norm.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "session/session.hpp"

namespace kivo {

void conv_mixer(Session& s, const LayerWeights& w, const Conv& op, std::span<const float> n,
                std::vector<float>& x, std::size_t layer, DecodeState& state, std::size_t rows);

void delta_mixer(Session& s, const LayerWeights& w, const LinearAttention& op,
                 std::span<const float> n, std::vector<float>& x, std::size_t layer,
                 DecodeState& state, std::size_t rows);

}  // namespace kivo
