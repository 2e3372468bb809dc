// Generation, prompt encoding, detokenisation, the text embedding and the
// transcription entry, on models whose answers are known.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kivo/kernel/error.hpp"
#include "session/multimodal.hpp"
#include "session/generate.hpp"
#include "session/session.hpp"
#include "successor_bundle.hpp"
#include "test_paths.hpp"

namespace kivo {
namespace {

using testing::SuccessorBundle;
using testing::TempDir;
using Ids = std::vector<std::uint32_t>;

SharedWeights make_shared_weights(const std::vector<float>& v) {
  // Copies v into a shared, immutable aligned buffer.
  return std::make_shared<const AlignedBuffer>(AlignedBuffer::copy_of(v));
}

Session build_session(const std::filesystem::path& dir) {
  SessionBuilder b = SessionBuilder::create();
  b.path = dir;
  // build() is called on an rvalue, so the builder is consumed.
  return std::move(b).build();
}

// 1 -> 2 -> ... -> 15 -> 0 (the stop id without a tokenizer); 0 ties between
// 9 and 6.
const SuccessorBundle& chain_model() {
  // Built once and shared across all tests in this binary.
  static const SuccessorBundle model = [] {
    SuccessorBundle m;
    m.vocab = 16;
    for (std::uint32_t i = 1; i < 15; ++i) m.edges.emplace_back(i, i + 1);
    m.edges.emplace_back(15, 0);
    // Two edges leave 0, so its successor is a tie between 9 and 6.
    m.edges.emplace_back(0, 9);
    m.edges.emplace_back(0, 6);
    return m;
  }();
  return model;
}

class ChainSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test writes the bundle into its own temporary directory, then loads it.
    chain_model().write(dir_ / "nanbeige4.2-3b");
    session_.emplace(build_session(dir_ / "nanbeige4.2-3b"));
  }
  Session& s() { return *session_; }

  TempDir dir_;
  // Optional because the session can only be built in SetUp, after the bundle is written.
  std::optional<Session> session_;
};

TEST_F(ChainSession, GreedyChainStopsAtTheBoundOrTheStopId) {
  struct Case {
    Ids prompt;
    std::uint64_t max_tokens;
    Ids expected;
    const char* text;
  } cases[] = {
      {{}, 3, {2, 3, 4}, "<2><3><4>"},      // an empty prompt runs from id 1
      {{7}, 1, {8}, "<8>"},                 // one token, then the bound
      {{12}, 16, {13, 14, 15}, "<13><14><15>"},  // 15 -> 0 stops, 0 not kept
      {{15}, 4, {}, ""},                    // the stop id comes first
      {{2, 9, 4}, 2, {5, 6}, "<5><6>"},     // batched prompt: its last id leads
      {{20}, 2, {5, 6}, "<5><6>"},          // ids wrap modulo the vocabulary
      {{11, 0}, 1, {6}, "<6>"},             // tie between 9 and 6: the lower id
  };
  for (const auto& c : cases) {
    Generation g = generate(s(), c.prompt, GenerateOptions{c.max_tokens, 0.7f});
    EXPECT_EQ(g.tokens, c.expected) << "prompt size " << c.prompt.size();
    EXPECT_EQ(g.text, c.text);
    // Each run must leave no decode state behind.
    EXPECT_FALSE(s().decode_state.has_value());
  }
}

TEST_F(ChainSession, ZeroMaxTokensIsRefused) {
  try {
    // A bound of zero is an InvalidParam error rather than an empty result.
    generate(s(), Ids{1}, GenerateOptions{0, 0.0f});
    FAIL() << "expected an error";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidParam);
    EXPECT_EQ(e.message(), "max_tokens must be > 0");
  }
}

TEST_F(ChainSession, FailureDropsTheStateAndTheNextRequestStartsFresh) {
  s().profiling = true;
  // A stale state at position 99 must not leak into the run.
  DecodeState stale;
  stale.position = 99;
  s().decode_state = std::move(stale);
  const MatWeight head = s().weights.lm_head;
  // A head of 17 floats for hidden 16 fails inside the token pass.
  s().weights.lm_head.data = make_shared_weights(std::vector<float>(17, 0.0f));
  try {
    generate(s(), Ids{3}, GenerateOptions{4, 0.0f});
    FAIL() << "expected an error";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.display(), "shape mismatch: lm_head len 17 not divisible by hidden 16");
  }
  // The failed run clears the decode state but still records its profile.
  EXPECT_FALSE(s().decode_state.has_value());
  ASSERT_TRUE(s().profile.has_value());
  EXPECT_TRUE(s().profile->decode.has_value());

  s().weights.lm_head = head;
  // After the head is restored, the run starts fresh from 3, unaffected by the stale position.
  EXPECT_EQ(generate(s(), Ids{3}, GenerateOptions{2, 0.0f}).tokens, (Ids{4, 5}));
  EXPECT_FALSE(s().decode_state.has_value());
}

