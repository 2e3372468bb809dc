#include "text.hpp"

#include <cstdlib>
#include <memory>

#include <utf8proc.h>

#include "kivo/base/utf8.hpp"
#include "kivo/tokenizer/tokenizer.hpp"
#include "unicode_tables.hpp"

namespace kivo::tok {

std::string cp_to_utf8(char32_t cp) {
  std::string s;
  utf8::append(s, cp);
  return s;
}

namespace {
utf8proc_category_t category(char32_t c) {
  if (c > 0x10FFFF) return UTF8PROC_CATEGORY_CN;
  return static_cast<utf8proc_category_t>(utf8proc_category(static_cast<utf8proc_int32_t>(c)));
}
}  // namespace

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  auto k = category(c);
  return k == UTF8PROC_CATEGORY_ND || k == UTF8PROC_CATEGORY_NL || k == UTF8PROC_CATEGORY_NO;
}

bool is_word_char(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  auto k = category(c);
  return (k >= UTF8PROC_CATEGORY_LU && k <= UTF8PROC_CATEGORY_LO) || k == UTF8PROC_CATEGORY_ND ||
         k == UTF8PROC_CATEGORY_NL || k == UTF8PROC_CATEGORY_NO;
}

bool is_punctuation(char32_t c) {
  if (c < 0x80) return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
  auto k = category(c);
  return k >= UTF8PROC_CATEGORY_PC && k <= UTF8PROC_CATEGORY_PO;
}

void append_lower(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    return;
  }
  // The one full mapping that is not a single code point.
  if (c == 0x130) {
    out += "i\xCC\x87";
    return;
  }
  // Casing follows Unicode 16.0 like the reference's character functions;
  // utf8proc lacks the newest pairs.
  if (char32_t l = lowercase_unicode16_change(c)) {
    utf8::append(out, l);
    return;
  }
  utf8::append(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
}

namespace {

std::string utf8proc_form(std::string_view s, NormForm form) {
  int opts = UTF8PROC_STABLE;
  switch (form) {
    case NormForm::NFC: opts |= UTF8PROC_COMPOSE; break;
    case NormForm::NFD: opts |= UTF8PROC_DECOMPOSE; break;
    case NormForm::NFKC: opts |= UTF8PROC_COMPOSE | UTF8PROC_COMPAT; break;
    case NormForm::NFKD: opts |= UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT; break;
  }
  utf8proc_uint8_t* dst = nullptr;
  // A length is passed, so an embedded NUL is an ordinary character.
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                        static_cast<utf8proc_ssize_t>(s.size()), &dst, static_cast<utf8proc_option_t>(opts));
  if (n < 0) throw Error(std::string("unicode normalization failed: ") + utf8proc_errmsg(n));
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> hold(dst, &std::free);
  return std::string(reinterpret_cast<const char*>(dst), static_cast<std::size_t>(n));
}

}  // namespace

std::string normalize_form(std::string_view s, NormForm form) {
  // The reference normalises with Unicode 9.0 data, where a later code point
  // is a starter without decomposition: nothing reorders, composes or
  // decomposes across it. Cutting the text there and normalising the pieces
  // gives exactly that; decompositions and combining classes of characters
  // already assigned in 9.0 are the same in utf8proc's newer data.
  std::string out;
  std::size_t piece = 0;  // start of the text not yet written to out
  bool ascii = true;
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    ascii = false;
    const std::size_t start = i;
    if (!unassigned_in_unicode9(utf8::next(s, i))) continue;
    if (start > piece) out += utf8proc_form(s.substr(piece, start - piece), form);
    out.append(s.substr(start, i - start));
    piece = i;
  }
  if (ascii) return std::string(s);  // ASCII is invariant under every form
  if (piece == 0) return utf8proc_form(s, form);
  if (piece < s.size()) out += utf8proc_form(s.substr(piece), form);
  return out;
}

}  // namespace kivo::tok
