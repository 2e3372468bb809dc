// The bundle's "model" record from a Hugging Face checkpoint's config.json:
// the architecture fields under the names the engine reads, whichever of
// their names the checkpoint uses.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "model/family.hpp"

namespace kivo::convert {

// The config's text_config object, or nullptr when it has none (multimodal
// wrappers keep the text model's architecture there).
const nlohmann::json* text_config(const nlohmann::json& hf_config);

// The bundle's "model" record from the checkpoint's config.json (fields of a
// nested text_config take precedence over top-level ones). Throws Format
// "{file}: ..." naming a missing or mistyped required field.
nlohmann::json map_model_config(const nlohmann::json& hf_config, family::Family family,
                                const std::string& file = "config.json");

}  // namespace kivo::convert