TEST_F(ChainSession, TimingsResetEveryRunAndFilledOnlyWhenProfiling) {
  // Huge leftovers must be reset to 0 even when profiling is off.
  s().timings.prefill_ms = 1e9;
  s().timings.ffn_ms = 1e9;
  generate(s(), Ids{1, 2}, GenerateOptions{3, 0.0f});
  EXPECT_EQ(s().timings.prefill_ms, 0.0);
  EXPECT_EQ(s().timings.ffn_ms, 0.0);
  EXPECT_FALSE(s().profile.has_value());

  s().profiling = true;
  generate(s(), Ids{1, 2}, GenerateOptions{3, 0.0f});
  ASSERT_TRUE(s().profile.has_value());
  ASSERT_TRUE(s().profile->decode.has_value());
  EXPECT_GT(s().profile->decode->prefill_ms + s().profile->decode->decode_ms, 0.0);
}

TEST_F(ChainSession, TokenizerDecidesStopsAndText) {
  KIVO_REQUIRE_FIXTURES();
  s().tokenizer = BundleTokenizer::load_file(testing::fixtures_dir() / "tokenizers/qwen3/tokenizer.json");
  // With 5 as the only stop id, prompt 2 yields 3 and 4, then stops.
  s().tokenizer->stop_ids = {5};
  // Byte-level ids: 3 '$', 4 '%', 15 '0', 0 '!', 6 '\''.
  Generation g = generate(s(), Ids{2}, GenerateOptions{16, 0.0f});
  EXPECT_EQ(g.tokens, (Ids{3, 4}));
  EXPECT_EQ(g.text, "$%");
  // With a tokenizer, id 0 is an ordinary token.
  g = generate(s(), Ids{14}, GenerateOptions{3, 0.0f});
  // 0 is no longer a stop, so 15 is followed by 0 and then 6 through the tie rule.
  EXPECT_EQ(g.tokens, (Ids{15, 0, 6}));
  EXPECT_EQ(g.text, "0!'");
  g = generate(s(), Ids{4}, GenerateOptions{3, 0.0f});
  // The first successor of 4 is the stop id 5, so nothing is kept.
  EXPECT_TRUE(g.tokens.empty());
  EXPECT_EQ(g.text, "");
}

TEST(ArgmaxLogit, TiesLowestNanNeverEmptyZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> logits;
    std::uint32_t expected;
  } cases[] = {
      {{}, 0},           {{2, 5, 5}, 1},       {{nan, 1, 1}, 1},  {{nan, nan}, 0},
      {{-inf, -inf}, 0}, {{-3, -1, nan}, 1},   {{-1, inf, inf}, 1},
  };
  // The cases expect an empty list to give 0 and ties to go to the lowest index. NaNs are skipped,
  // all-NaN gives 0, and +inf beats everything.
  for (const auto& c : cases) EXPECT_EQ(argmax_logit(c.logits), c.expected);
}

// A session with no weights: enough for the operations that only read the
// configuration, the tokenizer and the embedding table.
Session bare_session(std::uint64_t vocab, std::uint64_t hidden = 0) {
  Session s;
  s.config.vocab_size = vocab;
  s.config.hidden_size = hidden;
  // A Qwen family, so rule lookups work without weights.
  s.family = "qwen/qwen3-0.6b";
  s.rules = model_rules(s.family, s.config);
  return s;
}

