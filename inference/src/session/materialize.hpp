// Materialisation: a loaded bundle turned into ModelWeights, every tensor
// found by its candidate names, decoded or kept packed, and size-checked
// against the configuration; plus the checks that a model's required extras
// were found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "format/bundle.hpp"
#include "model/rules.hpp"
#include "session/weight_forms.hpp"
#include "session/weights.hpp"

namespace kivo {

// Entry i of layer_types lower-cased, or "full_attention".
std::string layer_type_str(const ModelConfig& config, std::size_t i);

// First loadable candidate, wrapped; Format "missing tensor (tried a, b)"
// when none exists.
MatWeight any_mat(const Bundle& bundle, std::span<const std::string> names);
std::vector<float> any_vec(const Bundle& bundle, std::span<const std::string> names);

// rules: the model's rules (model_rules) for this configuration.
ModelWeights materialize_with_config(const Bundle& bundle, const ModelRules& rules,
                                     const ModelConfig& config);
// The same with a choice of form (F32 or Packed; Auto is resolved before).
// Packed keeps every codebook matrix packed, except a token embedding stored
// rotated (its rows are only readable decoded). In both forms the per-layer
// embedding table stays packed when it is an unrotated codebook. A codebook
// entry that was packed gives its packed indices back to the table, so the
// bundle is consumed: it cannot be materialised a second time.
ModelWeights materialize_with_config(Bundle& bundle, const ModelRules& rules, const ModelConfig& config,
                                     WeightsMode mode);

// Refusals of a model whose rules require extras the bundle lacks: the
// per-layer embeddings, and Gemma-3n's AltUp projections with every layer's
// AltUp and LAuReL weights. Throw EngineError(Format) naming the model's id.
void require_gemma4_ple(const ModelWeights& weights, const ModelRules& rules);
void require_gemma3n_altup(const ModelWeights& weights, const ModelRules& rules);

}  // namespace kivo
