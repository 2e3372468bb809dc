// Materialisation of the Gemma-3n / Gemma-4 extras (per-layer embeddings,
// AltUp, LAuReL). Each is absent when none of its tensors exists and an
// error when only some do.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "model/rules.hpp"
#include "session/weight_source.hpp"
#include "session/weights.hpp"

namespace kivo::materialize_detail {

std::optional<LayerPle> load_layer_ple(WeightSource& b, std::size_t i);
std::optional<LayerAltUp> load_layer_altup(WeightSource& b, std::size_t i);
std::optional<LayerLaurel> load_layer_laurel(WeightSource& b, const Prep& p, std::size_t i);
// The model-level table, projection and norm; required by the rules, a
// missing piece is refused naming what was found. Checked against every
// layer's own per-layer weights.
std::optional<PleModel> load_ple_model(WeightSource& b, const ModelRules& rules, const Prep& p,
                                       const std::vector<LayerWeights>& layers);
// The three stream projections and their three unembeddings, into w.
void load_altup_projections(WeightSource& b, const Prep& p, ModelWeights& w);

}  // namespace kivo::materialize_detail
