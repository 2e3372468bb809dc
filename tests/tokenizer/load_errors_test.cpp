// Definitions that must be refused with a clear reason, never a crash; and
// inputs that must not crash or take quadratic time.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "kivo/tokenizer/tokenizer.hpp"
#include "test_paths.hpp"

namespace {

using kivo::tok::Error;
using kivo::tok::Tokenizer;
using nlohmann::json;

// A minimal valid definition: characters a, b, c, space, <unk>; merge a+b.
json minimal() {
  // Ids 0 to 5 cover a, b, c, space, <unk> and the merged ab; the added token <s> takes id 6.
  return json::parse(R"({
    "added_tokens": [{"id": 6, "content": "<s>", "special": true, "normalized": false}],
    "normalizer": null, "pre_tokenizer": null, "decoder": null,
    "model": {"type": "BPE", "unk_token": "<unk>", "vocab": {"a": 0, "b": 1, "c": 2, " ": 3, "<unk>": 4, "ab": 5},
              "merges": ["a b"]}})");
}

// Returns the error text, or "(loaded)" when loading succeeds, which contains none of the expected
// substrings. Exceptions other than Error propagate and fail the test.
std::string load_error(const std::string& text) {
  try {
    Tokenizer::from_json(text);
  } catch (const Error& e) {
    return e.what();
  }
  return "(loaded)";
}

TEST(LoadErrors, MinimalDefinitionLoads) {
  auto tk = Tokenizer::from_json(minimal().dump());
  // Trace: "ab" merges to 5, c is 2, <s> matches the added token 6, "ab" gives 5, space is 3, and
  // x is not in the vocabulary so it becomes <unk> 4.
  EXPECT_EQ(tk->encode("abc<s>ab x"), (std::vector<std::uint32_t>{5, 2, 6, 5, 3, 4}));
  // Id 99 contributes nothing to the output, and <s> is kept because special tokens are not
  // skipped.
  EXPECT_EQ(tk->decode(std::vector<std::uint32_t>{5, 6, 99}, false), "ab <s>");
}

