// Size arithmetic on values that come from files and requests: a product or
// sum that does not fit is reported, never wrapped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kivo {

// a * b, or nothing when it does not fit in 64 bits.
inline std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// a + b, or nothing when it does not fit in 64 bits.
inline std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// Decimal text of a 128-bit value: sums and products of 64-bit sizes shown
// in messages without wrap-around.
inline std::string u128_text(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v != 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

// Decimal text of a * b computed without wrap-around (for messages only).
inline std::string product_text(std::uint64_t a, std::uint64_t b) {
  return u128_text(static_cast<unsigned __int128>(a) * b);
}

}  // namespace kivo
