/*
 * Supplies the checked JSON accessors shared by component loaders, plus a reversible mapping
 * between each byte value and a single character. Each accessor throws Error prefixed with where
 * and naming the field, so a bad definition points to its location. The byte table is built once
 * on first use as a function-local static. unicode_to_byte inverts it.
 */
#include "components.hpp"

#include <array>
#include <string>

#include "kivo/tokenizer/tokenizer.hpp"
#include "kivo/base/utf8.hpp"
#include "text.hpp"

namespace kivo::tok {

// ---------------------------------------------------------------- JSON access

const Json& field(const Json& obj, const char* key, const char* where) {
  auto it = obj.find(key);
  if (it == obj.end()) throw Error(std::string(where) + ": missing field '" + key + "'");
  return *it;
}

std::string get_string(const Json& obj, const char* key, const char* where) {
  const Json& v = field(obj, key, where);
  if (!v.is_string()) throw Error(std::string(where) + ": field '" + key + "' must be a string");
  return v.get<std::string>();
}

// Absent and null both give dflt; only a real boolean is accepted.
bool get_bool(const Json& obj, const char* key, bool dflt, const char* where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return dflt;
  if (!it->is_boolean()) throw Error(std::string(where) + ": field '" + key + "' must be a boolean");
  return it->get<bool>();
}

// Negative and fractional numbers are rejected, not converted.
std::uint64_t get_uint(const Json& obj, const char* key, std::uint64_t dflt, const char* where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return dflt;
  if (!it->is_number_unsigned()) throw Error(std::string(where) + ": field '" + key + "' must be a non-negative integer");
  return it->get<std::uint64_t>();
}

// Accepts only an object with exactly one key, "String" or "Regex", holding a string. A regex that
// Pattern rejects is reported with the where prefix.
Pattern get_pattern(const Json& obj, const char* key, const char* where) {
  const Json& v = field(obj, key, where);
  if (v.is_object() && v.size() == 1) {
    if (auto it = v.find("String"); it != v.end() && it->is_string()) return Pattern::literal(it->get<std::string>());
    if (auto it = v.find("Regex"); it != v.end() && it->is_string()) {
      try {
        return Pattern::regex(it->get<std::string>());
      } catch (const Error& e) {
        throw Error(std::string(where) + ": " + e.what());
      }
    }
  }
  throw Error(std::string(where) + ": field '" + key + "' must be {\"String\": ...} or {\"Regex\": ...}");
}

// Rejects empty text, text that fails validation and text with more than one code point. It then
// decodes the first code point again from offset 0.
char32_t get_char(const Json& obj, const char* key, const char* where) {
  std::string s = get_string(obj, key, where);
  std::size_t i = 0;
  if (s.empty() || utf8::validate(s).has_value() || (utf8::next(s, i), i != s.size()))
    throw Error(std::string(where) + ": field '" + key + "' must be a single character");
  i = 0;
  return utf8::next(s, i);
}

std::string type_of(const Json& j, const char* where) {
  if (!j.is_object()) throw Error(std::string(where) + " must be an object or null");
  return get_string(j, "type", where);
}

const Json& array_field(const Json& j, const char* key, const char* where) {
  const Json& v = field(j, key, where);
  if (!v.is_array()) throw Error(std::string(where) + ": field '" + key + "' must be an array");
  return v;
}

void check_depth(int depth, const char* where) {
  if (depth > kMaxNesting) throw Error(std::string(where) + ": sequences nested too deeply");
}

// ---------------------------------------------------------------- byte table

namespace {

// Bytes in the listed ranges map to the code point of the same value. Every other byte takes the
// next code point from 256 upward, in byte order.
struct ByteTable {
  std::array<std::string, 256> to_char;
  std::array<char32_t, 256> cps{};
  ByteTable() {
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      cps[b] = printable ? static_cast<char32_t>(b) : next++;
      to_char[b] = cp_to_utf8(cps[b]);
    }
  }
};

const ByteTable& byte_table() {
  static const ByteTable t;
  return t;
}

}  // namespace

const std::string& byte_to_unicode(unsigned char b) { return byte_table().to_char[b]; }

// A code point below 256 maps back only if it is one of the bytes that keep their own value. Code
// points 256 through 323 index the inverse of the remapped bytes. Anything else returns -1.
int unicode_to_byte(char32_t c) {
  if (c < 0x100) {
    bool printable = (c >= 0x21 && c <= 0x7E) || (c >= 0xA1 && c <= 0xAC) || (c >= 0xAE && c <= 0xFF);
    return printable ? static_cast<int>(c) : -1;
  }
  if (c < 256 + 68) {
    // The 68 non-printable bytes were given 256.. in byte order.
    static const std::array<int, 68> inv = [] {
      std::array<int, 68> a{};
      const auto& t = byte_table();
      for (int b = 0; b < 256; ++b)
        if (t.cps[b] >= 256) a[t.cps[b] - 256] = b;
      return a;
    }();
    return inv[c - 256];
  }
  return -1;
}

// A prepend_scheme string takes priority. Without one, add_prefix_space decides and defaults to
// true, so a record with neither field gets Always.
PrependScheme get_prepend_scheme(const Json& j, const char* where) {
  auto it = j.find("prepend_scheme");
  if (it == j.end() || it->is_null()) {
    // Older files carry a boolean instead.
    return get_bool(j, "add_prefix_space", true, where) ? PrependScheme::Always : PrependScheme::Never;
  }
  if (!it->is_string()) throw Error(std::string(where) + ": field 'prepend_scheme' must be a string");
  const auto& s = it->get_ref<const std::string&>();
  if (s == "always") return PrependScheme::Always;
  if (s == "never") return PrependScheme::Never;
  if (s == "first") return PrependScheme::First;
  throw Error(std::string(where) + ": unknown prepend_scheme '" + s + "'");
}

}  // namespace kivo::tok
