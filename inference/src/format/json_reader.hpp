// A strict JSON reader for typed records (config.json, requests). It walks the
// text directly so that every fault can name its key and give line and
// column, tells unsigned integers from floats, and catches duplicate keys.
// Generic sub-values are returned as nlohmann::json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kivo {

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // Any value as nlohmann::json; a key repeated in an object keeps its last value.
  nlohmann::json value();
  void skip_value() { (void)value(); }

  // Reads an object; for every member calls on_member(key), which must read
  // the value with one of the calls here. Fails if the next value is not an
  // object (`what` names it in the message).
  template <class F>
  void object(std::string_view what, F&& on_member);

  // Typed values of the member `key` (used in messages).
  std::uint64_t unsigned_int(std::string_view key);
  std::int64_t signed_int(std::string_view key);
  double number(std::string_view key);
  bool boolean(std::string_view key);
  std::string string(std::string_view key);
  // Consumes a literal null if one comes next.
  bool null();

  // Only white space may remain.
  void finish();

  [[noreturn]] void fail(const std::string& message) const;
  // "line L column C" of the reading position: C counts the bytes read on the
  // current line, so nothing read yet is column 0.
  std::string where() const;

 private:
  enum class Tok { Object, Array, String, Number, True, False, Null, End, Other };
  Tok peek();
  void expect(char c, const char* what);
  std::string read_string();
  std::string_view read_number_literal();
  nlohmann::json parse_number(std::string_view lit);
  nlohmann::json value_at_depth(int depth);
  void skip_ws();
  std::string describe_next();
  // Starts an object: '{' consumed; returns false if it is empty ('}' consumed).
  bool object_begin(std::string_view what);
  // Reads `"key":`. Returns the key.
  std::string member_key();
  // After a member value: true if another member follows (',' consumed),
  // false at '}' (consumed).
  bool object_next();

  std::string_view text_;
  std::size_t pos_ = 0;
};

template <class F>
void JsonReader::object(std::string_view what, F&& on_member) {
  if (!object_begin(what)) return;
  do {
    std::string key = member_key();
    on_member(key);
  } while (object_next());
}

// A text as a double-quoted literal with backslash escapes, so blanks,
// quotes and control characters of a foreign value stay visible in messages.
std::string quote_escaped(std::string_view s);

// A JSON integer >= 0, whichever representation the value holds (unsigned
// as parsed, signed when built in code); nothing for anything else.
inline std::optional<std::uint64_t> non_negative(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace kivo
