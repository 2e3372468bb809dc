/*
 * Builds the normalizer chain from its JSON record. Each normalizer rewrites the whole string in
 * place, and a Sequence applies its parts in order, so each part sees the previous one's output.
 * The Unicode work goes through shared helpers: normalize_form for NFC, NFD, NFKC and NFKD,
 * append_lower for lowercasing, replace_all for patterns, and is_mark_unicode9 for accent
 * stripping.
 */
#include "components.hpp"

#include <algorithm>
#include <string>

#include "kivo/tokenizer/tokenizer.hpp"
#include "kivo/base/utf8.hpp"
#include "text.hpp"
#include "unicode_tables.hpp"

namespace kivo::tok {

// ---------------------------------------------------------------- normalizers

namespace {

class SequenceNormalizer : public Normalizer {
 public:
  std::vector<std::unique_ptr<Normalizer>> parts;
  void normalize(std::string& s) const override {
    for (const auto& p : parts) p->normalize(s);
  }
};

class FormNormalizer : public Normalizer {
 public:
  explicit FormNormalizer(NormForm f) : form_(f) {}
  void normalize(std::string& s) const override { s = normalize_form(s, form_); }

 private:
  NormForm form_;
};

class LowercaseNormalizer : public Normalizer {
 public:
  void normalize(std::string& s) const override {
    std::string out;
    out.reserve(s.size());
    // Lowercases one code point at a time through append_lower, writing into a new string because
    // append_lower appends to out rather than editing s.
    for (std::size_t i = 0; i < s.size();) append_lower(out, utf8::next(s, i));
    s = std::move(out);
  }
};

class ReplaceNormalizer : public Normalizer {
 public:
  ReplaceNormalizer(Pattern p, std::string content) : pattern_(std::move(p)), content_(std::move(content)) {}
  void normalize(std::string& s) const override { s = replace_all(pattern_, s, content_); }

 private:
  Pattern pattern_;
  std::string content_;
};

class PrependNormalizer : public Normalizer {
 public:
  explicit PrependNormalizer(std::string p) : prepend_(std::move(p)) {}
  void normalize(std::string& s) const override {
    // An empty string stays empty, so empty input never gets the prefix.
    if (!s.empty()) s.insert(0, prepend_);
  }

 private:
  std::string prepend_;
};

class StripNormalizer : public Normalizer {
 public:
  StripNormalizer(bool left, bool right) : left_(left), right_(right) {}
  void normalize(std::string& s) const override {
    // Works on byte offsets b and e and copies the remaining range only once at the end. When both
    // sides are disabled, the string is copied unchanged.
    std::size_t b = 0, e = s.size();
    if (left_) {
      while (b < e) {
        std::size_t i = b;
        if (!utf8::is_white_space(utf8::next(s, i))) break;
        b = i;
      }
    }
    if (right_) {
      while (e > b) {
        // Steps back over UTF-8 continuation bytes (10xxxxxx) to the first byte of the last
        // character, never going below b.
        std::size_t start = e - 1;
        while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t i = start;
        if (!utf8::is_white_space(utf8::next(s, i))) break;
        // Example: "ab \t" with right_ set loses the tab and then the space, leaving e at 2.
        e = start;
      }
    }
    s = s.substr(b, e - b);
  }

 private:
  bool left_, right_;
};

class StripAccentsNormalizer : public Normalizer {
 public:
  void normalize(std::string& s) const override {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
      std::size_t start = i;
      char32_t c = utf8::next(s, i);
      // Marks as the reference's Unicode 9.0 data has them: later marks
      // stay, and so does U+111C9 (a mark only since); U+1CF2/U+1CF3 (marks
      // then, letters now) go.
      if (!is_mark_unicode9(c)) out.append(s, start, i - start);
    }
    s = std::move(out);
  }
};

}  // namespace

// A null record gives nullptr, and the type name picks the class. Strip treats absent strip_left
// and strip_right as true.
std::unique_ptr<Normalizer> make_normalizer(const Json& j, int depth) {
  const char* where = "normalizer";
  if (j.is_null()) return nullptr;
  check_depth(depth, where);
  std::string type = type_of(j, where);
  if (type == "Sequence") {
    auto seq = std::make_unique<SequenceNormalizer>();
    for (const auto& sub : array_field(j, "normalizers", where)) {
      auto n = make_normalizer(sub, depth + 1);
      // A null sub-record inside a Sequence is skipped.
      if (n) seq->parts.push_back(std::move(n));
    }
    return seq;
  }
  if (type == "NFC") return std::make_unique<FormNormalizer>(NormForm::NFC);
  if (type == "NFD") return std::make_unique<FormNormalizer>(NormForm::NFD);
  if (type == "NFKC") return std::make_unique<FormNormalizer>(NormForm::NFKC);
  if (type == "NFKD") return std::make_unique<FormNormalizer>(NormForm::NFKD);
  if (type == "Lowercase") return std::make_unique<LowercaseNormalizer>();
  if (type == "Replace")
    return std::make_unique<ReplaceNormalizer>(get_pattern(j, "pattern", where), get_string(j, "content", where));
  if (type == "Prepend") return std::make_unique<PrependNormalizer>(get_string(j, "prepend", where));
  if (type == "Strip")
    return std::make_unique<StripNormalizer>(get_bool(j, "strip_left", true, where), get_bool(j, "strip_right", true, where));
  if (type == "StripAccents") return std::make_unique<StripAccentsNormalizer>();
  // An unknown type name is an error, not a silent skip.
  throw Error("unsupported normalizer type '" + type + "'");
}

}  // namespace kivo::tok
