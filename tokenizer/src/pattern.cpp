/*
 * Implements the literal and regex matching used by normalizers, pre-tokenizers and decoders, on
 * top of Oniguruma. A regex pattern is first rewritten by widen_unicode_classes so its Unicode
 * class escapes use the updated member tables, then compiled once. Regex::find_all loops
 * onig_search over the text with the empty-match rule, while a literal pattern uses plain
 * substring search. match_pieces and replace_all build on find_all, either to cut text into match
 * and non-match spans or to substitute content. The library is initialised once per process, and
 * each thread reuses its own match region.
 */
#include "pattern.hpp"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <span>

#include <oniguruma.h>

#include "kivo/tokenizer/tokenizer.hpp"
#include "kivo/base/utf8.hpp"
#include "text.hpp"
#include "unicode_tables.hpp"

namespace kivo::tok {

namespace {

void init_onig() {
  // call_once makes concurrent first Regex constructions initialise the library only once.
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding enc[1] = {ONIG_ENCODING_UTF8};
    onig_initialize(enc, 1);
  });
}

std::string onig_message(int code, OnigErrorInfo* info) {
  OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
  // With error info the message can name the part of the pattern at fault. A negative length is
  // treated as an empty message.
  int n = info ? onig_error_code_to_str(buf, code, info) : onig_error_code_to_str(buf, code);
  if (n < 0) n = 0;
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

struct RegionDeleter {
  void operator()(OnigRegion* r) const { onig_region_free(r, 1); }
};

// Shared by every search on this thread; a region is only scratch space.
OnigRegion* scratch_region() {
  // thread_local gives each thread its own region, so searches on different threads never share
  // match state. The region is freed when its thread ends.
  thread_local std::unique_ptr<OnigRegion, RegionDeleter> region(onig_region_new());
  return region.get();
}

std::size_t char_len_at(std::string_view text, std::size_t pos) {
  // Width in bytes of the character at pos, used to step past an empty match. It is 1 past the
  // end, or when the sequence would run off the end of the text.
  if (pos >= text.size()) return 1;
  std::size_t n = utf8::seq_len(static_cast<unsigned char>(text[pos]));
  return pos + n > text.size() ? 1 : n;
}

void append_ranges(std::string& out, std::span<const CodeRange> ranges) {
  char buf[32];
  for (const auto& r : ranges) {
    // A single code point prints as \x{HEX} and a range as \x{LO}-\x{HI}. Example: lo 0x41, hi
    // 0x5A gives \x{41}-\x{5A}.
    int n = r.lo == r.hi ? std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(r.lo))
                         : std::snprintf(buf, sizeof buf, "\\x{%X}-\\x{%X}", static_cast<unsigned>(r.lo),
                                         static_cast<unsigned>(r.hi));
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// [base added &&[^removed]], or its complement.
void append_widened(std::string& out, std::string_view base, const ClassDelta& d, bool negate) {
  // Example: base \p{L} with one added range and one removed point gives
  // [\p{L}\x{..}-\x{..}&&[^\x{..}]]. The intersection takes the removed point out of the union,
  // and negate wraps the whole expression in [^[...]].
  out += negate ? "[^[" : "[";
  out += base;
  append_ranges(out, d.added);
  if (!d.removed.empty()) {
    out += "&&[^";
    append_ranges(out, d.removed);
    out += ']';
  }
  out += negate ? "]]" : "]";
}

}  // namespace

std::string widen_unicode_classes(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  std::size_t i = 0;
  while (i < p.size()) {
    // A lone trailing backslash is copied as an ordinary character.
    if (p[i] != '\\' || i + 1 >= p.size()) {
      out += p[i++];
      continue;
    }
    const char e = p[i + 1];
    if ((e == 'p' || e == 'P') && i + 2 < p.size() && p[i + 2] == '{') {
      auto close = p.find('}', i + 3);
      if (close != std::string_view::npos) {
        std::string_view name = p.substr(i + 3, close - i - 3);
        bool negate = e == 'P';
        // \p{^Name} is the negated form, so \P{^Name} negates twice and matches the class itself.
        if (!name.empty() && name[0] == '^') {
          negate = !negate;
          name.remove_prefix(1);
        }
        // class_delta gives null for a class with no changes. Its escape is then copied unchanged
        // by the fallthrough below, as is a \p without a closing brace.
        if (const ClassDelta* d = class_delta(name)) {
          append_widened(out, "\\p{" + std::string(name) + "}", *d, negate);
          i = close + 1;
          continue;
        }
      }
    } else if (e == 'd' || e == 'D' || e == 'w' || e == 'W') {
      // A bare \w of this Oniguruma also takes the Latin-1 characters
      // \u00B2 \u00B3 \u00B9 \u00BC-\u00BE, the reference's does not; inside
      // brackets neither does, so the bracket form is right here as well.
      const bool word = e == 'w' || e == 'W';
      if (const ClassDelta* d = class_delta(word ? "word" : "nd")) {
        // \D and \W become the negated bracket form of \d and \w.
        append_widened(out, word ? "\\w" : "\\d", *d, e == 'D' || e == 'W');
        i += 2;
        continue;
      }
    }
    // Any other escape is copied whole, so an escaped backslash never starts
    // a class.
    out.append(p.substr(i, 2));
    i += 2;
  }
  return out;
}

Regex::Regex(const std::string& pattern) : re_(nullptr) {
  init_onig();
  OnigRegex re = nullptr;
  OnigErrorInfo info{};
  // Error messages quote the pattern as given, not the widened text.
  const std::string widened = widen_unicode_classes(pattern);
  const auto* p = reinterpret_cast<const OnigUChar*>(widened.data());
  int rc = onig_new(&re, p, p + widened.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8, ONIG_SYNTAX_DEFAULT, &info);
  if (rc != ONIG_NORMAL) throw Error("invalid regex '" + pattern + "': " + onig_message(rc, &info));
  re_ = re;
}

Regex::~Regex() {
  if (re_) onig_free(static_cast<OnigRegex>(re_));
}

void Regex::find_all(std::string_view text, std::vector<Span>& out) const {
  auto re = static_cast<OnigRegex>(re_);
  OnigRegion* region = scratch_region();
  const auto* base = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = base + text.size();
  // Example: a* over "ba" first gives (0,0). The repeated empty match at 0 is skipped by one
  // character, giving (1,2). The empty match at 2 is then skipped, which ends the loop.
  std::size_t pos = 0;
  bool have_last = false;
  std::size_t last_match_end = 0;
  // Using <= lets a pattern match empty at the very end of the text.
  while (pos <= text.size()) {
    int r = onig_search(re, base, end, base + pos, end, region, ONIG_OPTION_NONE);
    if (r == ONIG_MISMATCH) break;
    // A negative code other than a mismatch is an engine error, and it ends the whole search.
    if (r < 0) throw Error("regex search failed: " + onig_message(r, nullptr));
    auto s = static_cast<std::size_t>(region->beg[0]);
    auto e = static_cast<std::size_t>(region->end[0]);
    if (s == e && have_last && last_match_end == pos && s == pos) {
      // No empty match right after the previous one: step one character on.
      pos += char_len_at(text, pos);
      continue;
    }
    out.push_back({s, e});
    // After an empty match the next search starts at the same place but
    // refuses another empty match there (see above).
    pos = e;
    have_last = true;
    last_match_end = e;
  }
}

Pattern Pattern::literal(std::string text) {
  Pattern p;
  p.literal_ = std::move(text);
  return p;
}

Pattern Pattern::regex(const std::string& pattern) {
  Pattern p;
  p.regex_ = std::make_shared<const Regex>(pattern);
  return p;
}

void Pattern::find_all(std::string_view text, std::vector<Span>& out) const {
  if (regex_) {
    regex_->find_all(text, out);
    return;
  }
  if (literal_.empty()) {
    // An escaped empty pattern matches the empty string at every character
    // boundary.
    std::size_t pos = 0;
    // Example: "ab" gives (0,0), (1,1) and (2,2), and empty text gives just (0,0).
    while (true) {
      out.push_back({pos, pos});
      if (pos >= text.size()) break;
      pos += char_len_at(text, pos);
    }
    return;
  }
  std::size_t pos = 0;
  // Matches do not overlap: the search resumes after each match, so "aa" in "aaa" matches once, at
  // 0.
  while (pos < text.size()) {
    auto f = text.find(literal_, pos);
    if (f == std::string_view::npos) break;
    out.push_back({f, f + literal_.size()});
    pos = f + literal_.size();
  }
}

// Example: literal "," over "a,b" gives (0,1,false), (1,2,true) and (2,3,false). An empty match
// still yields a zero-width match piece between its neighbours.
std::vector<std::pair<Span, bool>> match_pieces(const Pattern& p, std::string_view text) {
  std::vector<std::pair<Span, bool>> pieces;
  if (text.empty()) {
    pieces.push_back({{0, 0}, false});
    return pieces;
  }
  std::vector<Span> matches;
  p.find_all(text, matches);
  std::size_t prev = 0;
  for (const auto& m : matches) {
    if (prev != m.start) pieces.push_back({{prev, m.start}, false});
    pieces.push_back({m, true});
    prev = m.end;
  }
  if (prev != text.size()) pieces.push_back({{prev, text.size()}, false});
  return pieces;
}

std::string replace_all(const Pattern& p, std::string_view text, std::string_view content) {
  // Empty text gives an empty result even for a pattern that matches the empty string, so content
  // is never inserted into empty text.
  if (text.empty()) return {};
  std::vector<Span> matches;
  p.find_all(text, matches);
  // With no matches the text is returned as a copy.
  if (matches.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size() + matches.size() * content.size());
  std::size_t prev = 0;
  for (const auto& m : matches) {
    out.append(text.substr(prev, m.start - prev));
    out.append(content);
    prev = m.end;
  }
  out.append(text.substr(prev));
  return out;
}

}  // namespace kivo::tok
