// The JSON results of a completion, an embedding and a transcription, as
// the C interface returns them and the tool prints them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kivo {

// Compact, keys sorted (nlohmann's object map), non-ASCII as UTF-8, and any
// invalid UTF-8 replaced rather than thrown.
inline std::string dump_compact(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

inline std::string completion_result(std::string_view response, std::uint64_t total_tokens) {
  nlohmann::json r = nlohmann::json::object();
  r["cloud_handoff"] = false;
  r["error"] = nullptr;
  r["function_calls"] = nlohmann::json::array();
  r["response"] = std::string(response);
  r["segments"] = nlohmann::json::array();
  r["success"] = true;
  r["total_tokens"] = total_tokens;
  return dump_compact(r);
}

// Each element widened to double and written in its shortest round-trip
// form; a non-finite element is written as null.
inline std::string embedding_result(std::span<const float> embedding) {
  nlohmann::json vec = nlohmann::json::array();
  vec.get_ref<nlohmann::json::array_t&>().reserve(embedding.size());
  for (float x : embedding) vec.push_back(static_cast<double>(x));
  nlohmann::json item = nlohmann::json::object();
  item["embedding"] = std::move(vec);
  item["index"] = 0;
  item["object"] = "embedding";
  nlohmann::json r = nlohmann::json::object();
  r["data"] = nlohmann::json::array({std::move(item)});
  r["object"] = "list";
  return dump_compact(r);
}

inline std::string transcription_result(std::string_view text) {
  nlohmann::json r = nlohmann::json::object();
  r["segments"] = nlohmann::json::array();
  r["text"] = std::string(text);
  return dump_compact(r);
}

}  // namespace kivo
