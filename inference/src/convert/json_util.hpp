// JSON helpers shared by the converter's readers and writers.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "format/json_reader.hpp"

namespace kivo::convert {

// A name or key from a checkpoint, quoted for a message as a JSON string:
// quotes and control characters stay visible, and invalid UTF-8 is replaced
// so that building a message never throws.
inline std::string qtext(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

using kivo::non_negative;

}  // namespace kivo::convert
