// Completion, embedding and transcription through the C interface, on models
// whose answers are known: request parsing, the result objects byte for byte,
// the callback, the output buffer and handles on several threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bundle_writer.hpp"
#include "kivo.h"
#include "successor_bundle.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using kivo::testing::SuccessorBundle;
using kivo::testing::TempDir;
using ::testing::HasSubstr;

std::string last_error_text() {
  const char* e = kivo_last_error();
  return e ? e : "<none>";
}

class Handle {
 public:
  explicit Handle(const fs::path& dir) : m_(kivo_model_init(dir.c_str())) {
    if (!m_) ADD_FAILURE() << dir << ": " << last_error_text();
  }
  ~Handle() { kivo_model_destroy(m_); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  KivoModel* get() const { return m_; }

 private:
  KivoModel* m_;
};

// The result text, or "ERROR: " and the thread's error text.
std::string complete(KivoModel* m, const char* messages, const char* options = nullptr,
                     const char* tools = nullptr) {
  std::vector<char> buf(1 << 16, '#');
  if (kivo_complete(m, messages, options, tools, buf.data(), buf.size()) != 0) {
    return "ERROR: " + last_error_text();
  }
  EXPECT_EQ(kivo_last_error(), nullptr);
  return buf.data();
}

std::string embed(KivoModel* m, const char* input) {
  std::vector<char> buf(1 << 16, '#');
  if (kivo_embed(m, input, buf.data(), buf.size()) != 0) return "ERROR: " + last_error_text();
  return buf.data();
}

std::string transcribe(KivoModel* m, const std::vector<std::uint8_t>& pcm) {
  std::vector<char> buf(1 << 12, '#');
  if (kivo_transcribe(m, pcm.data(), pcm.size(), nullptr, buf.data(), buf.size()) != 0) {
    return "ERROR: " + last_error_text();
  }
  return buf.data();
}

std::string result(const std::string& response_json, unsigned tokens) {
  return R"({"cloud_handoff":false,"error":null,"function_calls":[],"response":)" + response_json +
         R"(,"segments":[],"success":true,"total_tokens":)" + std::to_string(tokens) + "}";
}

constexpr const char* kConversation =
    R"([{"role":"system","content":"Be brief."},{"role":"user","content":"Hi"}])";

// Byte-level ids shared by the Qwen3 and Llama-3 vocabularies.
constexpr std::uint32_t kNewline2 = 271 % 256;  // "\n\n", the last prompt id of both layouts
enum : std::uint32_t {
  kBang = 0, kQuote = 1, kDot = 13, kSlash = 14, kK = 42, kO = 46, kH = 39, kBackslash = 59,
  kI = 72, kQ = 80, kZ = 89, kNul = 188, kNewline = 198, kSpace = 220,
};

// One model per chat layout, each next to a real tokenizer. The prompt's last
// id (wrapped to the 256-id vocabulary) starts the answer; any other start
// falls back to a filler, so a wrong layout shows in the result.
class Completion : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (kivo::testing::fixtures_dir().empty()) return;
    dir_ = new TempDir;
    using Edges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    auto make = [](const char* name, const char* tokenizer, std::uint32_t fallback, Edges edges) {
      const fs::path d = *dir_ / name / "nanbeige4.2-3b";
      fs::create_directories(d.parent_path());
      SuccessorBundle b;
      b.vocab = 256;
      b.fallback = fallback;
      b.edges = std::move(edges);
      b.write(d);
      fs::create_symlink(kivo::testing::fixtures_dir() / "tokenizers" / tokenizer / "tokenizer.json",
                         d / "tokenizer.json");
      return new Handle(d);
    };
    // ChatML (Qwen3 hint): Hi! "q\<newline>z then '/' forever.
    chatml_ = make("chatml", "qwen3", kSlash,
                   {{kNewline2, kH}, {kH, kI}, {kI, kBang}, {kBang, kSpace}, {kSpace, kQuote},
                    {kQuote, kQ}, {kQ, kBackslash}, {kBackslash, kNewline}, {kNewline, kZ}});
    // Llama: a NUL byte, then OK, then '.' forever.
    llama_ = make("llama", "llama3", kDot, {{kNewline2, kNul}, {kNul, kO}, {kO, kK}});
    // Gemma: "<start_of_turn>model\n" ends in id 107; <b>, a tab byte, </b>,
    // then <end_of_turn> (106), a stop id.
    gemma_ = make("gemma", "gemma3", 5, {{107, 200}, {200, 247}, {247, 209}, {209, 106}});
  }
  static void TearDownTestSuite() {
    delete chatml_;
    delete llama_;
    delete gemma_;
    delete dir_;
    chatml_ = llama_ = gemma_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override { KIVO_REQUIRE_FIXTURES(); }

  static inline TempDir* dir_ = nullptr;
  static inline Handle* chatml_ = nullptr;
  static inline Handle* llama_ = nullptr;
  static inline Handle* gemma_ = nullptr;
};

