// Characters whose Unicode data differs between the versions our platform
// libraries carry and the ones the reference library was built with:
// Unicode 9.0 for normalisation and accent stripping, 16.0 for regex classes
// and lower-casing. Expected outputs were recorded from the reference
// library.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kivo/tokenizer/tokenizer.hpp"
#include "pattern.hpp"
#include "test_paths.hpp"
#include "text.hpp"

namespace {

using kivo::tok::Tokenizer;
using kivo::tok::cp_to_utf8;
using Ids = std::vector<std::uint32_t>;

// Loads each named tokenizer once per test binary and keeps it in a function-local static map
// shared by every test here. `cache[name]` inserts an empty pointer on the first lookup, and the
// `!slot` test then fills it, so a slot left empty is loaded again on the next call. The file read
// is fixtures_dir()/tokenizers/<name>/tokenizer.json.
std::shared_ptr<const Tokenizer> fixture(const std::string& name) {
  static std::map<std::string, std::shared_ptr<const Tokenizer>> cache;
  auto& slot = cache[name];
  if (!slot) slot = Tokenizer::from_file((kivo::testing::fixtures_dir() / "tokenizers" / name / "tokenizer.json").string());
  return slot;
}

// Formats a code point for failure messages as "U+" and at least four upper-case hex digits, so
// 0x1C89 gives "U+1C89" and 0x2EBF0 gives "U+2EBF0". Sixteen bytes is enough, since a 32-bit value
// gives at most "U+" plus eight digits plus the terminator.
std::string hex(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

TEST(UnicodeVersions, IssueExamplesMatchReference) {
  KIVO_REQUIRE_FIXTURES();
  // Both tokenizers come from the shared cache, so later tests in this file reuse these same
  // objects.
  auto qwen = fixture("qwen3"), llama = fixture("llama3");
  // A mark assigned after 9.0 is not reordered before an older one.
  const std::string marks = "\u1AC5\u0651";
  // The two marks must come out in their input order; the expected ids were recorded from the
  // reference library.
  EXPECT_EQ(qwen->encode(marks), (Ids{157, 104, 227, 73771}));
  // Decoding the fresh encoding must give back the exact input bytes, so the encoder neither
  // reordered nor recomposed the two marks.
  EXPECT_EQ(qwen->decode(qwen->encode(marks), false), marks);
  // CJK Extension I is a letter, so the contraction stays apart.
  EXPECT_EQ(qwen->encode("\U0002EBF0's"), (Ids{172, 106, 107, 108, 594}));
  // A Nag Mundari digit is a number, not punctuation after the space.
  EXPECT_EQ(llama->encode(" \U0001E4F0"), (Ids{220, 172, 252, 105143}));
}

// One row per range of letters or numbers added after Unicode 14.0: its
// first and last code point, and the reference ids of a text using both
// under the qwen3 and llama3 pre-tokenizer patterns.
struct AddedRange {
  // The range is inclusive. first equals last for single code points such as 0x1138B, and then the
  // text uses that one character in both places.
  char32_t first, last;
  Ids qwen3, llama3;
};

// Each row's ids only hold for the text built by the lambda in LettersAddedSince14MatchReference,
// so changing that lambda means recording every row again. Rows are listed in ascending order of
// first.
const AddedRange kLetters[] = {
    {0x1C89, 0x1C8A, {128233, 231, 594, 86089, 110, 232, 64, 753, 128233, 232},
     {157, 110, 231, 596, 87189, 110, 232, 64, 758, 157, 110, 232}},
    {0xA7CB, 0xA7CD, {166, 253, 233, 594, 8620, 253, 235, 64, 753, 166, 253, 235},
     {166, 253, 233, 596, 8790, 253, 235, 64, 758, 166, 253, 235}},
    {0xA7DA, 0xA7DC, {166, 253, 248, 594, 8620, 253, 250, 64, 753, 166, 253, 250},
     {166, 253, 248, 596, 8790, 253, 250, 64, 758, 166, 253, 250}},
    {0x105C0, 0x105F3, {123934, 245, 222, 594, 220, 123934, 245, 111, 64, 753, 123934, 245, 111},
     {172, 238, 245, 222, 596, 109697, 238, 245, 111, 64, 758, 172, 238, 245, 111}},
    {0x10D4A, 0x10D65, {123934, 113, 232, 594, 220, 123934, 113, 98, 64, 753, 123934, 113, 98},
     {172, 238, 113, 232, 596, 109697, 238, 113, 98, 64, 758, 172, 238, 113, 98}},
    {0x10D6F, 0x10D85, {123934, 113, 107, 594, 220, 123934, 114, 227, 64, 753, 123934, 114, 227},
     {172, 238, 113, 107, 596, 109697, 238, 114, 227, 64, 758, 172, 238, 114, 227}},
    {0x10EC2, 0x10EC4, {123934, 119, 224, 594, 220, 123934, 119, 226, 64, 753, 123934, 119, 226},
     {172, 238, 119, 224, 596, 109697, 238, 119, 226, 64, 758, 172, 238, 119, 226}},
    {0x1123F, 0x11240, {128240, 230, 123, 594, 220, 128240, 231, 222, 64, 753, 128240, 231, 222},
     {172, 239, 230, 123, 596, 109697, 239, 231, 222, 64, 758, 172, 239, 231, 222}},
    {0x11380, 0x11389, {128240, 236, 222, 594, 220, 128240, 236, 231, 64, 753, 128240, 236, 231},
     {172, 239, 236, 222, 596, 109697, 239, 236, 231, 64, 758, 172, 239, 236, 231}},
    {0x1138B, 0x1138B, {128240, 236, 233, 594, 220, 128240, 236, 233, 64, 753, 128240, 236, 233},
     {172, 239, 236, 233, 596, 109697, 239, 236, 233, 64, 758, 172, 239, 236, 233}},
    {0x1138E, 0x1138E, {128240, 236, 236, 594, 220, 128240, 236, 236, 64, 753, 128240, 236, 236},
     {172, 239, 236, 236, 596, 109697, 239, 236, 236, 64, 758, 172, 239, 236, 236}},
    {0x11390, 0x113B5, {128240, 236, 238, 594, 220, 128240, 236, 113, 64, 753, 128240, 236, 113},
     {172, 239, 236, 238, 596, 109697, 239, 236, 113, 64, 758, 172, 239, 236, 113}},
    {0x113B7, 0x113B7, {128240, 25452, 594, 220, 128240, 25452, 64, 753, 128240, 25452},
     {172, 239, 26530, 596, 109697, 239, 26530, 64, 758, 172, 239, 26530}},
    {0x113D1, 0x113D1, {128240, 237, 239, 594, 220, 128240, 237, 239, 64, 753, 128240, 237, 239},
     {172, 239, 237, 239, 596, 109697, 239, 237, 239, 64, 758, 172, 239, 237, 239}},
    {0x113D3, 0x113D3, {128240, 237, 241, 594, 220, 128240, 237, 241, 64, 753, 128240, 237, 241},
     {172, 239, 237, 241, 596, 109697, 239, 237, 241, 64, 758, 172, 239, 237, 241}},
    {0x11BC0, 0x11BE0, {128240, 107, 222, 594, 220, 128240, 107, 254, 64, 753, 128240, 107, 254},
     {172, 239, 107, 222, 596, 109697, 239, 107, 254, 64, 758, 172, 239, 107, 254}},
    {0x11F02, 0x11F02, {128240, 120, 224, 594, 220, 128240, 120, 224, 64, 753, 128240, 120, 224},
     {172, 239, 120, 224, 596, 109697, 239, 120, 224, 64, 758, 172, 239, 120, 224}},
    {0x11F04, 0x11F10, {128240, 120, 226, 594, 220, 128240, 120, 238, 64, 753, 128240, 120, 238},
     {172, 239, 120, 226, 596, 109697, 239, 120, 238, 64, 758, 172, 239, 120, 238}},
    {0x11F12, 0x11F33, {128240, 120, 240, 594, 220, 128240, 120, 111, 64, 753, 128240, 120, 111},
     {172, 239, 120, 240, 596, 109697, 239, 120, 111, 64, 758, 172, 239, 120, 111}},
    {0x1342F, 0x1342F, {149394, 107, 594, 220, 149394, 107, 64, 753, 149394, 107},
     {172, 241, 238, 107, 596, 109697, 241, 238, 107, 64, 758, 172, 241, 238, 107}},
    {0x13441, 0x13446, {124373, 239, 223, 594, 220, 124373, 239, 228, 64, 753, 124373, 239, 228},
     {172, 241, 239, 223, 596, 109697, 241, 239, 228, 64, 758, 172, 241, 239, 228}},
    {0x13460, 0x143FA, {124373, 239, 254, 594, 220, 172, 242, 237, 118, 64, 753, 172, 242, 237, 118},
     {172, 241, 239, 254, 596, 109697, 242, 237, 118, 64, 758, 172, 242, 237, 118}},
    {0x16100, 0x1611D, {125427, 226, 222, 594, 220, 125427, 226, 251, 64, 753, 125427, 226, 251},
     {172, 244, 226, 222, 596, 109697, 244, 226, 251, 64, 758, 172, 244, 226, 251}},
    {0x16D40, 0x16D6C, {125427, 113, 222, 594, 220, 125427, 44706, 64, 753, 125427, 44706},
     {172, 244, 113, 222, 596, 109697, 244, 45806, 64, 758, 172, 244, 45806}},
    {0x18CFF, 0x18CFF, {172, 246, 111, 123, 594, 220, 172, 246, 111, 123, 64, 753, 172, 246, 111, 123},
     {172, 246, 111, 123, 596, 109697, 246, 111, 123, 64, 758, 172, 246, 111, 123}},
    {0x1B132, 0x1B132, {172, 74209, 110, 594, 220, 172, 74209, 110, 64, 753, 172, 74209, 110},
     {172, 75309, 110, 596, 109697, 75309, 110, 64, 758, 172, 75309, 110}},
    {0x1B155, 0x1B155, {172, 249, 227, 243, 594, 220, 172, 249, 227, 243, 64, 753, 172, 249, 227, 243},
     {172, 249, 227, 243, 596, 109697, 249, 227, 243, 64, 758, 172, 249, 227, 243}},
    {0x1DF25, 0x1DF2A, {172, 45881, 98, 594, 220, 172, 45881, 103, 64, 753, 172, 45881, 103},
     {172, 46981, 98, 596, 109697, 46981, 103, 64, 758, 172, 46981, 103}},
    {0x1E030, 0x1E06D, {172, 252, 222, 108, 594, 220, 172, 252, 223, 255, 64, 753, 172, 252, 223, 255},
     {172, 252, 222, 108, 596, 109697, 252, 223, 255, 64, 758, 172, 252, 223, 255}},
    {0x1E4D0, 0x1E4EB, {172, 252, 241, 238, 594, 220, 172, 252, 241, 104, 64, 753, 172, 252, 241, 104},
     {172, 252, 241, 238, 596, 109697, 252, 241, 103497, 758, 172, 252, 241, 104}},
    {0x1E5D0, 0x1E5ED, {172, 252, 245, 238, 594, 220, 172, 252, 245, 255, 64, 753, 172, 252, 245, 255},
     {172, 252, 245, 238, 596, 109697, 252, 245, 255, 64, 758, 172, 252, 245, 255}},
    {0x1E5F0, 0x1E5F0, {172, 252, 245, 108, 594, 220, 172, 252, 245, 108, 64, 753, 172, 252, 245, 108},
     {172, 252, 245, 108, 596, 109697, 252, 245, 108, 64, 758, 172, 252, 245, 108}},
    {0x2B739, 0x2B739, {99181, 250, 117, 594, 220, 99181, 250, 117, 64, 753, 99181, 250, 117},
     {172, 104, 250, 117, 596, 109697, 104, 250, 117, 64, 758, 172, 104, 250, 117}},
    {0x2EBF0, 0x2EE5D, {172, 106, 107, 108, 594, 220, 172, 106, 117, 251, 64, 753, 172, 106, 117, 251},
     {172, 106, 107, 108, 596, 109697, 106, 117, 251, 64, 758, 172, 106, 117, 251}},
    {0x31350, 0x323AF, {172, 109, 235, 238, 594, 220, 172, 110, 236, 107, 64, 753, 172, 110, 236, 107},
     {172, 109, 235, 238, 596, 109697, 110, 236, 107, 64, 758, 172, 110, 236, 107}},
};

// Paired with the number text built in NumbersAddedSince14MatchReference in the same way as the
// letter rows.
const AddedRange kNumbers[] = {
    {0x10D40, 0x10D49, {220, 123934, 113, 222, 64, 16, 123934, 113, 231, 17},
     {220, 172, 238, 113, 222, 64, 16, 172, 238, 113, 231, 17}},
    {0x116D0, 0x116E3, {220, 128240, 249, 238, 64, 16, 128240, 249, 96, 17},
     {220, 172, 239, 249, 238, 64, 16, 172, 239, 249, 96, 17}},
    {0x11BF0, 0x11BF9, {220, 128240, 107, 108, 64, 16, 128240, 107, 117, 17},
     {220, 172, 239, 107, 108, 64, 16, 172, 239, 107, 117, 17}},
    {0x11F50, 0x11F59, {220, 128240, 121, 238, 64, 16, 128240, 121, 247, 17},
     {220, 172, 239, 121, 238, 64, 16, 172, 239, 121, 247, 17}},
    {0x16130, 0x16139, {220, 125427, 226, 108, 64, 16, 125427, 226, 117, 17},
     {220, 172, 244, 226, 108, 64, 16, 172, 244, 226, 117, 17}},
    {0x16D70, 0x16D79, {220, 125427, 113, 108, 64, 16, 125427, 113, 117, 17},
     {220, 172, 244, 113, 108, 64, 16, 172, 244, 113, 117, 17}},
    {0x1CCF0, 0x1CCF9, {220, 172, 250, 111, 108, 64, 16, 172, 250, 111, 117, 17},
     {220, 172, 250, 111, 108, 64, 16, 172, 250, 111, 117, 17}},
    {0x1D2C0, 0x1D2D3, {220, 56252, 233, 222, 64, 16, 56252, 233, 241, 17},
     {220, 57352, 233, 222, 64, 16, 57352, 233, 241, 17}},
    {0x1E4F0, 0x1E4F9, {220, 172, 252, 241, 108, 64, 16, 172, 252, 241, 117, 17},
     {220, 172, 252, 105143, 64, 16, 172, 252, 241, 117, 17}},
    {0x1E5F1, 0x1E5FA, {220, 172, 252, 245, 109, 64, 16, 172, 252, 245, 118, 17},
     {220, 172, 252, 245, 109, 64, 16, 172, 252, 245, 118, 17}},
};

// Builds each row's text with text_of, then compares both tokenizers' encodings with the recorded
// ids. Each failure is labelled with the model and the range, for example "qwen3 U+1C89..U+1C8A".
// text_of is a plain function pointer, so the lambdas passed in must stay captureless to convert
// to it.
void check_ranges(const AddedRange* rows, std::size_t n, std::string (*text_of)(char32_t, char32_t)) {
  auto qwen = fixture("qwen3"), llama = fixture("llama3");
  for (std::size_t k = 0; k < n; ++k) {
    const auto& r = rows[k];
    const std::string text = text_of(r.first, r.last);
    // For the first letter row this is "U+1C89..U+1C8A".
    const std::string where = hex(r.first) + ".." + hex(r.last);
    EXPECT_EQ(qwen->encode(text), r.qwen3) << "qwen3 " << where;
    EXPECT_EQ(llama->encode(text), r.llama3) << "llama3 " << where;
    // Decodes the recorded qwen3 ids, not the fresh encoding, so a row recorded for some other
    // text fails here even where encode agrees. The llama3 ids are only compared, never decoded.
    EXPECT_EQ(qwen->decode(r.qwen3, false), text) << where;
  }
}

// Tests each letter range against the reference ids, since the qwen3 and llama3 patterns split
// text by letter class.
TEST(UnicodeVersions, LettersAddedSince14MatchReference) {
  KIVO_REQUIRE_FIXTURES();
  // A letter before a contraction, before an ASCII letter, after punctuation.
  check_ranges(kLetters, std::size(kLetters), [](char32_t a, char32_t b) {
    // For the row {0x1C89, 0x1C8A} the text is U+1C89, "'s ", U+1C8A, "a !", U+1C8A.
    return cp_to_utf8(a) + "'s " + cp_to_utf8(b) + "a !" + cp_to_utf8(b);
  });
}

// Tests each number range the same way, because the patterns treat numbers differently from
// letters and punctuation.
TEST(UnicodeVersions, NumbersAddedSince14MatchReference) {
  KIVO_REQUIRE_FIXTURES();
  // A number after a space, and between ASCII digits (llama3 groups three).
  check_ranges(kNumbers, std::size(kNumbers), [](char32_t a, char32_t b) {
    std::string t = " ";  // appended, not " " + ...: GCC 12 warns there by mistake
    // For the row {0x10D40, 0x10D49} the text is " ", U+10D40, "a1", U+10D49, "2", so the second
    // number sits between the ASCII digits 1 and 2.
    return t + cp_to_utf8(a) + "a1" + cp_to_utf8(b) + "2";
  });
}

// A definition whose model spells the normalised text byte by byte.
std::shared_ptr<const Tokenizer> byte_tokenizer(const nlohmann::json& normalizer) {
  // <unk> takes id 0, and each byte b takes "<0xHH>" with id b + 1. For example, byte 0x41 becomes
  // "<0x41>" with id 66. No plain character is in the vocabulary and there are no merges, so
  // byte_fallback spells every byte of the normalised text as its own id.
  nlohmann::json vocab = {{"<unk>", 0}};
  // b >> 4 picks the high hex digit and b & 15 the low one, so b = 0xE9 gives "<0xE9>" with id
  // 234.
  static const char digits[] = "0123456789ABCDEF";
  for (int b = 0; b < 256; ++b) vocab[std::string("<0x") + digits[b >> 4] + digits[b & 15] + ">"] = b + 1;
  // Only the normalizer differs between calls. The pre-tokenizer is null, so the whole normalised
  // text reaches the model as one piece.
  nlohmann::json def = {{"version", "1.0"}, {"truncation", nullptr}, {"padding", nullptr},
                        {"added_tokens", nlohmann::json::array()}, {"normalizer", normalizer},
                        {"pre_tokenizer", nullptr}, {"post_processor", nullptr}, {"decoder", nullptr},
                        {"model", {{"type", "BPE"}, {"dropout", nullptr}, {"unk_token", "<unk>"},
                                   {"continuing_subword_prefix", nullptr}, {"end_of_word_suffix", nullptr},
                                   {"fuse_unk", false}, {"byte_fallback", true}, {"ignore_merges", false},
                                   {"vocab", vocab}, {"merges", nlohmann::json::array()}}}};
  // The definition is dumped to a string because from_json takes JSON text.
  return Tokenizer::from_json(def.dump());
}

TEST(UnicodeVersions, NormalizersMatchReference) {
  // Each case gives a normalizer type name, an input text and the exact UTF-8 text expected after
  // normalising.
  struct Case {
    const char* normalizer;
    const char* text;
    const char* want;
  };
  // U+1AC1, U+1AC5, U+1DF6, U+0898, U+1E4EC, U+11F41 and U+2EBF0 are
  // unassigned in 9.0; U+1171E is a 9.0 mark that later changed category.
  const Case cases[] = {
      {"NFC", "\u1AC5\u0651", "\u1AC5\u0651"},
      {"NFC", "a\u0301\u1DF6\u0300", "\u00E1\u1DF6\u0300"},
      {"NFC", "e\u0898\u0323\u0307", "e\u0898\u0323\u0307"},
      {"NFC", "A\U0001E4EC\u0308o", "A\U0001E4EC\u0308o"},
      {"NFC", "\u1E0A\u0323\U0001171E\U00011F41\u0345", "\u1E0C\u0307\U0001171E\U00011F41\u0345"},
      {"NFD", "\u00E9\U0002EBF0\u0327", "e\u0301\U0002EBF0\u0327"},
      {"NFD", "a\u0301\u1DF6\u0300", "a\u0301\u1DF6\u0300"},
      {"NFD", "\u1E0A\u0323\U0001171E\U00011F41\u0345", "D\u0323\u0307\U0001171E\U00011F41\u0345"},
      {"NFKC", "\uFB01\u1AC1\u2460\u0301", "fi\u1AC1" "1\u0301"},
      {"NFKC", "a\u0301\u1DF6\u0300", "\u00E1\u1DF6\u0300"},
      {"NFKD", "\uFB01\u1AC1\u2460\u0301", "fi\u1AC1" "1\u0301"},
      {"NFKD", "\u00E9\U0002EBF0\u0327", "e\u0301\U0002EBF0\u0327"},
      {"StripAccents", "\u1AC5\u0651", "\u1AC5"},
      {"StripAccents", "A\U0001E4EC\u0308o", "A\U0001E4ECo"},
      {"StripAccents", "\u1E0A\u0323\U0001171E\U00011F41\u0345", "D\U00011F41"},
      {"StripAccents", "\u0915\u093C\U00011F41", "\u0915\U00011F41"},
      // Lower-casing follows 16.0 (new pairs U+A7CB, U+A7DA, Garay, U+1C89).
      {"Lowercase", "\uA7CB\uA7DA\U00010D50\u1C89\u0130", "\u0264\uA7DB\U00010D70\u1C8Ai\u0307"},
      {"Lowercase", "A\U0001E4EC\u0308o", "a\U0001E4EC\u0308o"},
  };
  // Keeps one tokenizer per normalizer name, so the two NFC cases, for example, share one.
  // `by_name[...]` inserts an empty pointer the first time, which the `!tk` test then fills.
  std::map<std::string, std::shared_ptr<const Tokenizer>> by_name;
  for (const auto& c : cases) {
    auto& tk = by_name[c.normalizer];
    if (!tk) {
      nlohmann::json n = {{"type", c.normalizer}};
      // Accents are stripped after a decomposition, as definitions do.
      if (std::string(c.normalizer) == "StripAccents")
        n = {{"type", "Sequence"}, {"normalizers", {{{"type", "NFD"}}, {{"type", "StripAccents"}}}}};
      // The tokenizer built here is cached under the plain name, so later StripAccents cases also
      // get the NFD-then-StripAccents sequence.
      tk = byte_tokenizer(n);
    }
    std::string got;
    // Undoes the byte-id mapping: id minus 1 is the byte, so id 66 gives 'A'. This relies on every
    // id lying in 1 to 256.
    for (auto id : tk->encode(c.text)) got.push_back(static_cast<char>(id - 1));
    // The failure message quotes the input as a JSON string, so control and mark characters stay
    // visible.
    EXPECT_EQ(got, c.want) << c.normalizer << " of " << nlohmann::json(c.text).dump();
  }
}

// True only when the pattern finds exactly one span and it covers the whole UTF-8 encoding of c.
// For U+2EBF0, four bytes long, the span must be [0, 4). A match on only part of the character
// counts as no match. The pattern is compiled again on each call.
bool full_match(const std::string& pattern, char32_t c) {
  const std::string text = cp_to_utf8(c);
  std::vector<kivo::tok::Span> spans;
  kivo::tok::Pattern::regex(pattern).find_all(text, spans);
  return spans.size() == 1 && spans[0].start == 0 && spans[0].end == text.size();
}

TEST(UnicodeVersions, RegexClassesFollowUnicode16) {
  struct Case {
    const char* cls;  // a class escape
    const char* neg;  // its negation
    std::vector<char32_t> in, out;
  };
  // Code points under in must match the class, and those under out must not. In both lists,
  // U+1D2C0 and U+00B2 show \d and \w narrower than \p{N}.
  const Case cases[] = {
      {"\\p{L}", "\\P{L}",
       {0x1C89, 0xA7CB, 0x105C0, 0x10D4A, 0x11380, 0x11BC0, 0x13460, 0x16100, 0x16D40, 0x1E5D0, 0x2EBF0, 0x31350, 'a'},
       {0x10D40, 0x1E4F0, 0x0897, 0x2EE5E, '1'}},
      {"\\p{Letter}", "\\p{^Letter}", {0x2EBF0, 0x16D40}, {0x16D70}},
      {"\\p{Lu}", "\\p{^Lu}", {0x1C89, 0xA7CB, 0xA7DA, 0x10D50}, {0x1C8A, 0xA7CD, 0xA7DB, 0x10D70}},
      {"\\p{Ll}", "\\P{Ll}", {0x1C8A, 0xA7CD, 0xA7DB, 0x10D70}, {0x1C89, 0x10D50}},
      {"\\p{N}", "\\P{N}",
       {0x10D40, 0x116D0, 0x11BF0, 0x11F50, 0x16130, 0x16D70, 0x1CCF0, 0x1D2C0, 0x1E4F0, 0x1E5F1, '7'},
       {0x2EBF0, 0x1E5FF}},
      {"\\d", "\\D", {0x10D40, 0x116D0, 0x11BF0, 0x1CCF0, 0x1E4F0, 0x1E5F1, '7'}, {0x1D2C0, 0xB2}},
      // The reference's \w is the Word property even outside brackets: no
      // Latin-1 superscripts or fractions.
      {"\\w", "\\W", {0x2EBF0, 0x1E4F0, 0x0897, 0x11F41, '_'}, {0xB2, 0xB3, 0xB9, 0xBC, 0x1D2C0, 0x1E5FF}},
      // U+1171E moved from Mn to Mc.
      {"\\p{Mn}", "\\P{Mn}", {0x0897, 0x1E4EC, 0x1611E, 0x0301}, {0x1171E, 0x11F41}},
      {"\\p{Mc}", "\\P{Mc}", {0x1171E, 0x11F41}, {0x0897}},
      {"\\p{Cn}", "\\P{Cn}", {0x2EE5E, 0x378}, {0x2EBF0, 0x1E4F0, 0x0897}},
      {"\\s", "\\S", {' ', 0x1680, 0x3000}, {0x200B, 0x2EBF0}},
  };
  for (const auto& c : cases) {
    // Keeps std::string copies so they can be joined with the bracket text below.
    const std::string cls = c.cls, neg = c.neg;
    // Each class alone, negated, and inside bracket expressions.
    const std::pair<std::string, bool> forms[] = {
        {cls, true}, {neg, false}, {"[" + cls + "]", true}, {"[^" + cls + "]", false},
        {"[#" + neg + "]", false}, {"[^#" + neg + "]", true}};
    // Each in code point must give every form's listed result.
    for (char32_t cp : c.in)
      for (const auto& [form, want] : forms) EXPECT_EQ(full_match(form, cp), want) << form << " on " << hex(cp);
    // Each out code point must give the opposite result in every form.
    for (char32_t cp : c.out)
      for (const auto& [form, want] : forms) EXPECT_EQ(full_match(form, cp), !want) << form << " on " << hex(cp);
  }
}

// Checks that the class widening does not change the parts of a pattern it does not handle.
TEST(UnicodeVersions, WideningKeepsTheRestOfThePattern) {
  // An escaped backslash is no class.
  std::vector<kivo::tok::Span> spans;
  // As regex text this is an escaped backslash followed by a literal "p{L}". The five-byte input
  // must be matched whole in one span, so any widening must not read the "\p{L}" after the doubled
  // backslash as a class.
  kivo::tok::Pattern::regex("\\\\p{L}").find_all("\\p{L}", spans);
  // ASSERT is used because the next check indexes spans[0].
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].end, 5u);
  // Classes that did not change, and unknown names, are left to Oniguruma.
  EXPECT_EQ(kivo::tok::widen_unicode_classes("\\s+\\p{Zs}\\p{Han}"), "\\s+\\p{Zs}\\p{Han}");
  // Errors quote the pattern as written.
  try {
    // The unbalanced parenthesis makes compiling fail. \p{L} is a class that the widening
    // rewrites, so the message must show the text the caller passed, not the rewritten one.
    kivo::tok::Pattern::regex("(\\p{L}");
    // Reached only if no error was thrown.
    FAIL() << "no error";
  } catch (const kivo::tok::Error& e) {
    EXPECT_NE(std::string(e.what()).find("'(\\p{L}'"), std::string::npos) << e.what();
  }
}

