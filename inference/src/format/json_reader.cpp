/*
 * Implements JsonReader, a single forward scan over a string_view in which pos_ is the only state.
 * peek classifies the next value by its first byte. The typed readers build on read_string and
 * read_number_literal plus parse_number, and value_at_depth handles generic values. Every fault
 * goes through fail, which turns the current pos_ into a line and column. Each reader therefore
 * moves pos_ past the offending byte or value before failing, so messages point just after the
 * problem. quote_escaped is a separate helper that makes foreign text visible in messages.
 */
#include "format/json_reader.hpp"

#include <cstdio>
#include <charconv>
#include <cmath>
#include <limits>

#include "kivo/kernel/error.hpp"
#include "kivo/base/utf8.hpp"

namespace kivo {

namespace {
// A value nested inside more than 128 arrays or objects fails instead of recursing further.
constexpr int kMaxDepth = 128;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string JsonReader::where() const {
  std::size_t line = 1, line_start = 0;
  // Scans from the start on every call; this cost is paid only when building an error message.
  for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(pos_ - line_start);
}

void JsonReader::fail(const std::string& message) const {
  throw EngineError::format(message + " at " + where());
}

void JsonReader::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

JsonReader::Tok JsonReader::peek() {
  skip_ws();
  if (pos_ >= text_.size()) return Tok::End;
  switch (text_[pos_]) {
    case '{': return Tok::Object;
    case '[': return Tok::Array;
    case '"': return Tok::String;
    case 't': return Tok::True;
    case 'f': return Tok::False;
    case 'n': return Tok::Null;
    default: break;
  }
  char c = text_[pos_];
  // Only a sign or digit is recognized here; read_number_literal checks the rest of the grammar.
  if (c == '-' || (c >= '0' && c <= '9')) return Tok::Number;
  return Tok::Other;
}

void JsonReader::expect(char c, const char* what) {
  skip_ws();
  if (pos_ >= text_.size()) fail(std::string("EOF while parsing ") + what);
  if (text_[pos_] != c) {
    // Steps past the wrong byte before failing so that the column counts it.
    ++pos_;
    fail(std::string("expected `") + c + "`");
  }
  ++pos_;
}

std::string JsonReader::read_string() {
  // Caller checked the opening quote.
  ++pos_;
  std::string out;
  for (;;) {
    // Plain bytes are copied in runs. Bytes of 0x80 and above pass through unchanged; they are not
    // checked for UTF-8 here.
    std::size_t run = pos_;
    while (pos_ < text_.size() && text_[pos_] != '"' && text_[pos_] != '\\' &&
           static_cast<unsigned char>(text_[pos_]) >= 0x20) {
      ++pos_;
    }
    out.append(text_.substr(run, pos_ - run));
    if (pos_ >= text_.size()) fail("EOF while parsing a string");
    char c = text_[pos_++];
    if (c == '"') return out;
    // Only a raw byte below 0x20 can reach this point, because quote and backslash were handled
    // above.
    if (c != '\\') fail("control character (\\u0000-\\u001F) found while parsing a string");
    if (pos_ >= text_.size()) fail("EOF while parsing a string");
    char e = text_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto hex4 = [&]() -> std::uint32_t {
          if (text_.size() - pos_ < 4) {
            // Moves pos_ to the end so that the message points at the end of the text.
            pos_ = text_.size();
            fail("EOF while parsing a string");
          }
          std::uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            char h = text_[pos_++];
            v <<= 4;
            if (h >= '0' && h <= '9') v |= static_cast<std::uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f') v |= static_cast<std::uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') v |= static_cast<std::uint32_t>(h - 'A' + 10);
            else fail("invalid escape");
          }
          return v;
        };
        std::uint32_t cp = hex4();
        // A trailing surrogate without a leading one is refused.
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (text_.substr(pos_, 2) != "\\u") fail("unexpected end of hex escape");
          pos_ += 2;
          std::uint32_t lo = hex4();
          if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        utf8::append(out, static_cast<char32_t>(cp));
        break;
      }
      default: fail("invalid escape");
    }
  }
}

