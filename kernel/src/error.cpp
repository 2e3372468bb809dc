/*
 * Builds engine error values: each ErrorKind maps to a fixed text prefix, and EngineError keeps
 * its kind and message and precomputes the display text as prefix plus message. OS error codes
 * become io errors that carry the system text and the number.
 */
#include "kivo/kernel/error.hpp"

#include <cstring>

namespace kivo {

std::string_view error_prefix(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::Io: return "io: ";
    case ErrorKind::Format: return "format: ";
    case ErrorKind::ShapeMismatch: return "shape mismatch: ";
    case ErrorKind::Quant: return "quant: ";
    case ErrorKind::UnsupportedFamily: return "unsupported family: ";
    case ErrorKind::Cloud: return "cloud: ";
    case ErrorKind::Upstream: return "upstream: ";
    case ErrorKind::InvalidParam: return "invalid param: ";
    case ErrorKind::Unsupported: return "unsupported: ";
  }
  // Reached only for a value outside the listed kinds, which then shows no prefix.
  return "";
}

EngineError::EngineError(ErrorKind kind, std::string message)
    : kind_(kind), message_(std::move(message)) {
  // Reserving first means the two appends allocate at most once.
  display_.reserve(error_prefix(kind_).size() + message_.size());
  display_.append(error_prefix(kind_));
  display_.append(message_);
}

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string out = text ? text : "Unknown error";
  // For err 2 the text ends with " (os error 2)".
  out += " (os error ";
  out += std::to_string(err);
  out += ')';
  return out;
}

EngineError EngineError::from_errno(int err) { return io(os_error_text(err)); }

EngineError EngineError::from_system_error(const std::error_code& ec) {
  // Only these two categories hold OS error numbers that strerror_r can describe; any other
  // category supplies its own message.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return from_errno(ec.value());
  }
  return io(ec.message());
}

}  // namespace kivo
