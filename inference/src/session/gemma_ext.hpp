// Gemma-3n / Gemma-4 extensions: per-layer embeddings (PLE), LAuReL and the
// four AltUp streams. Every operation takes one or more rows of hidden floats
// and treats rows independently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "session/session.hpp"

namespace kivo {

using Streams = std::vector<std::vector<float>>;
using PleInputs = std::optional<std::vector<float>>;

// Yields nullopt without a model PLE table; otherwise one row of layers * ple_dim floats per
// token, which ple_delta slices by layer index.
PleInputs compute_ple_inputs(Session& s, std::span<const std::uint32_t> tokens,
                             std::span<const float> x);
// Nullopt means no change, both for apply_ple and for gemma3n_after_attn.
std::optional<std::vector<float>> ple_delta(Session& s, std::span<const float> x,
                                            const LayerWeights& layer, std::size_t i,
                                            const PleInputs& inputs);
void apply_ple(Session& s, std::vector<float>& x, const LayerWeights& layer, std::size_t i,
               const PleInputs& inputs);
std::vector<float> apply_laurel(Session& s, const LayerWeights& layer, std::span<const float> n);
Streams gemma3n_expand_streams(Session& s, std::span<const float> x, std::size_t hidden);
std::vector<float> match_token_magnitude(std::span<const float> y, std::span<const float> reference,
                                         std::size_t hidden);
std::vector<float> altup_modalities(Session& s, const LayerAltUp& altup, std::span<const float> x,
                                    std::size_t hidden);
// Needs exactly four equally long streams, as built by gemma3n_expand_streams.
Streams altup_predict(Session& s, const LayerWeights& layer, const Streams& streams,
                      std::size_t hidden);
// predictions come from altup_predict for the same layer; activated must match their length.
Streams altup_correct(Session& s, const LayerWeights& layer, const Streams& predictions,
                      std::span<const float> activated, std::size_t hidden);
// The only one here without a session; it modifies x in place.
void scale_altup_active(const LayerWeights& layer, std::vector<float>& x, std::size_t hidden);
// Replaces streams with the corrected set and adds the PLE delta to streams 1 to 3 only.
void gemma3n_after_attn(Session& s, Streams& streams, const Streams& predictions,
                        std::span<const float> lau, std::span<const float> attn_out,
                        std::size_t layer, const PleInputs& ple_inputs);
// Returns a single hidden-row vector the length of streams[0].
std::vector<float> gemma3n_unembed_streams(Session& s, const Streams& streams, std::size_t hidden);

}  // namespace kivo
