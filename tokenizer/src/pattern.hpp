// Literal and regular-expression patterns with the reference library's match
// iteration: left to right, non-overlapping, and an empty match right where
// the previous match ended is skipped by one character.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::tok {

struct Span {
  std::size_t start;
  std::size_t end;
};

// The pattern with every Unicode class escape (\p{..}, \P{..}, \d, \w and
// their negations) whose members changed since the system Oniguruma's tables
// rewritten as a bracket expression holding the Unicode 16.0 members, so the
// classes match what the reference regex engine matches. Valid both inside
// and outside bracket expressions (Oniguruma nests them as unions).
std::string widen_unicode_classes(std::string_view pattern);

class Regex {
 public:
  // Compiles with Oniguruma's default (Ruby) syntax over UTF-8, classes
  // widened as above. Throws Error.
  explicit Regex(const std::string& pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // All matches in text, in order. Throws Error when the engine gives up
  // (for example on its backtracking limit).
  void find_all(std::string_view text, std::vector<Span>& out) const;

 private:
  void* re_;  // OnigRegex
};

class Pattern {
 public:
  static Pattern literal(std::string text);
  static Pattern regex(const std::string& pattern);

  void find_all(std::string_view text, std::vector<Span>& out) const;

 private:
  std::string literal_;
  std::shared_ptr<const Regex> regex_;
};

// The whole text cut into (span, is_match) pieces covering it; an empty text
// gives one empty non-match, as the reference does.
std::vector<std::pair<Span, bool>> match_pieces(const Pattern& p, std::string_view text);

// Every match replaced by content.
std::string replace_all(const Pattern& p, std::string_view text, std::string_view content);

}  // namespace kivo::tok
