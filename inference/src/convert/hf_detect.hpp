// Which supported model a Hugging Face checkpoint is: the family from the
// class names and model_type its config.json states, and within the family
// the id that the checkpoint's directory or recorded name points at.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "model/family.hpp"

namespace kivo::convert {

struct Detected {
  std::string model_id;  // a supported id
  family::Family family = family::Family::Other;  // as conversion_family gives it
  std::string source;    // how it was decided, for the report
};

// The family whose conversion rules apply to a model of family f: f itself,
// except that Bonsai, which has no rules here, converts as it stands like
// Other (and is reported as "other").
family::Family conversion_family(family::Family f) noexcept;

// The part of a model id after its last '/' (the whole id without one).
std::string_view final_segment(std::string_view id);

// The model id: model_id_opt when given (must be a supported id, else
// UnsupportedFamily), else the family from the checkpoint's architectures /
// model_type (top level or text_config) and, within it, the id whose upstream
// name matches the checkpoint directory's name or _name_or_path; else the
// family's first id. Throws UnsupportedFamily when nothing matches.
Detected detect_model(const nlohmann::json& hf_config, const std::filesystem::path& src_dir,
                      const std::optional<std::string>& model_id_opt);

}  // namespace kivo::convert
