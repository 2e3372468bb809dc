// Pieces of session construction that are pure functions of the
// configuration, kept apart so they can be exercised without writing a
// bundle for every architecture variant.
#pragma once

#include <string_view>

#include "format/bundle.hpp"

namespace kivo::builder_detail {

// Fills in the architecture values a family's bundles may leave out. An
// optional that is absent and one present with 0 are told apart per field:
// some fields take a default for both, others keep an explicit 0. With
// size_layer_lists false the per-layer lists are left as given, for a layer
// count not yet known to be sane.
void fill_family_defaults(ModelConfig& cfg, std::string_view family, bool size_layer_lists = true);

// Refuses filled configurations the engine cannot run (Gemma-4 rotary and
// head widths, Qwen3.5/Bonsai without linear-attention layers, MoE without
// experts). Throws EngineError(Unsupported).
void check_family_config(const ModelConfig& cfg, std::string_view family, bool moe);

}  // namespace kivo::builder_detail
