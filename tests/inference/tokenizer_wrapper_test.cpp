// The bundle tokenizer: loading from a bundle directory, stop ids, the
// chat-family hint, error kinds, and the byte and placeholder fallbacks.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "kivo/kernel/error.hpp"
#include "test_paths.hpp"
#include "model/tokenizer.hpp"

namespace {

using kivo::BundleTokenizer;
using kivo::EngineError;
using kivo::ErrorKind;
using nlohmann::json;

// A small definition with the given extra vocabulary entries and added
// tokens (content -> special).
std::string definition(const std::vector<std::string>& extra_vocab,
                       const std::vector<std::pair<std::string, bool>>& added, const char* unk = "<unk>") {
  // Ids follow insertion order: the 95 printable ASCII characters take 0 to 94, "<unk>" takes 95,
  // extra vocabulary starts at 96, and added tokens come after it. With no extra vocabulary, the
  // first added token is 96.
  json vocab = json::object();
  std::uint32_t id = 0;
  for (char c = ' '; c <= '~'; ++c) vocab[std::string(1, c)] = id++;
  vocab["<unk>"] = id++;
  for (const auto& t : extra_vocab) vocab[t] = id++;
  json added_list = json::array();
  for (const auto& [content, special] : added)
    added_list.push_back({{"id", id++}, {"content", content}, {"special", special}, {"normalized", false}});
  // With no merges, every character stays its own piece. unk names the fallback piece, which need
  // not exist in the vocabulary.
  json model = {{"type", "BPE"}, {"vocab", vocab}, {"merges", json::array()}, {"unk_token", unk}};
  return json{{"added_tokens", added_list}, {"model", model}}.dump();
}

BundleTokenizer wrap(const std::string& def) { return BundleTokenizer::wrap(kivo::tok::Tokenizer::from_json(def)); }

TEST(BundleTokenizer, TryLoadWithoutFileGivesNothing) {
  kivo::testing::TempDir dir;
  // An absent tokenizer.json gives an empty optional rather than an error.
  EXPECT_FALSE(BundleTokenizer::try_load(dir.path()).has_value());
  std::filesystem::create_directory(dir / "tokenizer.json");  // not a regular file
  // A directory with that name is treated like no file at all.
  EXPECT_FALSE(BundleTokenizer::try_load(dir.path()).has_value());
}

TEST(BundleTokenizer, TryLoadReportsFormatErrorWithPath) {
  kivo::testing::TempDir dir;
  kivo::testing::write_file(dir / "tokenizer.json", "{ not json");
  try {
    BundleTokenizer::try_load(dir.path());
    FAIL() << "expected an error";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Format);
    // Only this head is compared, because the parser's own text follows the final ": ".
    const std::string want = "format: tokenizer.json load failed (" + (dir / "tokenizer.json").string() + "): ";
    EXPECT_EQ(e.display().substr(0, want.size()), want) << e.display();
  }
}

TEST(BundleTokenizer, TryLoadReadsAValidFile) {
  kivo::testing::TempDir dir;
  kivo::testing::write_file(dir / "tokenizer.json", definition({}, {{"<|im_end|>", true}}));
  auto bt = BundleTokenizer::try_load(dir.path());
  ASSERT_TRUE(bt.has_value());
  // The single added token "<|im_end|>" gets id 96 and is the only stop id.
  EXPECT_EQ(bt->stop_ids, (std::vector<std::uint32_t>{96}));
  // Each character encodes to its offset from the space, so 'h' is 72 and 'i' is 73.
  EXPECT_EQ(bt->encode("hi"), (std::vector<std::uint32_t>{'h' - ' ', 'i' - ' '}));
}

TEST(BundleTokenizer, StopIdsFromLookupEncodingAndAddedTokens) {
  // No candidate at all.
  auto none = wrap(definition({}, {}));
  EXPECT_TRUE(none.stop_ids.empty());
  // Neither the space (id 0) nor "<unk>" (id 95) is a stop.
  EXPECT_FALSE(none.is_stop(0));
  EXPECT_FALSE(none.is_stop(95));
  // "</s>" as an ordinary vocabulary piece still encodes to one id; "<pad>"
  // is a stop candidate like the others; candidate order decides the order.
  auto plain = wrap(definition({"<pad>", "</s>"}, {{"<eos>", false}}));
  // The ids are "<pad>" 96, "</s>" 97 and the added "<eos>" 98. The order 97, 98, 96 comes from
  // the candidate list, not from the ids.
  EXPECT_EQ(plain.stop_ids, (std::vector<std::uint32_t>{97, 98, 96}));
  EXPECT_TRUE(plain.is_stop(98));
  EXPECT_FALSE(plain.is_stop(95));
}