const std::string kChatMlAnswer = R"("Hi! \"q\\\nz///////")";

TEST_F(Completion, ResultObjectsByteForByte) {
  struct Case {
    Handle* model;
    const char* options;
    std::string expected;
  } cases[] = {
      {chatml_, nullptr, result(kChatMlAnswer, 16)},
      {chatml_, R"({"max_tokens":3})", result(R"("Hi!")", 3)},
      {llama_, R"({"max_tokens":3})", result(R"("\u0000OK")", 3)},
      {gemma_, nullptr, result(R"("<b>\t</b>")", 3)},  // the stop id is not counted
  };
  for (const auto& c : cases) {
    EXPECT_EQ(complete(c.model->get(), kConversation, c.options), c.expected);
  }
}

TEST_F(Completion, MessagesOfAnyShapeBecomeTurns) {
  // Empty conversations, non-object elements and non-string fields are all
  // accepted; the answer only depends on the layout's generation prompt.
  for (const char* messages :
       {"[]", R"([1, "x", null, [], {"role": 5, "content": ["a"]}, {"content": "hi", "extra": 1}])",
        R"([{"role":"assistant","content":"é \u0000 \ud83d\ude00"},{"role":"user","role":"system"}])",
        " [ ] "}) {
    EXPECT_EQ(complete(chatml_->get(), messages), result(kChatMlAnswer, 16)) << messages;
  }
}

TEST_F(Completion, OptionsNeverFailTheCall) {
  struct Case {
    const char* options;
    unsigned tokens;
  } cases[] = {
      {R"({"max_tokens":1})", 1},
      {R"({"max_tokens":2,"temperature":"hot","other":[1]})", 2},
      {R"({"max_tokens":2,"temperature":-1e300})", 2},  // beyond float: carried as -inf
      {R"({"max_tokens":0})", 16},
      {R"({"max_tokens":-5})", 16},
      {R"({"max_tokens":8.0})", 16},
      {R"({"max_tokens":1e1})", 16},
      {R"({"max_tokens":"3"})", 16},
      {R"({"max_tokens":99999999999999999999})", 16},  // beyond 64 bits
      {R"({"max_tokens":4,"max_tokens":2})", 2},        // the last duplicate counts
      {"not json at all", 16},
      {R"([{"max_tokens":1}])", 16},
      {R"({"max_tokens":1)", 16},
      {"", 16},
  };
  for (const auto& c : cases) {
    const nlohmann::json r = nlohmann::json::parse(complete(chatml_->get(), kConversation, c.options));
    EXPECT_EQ(r.at("total_tokens"), c.tokens) << c.options;
  }
}

TEST_F(Completion, ToolsAreCheckedOnly) {
  for (const char* tools : {static_cast<const char*>(nullptr), "", "null", "[]", " null ",
                            R"([{"type":"function","function":{"name":"f"}}])"}) {
    EXPECT_EQ(complete(chatml_->get(), kConversation, R"({"max_tokens":3})", tools),
              result(R"("Hi!")", 3))
        << (tools ? tools : "(null)");
  }
}