TEST(EncodeText, ByteFallbackWithoutATokenizer) {
  struct Case {
    std::uint64_t vocab;
    std::string text;
    Ids expected;
  } cases[] = {
      {100, "AB", {65, 66}}, {67, "AB", {65, 66}}, {60, "AB", {5, 6}}, {100, "", {1}},
      {1, "", {0}},          {0, "", {0}},         {1, "AB", {0, 0}},  {256, "\xff", {255}},
  };
  // Each byte becomes an id modulo the vocabulary: with vocab 60, 'A' = 65 gives 5. Empty text
  // falls back to 1, or to 0 when vocab is 1 or 0.
  for (const auto& c : cases) {
    EXPECT_EQ(encode_text(bare_session(c.vocab), c.text), c.expected) << c.vocab << " " << c.text;
  }
  // Without a tokenizer, ids are rendered as <id>.
  EXPECT_EQ(decode_tokens(bare_session(100), Ids{65, 66}), "<65><66>");
  EXPECT_EQ(decode_tokens(bare_session(100), Ids{}), "");
}

TEST(EncodeText, TokenizerFirstFallbackForAnEmptyEncoding) {
  KIVO_REQUIRE_FIXTURES();
  Session s = bare_session(512);
  s.tokenizer = BundleTokenizer::load_file(testing::fixtures_dir() / "tokenizers/qwen3/tokenizer.json");
  EXPECT_EQ(encode_text(s, "Hello"), (Ids{9707}));
  EXPECT_EQ(encode_text(s, ""), (Ids{1}));
  // Special tokens kept in decoding, then only the visible answer.
  EXPECT_EQ(decode_tokens(s, encode_text(s, "<think>plan</think>\n\n Answer \n")), "Answer");
}

TEST(EncodeChat, LayoutFromTheTokenizerHintUnlessGemma4) {
  KIVO_REQUIRE_FIXTURES();
  const std::vector<ChatTurn> turns = {{"system", "Be brief."}, {"user", "Hi"}};
  struct Case {
    const char* family;
    bool tokenizer;
    const char* layout;  // the family text the prompt must be rendered with
  } cases[] = {
      {"gemma/gemma-3-1b-it", true, "qwen/qwen3-0.6b"},      // the hint wins
      {"gemma/gemma-4-e2b-it", true, "gemma/gemma-4-e2b-it"},  // except for Gemma-4
      {"gemma/gemma-3-1b-it", false, "gemma/gemma-3-1b-it"},
  };
  const auto tok = BundleTokenizer::load_file(testing::fixtures_dir() / "tokenizers/qwen3/tokenizer.json");
  for (const auto& c : cases) {
    Session s = bare_session(512);
    s.family = c.family;
    s.rules = model_rules(s.family, s.config);
    if (c.tokenizer) s.tokenizer = tok;
    // The prompt must equal the given layout's template encoded as text. It must differ from the
    // llama layout in every case.
    EXPECT_EQ(encode_chat(s, turns), encode_text(s, apply_chat_template(chat_format_of(c.layout), turns)))
        << c.family;
    EXPECT_NE(encode_chat(s, turns), encode_text(s, apply_chat_template(chat_format_of("llama"), turns)));
  }
  Session s = bare_session(512);
  s.tokenizer = tok;
  // An empty conversation still produces the assistant header.
  EXPECT_EQ(encode_chat(s, {}), encode_text(s, "<|im_start|>assistant\n<think>\n\n</think>\n\n"));
}

TEST(EmbedText, MeanOfEmbeddingRows) {
  Session s = bare_session(4, 3);
  s.weights.embed.data = make_shared_weights(std::vector<float>{
      0.5f, -1.0f, 3.0f,   // row 0
      0.1f, 0.2f, 0.3f,    // row 1
      2.0f, 4.0f, -8.0f,   // row 2
      7.0f, 7.0f, 7.0f});  // row 3
  // 5 wraps to 1: every id is 1, so the result is row 1 bit for bit.
  EXPECT_EQ(embed_text(s, "\x01\x05"), (std::vector<float>{0.1f, 0.2f, 0.3f}));
  // Ids 0 and 2 average to (0.5 + 2) / 2 = 1.25, (-1 + 4) / 2 = 1.5 and (3 - 8) / 2 = -2.5, all
  // exact in float.
  EXPECT_EQ(embed_text(s, std::string("\x00\x02", 2)), (std::vector<float>{1.25f, 1.5f, -2.5f}));
  // The empty text embeds its fallback id 1.
  EXPECT_EQ(embed_text(s, ""), (std::vector<float>{0.1f, 0.2f, 0.3f}));

  Session none = bare_session(4, 0);
  // Hidden size 0 yields an empty vector without reading the table.
  EXPECT_TRUE(embed_text(none, "abc").empty());
}

