// The kivo tool as a user runs it: answers and embeddings match what the C
// interface returns for the same request, the chat history carries across
// piped lines, bench reports the weight bytes a step streams, and bad
// arguments or bundles give a message and a non-zero exit, never a crash.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kivo.h"
#include "test_paths.hpp"
#include "tool_run.hpp"

namespace {

using kivo::testing::TempDir;

using kivo::testing::run_kivo;
using kivo::testing::ToolRun;

// What kivo_complete returns for the conversation.
std::string c_complete(const std::string& dir, const nlohmann::json& messages, int max_tokens) {
  // Returns the completion JSON on success. On failure it returns a prefixed error text, so a
  // mismatch prints the reason inside the EXPECT_EQ output instead of stopping the test. The model
  // is destroyed after a complete call whatever its result.
  KivoModel* m = kivo_model_init(dir.c_str());
  if (!m) return std::string("init failed: ") + kivo_last_error();
  // The result is read from a 64 KiB buffer as a NUL-terminated string.
  std::vector<char> buf(1 << 16);
  const std::string opts = "{\"max_tokens\":" + std::to_string(max_tokens) + "}";
  const int rc = kivo_complete(m, messages.dump().c_str(), opts.c_str(), nullptr, buf.data(), buf.size());
  std::string out = rc == 0 ? std::string(buf.data()) : std::string("complete failed: ") + kivo_last_error();
  kivo_model_destroy(m);
  return out;
}

// Each test gets its own temporary directory and a fresh example bundle from make-example. An
// ASSERT failing in SetUp stops that test before its body runs.
class KivoTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetUp then checks on stderr that the bundle made under this name reports the model id
    // qwen/qwen3-0.6b.
    bundle_ = (tmp_ / "qwen3-0.6b_q4_tiny").string();
    const ToolRun r = run_kivo({"make-example", bundle_});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_NE(r.err.find("qwen/qwen3-0.6b"), std::string::npos) << r.err;
  }
  // tmp_ is declared before bundle_, and SetUp builds bundle_ from tmp_.
  TempDir tmp_;
  std::string bundle_;
};

TEST_F(KivoTool, ChatJsonIsTheCompletionResultOfTheCInterface) {
  // The quote and the newline both need JSON escaping, and the newline must stay inside a single
  // user message.
  const std::string text = "say \"hi\"\nplease";
  const ToolRun r = run_kivo({"chat", bundle_, "--system", "be brief", "-p", text, "--json", "-n", "5"});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json messages = {{{"role", "system"}, {"content", "be brief"}},
                                   {{"role", "user"}, {"content", text}}};
  // The tool prints the C interface's result unchanged, followed by one newline.
  EXPECT_EQ(r.out, c_complete(bundle_, messages, 5) + "\n");
}