TEST(BundleTokenizer, ChatFamilyHintRules) {
  struct Row {
    std::vector<std::pair<std::string, bool>> added;
    std::optional<std::string> hint;
  };
  const std::vector<Row> rows = {
      {{{"<|im_start|>", true}, {"<think>", false}}, "qwen/qwen3-0.6b"},
      {{{"<|im_start|>", true}}, "chatml"},
      {{{"<start_of_turn>", true}, {"<|turn>", true}}, "gemma/gemma-4-e2b-it"},
      {{{"<start_of_turn>", true}}, "gemma/gemma-3-1b-it"},
      {{{"<|eot_id|>", true}}, "llama"},
      {{{"<|im_end|>", true}}, std::nullopt},
  };
  // A second marker beside "<|im_start|>" or "<start_of_turn>" picks a narrower hint than the
  // marker alone. "<|im_end|>" by itself gives no hint.
  for (const auto& r : rows) EXPECT_EQ(wrap(definition({}, r.added)).chat_family_hint(), r.hint);
}

TEST(BundleTokenizer, EncodeFailureIsInvalidParam) {
  // The unk token is not in the vocabulary, so the non-ASCII "é" has no id to fall back to and
  // encoding throws.
  auto bt = wrap(definition({}, {}, "<missing>"));
  try {
    bt.encode("caf\xC3\xA9");
    FAIL() << "expected an error";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidParam);
    EXPECT_EQ(e.message().rfind("tokenizer encode failed: ", 0), 0u) << e.message();
  }
}

TEST(BundleTokenizer, DecodeDropsUnknownIdsAndPlaceholdersFormat) {
  auto bt = wrap(definition({}, {{"<s>", true}}));
  // Two plain characters, the special "<s>" (id 96), and 99999, which is past every id in the
  // vocabulary.
  const std::vector<std::uint32_t> ids = {'h' - ' ', 96, 99999, 'i' - ' '};
  // The unknown id vanishes in both results. The flag only decides whether the special token is
  // kept.
  EXPECT_EQ(bt.decode_opts(ids, false), "h <s> i");
  EXPECT_EQ(bt.decode_opts(ids, true), "h i");
  // Each id is written in angle brackets with no separator.
  EXPECT_EQ(kivo::decode_placeholders(std::vector<std::uint32_t>{7, 99999}), "<7><99999>");
  EXPECT_EQ(kivo::decode_placeholders({}), "");
}

TEST(BundleTokenizer, EncodeNaiveByteFallback) {
  // When the vocabulary is smaller than a byte value, ids wrap modulo its size: 65 % 60 = 5 and 66
  // % 60 = 6.
  EXPECT_EQ(kivo::encode_naive("AB", 1000), (std::vector<std::uint32_t>{65, 66}));
  EXPECT_EQ(kivo::encode_naive("AB", 60), (std::vector<std::uint32_t>{5, 6}));
  EXPECT_EQ(kivo::encode_naive("\xFF", 1), (std::vector<std::uint32_t>{0}));
  // A vocabulary size of zero still yields id 0.
  EXPECT_EQ(kivo::encode_naive("\xFF", 0), (std::vector<std::uint32_t>{0}));
  // Empty text still yields one id: 1 with size 2, 0 with size 1.
  EXPECT_EQ(kivo::encode_naive("", 2), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(kivo::encode_naive("", 1), (std::vector<std::uint32_t>{0}));
}

TEST(BundleTokenizer, FixtureStopIdsAndHints) {
  KIVO_REQUIRE_FIXTURES();
  // Each fixture folder pairs a tokenizer.json with lookups.json, which holds the expected
  // stop_ids and chat_family_hint.
  for (const char* name : {"qwen3", "gemma3", "llama3", "llama2"}) {
    SCOPED_TRACE(name);
    auto dir = kivo::testing::fixtures_dir() / "tokenizers" / name;
    std::ifstream in(dir / "lookups.json");
    json l = json::parse(in);
    auto bt = BundleTokenizer::try_load(dir);
    ASSERT_TRUE(bt.has_value());
    EXPECT_EQ(bt->stop_ids, l["stop_ids"].get<std::vector<std::uint32_t>>());
    // A null hint in lookups.json means the wrapper must report none.
    if (l["chat_family_hint"].is_null()) EXPECT_FALSE(bt->chat_family_hint().has_value());
    else EXPECT_EQ(bt->chat_family_hint(), l["chat_family_hint"].get<std::string>());
  }
}

}  // namespace
