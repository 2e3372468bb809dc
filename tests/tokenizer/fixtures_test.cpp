// Agreement with the reference library on real definitions: every case of
// the shared fixtures must match exactly.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "kivo/tokenizer/tokenizer.hpp"
#include "test_paths.hpp"

namespace {

using nlohmann::json;
using kivo::tok::Tokenizer;

std::filesystem::path dir_of(const std::string& name) {
  // The resulting path is fixtures/tokenizers/<name>; the suite parameters are "qwen3", "gemma3",
  // "llama3" and "llama2".
  return kivo::testing::fixtures_dir() / "tokenizers" / name;
}

// Loading the big files takes a while; share one instance per file.
std::shared_ptr<const Tokenizer> load(const std::string& name) {
  // The cache is static, so both tests of a parameter share one load. cache[name] inserts an empty
  // slot first; if from_file throws, the slot stays empty and the next call tries again.
  static std::map<std::string, std::shared_ptr<const Tokenizer>> cache;
  auto& slot = cache[name];
  if (!slot) slot = Tokenizer::from_file((dir_of(name) / "tokenizer.json").string());
  return slot;
}

json read_json(const std::filesystem::path& p) {
  std::ifstream in(p);
  return json::parse(in);
}

// Quoting the text as JSON makes whitespace and control characters visible in failure messages.
std::string show(const std::string& s) { return json(s).dump(); }

class Fixture : public ::testing::TestWithParam<std::string> {};

// Each non-empty line of cases.jsonl is one case holding text, ids, decoded and decoded_skip.
TEST_P(Fixture, CasesMatchReference) {
  KIVO_REQUIRE_FIXTURES();
  auto tk = load(GetParam());
  std::ifstream in(dir_of(GetParam()) / "cases.jsonl");
  std::string line;
  int n = 0, bad = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    json c = json::parse(line);
    ++n;
    const std::string text = c["text"];
    std::vector<std::uint32_t> want = c["ids"].get<std::vector<std::uint32_t>>();
    std::vector<std::uint32_t> got = tk->encode(text);
    if (got != want) {
      ++bad;
      ADD_FAILURE() << "ids differ for " << show(text) << "\n  want " << json(want).dump() << "\n  got  "
                    << json(got).dump();
      // Decoding is compared only when the ids match, so one case counts at most once toward bad.
      continue;
    }
    // The second argument selects skipping of special tokens, matched against decoded_skip when
    // true.
    std::string d = tk->decode(got, false), ds = tk->decode(got, true);
    if (d != c["decoded"].get<std::string>() || ds != c["decoded_skip"].get<std::string>()) {
      ++bad;
      ADD_FAILURE() << "decoding differs for " << show(text) << "\n  want " << c["decoded"].dump() << " / "
                    << c["decoded_skip"].dump() << "\n  got  " << show(d) << " / " << show(ds);
    }
  }
  // A fixed case count catches a missing or truncated cases.jsonl: a file that cannot be opened
  // reads zero lines and fails here.
  EXPECT_EQ(n, 184);
  EXPECT_EQ(bad, 0);
}

TEST_P(Fixture, LookupsMatchReference) {
  KIVO_REQUIRE_FIXTURES();
  auto tk = load(GetParam());
  json l = read_json(dir_of(GetParam()) / "lookups.json");
  // The argument selects whether added tokens are counted, matching the two fixture keys.
  EXPECT_EQ(tk->vocab_size(true), l["vocab_size_with_added_tokens"].get<std::size_t>());
  EXPECT_EQ(tk->vocab_size(false), l["vocab_size_without_added_tokens"].get<std::size_t>());
  for (const auto& [text, id] : l["token_to_id"].items()) {
    auto got = tk->token_to_id(text);
    // A null id in the fixture means the token must be absent from the vocabulary.
    if (id.is_null()) EXPECT_FALSE(got.has_value()) << text;
    else EXPECT_EQ(got, std::optional<std::uint32_t>(id.get<std::uint32_t>())) << text;
  }
  for (const auto& [text, ids] : l["encode_without_special_tokens"].items())
    EXPECT_EQ(tk->encode(text), ids.get<std::vector<std::uint32_t>>()) << text;
  for (const auto& [id, tok] : l["id_to_token"].items()) {
    // JSON object keys are strings, so the id is parsed back to a number.
    auto got = tk->id_to_token(static_cast<std::uint32_t>(std::stoul(id)));
    if (tok.is_null()) EXPECT_FALSE(got.has_value()) << id;
    else EXPECT_EQ(got, std::optional<std::string>(tok.get<std::string>())) << id;
  }
  for (const auto& c : l["decode_cases"]) {
    // ASSERT ends the test at a decode case that lacks its expected text, rather than reading a
    // missing field.
    ASSERT_TRUE(c.contains("decoded")) << c.dump();
    auto ids = c["ids"].get<std::vector<std::uint32_t>>();
    EXPECT_EQ(tk->decode(ids, c["skip_special_tokens"].get<bool>()), c["decoded"].get<std::string>())
        << c["note"].get<std::string>() << " " << c["ids"].dump();
  }
  const auto& added = tk->added_tokens();
  const auto& want = l["added_tokens"];
  ASSERT_EQ(added.size(), want.size());
  // Added tokens are compared by position, so their order must match the reference as well.
  for (std::size_t k = 0; k < added.size(); ++k) {
    EXPECT_EQ(added[k].id, want[k]["id"].get<std::uint32_t>()) << k;
    EXPECT_EQ(added[k].content, want[k]["content"].get<std::string>()) << k;
    EXPECT_EQ(added[k].special, want[k]["special"].get<bool>()) << k;
  }
}

// The parameter strings are used directly as test names; each one holds only letters and digits.
INSTANTIATE_TEST_SUITE_P(Tokenizers, Fixture, ::testing::Values("qwen3", "gemma3", "llama3", "llama2"),
                         [](const auto& info) { return info.param; });

}  // namespace