TEST_F(Completion, MalformedRequestsFailWithTheirReason) {
  struct Case {
    const char* messages;
    const char* tools;
    std::string error;
  } cases[] = {
      {"", nullptr, "EOF while parsing a value at line 1 column 0"},
      {"{}", nullptr, "messages must be a JSON array"},
      {R"("[]")", nullptr, "messages must be a JSON array"},
      {"[]", "{}", "tools must be a JSON array or null"},
      {"[]", "3", "tools must be a JSON array or null"},
      {"{}", "{}", "messages must be a JSON array"},  // messages are checked first
  };
  for (const auto& c : cases) {
    EXPECT_EQ(complete(chatml_->get(), c.messages, nullptr, c.tools), "ERROR: " + c.error) << c.messages;
  }
  // Syntax errors carry the reader's position.
  EXPECT_THAT(complete(chatml_->get(), "[1,", nullptr, nullptr), HasSubstr(" at line 1 column "));
  EXPECT_THAT(complete(chatml_->get(), "[\n]]", nullptr, nullptr), HasSubstr(" at line 2 column "));
  EXPECT_THAT(complete(chatml_->get(), "[]", nullptr, "[nul"), HasSubstr(" at line 1 column "));
  // Nesting far beyond any real request is refused, not recursed into.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_THAT(complete(chatml_->get(), deep.c_str()), HasSubstr("recursion limit exceeded"));
  EXPECT_THAT(complete(chatml_->get(), "[]", nullptr, deep.c_str()), HasSubstr("recursion limit exceeded"));
}

struct Captured {
  int calls = 0;
  std::string text;
  bool error_was_clear = false;
};

void capture(const char* text, void* user_data) {
  auto* c = static_cast<Captured*>(user_data);
  ++c->calls;
  c->text = text;
  c->error_was_clear = kivo_last_error() == nullptr;
}

TEST_F(Completion, CallbackOnceWithTheRawTextEvenWhenTheBufferIsTooSmall) {
  const std::string expected = result(kChatMlAnswer, 16);
  std::vector<char> buf(expected.size() + 1, '#');

  Captured c;
  ASSERT_EQ(kivo_complete_stream(chatml_->get(), kConversation, nullptr, nullptr, buf.data(), buf.size(),
                                 capture, &c),
            0)
      << last_error_text();
  EXPECT_EQ(c.calls, 1);
  EXPECT_EQ(c.text, "Hi! \"q\\\nz///////");
  EXPECT_TRUE(c.error_was_clear);
  EXPECT_EQ(std::string(buf.data()), expected);

  // The callback runs before the result is copied, so it sees the answer even
  // when the copy then fails; nothing is written.
  Captured small;
  char one = '#';
  EXPECT_EQ(kivo_complete_stream(chatml_->get(), kConversation, nullptr, nullptr, &one, 1, capture, &small),
            -1);
  EXPECT_EQ(last_error_text(), "output buffer too small: need " + std::to_string(expected.size() + 1) +
                                   ", have 1");
  EXPECT_EQ(small.calls, 1);
  EXPECT_EQ(small.text, c.text);
  EXPECT_EQ(one, '#');

  // Exactly the length is still one byte short (the NUL).
  std::vector<char> exact(expected.size(), '#');
  EXPECT_EQ(kivo_complete(chatml_->get(), kConversation, nullptr, nullptr, exact.data(), exact.size()), -1);
  EXPECT_EQ(std::string(exact.begin(), exact.end()), std::string(expected.size(), '#'));
  EXPECT_EQ(kivo_complete(chatml_->get(), kConversation, nullptr, nullptr, nullptr, 100), -1);
  EXPECT_EQ(last_error_text(), "null output buffer");

  // No callback for a failing request, and none for a text holding a NUL.
  Captured none;
  EXPECT_EQ(kivo_complete_stream(chatml_->get(), "{}", nullptr, nullptr, buf.data(), buf.size(), capture, &none),
            -1);
  EXPECT_EQ(kivo_complete_stream(llama_->get(), kConversation, R"({"max_tokens":3})", nullptr, buf.data(),
                                 buf.size(), capture, &none),
            0);
  EXPECT_EQ(none.calls, 0);
  // A null callback is allowed.
  EXPECT_EQ(kivo_complete_stream(chatml_->get(), kConversation, nullptr, nullptr, buf.data(), buf.size(),
                                 nullptr, nullptr),
            0);
}

