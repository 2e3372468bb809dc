/*
 * Binary searches over generated, sorted tables: Unicode 9.0 unassigned and mark ranges, a
 * lowercase mapping table keyed by code point, and a name-keyed table of deltas. Each lookup
 * relies on its table staying sorted.
 */
#include "unicode_tables.hpp"

#include <algorithm>
#include <iterator>
#include <string>

namespace kivo::tok {

namespace {

#include "unicode_tables.inc"

// Ranges must be sorted by lo and disjoint. With [10,20],[30,40] and c=25, upper_bound lands on
// the second range, and 25 > 20 gives false.
bool in_ranges(std::span<const CodeRange> ranges, char32_t c) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                             [](char32_t v, const CodeRange& r) { return v < r.lo; });
  return it != ranges.begin() && c <= std::prev(it)->hi;
}

}  // namespace

bool unassigned_in_unicode9(char32_t c) {
  // Everything below U+0378 is assigned; most text never reaches the search.
  return c >= 0x378 && in_ranges(kUnassigned9, c);
}

bool is_mark_unicode9(char32_t c) { return c >= 0x300 && in_ranges(kMarks9, c); }

char32_t lowercase_unicode16_change(char32_t c) {
  auto it = std::lower_bound(std::begin(kLowercase16), std::end(kLowercase16), c,
                             [](const CaseMapping& m, char32_t v) { return m.from < v; });
  // 0 means no entry, which append_lower takes as "use utf8proc's mapping".
  return it != std::end(kLowercase16) && it->from == c ? it->to : 0;
}

const ClassDelta* class_delta(std::string_view property_name) {
  std::string key;
  key.reserve(property_name.size());
  // Spaces, hyphens and underscores are dropped and ASCII is lowercased, so "Line_Break" and "line
  // break" both look up "linebreak".
  for (char ch : property_name) {
    if (ch == ' ' || ch == '-' || ch == '_') continue;
    key.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch);
  }
  auto it = std::lower_bound(std::begin(kClassDeltas), std::end(kClassDeltas), key,
                             [](const ClassDelta& d, const std::string& k) { return d.name < k; });
  if (it == std::end(kClassDeltas) || it->name != key) return nullptr;
  return &*it;
}

}  // namespace kivo::tok
