/*
 * Builds the pre-tokenizer chain from its JSON record and runs it over a list of Pieces, each
 * stage replacing every piece with its sub-pieces. Most stages work in two steps. First a splitter
 * cuts a piece's text into (span, is_match) pieces, either with a Pattern through match_pieces or
 * with a per-character test through char_pieces. Then apply_behavior merges, isolates or marks
 * those spans for removal. split_pieces does this for every piece, drops removed and empty spans,
 * and keeps origin only on a sub-piece that starts where an origin piece started. ByteLevel and
 * Metaspace also rewrite the text itself.
 */
#include "components.hpp"

#include <algorithm>
#include <string>

#include "kivo/tokenizer/tokenizer.hpp"
#include "kivo/base/utf8.hpp"
#include "text.hpp"

namespace kivo::tok {

// ---------------------------------------------------------------- pre-tokenizers

namespace {

enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// required decides whether a missing or null 'behavior' throws or gives dflt. Split requires the
// field, and Punctuation does not.
Behavior get_behavior(const Json& j, const char* where, Behavior dflt, bool required) {
  auto it = j.find("behavior");
  if (it == j.end() || it->is_null()) {
    if (required) throw Error(std::string(where) + ": missing field 'behavior'");
    return dflt;
  }
  if (!it->is_string()) throw Error(std::string(where) + ": field 'behavior' must be a string");
  const auto& s = it->get_ref<const std::string&>();
  if (s == "Removed") return Behavior::Removed;
  if (s == "Isolated") return Behavior::Isolated;
  if (s == "MergedWithPrevious") return Behavior::MergedWithPrevious;
  if (s == "MergedWithNext") return Behavior::MergedWithNext;
  if (s == "Contiguous") return Behavior::Contiguous;
  throw Error(std::string(where) + ": unknown split behavior '" + s + "'");
}

using Pieces = std::vector<std::pair<Span, bool>>;

// Turns (span, is_match) pieces into (span, remove) splits by behavior.
Pieces apply_behavior(const Pieces& matches, Behavior b) {
  Pieces out;
  out.reserve(matches.size());
  switch (b) {
    case Behavior::Isolated:
      for (const auto& m : matches) out.push_back({m.first, false});
      break;
    // Removed keeps is_match as the remove flag, so matches are dropped and the text between them
    // stays.
    case Behavior::Removed:
      out = matches;
      break;
    // Adjacent pieces of the same kind join. Example: "1" (match), "2" (match) and "a" (non-match)
    // give "12" and "a". The first piece is always pushed, because out is still empty then.
    case Behavior::Contiguous: {
      bool prev = false;
      for (const auto& [sp, is_match] : matches) {
        if (is_match == prev && !out.empty()) out.back().first.end = sp.end;
        else out.push_back({sp, false});
        prev = is_match;
      }
      break;
    }
    // A match joins the non-match just before it. Example: "a", "-", "b" with "-" matching give
    // "a-" and "b". A match that follows another match, or that comes first, stays on its own.
    case Behavior::MergedWithPrevious: {
      bool prev = false;
      for (const auto& [sp, is_match] : matches) {
        if (is_match && !prev && !out.empty()) out.back().first.end = sp.end;
        else out.push_back({sp, false});
        prev = is_match;
      }
      break;
    }
    // The mirror of MergedWithPrevious. It walks from the back so a match joins the non-match
    // after it, and "a", "-", "b" give "a" and "-b". The result is then reversed back into text
    // order.
    case Behavior::MergedWithNext: {
      bool prev = false;
      for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
        const auto& [sp, is_match] = *it;
        if (is_match && !prev && !out.empty()) out.back().first.start = sp.start;
        else out.push_back({sp, false});
        prev = is_match;
      }
      std::reverse(out.begin(), out.end());
      break;
    }
  }
  return out;
}

// Splits every piece with split_fn (text -> (span, is_match) pieces) and the
// behavior; keeps empty-free results in order.
template <class F>
void split_pieces(std::vector<Piece>& pieces, Behavior b, F&& split_fn) {
  std::vector<Piece> out;
  out.reserve(pieces.size() * 2);
  for (auto& p : pieces) {
    Pieces splits = apply_behavior(split_fn(std::string_view(p.text)), b);
    for (const auto& [sp, remove] : splits) {
      // Removed spans and zero-width spans, such as empty regex matches, never become pieces.
      if (remove || sp.end <= sp.start) continue;
      // Only a sub-piece starting at offset 0 of an origin piece keeps origin.
      out.push_back({p.text.substr(sp.start, sp.end - sp.start), p.origin && sp.start == 0});
    }
  }
  pieces = std::move(out);
}

// Pieces of a per-character predicate: each matching character is a match.
template <class Pred>
Pieces char_pieces(std::string_view text, Pred pred) {
  Pieces out;
  // Empty text gives one empty non-match, as match_pieces does.
  if (text.empty()) {
    out.push_back({{0, 0}, false});
    return out;
  }
  std::size_t last = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    char32_t c = utf8::next(text, i);
    // Example: a whitespace test on "a b" gives (0,1,false), (1,2,true) and (2,3,false).
    if (pred(c)) {
      if (last < start) out.push_back({{last, start}, false});
      out.push_back({{start, i}, true});
      last = i;
    }
  }
  if (last < text.size()) out.push_back({{last, text.size()}, false});
  return out;
}