// A model whose head has 17 floats for hidden 16: loading succeeds, every
// generation fails inside the token pass.
TEST(CompletionFailure, HandleSurvivesAFailedGeneration) {
  TempDir tmp;
  SuccessorBundle b;
  b.write(tmp / "nanbeige4.2-3b", [](kivo::testing::BundleWriter& w) {
    w.add_raw_f32("lm_head.weight", {1, 17}, std::vector<float>(17, 0.0f));
  });
  Handle h(tmp / "nanbeige4.2-3b");
  ASSERT_NE(h.get(), nullptr);
  Captured c;
  char buf[256];
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(kivo_complete_stream(h.get(), "[]", nullptr, nullptr, buf, sizeof buf, capture, &c), -1);
  EXPECT_EQ(last_error_text(), "shape mismatch: lm_head len 17 not divisible by hidden 16");
  EXPECT_EQ(c.calls, 0);
  EXPECT_EQ(buf[0], '#');
  // The same handle still answers, and fails the same way again.
  EXPECT_EQ(transcribe(h.get(), {0x05, 0x00}), R"({"segments":[],"text":"t5"})");
  EXPECT_THAT(embed(h.get(), "x"), ::testing::StartsWith(R"({"data":[{"embedding":[)"));
  EXPECT_EQ(complete(h.get(), "[]"), "ERROR: shape mismatch: lm_head len 17 not divisible by hidden 16");
}

// vocab = hidden = 4, no tokenizer: text bytes are ids modulo 4. Row 1 holds
// values whose written form matters.
class EmbedAndTranscribe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    SuccessorBundle b;
    b.vocab = 4;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    b.embedding = {0.0f, 0.0f, 0.0f, 0.0f,   0.1f, -2.5f, nan,  1e-7f,
                   1.0f, 2.0f, 3.0f, 4.0f,   0.5f, 0.5f,  0.5f, -0.0f};
    b.write(*dir_ / "nanbeige4.2-3b");
    model_ = new Handle(*dir_ / "nanbeige4.2-3b");
  }
  static void TearDownTestSuite() {
    delete model_;
    delete dir_;
  }
  static inline TempDir* dir_ = nullptr;
  static inline Handle* model_ = nullptr;
};

std::string embedding_result(const std::string& vec) {
  return R"({"data":[{"embedding":[)" + vec + R"(],"index":0,"object":"embedding"}],"object":"list"})";
}

TEST_F(EmbedAndTranscribe, EmbeddingInputForms) {
  // "A" is byte 65, id 1: row 1, NaN written as null.
  const std::string row1 = embedding_result("0.10000000149011612,-2.5,null,1.0000000116860974e-07");
  struct Case {
    const char* input;
    std::string expected;
  } cases[] = {
      {"A", row1},
      {R"("A")", row1},
      {R"({"input":"A"})", row1},
      {R"({"input":["A","B"]})", row1},
      {R"({"input":["A"],"input":"B"})", embedding_result("1.0,2.0,3.0,4.0")},  // last key wins
      {"{S", embedding_result("0.5,0.5,0.5,0.0")},  // not JSON: the raw bytes 123, 83 -> id 3
      {"BB", embedding_result("1.0,2.0,3.0,4.0")},
      {"\x02\x03", embedding_result("0.75,1.25,1.75,2.0")},  // the mean of two rows
  };
  for (const auto& c : cases) EXPECT_EQ(embed(model_->get(), c.input), c.expected) << c.input;
}

