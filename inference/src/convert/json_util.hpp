// JSON helpers shared by the converter's readers and writers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kivo::convert {

// A name or key from a checkpoint, quoted for a message as a JSON string:
// quotes and control characters stay visible, and invalid UTF-8 is replaced
// so that building a message never throws.
inline std::string qtext(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A JSON integer >= 0, parsed (unsigned) or built in code (signed).
inline std::optional<std::uint64_t> as_uint(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace kivo::convert