std::string_view JsonReader::read_number_literal() {
  const std::size_t start = pos_;
  auto digit = [&] { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
  // Called only after peek returned Number, so text_[pos_] exists.
  if (text_[pos_] == '-') ++pos_;
  if (!digit()) {
    if (pos_ >= text_.size()) fail("EOF while parsing a value");
    fail("invalid number");
  }
  // A leading zero must stand alone: "0" and "0.5" pass, while "01" fails.
  if (text_[pos_] == '0') {
    ++pos_;
    if (digit()) fail("invalid number");
  } else {
    while (digit()) ++pos_;
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    // A fraction or exponent needs at least one digit, so "1." and "1e" fail.
    if (!digit()) fail(pos_ >= text_.size() ? "EOF while parsing a value" : "invalid number");
    while (digit()) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digit()) fail(pos_ >= text_.size() ? "EOF while parsing a value" : "invalid number");
    while (digit()) ++pos_;
  }
  return text_.substr(start, pos_ - start);
}

nlohmann::json JsonReader::parse_number(std::string_view lit) {
  // Integer literals try the exact 64-bit types first. A non-negative one is stored as unsigned
  // and a negative one as signed, so "-0" becomes a signed 0 that unsigned_int refuses.
  const bool integral = lit.find_first_of(".eE") == std::string_view::npos;
  const char* b = lit.data();
  const char* e = lit.data() + lit.size();
  if (integral) {
    if (lit.front() != '-') {
      std::uint64_t u;
      auto r = std::from_chars(b, e, u);
      if (r.ec == std::errc() && r.ptr == e) return nlohmann::json(u);
    } else {
      std::int64_t i;
      auto r = std::from_chars(b, e, i);
      if (r.ec == std::errc() && r.ptr == e) return nlohmann::json(i);
    }
  }
  // Fractions, exponents and integers beyond 64 bits are floating point.
  double d = 0;
  auto r = std::from_chars(b, e, d);
  // Integers too large for 64 bits, such as 18446744073709551616, fall through to this line and
  // become doubles. A value like 1e400 overflows and is reported as out of range rather than as
  // invalid.
  if (r.ec == std::errc::result_out_of_range || !std::isfinite(d)) fail("number out of range");
  if (r.ec != std::errc()) fail("invalid number");
  return nlohmann::json(d);
}

std::string JsonReader::describe_next() {
  switch (peek()) {
    case Tok::Object: return "an object";
    case Tok::Array: return "an array";
    case Tok::String: return "a string";
    case Tok::Number: {
      // Reads only to show the literal in the message, then restores pos_ so the caller can skip
      // the value.
      std::size_t save = pos_;
      std::string_view lit = read_number_literal();
      pos_ = save;
      return "the number " + std::string(lit);
    }
    case Tok::True:
    case Tok::False: return "a boolean";
    case Tok::Null: return "null";
    default: return "no value";
  }
}

nlohmann::json JsonReader::value() { return value_at_depth(0); }

nlohmann::json JsonReader::value_at_depth(int depth) {
  if (depth > kMaxDepth) fail("recursion limit exceeded");
  auto literal = [&](std::string_view word, nlohmann::json v) {
    for (char c : word) {
      if (pos_ >= text_.size()) fail("EOF while parsing a value");
      if (text_[pos_++] != c) fail("expected value");
    }
    return v;
  };
  switch (peek()) {
    case Tok::End: fail("EOF while parsing a value");
    // Steps over the bad byte so that the reported column includes it.
    case Tok::Other: ++pos_; fail("expected value");
    case Tok::True: return literal("true", true);
    case Tok::False: return literal("false", false);
    case Tok::Null: return literal("null", nullptr);
    case Tok::String: return read_string();
    case Tok::Number: return parse_number(read_number_literal());
    case Tok::Array: {
      ++pos_;
      nlohmann::json arr = nlohmann::json::array();
      skip_ws();
      if (pos_ < text_.size() && text_[pos_] == ']') {
        ++pos_;
        return arr;
      }
      for (;;) {
        arr.push_back(value_at_depth(depth + 1));
        skip_ws();
        if (pos_ >= text_.size()) fail("EOF while parsing a list");
        char c = text_[pos_++];
        if (c == ']') return arr;
        if (c != ',') fail("expected `,` or `]`");
        skip_ws();
        // A comma must be followed by a value, so "[1,]" is refused here instead of failing as a
        // missing value.
        if (pos_ < text_.size() && text_[pos_] == ']') fail("trailing comma");
      }
    }
    case Tok::Object: {
      ++pos_;
      nlohmann::json obj = nlohmann::json::object();
      skip_ws();
      if (pos_ < text_.size() && text_[pos_] == '}') {
        ++pos_;
        return obj;
      }
      for (;;) {
        std::string key = member_key();
        // Assignment replaces an earlier value, so a repeated key keeps its last value.
        obj[key] = value_at_depth(depth + 1);
        if (!object_next()) return obj;
      }
    }
  }
  fail("expected value");
}

