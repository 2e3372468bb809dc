// UTF-8: validation with the exact error descriptions the C interface reports,
// encoding, decoding and the White_Space property, shared by every module.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::utf8 {

struct Utf8Fault {
  std::size_t valid_up_to;           // byte offset of the first bad sequence
  std::optional<std::size_t> error_len;  // bytes of the invalid sequence; none: input ends inside one
};

// The first fault in bytes, or none when they are valid UTF-8 (no surrogates,
// no overlong forms, nothing above U+10FFFF).
std::optional<Utf8Fault> validate(std::string_view bytes) noexcept;

// "invalid utf-8 sequence of N bytes from index I" or
// "incomplete utf-8 byte sequence from index I".
std::string describe(const Utf8Fault& fault);

// Length of the sequence a lead byte starts (1 for a stray byte).
inline std::size_t seq_len(unsigned char lead) noexcept {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// Decodes the character at s[i] (i < s.size()) and moves i past it. Meant for
// valid UTF-8; on anything else it still never reads past the end: a stray
// or cut-off lead byte is returned as itself, one byte long.
char32_t next(std::string_view s, std::size_t& i) noexcept;

// The White_Space property of Unicode (what a Unicode-aware trim removes).
bool is_white_space(char32_t c) noexcept;

// Appends the UTF-8 form of a code point (caller ensures it is a scalar value).
void append(std::string& out, char32_t cp);

// bytes with every invalid sequence replaced by U+FFFD (one per maximal
// invalid subpart), as a lossy display of paths and foreign texts.
std::string lossy(std::string_view bytes);

}  // namespace kivo::utf8
