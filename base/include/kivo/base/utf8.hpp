// UTF-8 validation with the exact error descriptions the C interface reports.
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

// Appends the UTF-8 form of a code point (caller ensures it is a scalar value).
void append(std::string& out, char32_t cp);

// bytes with every invalid sequence replaced by U+FFFD (one per maximal
// invalid subpart), as a lossy display of paths and foreign texts.
std::string lossy(std::string_view bytes);

}  // namespace kivo::utf8
