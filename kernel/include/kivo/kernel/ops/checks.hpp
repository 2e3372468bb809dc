// Small helpers shared by the kernel sources (not part of the public surface).
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>

namespace kivo::detail {

// a * b, or nothing when the product does not fit in a size_t.
inline std::optional<std::size_t> checked_mul(std::size_t a, std::size_t b) {
  std::size_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// Decimal text of a * b computed without wrap-around (for messages only).
inline std::string product_text(std::size_t a, std::size_t b) {
  unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  if (p == 0) return "0";
  std::string s;
  while (p != 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(p % 10)));
    p /= 10;
  }
  return s;
}

}  // namespace kivo::detail