Pieces regex_pieces(const Pattern& p, std::string_view text, bool invert) {
  Pieces out = match_pieces(p, text);
  // invert swaps matches and gaps, so the behavior then acts on the text between matches.
  if (invert)
    for (auto& m : out) m.second = !m.second;
  return out;
}

class SequencePre : public PreTokenizer {
 public:
  std::vector<std::unique_ptr<PreTokenizer>> parts;
  void apply(std::vector<Piece>& pieces) const override {
    for (const auto& p : parts) p->apply(pieces);
  }
};

class SplitPre : public PreTokenizer {
 public:
  SplitPre(Pattern p, Behavior b, bool invert) : pattern_(std::move(p)), behavior_(b), invert_(invert) {}
  void apply(std::vector<Piece>& pieces) const override {
    split_pieces(pieces, behavior_, [&](std::string_view t) { return regex_pieces(pattern_, t, invert_); });
  }

 private:
  Pattern pattern_;
  Behavior behavior_;
  bool invert_;
};

// Splits off English contractions, then runs of letters, digits or other characters, each with at
// most one leading space, then whitespace. \s+(?!\S) takes a whitespace run but leaves its last
// character before a non-space character for the following alternatives.
const char* const kGpt2Pattern =
    "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+";

class ByteLevelPre : public PreTokenizer {
 public:
  ByteLevelPre(bool add_prefix_space, bool use_regex) : add_prefix_space_(add_prefix_space) {
    if (use_regex) regex_ = std::make_unique<Pattern>(Pattern::regex(kGpt2Pattern));
  }
  void apply(std::vector<Piece>& pieces) const override {
    // The space is added to each piece that lacks one, including an empty piece, which becomes a
    // single space.
    if (add_prefix_space_)
      for (auto& p : pieces)
        if (p.text.empty() || p.text[0] != ' ') p.text.insert(p.text.begin(), ' ');
    // Isolated keeps every regex match and every gap between matches as its own piece.
    if (regex_)
      split_pieces(pieces, Behavior::Isolated, [&](std::string_view t) { return match_pieces(*regex_, t); });
    // Each byte, not each character, is mapped through byte_to_unicode, so a multi-byte UTF-8
    // character becomes several characters.
    for (auto& p : pieces) {
      std::string out;
      out.reserve(p.text.size() * 2);
      for (unsigned char b : p.text) out += byte_to_unicode(b);
      p.text = std::move(out);
    }
  }

 private:
  bool add_prefix_space_;
  std::unique_ptr<Pattern> regex_;
};

class MetaspacePre : public PreTokenizer {
 public:
  MetaspacePre(char32_t rep, PrependScheme scheme, bool split)
      : rep_(rep), rep_str_(cp_to_utf8(rep)), scheme_(scheme), split_(split) {}
  void apply(std::vector<Piece>& pieces) const override {
    for (auto& p : pieces) {
      // Every space becomes the replacement string before the prefix check.
      p.text = replace_all(Pattern::literal(" "), p.text, rep_str_);
      bool starts = p.text.compare(0, rep_str_.size(), rep_str_) == 0;
      // A piece that already starts with the replacement gets no second one. With First, only a
      // piece still at the start of the input gets the prefix.
      if (!starts && (scheme_ == PrependScheme::Always || (scheme_ == PrependScheme::First && p.origin)))
        p.text.insert(0, rep_str_);
    }
    // Splitting on each replacement character with MergedWithNext makes every replacement start a
    // new piece. With rep '_', "_hello_world" gives "_hello" and "_world".
    if (split_)
      split_pieces(pieces, Behavior::MergedWithNext,
                   [&](std::string_view t) { return char_pieces(t, [&](char32_t c) { return c == rep_; }); });
  }