TEST_F(EmbedAndTranscribe, EmptyEmbeddingInputsFail) {
  for (const char* input : {"", "123", "true", "null", "\"\"", "{}", R"({"input":5})", R"({"input":[]})",
                            R"({"input":[1,"a"]})", R"({"input":""})", R"([["A"]])"}) {
    EXPECT_EQ(embed(model_->get(), input), "ERROR: empty embedding input") << input;
  }
  char buf[8] = "#######";
  EXPECT_EQ(kivo_embed(model_->get(), "A", buf, sizeof buf), -1);
  EXPECT_THAT(last_error_text(), ::testing::StartsWith("output buffer too small: need "));
  EXPECT_STREQ(buf, "#######");
}

TEST_F(EmbedAndTranscribe, TranscriptionResultAndErrors) {
  // vocab 4: |sample| mod 4.
  EXPECT_EQ(transcribe(model_->get(), {0xFF, 0x7F, 0x00, 0x80, 0x22, 0x00}),
            R"({"segments":[],"text":"t3 t0 t2"})");
  EXPECT_EQ(transcribe(model_->get(), {0x01}), "ERROR: invalid param: pcm too short");
  EXPECT_EQ(transcribe(model_->get(), {0x01, 0x02, 0x03}), "ERROR: format: pcm16 length must be even");
  const std::uint8_t pcm[2] = {1, 0};
  char out[25];
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(kivo_transcribe(model_->get(), pcm, 0, nullptr, out, sizeof out), -1);
  EXPECT_EQ(last_error_text(), "empty pcm");
  // {"segments":[],"text":"t1"} is 27 bytes.
  EXPECT_EQ(kivo_transcribe(model_->get(), pcm, 2, nullptr, out, sizeof out), -1);
  EXPECT_EQ(last_error_text(), "output buffer too small: need 28, have 25");
  EXPECT_EQ(out[0], '#');
  EXPECT_EQ(kivo_transcribe(model_->get(), pcm, 2, nullptr, nullptr, 0), -1);
  EXPECT_EQ(last_error_text(), "null output buffer");
}

// Handles on different threads at once give exactly the answers of one thread.
TEST(CompletionThreads, OwnHandlePerThreadMatchesSingleThreaded) {
  KIVO_REQUIRE_FIXTURES();
  const fs::path bundle = kivo::testing::fixtures_dir() / "models" / "qwen3-0.6b_tiny";
  const std::vector<std::string> requests = {
      R"([{"role":"user","content":"Hello"}])",
      R"([{"role":"user","content":"The quick brown fox"}])",
      "[]",
  };
  std::vector<std::string> expected;
  {
    Handle h(bundle);
    ASSERT_NE(h.get(), nullptr);
    for (const auto& r : requests) {
      expected.push_back(complete(h.get(), r.c_str(), R"({"max_tokens":8})"));
      ASSERT_THAT(expected.back(), ::testing::StartsWith(R"({"cloud_handoff":false)"));
    }
    EXPECT_NE(expected[0], expected[1]);
  }
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> got(4);
  for (std::size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      Handle h(bundle);
      if (!h.get()) return;
      for (int round = 0; round < 2; ++round)
        for (std::size_t i = 0; i < requests.size(); ++i) {
          // Each thread starts at a different request so the calls interleave.
          const std::size_t k = (i + t) % requests.size();
          got[t].push_back(std::to_string(k) + complete(h.get(), requests[k].c_str(), R"({"max_tokens":8})"));
        }
    });
  }
  for (auto& th : threads) th.join();
  for (std::size_t t = 0; t < got.size(); ++t) {
    ASSERT_EQ(got[t].size(), 2 * requests.size()) << t;
    for (const auto& g : got[t]) {
      const std::size_t k = static_cast<std::size_t>(g[0] - '0');
      EXPECT_EQ(g.substr(1), expected[k]) << "thread " << t;
    }
  }
}

}  // namespace