bool JsonReader::object_begin(std::string_view what) {
  Tok t = peek();
  if (t == Tok::End) fail("EOF while parsing a value");
  if (t != Tok::Object) {
    std::string found = describe_next();
    fail("invalid type for `" + std::string(what) + "`: expected an object, found " + found);
  }
  ++pos_;
  skip_ws();
  // An empty object consumes '}' here, so object() calls on_member zero times.
  if (pos_ < text_.size() && text_[pos_] == '}') {
    ++pos_;
    return false;
  }
  return true;
}

std::string JsonReader::member_key() {
  skip_ws();
  if (pos_ >= text_.size()) fail("EOF while parsing an object");
  if (text_[pos_] != '"') {
    ++pos_;
    fail("key must be a string");
  }
  std::string key = read_string();
  expect(':', "an object");
  return key;
}

bool JsonReader::object_next() {
  skip_ws();
  if (pos_ >= text_.size()) fail("EOF while parsing an object");
  char c = text_[pos_++];
  if (c == '}') return false;
  if (c != ',') fail("expected `,` or `}`");
  skip_ws();
  // Refuses "{"a":1,}" when it reaches the brace, with its own message.
  if (pos_ < text_.size() && text_[pos_] == '}') fail("trailing comma");
  return true;
}

bool JsonReader::null() {
  // Anything other than null is left unread, so the caller can read the value with a typed call.
  if (peek() != Tok::Null) return false;
  value();
  return true;
}

std::uint64_t JsonReader::unsigned_int(std::string_view key) {
  if (peek() != Tok::Number) {
    std::string found = describe_next();
    // The wrong value is skipped before failing, so the message points just past it; a malformed
    // value fails there first with its own message.
    skip_value();
    fail("invalid type for `" + std::string(key) + "`: expected an unsigned integer, found " + found);
  }
  std::string_view lit = read_number_literal();
  nlohmann::json v = parse_number(lit);
  // Refuses negatives, fractions, exponents and out-of-range integers: "1e3" and "1.0" fail even
  // though their values are whole.
  if (!v.is_number_unsigned()) {
    fail("invalid value for `" + std::string(key) + "`: expected an unsigned integer, found " +
         std::string(lit));
  }
  return v.get<std::uint64_t>();
}

std::int64_t JsonReader::signed_int(std::string_view key) {
  if (peek() != Tok::Number) {
    std::string found = describe_next();
    skip_value();
    fail("invalid type for `" + std::string(key) + "`: expected an integer, found " + found);
  }
  std::string_view lit = read_number_literal();
  nlohmann::json v = parse_number(lit);
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  // Positive literals are parsed as unsigned, so they are narrowed only up to INT64_MAX;
  // 9223372036854775808 fails.
  if (v.is_number_unsigned() &&
      v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  fail("invalid value for `" + std::string(key) + "`: expected a 64-bit signed integer, found " +
       std::string(lit));
}

double JsonReader::number(std::string_view key) {
  if (peek() != Tok::Number) {
    std::string found = describe_next();
    skip_value();
    fail("invalid type for `" + std::string(key) + "`: expected a number, found " + found);
  }
  // get<double> accepts any numeric kind, so integers above 2^53 may be rounded.
  return parse_number(read_number_literal()).get<double>();
}

bool JsonReader::boolean(std::string_view key) {
  Tok t = peek();
  if (t != Tok::True && t != Tok::False) {
    std::string found = describe_next();
    skip_value();
    fail("invalid type for `" + std::string(key) + "`: expected a boolean, found " + found);
  }
  return value().get<bool>();
}

std::string JsonReader::string(std::string_view key) {
  if (peek() != Tok::String) {
    std::string found = describe_next();
    skip_value();
    fail("invalid type for `" + std::string(key) + "`: expected a string, found " + found);
  }
  return read_string();
}

void JsonReader::finish() {
  skip_ws();
  if (pos_ < text_.size()) {
    // Counts the first extra byte so that the column points at it.
    ++pos_;
    fail("trailing characters");
  }
}

std::string quote_escaped(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace kivo
