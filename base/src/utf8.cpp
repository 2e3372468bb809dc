/*
 * Checks, decodes and re-encodes UTF-8. validate walks the bytes once and stops at the first
 * ill-formed sequence, giving its offset and either the length of its bad prefix or none when the
 * input ends inside it. describe turns that fault into a message. lossy calls validate again and
 * again on the remaining tail, copying each valid run and adding one U+FFFD per fault. next and
 * append decode and encode without validating, and is_white_space is a fixed list of code points.
 */
#include "kivo/base/utf8.hpp"

namespace kivo::utf8 {

namespace {

// Returns 0 for bytes that can never start a sequence: continuation bytes, C0 and C1 (which could
// only give overlong two-byte forms) and F5 and above (which would exceed U+10FFFF).
int lead_width(unsigned char b) {
  if (b < 0x80) return 1;
  if (b < 0xC2) return 0;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  if (b < 0xF5) return 4;
  return 0;
}

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

std::optional<Utf8Fault> validate(std::string_view s) noexcept {
  const auto* v = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char first = v[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    const int w = lead_width(first);
    auto incomplete = [&] { return Utf8Fault{start, std::nullopt}; };
    auto bad = [&](std::size_t len) { return Utf8Fault{start, len}; };
    if (w == 0) return bad(1);
    // A lead byte that is the last byte of the input counts as incomplete rather than bad.
    if (i + 1 >= n) return incomplete();
    const unsigned char second = v[i + 1];
    bool second_ok;
    switch (w) {
      case 2: second_ok = is_cont(second); break;
      case 3:
        // The narrowed second-byte ranges reject overlong forms (E0, F0), surrogates
        // U+D800..U+DFFF (ED) and code points above U+10FFFF (F4).
        second_ok = (first == 0xE0)   ? (second >= 0xA0 && second <= 0xBF)
                    : (first == 0xED) ? (second >= 0x80 && second <= 0x9F)
                                      : is_cont(second);
        break;
      default:
        second_ok = (first == 0xF0)   ? (second >= 0x90 && second <= 0xBF)
                    : (first == 0xF4) ? (second >= 0x80 && second <= 0x8F)
                                      : is_cont(second);
        break;
    }
    if (!second_ok) return bad(1);
    for (int k = 2; k < w; ++k) {
      if (i + k >= n) return incomplete();
      // The length is the number of bytes accepted so far. For E2 82 41, the third byte fails at k
      // = 2, so bad(2) is returned and lossy resumes at the 41.
      if (!is_cont(v[i + k])) return bad(static_cast<std::size_t>(k));
    }
    i += static_cast<std::size_t>(w);
  }
  return std::nullopt;
}

std::string describe(const Utf8Fault& f) {
  if (f.error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*f.error_len) + " bytes from index " +
           std::to_string(f.valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(f.valid_up_to);
}

char32_t next(std::string_view s, std::size_t& i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const std::size_t n = seq_len(b0);
  // Continuation bytes are not checked, but the bounds test keeps reads inside s.
  if (n == 1 || i + n > s.size()) {
    ++i;
    return b0;
  }
  // 0x7F >> n keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four.
  char32_t cp = b0 & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return cp;
}

bool is_white_space(char32_t c) noexcept {
  if (c >= 0x09 && c <= 0x0D) return true;
  switch (c) {
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto fault = validate(s);
    if (!fault) {
      out.append(s);
      break;
    }
    out.append(s.substr(0, fault->valid_up_to));
    out.append("\xEF\xBF\xBD");
    // An incomplete fault means the rest of the tail is one truncated sequence, so a single U+FFFD
    // ends the output.
    if (!fault->error_len) break;
    // validate restarts at offset 0 of the shortened view, so each fault offset is relative to the
    // current tail.
    s.remove_prefix(fault->valid_up_to + *fault->error_len);
  }
  return out;
}

}  // namespace kivo::utf8
