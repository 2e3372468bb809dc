// The C boundary's services: the calling thread's error and path slots, text
// argument conversion and the output-buffer protocol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kivo::ffi {

// An argument fault: ends an exported call with this exact text (no kind prefix).
struct CallFailure {
  std::string text;
};

void clear_error() noexcept;
// Stores a copy of text as the thread's last error; a text holding a NUL
// cannot travel as a C string and is stored as "error".
void set_error(std::string_view text);
const char* last_error() noexcept;

// Replaces the thread's last returned path; returns its C string.
const char* set_last_string(std::string_view text);

// Borrows a C string as validated UTF-8; throws CallFailure on null or bad bytes.
std::string_view cstr_to_str(const char* s);

// Copies bytes plus a NUL into out when it fits; otherwise stores the error
// and writes nothing. Returns 0 or -1.
std::int32_t write_out(char* out, std::size_t out_len, std::string_view bytes);

}  // namespace kivo::ffi