 private:
  char32_t rep_;
  std::string rep_str_;
  PrependScheme scheme_;
  bool split_;
};

class WhitespacePre : public PreTokenizer {
 public:
  // Matches runs of word characters and runs of other non-space characters. Inverted and Removed
  // below, this drops the whitespace between them. Example: "hi, there" gives "hi", "," and
  // "there".
  WhitespacePre() : re_(Pattern::regex("\\w+|[^\\w\\s]+")) {}
  void apply(std::vector<Piece>& pieces) const override {
    split_pieces(pieces, Behavior::Removed, [&](std::string_view t) { return regex_pieces(re_, t, true); });
  }

 private:
  Pattern re_;
};

class WhitespaceSplitPre : public PreTokenizer {
 public:
  void apply(std::vector<Piece>& pieces) const override {
    // Every whitespace character is a removed match, and the empty gaps between them are dropped,
    // so "a  b" gives "a" and "b".
    split_pieces(pieces, Behavior::Removed, [](std::string_view t) { return char_pieces(t, utf8::is_white_space); });
  }
};

class DigitsPre : public PreTokenizer {
 public:
  explicit DigitsPre(bool individual) : individual_(individual) {}
  void apply(std::vector<Piece>& pieces) const override {
    // individual_digits isolates each digit. Otherwise adjacent digits join, as do adjacent
    // non-digits, so "ab12c" gives "ab", "12" and "c".
    split_pieces(pieces, individual_ ? Behavior::Isolated : Behavior::Contiguous,
                 [](std::string_view t) { return char_pieces(t, is_numeric); });
  }

 private:
  bool individual_;
};

class PunctuationPre : public PreTokenizer {
 public:
  explicit PunctuationPre(Behavior b) : behavior_(b) {}
  void apply(std::vector<Piece>& pieces) const override {
    split_pieces(pieces, behavior_, [](std::string_view t) { return char_pieces(t, is_punctuation); });
  }

 private:
  Behavior behavior_;
};

}  // namespace

// A null record gives nullptr. Defaults for absent fields: ByteLevel adds a prefix space and uses
// the regex, Metaspace splits, Digits groups digits, and Punctuation isolates.
std::unique_ptr<PreTokenizer> make_pre_tokenizer(const Json& j, int depth) {
  const char* where = "pre_tokenizer";
  if (j.is_null()) return nullptr;
  check_depth(depth, where);
  std::string type = type_of(j, where);
  if (type == "Sequence") {
    auto seq = std::make_unique<SequencePre>();
    for (const auto& sub : array_field(j, "pretokenizers", where)) {
      auto p = make_pre_tokenizer(sub, depth + 1);
      // A null sub-record inside a Sequence is skipped.
      if (p) seq->parts.push_back(std::move(p));
    }
    return seq;
  }
  if (type == "Split")
    return std::make_unique<SplitPre>(get_pattern(j, "pattern", where), get_behavior(j, where, Behavior::Isolated, true),
                                      get_bool(j, "invert", false, where));
  if (type == "ByteLevel")
    return std::make_unique<ByteLevelPre>(get_bool(j, "add_prefix_space", true, where),
                                          get_bool(j, "use_regex", true, where));
  if (type == "Metaspace")
    return std::make_unique<MetaspacePre>(get_char(j, "replacement", where), get_prepend_scheme(j, where),
                                          get_bool(j, "split", true, where));
  if (type == "Whitespace") return std::make_unique<WhitespacePre>();
  if (type == "WhitespaceSplit") return std::make_unique<WhitespaceSplitPre>();
  if (type == "Digits") return std::make_unique<DigitsPre>(get_bool(j, "individual_digits", false, where));
  if (type == "Punctuation")
    return std::make_unique<PunctuationPre>(get_behavior(j, where, Behavior::Isolated, false));
  // An unknown type name is an error, not a silent skip.
  throw Error("unsupported pre_tokenizer type '" + type + "'");
}

}  // namespace kivo::tok