TEST(LoadErrors, BadDefinitionsAreRefusedWithAReason) {
  struct Bad {
    const char* what;
    std::function<std::string()> make;
    const char* expect;  // substring of the error text
  };
  // Every call edits a fresh copy of minimal(), so the cases cannot affect each other.
  auto with = [](auto edit) {
    return [edit] {
      json j = minimal();
      edit(j);
      return j.dump();
    };
  };
  // real is kept so the truncated case cuts a valid definition at half its length.
  std::string real = minimal().dump();
  const std::vector<Bad> cases = {
      {"not JSON", [] { return std::string("tokenizer"); }, "invalid JSON"},
      {"truncated", [real] { return real.substr(0, real.size() / 2); }, "invalid JSON"},
      {"not an object", [] { return std::string("[1,2]"); }, "must be a JSON object"},
      {"no model", with([](json& j) { j.erase("model"); }), "missing field 'model'"},
      {"other model type", with([](json& j) { j["model"]["type"] = "WordPiece"; }), "unsupported model type 'WordPiece'"},
      {"vocab of wrong type", with([](json& j) { j["model"]["vocab"] = json::array(); }), "'vocab' must be an object"},
      {"negative vocab id", with([](json& j) { j["model"]["vocab"]["a"] = -1; }), "vocabulary id of 'a'"},
      {"vocab id too large", with([](json& j) { j["model"]["vocab"]["a"] = 1ull << 40; }), "vocabulary id of 'a'"},
      {"merge of unknown token", with([](json& j) { j["model"]["merges"] = {"a z"}; }), "merge token 'z' is not in the vocabulary"},
      {"merge result unknown", with([](json& j) { j["model"]["merges"] = {"b c"}; }), "merged token 'bc'"},
      {"malformed merge", with([](json& j) { j["model"]["merges"] = {"abc"}; }), "not of the form"},
      {"merge of wrong type", with([](json& j) { j["model"]["merges"] = {42}; }), "must be a string or a pair"},
      {"unknown normalizer", with([](json& j) { j["normalizer"] = {{"type", "Precompiled"}}; }), "unsupported normalizer type 'Precompiled'"},
      {"unknown pre-tokenizer", with([](json& j) { j["pre_tokenizer"] = {{"type", "Nope"}}; }), "unsupported pre_tokenizer type 'Nope'"},
      {"unknown decoder", with([](json& j) { j["decoder"] = {{"type", "CTC"}}; }), "unsupported decoder type 'CTC'"},
      {"regex that does not compile",
       with([](json& j) { j["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"Regex", "(a"}}}, {"behavior", "Isolated"}}; }),
       "invalid regex '(a'"},
      {"unknown split behavior",
       with([](json& j) { j["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"String", " "}}}, {"behavior", "Sideways"}}; }),
       "unknown split behavior"},
      {"pattern of wrong shape",
       with([](json& j) { j["normalizer"] = {{"type", "Replace"}, {"pattern", " "}, {"content", "x"}}; }),
       "must be {\"String\""},
      {"added token id negative", with([](json& j) { j["added_tokens"][0]["id"] = -3; }), "id out of range"},
      {"added token id past 32 bits", with([](json& j) { j["added_tokens"][0]["id"] = 1ull << 33; }), "id out of range"},
      {"added token content not a string", with([](json& j) { j["added_tokens"][0]["content"] = 5; }), "'content' must be a string"},
      {"added tokens not a list", with([](json& j) { j["added_tokens"] = json::object(); }), "'added_tokens' must be an array"},
      {"flag of wrong type", with([](json& j) { j["model"]["byte_fallback"] = "yes"; }), "'byte_fallback' must be a boolean"},
      {"metaspace replacement of two characters",
       with([](json& j) { j["pre_tokenizer"] = {{"type", "Metaspace"}, {"replacement", "ab"}}; }), "single character"},
      {"sequences nested too deeply",
       with([](json& j) {
         // The nesting is built from the inside out: the innermost Sequence has an empty list and
         // each step wraps the previous one, giving 200 levels.
         json n = nullptr;
         for (int i = 0; i < 200; ++i) n = {{"type", "Sequence"}, {"normalizers", n.is_null() ? json::array() : json::array({n})}};
         j["normalizer"] = n;
       }),
       "nested too deeply"},
  };
  for (const auto& c : cases) {
    std::string err = load_error(c.make());
    // The failure message names the case and the error text actually produced.
    EXPECT_NE(err.find(c.expect), std::string::npos) << c.what << ": got \"" << err << "\"";
  }
}

TEST(LoadErrors, MissingFileIsAnError) {
  EXPECT_THROW(Tokenizer::from_file("/nonexistent/tokenizer.json"), Error);
}

TEST(LoadErrors, UnknownTokenMissingFromVocabularyFailsTheEncode) {
  // An unk_token missing from the vocabulary still loads; the error appears only when an encode
  // needs it.
  json j = minimal();
  j["model"]["unk_token"] = "<missing>";
  auto tk = Tokenizer::from_json(j.dump());
  EXPECT_EQ(tk->encode("ab"), (std::vector<std::uint32_t>{5}));
  // z has no id, so it would need the missing unknown token.
  EXPECT_THROW(tk->encode("abz"), Error);
}

TEST(Robustness, InvalidUtf8IsRefused) {
  auto tk = Tokenizer::from_json(minimal().dump());
  // 0xC3 starts a two-byte sequence, but '(' is not a continuation byte.
  EXPECT_THROW(tk->encode(std::string("a\xC3(", 3)), Error);
}

TEST(Robustness, LongAndRepetitiveInputs) {
  // One 4 MB word goes through the merge queue, not a quadratic scan; NULs
  // are ordinary characters.
  auto tk = Tokenizer::from_json(minimal().dump());
  std::string text;
  // 2^21 copies of "ab" make 4 MiB. With a null pre_tokenizer the whole text is one word, and it
  // should merge into 2^21 tokens of id 5.
  for (int i = 0; i < (1 << 21); ++i) text += "ab";
  auto ids = tk->encode(text);
  ASSERT_EQ(ids.size(), std::size_t{1} << 21);
  EXPECT_EQ(ids.front(), 5u);
  std::string nul("a\0b", 3);
  // NUL has no vocabulary entry, so it becomes <unk> 4 between a (0) and b (1).
  EXPECT_EQ(tk->encode(nul), (std::vector<std::uint32_t>{0, 4, 1}));
}

TEST(Robustness, LongInputsThroughRealPreTokenizers) {
  KIVO_REQUIRE_FIXTURES();
  for (const char* name : {"qwen3", "llama2"}) {
    SCOPED_TRACE(name);
    auto tk = Tokenizer::from_file((kivo::testing::fixtures_dir() / "tokenizers" / name / "tokenizer.json").string());
    // Each text is 512 KiB or 1 MiB of one repeated character, with a trailing y after the spaces,
    // and each must survive encode then decode unchanged.
    for (const std::string& text : {std::string(1 << 20, 'x'), std::string(1 << 20, ' ') + "y",
                                    std::string(1 << 19, '\n'), std::string(1 << 19, '!')}) {
      auto ids = tk->encode(text);
      ASSERT_FALSE(ids.empty());
      std::string back = tk->decode(ids, false);
      // SentencePiece-style decoding drops the prepended marker's space.
      EXPECT_EQ(back, text);
    }
  }
}

}  // namespace
