// Request parsing and result writing of the completion, embedding and
// transcription calls. Kept apart from the exported functions so that the
// fuzz harness can drive it without a model. Header-only: the ffi library
// builds from lib.cpp alone.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "channel.hpp"
#include "model/chat.hpp"
#include "kivo/kernel/error.hpp"
#include "format/json_reader.hpp"
#include "session/generate.hpp"
#include "session/results.hpp"

namespace kivo::ffi {

// A request text as one JSON value. The strict reader bounds nesting and
// gives the "{message} at line L column C" descriptions hosts see.
struct ParsedJson {
  std::optional<nlohmann::json> value;
  std::string error;  // set when value is empty
};

inline ParsedJson parse_json(std::string_view text) {
  try {
    JsonReader reader(text);
    nlohmann::json v = reader.value();
    reader.finish();
    return {std::move(v), {}};
  } catch (const EngineError& e) {
    return {std::nullopt, e.message()};
  }
}

// The conversation: every element becomes one turn; a role or content that
// is not a string reads as "user" / empty. Throws CallFailure.
inline std::vector<ChatTurn> parse_messages(std::string_view text) {
  ParsedJson parsed = parse_json(text);
  if (!parsed.value) throw CallFailure{parsed.error};
  if (!parsed.value->is_array()) throw CallFailure{"messages must be a JSON array"};
  std::vector<ChatTurn> turns;
  turns.reserve(parsed.value->size());
  for (const nlohmann::json& m : *parsed.value) {
    ChatTurn turn{"user", ""};
    if (m.is_object()) {
      auto role = m.find("role");
      if (role != m.end() && role->is_string()) turn.role = role->get<std::string>();
      auto content = m.find("content");
      if (content != m.end() && content->is_string()) turn.content = content->get<std::string>();
    }
    turns.push_back(std::move(turn));
  }
  return turns;
}

// Tool definitions are checked and have no further effect. An empty text
// means no tools. Throws CallFailure.
inline void check_tools(std::string_view text) {
  if (text.empty()) return;
  ParsedJson parsed = parse_json(text);
  if (!parsed.value) throw CallFailure{parsed.error};
  if (!parsed.value->is_null() && !parsed.value->is_array()) {
    throw CallFailure{"tools must be a JSON array or null"};
  }
}

inline constexpr std::uint64_t kDefaultMaxTokens = 16;

// Narrowing as IEEE rounds it: past the largest float the result is the
// largest float or an infinity (a plain cast is undefined there).
inline float narrow_to_float(double d) {
  constexpr double kMax = std::numeric_limits<float>::max();
  constexpr double kRoundsToInf = 0x1.ffffffp127;  // halfway from the largest float to 2^128
  if (std::fabs(d) <= kMax || std::isnan(d)) return static_cast<float>(d);
  const float big = std::fabs(d) < kRoundsToInf ? std::numeric_limits<float>::max()
                                                : std::numeric_limits<float>::infinity();
  return d < 0 ? -big : big;
}

// Options never fail a call: text that is not a JSON object, and values of
// the wrong kind, leave the defaults.
inline GenerateOptions parse_options(std::optional<std::string_view> text) {
  GenerateOptions opts{kDefaultMaxTokens, 0.0f};
  if (!text) return opts;
  ParsedJson parsed = parse_json(*text);
  if (!parsed.value || !parsed.value->is_object()) return opts;
  const nlohmann::json& o = *parsed.value;
  auto max = o.find("max_tokens");
  if (max != o.end() && max->is_number_unsigned() && max->get<std::uint64_t>() > 0) {
    opts.max_tokens = max->get<std::uint64_t>();
  }
  auto temp = o.find("temperature");
  if (temp != o.end() && temp->is_number()) opts.temperature = narrow_to_float(temp->get<double>());
  return opts;
}

// The embedding input: a JSON string, the raw text when it is not JSON, or
// the "input" member (a string, or the first element of an array when that is
// a string). Empty when nothing applies.
inline std::string embedding_input(std::string_view text) {
  ParsedJson parsed = parse_json(text);
  if (!parsed.value) return std::string(text);
  const nlohmann::json& v = *parsed.value;
  if (v.is_string()) return v.get<std::string>();
  if (!v.is_object()) return {};
  auto input = v.find("input");
  if (input == v.end()) return {};
  if (input->is_string()) return input->get<std::string>();
  if (input->is_array() && !input->empty() && input->front().is_string()) {
    return input->front().get<std::string>();
  }
  return {};
}

// The result writers are the engine's own (the tool writes the same JSON).
using kivo::completion_result;
using kivo::dump_compact;
using kivo::embedding_result;
using kivo::transcription_result;

}  // namespace kivo::ffi