TEST_F(KivoTool, PipedLinesAreOneConversation) {
  // The empty middle line adds no turn, so stdout holds exactly two lines.
  const ToolRun r = run_kivo({"chat", bundle_, "--json", "-n", "4"}, "first\n\nsecond\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto nl = r.out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  const std::string first = r.out.substr(0, nl), second = r.out.substr(nl + 1);
  const nlohmann::json turn1 = {{{"role", "user"}, {"content", "first"}}};
  EXPECT_EQ(first, c_complete(bundle_, turn1, 4));
  // The second request carries the tool's own first answer, so this checks that the history holds
  // what was actually printed.
  const std::string answer1 = nlohmann::json::parse(first).at("response");
  const nlohmann::json turn2 = {{{"role", "user"}, {"content", "first"}},
                                {{"role", "assistant"}, {"content", answer1}},
                                {{"role", "user"}, {"content", "second"}}};
  EXPECT_EQ(second, c_complete(bundle_, turn2, 4) + "\n");
}

TEST_F(KivoTool, ProfilePrintsCountsAndSpeeds) {
  const ToolRun r = run_kivo({"chat", bundle_, "-p", "hello", "-n", "3", "--profile"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Each label only has to appear somewhere in stderr.
  for (const char* part : {"load ", "prompt ", "generated ", "prefill ", "decode ", "tok/s"})
    EXPECT_NE(r.err.find(part), std::string::npos) << part << " in " << r.err;
}

TEST_F(KivoTool, EmbedMatchesTheCInterfaceForArgumentsAndStdin) {
  KivoModel* m = kivo_model_init(bundle_.c_str());
  ASSERT_NE(m, nullptr) << kivo_last_error();
  // Sends the text as a JSON string and reads data[0].embedding as floats, the form the tool
  // prints.
  auto c_embed = [&](const std::string& text) {
    std::vector<char> buf(1 << 16);
    EXPECT_EQ(kivo_embed(m, nlohmann::json(text).dump().c_str(), buf.data(), buf.size()), 0) << kivo_last_error();
    const nlohmann::json result = nlohmann::json::parse(buf.data());
    std::vector<float> v;
    for (double x : result.at("data").at(0).at("embedding")) v.push_back(static_cast<float>(x));
    return v;
  };
  // Each stdout line is one JSON array of numbers. Any text after the last newline is ignored.
  auto parse_lines = [](const std::string& out) {
    std::vector<std::vector<float>> rows;
    std::size_t start = 0;
    for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::vector<float> row;
      for (double x : nlohmann::json::parse(out.substr(start, nl - start))) row.push_back(static_cast<float>(x));
      rows.push_back(row);
    }
    return rows;
  };
  // "-- not an option" starts with '-' before the "--", so the tool rejects it as an argument
  // error with status 2.
  const ToolRun args = run_kivo({"embed", bundle_, "AB", "-- not an option", "--", "-x"});
  ASSERT_EQ(args.status, 2) << "a text starting with - before -- is refused";
  // After "--", "-x" is taken as text to embed, not an option.
  const ToolRun ok = run_kivo({"embed", bundle_, "AB", "--", "-x"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  const ToolRun piped = run_kivo({"embed", bundle_}, "AB\n-x\n");
  ASSERT_EQ(piped.status, 0) << piped.err;
  // The floats are compared exactly, so the tool must print values that read back the same as the
  // C interface's results.
  const std::vector<std::vector<float>> want{c_embed("AB"), c_embed("-x")};
  EXPECT_EQ(parse_lines(ok.out), want);
  EXPECT_EQ(parse_lines(piped.out), want);
  kivo_model_destroy(m);
}

TEST_F(KivoTool, BenchJsonCountsEachMatrixOnceAndTheTiedHeadOnce) {
  const ToolRun r = run_kivo({"bench", bundle_, "-p", "4", "-n", "2", "-r", "2", "--bandwidth-buffer", "64", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json j = nlohmann::json::parse(r.out);
  // Tiny model: 2 layers of q 64x64, k and v 32x64, o 64x64, gate/up 128x64,
  // down 64x128, plus the 256x64 head tied to the embedding.
  const std::uint64_t floats = 2 * (4096 + 2048 + 2048 + 4096 + 3 * 8192) + 256 * 64;
  // Four bytes per float: 4 × 90112 = 360448 bytes.
  EXPECT_EQ(j.at("decode_weight_bytes").get<std::uint64_t>(), 4 * floats);
  // Prefill counts two operations per layer weight and token, and the head's
  // once per prompt (here of 4 tokens); its products' rate at those 4 rows.
  EXPECT_DOUBLE_EQ(j.at("prefill_flops_per_token").get<double>(), 2.0 * (floats - 256 * 64) + 2.0 * 256 * 64 / 4);
  EXPECT_EQ(j.at("prefill_kernel_rows"), 4u);
  EXPECT_GT(j.at("prefill_kernel_flops_s").get<double>(), 0.0);
  EXPECT_GT(j.at("prefill_efficiency").get<double>(), 0.0);
  EXPECT_EQ(j.at("model_id"), "qwen/qwen3-0.6b");
  EXPECT_EQ(j.at("repetitions"), 2);
  EXPECT_TRUE(j.at("logits_finite").get<bool>());
  EXPECT_GT(j.at("decode_tok_s").at("median").get<double>(), 0.0);
  EXPECT_LE(j.at("decode_tok_s").at("min").get<double>(), j.at("decode_tok_s").at("max").get<double>());
  EXPECT_GT(j.at("read_bandwidth_bytes_s").get<double>(), 0.0);
  // --bandwidth-buffer is given in MiB, so 64 becomes 64 << 20 = 67108864 bytes.
  EXPECT_EQ(j.at("bandwidth_buffer_bytes"), 64u << 20);
  // The peak can never be below the steady resident size.
  EXPECT_GE(j.at("peak_rss_bytes").get<std::uint64_t>(), j.at("steady_rss_bytes").get<std::uint64_t>());
  EXPECT_GT(j.at("steady_rss_bytes").get<std::uint64_t>(), 0u);
}

// --weights (or KIVO_WEIGHTS) reaches the session: bench and inspect report
// the forms, and a bad environment value fails the load with its reason.
TEST_F(KivoTool, WeightsChoiceReachesTheSessionAndTheReports) {
  ToolRun r = run_kivo({"bench", bundle_, "-p", "4", "-n", "2", "-r", "1", "--bandwidth-buffer", "64", "--json",
                    "--weights", "packed"});
  ASSERT_EQ(r.status, 0) << r.err;
  nlohmann::json j = nlohmann::json::parse(r.out);
  const nlohmann::json& w = j.at("weights");
  EXPECT_EQ(w.at("mode"), "packed");
  // 14 codebook matrices packed; the raw embedding (and the head tied to it) stays f32.
  EXPECT_EQ(w.at("packed").at("matrices"), 14u);
  EXPECT_EQ(w.at("f32").at("matrices"), 1u);
  // The embedding is 256 × 64 floats of 4 bytes each, which is 65536 bytes.
  EXPECT_EQ(w.at("f32").at("bytes"), 256u * 64u * 4u);
  const std::uint64_t f32_floats = 2 * (4096 + 2048 + 2048 + 4096 + 3 * 8192);
  EXPECT_LT(j.at("decode_weight_bytes").get<std::uint64_t>(), 256u * 64u * 4u + f32_floats);
  EXPECT_TRUE(j.at("logits_finite").get<bool>());

  // inspect must report the same split as bench, per tensor name.
  r = run_kivo({"inspect", bundle_, "--json", "--weights", "packed"});
  ASSERT_EQ(r.status, 0) << r.err;
  j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j.at("weights").at("packed").at("tensors"), 14u);
  EXPECT_EQ(j.at("weights").at("forms").at("model.layers.1.mlp.down_proj.weight"), "packed");
  EXPECT_EQ(j.at("weights").at("forms").at("model.embed_tokens.weight"), "f32");

  // auto must also load and generate.
  r = run_kivo({"chat", bundle_, "-p", "hi", "-n", "3", "--weights", "auto"});
  EXPECT_EQ(r.status, 0) << r.err;

  ::setenv("KIVO_WEIGHTS", "fast", 1);
  // The bad value comes only from the environment. The variable is set just around these two runs
  // so no later test sees it.
  r = run_kivo({"embed", bundle_, "x"});
  const ToolRun overridden = run_kivo({"embed", bundle_, "--weights", "f32", "x"});
  ::unsetenv("KIVO_WEIGHTS");
  // A bad environment value fails the load with status 1, not the argument-error status 2.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("KIVO_WEIGHTS must be f32, packed or auto"), std::string::npos) << r.err;
  // An explicit --weights takes precedence over the bad environment value.
  EXPECT_EQ(overridden.status, 0) << overridden.err;
}

// Bundle paths in these cases are never created, so each status-2 case shows that arguments are
// checked before the bundle is read.
TEST(KivoToolArgs, EveryCommandHasHelpAndRefusesBadArguments) {
  TempDir tmp;
  const std::string missing = (tmp / "qwen3-0.6b_q4").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* in_output;  // expected in stdout for status 0, else in stderr
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, "make-example DIR"},
      {{"chat", "--help"}, 0, "usage: kivo chat"},
      {{"embed", "--help"}, 0, "usage: kivo embed"},
      {{"bench", "--help"}, 0, "usage: kivo bench"},
      {{"make-example", "--help"}, 0, "--shape NAME"},
      {{"inspect", "--help"}, 0, "usage: kivo inspect"},
      {{"tokenize", "--help"}, 0, "usage: kivo tokenize"},
      {{"chat"}, 2, "missing BUNDLE"},
      {{"chat", missing, "-n", "0"}, 2, "at least 1"},
      {{"chat", missing, "--max-tokens", "12x"}, 2, "at least 1"},
      {{"bench", missing, "-p", "-5"}, 2, "from 1 to"},
      {{"bench", missing, "-r", "99999999999999999999999"}, 2, "from 1 to"},
      {{"bench", missing, "--bogus"}, 2, "unexpected argument"},
      {{"bench", missing, "--bandwidth-buffer", "0"}, 2, "--bandwidth-buffer"},
      {{"bench", missing, "--weights", "q4"}, 2, "--weights takes f32, packed or auto"},
      {{"chat", missing, "--weights", "F32"}, 2, "--weights takes f32, packed or auto"},
      {{"embed", missing, "--weights", ""}, 2, "--weights takes f32, packed or auto"},
      {{"inspect", missing, "--weights", "fast"}, 2, "--weights takes f32, packed or auto"},
      {{"make-example", missing, "--shape", "gpt-5"}, 2, "unknown shape"},
      {{"make-example", missing, "--quant", "q3"}, 2, "q4 or f32"},
      {{"chat", missing, "-p", "hi"}, 1, "missing config.json"},
      {{"embed", missing, "x"}, 1, "missing config.json"},
      {{"bench", missing}, 1, "missing config.json"},
      {{"frobnicate"}, 2, "unknown command"},
  };
  for (const Case& c : cases) {
    std::string line;
    // The joined arguments label each failure.
    for (const auto& a : c.args) line += a + " ";
    const ToolRun r = run_kivo(c.args);
    EXPECT_EQ(r.status, c.status) << line << "\n" << r.err;
    // Help goes to stdout, and every error message goes to stderr.
    const std::string& where = c.status == 0 ? r.out : r.err;
    EXPECT_NE(where.find(c.in_output), std::string::npos) << line << "\n" << where;
  }
}

TEST(KivoToolArgs, ShapedExampleGoesToADirectoryNamedForItsModel) {
  TempDir tmp;
  // The parent's name names no model, so the bundle gets its own directory.
  ToolRun r = run_kivo({"make-example", tmp.path().string(), "--shape", "lfm2-350m", "--quant", "q4"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(tmp / "lfm2-350m_q4" / "config.json"));
  EXPECT_NE(r.err.find("loads as model id lfm/lfm2-350m"), std::string::npos) << r.err;
  // A directory already named for the model is used as it is.
  const std::string named = (tmp / "lfm2-350m_q4_tiny").string();
  // This directory's name already loads as the model, so the bundle is written into it directly.
  r = run_kivo({"make-example", named, "--shape", "lfm2-350m", "--quant", "q4"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(tmp / "lfm2-350m_q4_tiny" / "weight.bin"));
}

}  // namespace
