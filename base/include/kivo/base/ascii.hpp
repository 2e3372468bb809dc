// ASCII-only case folding: model ids, dtype names and layer kinds are ASCII,
// and their comparison must not depend on the locale.
#pragma once

#include <string>
#include <string_view>

namespace kivo {

inline char ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace kivo
