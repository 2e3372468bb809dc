// The engine's single error type. Everything below the C interface reports an
// expected failure by throwing EngineError; the C boundary turns it into the
// calling thread's last-error text.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>

namespace kivo {

// Declaration order is the tag order (0..8); do not reorder.
enum class ErrorKind : std::uint8_t {
  Io,
  Format,
  ShapeMismatch,
  Quant,
  UnsupportedFamily,
  Cloud,
  Upstream,
  InvalidParam,
  Unsupported,
};

// The fixed display prefix of a kind, e.g. "shape mismatch: ".
std::string_view error_prefix(ErrorKind kind) noexcept;

class EngineError : public std::exception {
 public:
  EngineError(ErrorKind kind, std::string message);

  static EngineError io(std::string m) { return {ErrorKind::Io, std::move(m)}; }
  static EngineError format(std::string m) { return {ErrorKind::Format, std::move(m)}; }
  static EngineError shape_mismatch(std::string m) { return {ErrorKind::ShapeMismatch, std::move(m)}; }
  static EngineError quant(std::string m) { return {ErrorKind::Quant, std::move(m)}; }
  static EngineError unsupported_family(std::string m) { return {ErrorKind::UnsupportedFamily, std::move(m)}; }
  static EngineError cloud(std::string m) { return {ErrorKind::Cloud, std::move(m)}; }
  static EngineError upstream(std::string m) { return {ErrorKind::Upstream, std::move(m)}; }
  static EngineError invalid_param(std::string m) { return {ErrorKind::InvalidParam, std::move(m)}; }
  static EngineError unsupported(std::string m) { return {ErrorKind::Unsupported, std::move(m)}; }

  // Io error from an operating-system error number: the system's description,
  // then " (os error N)".
  static EngineError from_errno(int err);
  // Io error from a std::system_error (std::filesystem and friends); system
  // category codes render as from_errno, others as their own message.
  static EngineError from_system_error(const std::error_code& ec);

  ErrorKind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  // Prefix + message, e.g. "format: missing config.json in /x".
  const std::string& display() const noexcept { return display_; }
  const char* what() const noexcept override { return display_.c_str(); }

 private:
  ErrorKind kind_;
  std::string message_;
  std::string display_;
};

// The text the system gives for an error number, plus " (os error N)".
std::string os_error_text(int err);

}  // namespace kivo
