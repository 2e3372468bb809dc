/*
 * Keeps two thread-local text slots, one for the last error and one for the last returned path,
 * and builds the boundary helpers on them. A slot's C string stays valid until the same thread
 * sets or clears that slot again. Argument faults leave as a thrown CallFailure; a buffer fault is
 * stored straight into the error slot.
 */
#include "channel.hpp"

#include <cstring>

#include "kivo/base/utf8.hpp"

namespace kivo::ffi {

namespace {

// `has` tells "no text" from an empty text.
struct Slot {
  bool has = false;
  std::string text;
  void set(std::string_view t) {
    text.assign(t);
    has = true;
  }
  void clear() noexcept {
    has = false;
    // Swapping with a temporary frees the buffer rather than only emptying it, so a long error
    // text is not kept allocated for the thread.
    std::string().swap(text);
  }
  const char* c_str() const noexcept { return has ? text.c_str() : nullptr; }
};

thread_local Slot LAST_ERROR;
thread_local Slot LAST_STRING;

}  // namespace

void clear_error() noexcept { LAST_ERROR.clear(); }

void set_error(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) text = "error";
  LAST_ERROR.set(text);
}

const char* last_error() noexcept { return LAST_ERROR.c_str(); }

const char* set_last_string(std::string_view text) {
  LAST_STRING.set(text);
  return LAST_STRING.c_str();
}

std::string_view cstr_to_str(const char* s) {
  if (s == nullptr) throw CallFailure{"null string"};
  std::string_view v(s);
  if (auto fault = utf8::validate(v)) throw CallFailure{utf8::describe(*fault)};
  return v;
}

std::int32_t write_out(char* out, std::size_t out_len, std::string_view bytes) {
  if (out == nullptr || out_len == 0) {
    set_error("null output buffer");
    return -1;
  }
  // The NUL needs one byte beyond the result: for 10 result bytes, out_len 10 fails with "need 11,
  // have 10" and out_len 11 succeeds.
  if (out_len <= bytes.size()) {
    set_error("output buffer too small: need " + std::to_string(bytes.size() + 1) + ", have " +
              std::to_string(out_len));
    return -1;
  }
  std::memcpy(out, bytes.data(), bytes.size());
  out[bytes.size()] = '\0';
  return 0;
}

}  // namespace kivo::ffi