TEST(EmbedText, ShortTableIsAnErrorNotARead) {
  // The table needs 4 * 3 = 12 floats. 0, 9 and 11 all fall short, and 11 would leave the last row
  // partial.
  for (std::size_t len : {0u, 9u, 11u}) {
    Session s = bare_session(4, 3);
    s.weights.embed.data = make_shared_weights(std::vector<float>(len, 1.0f));
    try {
      embed_text(s, "\x03");
      FAIL() << len;
    } catch (const EngineError& e) {
      EXPECT_EQ(e.display(), "shape mismatch: embedding length " + std::to_string(len) +
                                 " not compatible with vocab=4 hidden=3");
    }
  }
}

TEST(Transcribe, FirstSamplesAsText) {
  std::vector<std::uint8_t> hundred(100, 0);
  // 100 bytes are 50 little-endian samples with values 0 to 49. Only the first 32 reach the text.
  for (std::size_t i = 0; i < 50; ++i) hundred[2 * i] = static_cast<std::uint8_t>(i);
  std::string first32;
  for (int i = 0; i < 32; ++i) first32 += (i ? " t" : "t") + std::to_string(i);
  struct Case {
    std::vector<std::uint8_t> pcm;
    std::uint64_t vocab;
    std::string expected;
  } cases[] = {
      {{0xFF, 0x7F}, 40000, "t32767"},
      {{0x00, 0x80}, 40000, "t32768"},  // -32768: taken before the sign is dropped
      {{0xFF, 0xFF, 0x0C, 0x00, 0xF9, 0xFF}, 40000, "t1 t12 t7"},
      {{0xFF, 0x7F}, 100, "t67"},
      {{0xFF, 0x7F}, 1, "t0"},
      {{0xFF, 0x7F}, 0, "t0"},
      {hundred, 1000, first32},
  };
  for (const auto& c : cases) {
    // The cases expect "t" followed by each sample's magnitude modulo the vocabulary, with vocab 1
    // or 0 giving t0.
    EXPECT_EQ(transcribe_pcm16le(bare_session(c.vocab), c.pcm), c.expected);
  }
}

TEST(Transcribe, ShortOrOddInputFails) {
  struct Case {
    std::vector<std::uint8_t> pcm;
    ErrorKind kind;
    const char* message;
  } cases[] = {
      {{}, ErrorKind::InvalidParam, "pcm too short"},
      {{1}, ErrorKind::InvalidParam, "pcm too short"},
      {{1, 2, 3}, ErrorKind::Format, "pcm16 length must be even"},
  };
  for (const auto& c : cases) {
    try {
      // Calls the lower-level entry directly: fewer than 2 bytes is InvalidParam, and an odd
      // length is Format.
      asr_transcribe_pcm16le(c.pcm, 100);
      FAIL() << c.message;
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

// Every fixture bundle reproduces the reference generations of raw-id prompts.
TEST(FixtureModels, GreedyGenerationsMatchTheReference) {
  KIVO_REQUIRE_FIXTURES();
  const auto models = testing::fixtures_dir() / "models";
  std::vector<std::string> skipped;
  // Every JSON under expected names a bundle and its cases.
  for (const auto& entry : std::filesystem::directory_iterator(models / "expected")) {
    const nlohmann::json expected = nlohmann::json::parse(std::ifstream(entry.path()));
    const std::string bundle = expected.at("bundle");
    std::optional<Session> s;
    try {
      s.emplace(build_session(models / bundle));
      for (const auto& c : expected.at("cases")) {
        const Ids prompt = c.at("prompt");
        Generation g = generate(*s, prompt, GenerateOptions{16, 0.0f});
        EXPECT_EQ(g.tokens, c.at("generated").get<Ids>()) << bundle << " " << c.at("name");
      }
    } catch (const EngineError& e) {
      // Errors other than Unsupported fail this bundle and move on to the next.
      if (e.kind() != ErrorKind::Unsupported) {
        ADD_FAILURE() << bundle << ": " << e.display();
        continue;
      }
      skipped.push_back(bundle + " (" + e.display() + ")");
    }
  }
  if (!skipped.empty()) {
    std::string list;
    for (const auto& s : skipped) list += "\n  " + s;
    // The test reports as skipped only if at least one bundle was Unsupported, listing each such
    // bundle with its reason.
    GTEST_SKIP() << "not runnable yet:" << list;
  }
}

}  // namespace
}  // namespace kivo