TEST(UnicodeVersions, WhitespacePreTokenizerMatchesReference) {
  // Whitespace's \w+|[^\w\s]+ cuts between the two characters of a merge exactly
  // when one is a word character and the other is not: U+00B2 is none,
  // U+2EBF0 is one.
  nlohmann::json def = nlohmann::json::parse(R"({"version":"1.0","truncation":null,"padding":null,"added_tokens":[],
    "normalizer":null,"pre_tokenizer":{"type":"Whitespace"},"post_processor":null,"decoder":null,
    "model":{"type":"BPE","dropout":null,"unk_token":"<unk>","continuing_subword_prefix":null,
    "end_of_word_suffix":null,"fuse_unk":false,"byte_fallback":false,"ignore_merges":false,
    "vocab":{"<unk>":0,"!":1,"²":2,"!²":3,"a":4,"a²":5,"𮯰":6,"a𮯰":7,"!𮯰":8},
    "merges":[["!","²"],["a","²"],["a","𮯰"],["!","𮯰"]]}})");
  // The vocabulary holds each single character and each merged pair, so a pair that stays in one
  // piece encodes as one id.
  auto tk = Tokenizer::from_json(def.dump());
  // "!" and U+00B2 both fall under [^\w\s]+, so they form one piece and the merge gives id 3.
  EXPECT_EQ(tk->encode("!\u00B2"), (Ids{3}));
  // "a" is a word character and U+00B2 is not, so they are cut apart before the merge: ids 4 and
  // 2.
  EXPECT_EQ(tk->encode("a\u00B2"), (Ids{4, 2}));
  // Both characters are word characters, so \w+ keeps them together and the merge gives id 7.
  EXPECT_EQ(tk->encode("a\U0002EBF0"), (Ids{7}));
  // "!" is not a word character and U+2EBF0 is, so they are cut apart: ids 1 and 6.
  EXPECT_EQ(tk->encode("!\U0002EBF0"), (Ids{1, 6}));
}

}  // namespace
