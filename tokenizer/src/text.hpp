// UTF-8 and Unicode property helpers shared by the components. Inputs are
// valid UTF-8 (the public entry points see to it); decoding is still bounds
// safe on anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kivo::tok {

// Length of the UTF-8 sequence starting with lead byte b (1 for stray bytes).
inline std::size_t utf8_len(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 1;
}

// Decodes the code point at s[i] and advances i; never reads past the end.
char32_t next_cp(std::string_view s, std::size_t& i);
void append_cp(std::string& out, char32_t cp);
std::string cp_to_utf8(char32_t cp);

// Rust's char::is_whitespace (the White_Space property).
bool is_whitespace(char32_t c);
// Letters and numbers, plus '_' (a "word" character next to single-word tokens).
bool is_word_char(char32_t c);
// General category N*.
bool is_numeric(char32_t c);
// ASCII punctuation or a Unicode P* category.
bool is_punctuation(char32_t c);
// Full lower-case mapping of one code point (Unicode 16.0).
void append_lower(std::string& out, char32_t c);

bool valid_utf8(std::string_view s);
// Replaces every maximal invalid subpart with U+FFFD (what a lossy UTF-8
// conversion does).
std::string utf8_lossy(std::string_view bytes);

// NFC, NFD, NFKC or NFKD of valid UTF-8 as Unicode 9.0 data defines them:
// code points assigned later are left alone.
enum class NormForm { NFC, NFD, NFKC, NFKD };
std::string normalize_form(std::string_view s, NormForm form);

}  // namespace kivo::tok
