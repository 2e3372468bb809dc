// The token pass on the shared fixture models: greedy ids and last-prompt
// logits against an independent implementation, and the prompt pass (all
// rows at once) against one step per token, bit for bit, logits and state.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "kivo/kernel/error.hpp"
#include "convert/example_models.hpp"
#include "session/generate.hpp"
#include "session/session.hpp"
#include "test_paths.hpp"

namespace kivo {
namespace {

using testing::fixtures_dir;

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

void expect_same_state(const DecodeState& a, const DecodeState& b, const std::string& what) {
  EXPECT_EQ(a.position, b.position) << what;
  ASSERT_EQ(a.k_cache.size(), b.k_cache.size()) << what;
  for (std::size_t i = 0; i < a.k_cache.size(); ++i) {
    EXPECT_TRUE(same_bits(a.k_cache[i], b.k_cache[i])) << what << " k_cache layer " << i;
    EXPECT_TRUE(same_bits(a.v_cache[i], b.v_cache[i])) << what << " v_cache layer " << i;
    EXPECT_EQ(a.conv_state[i].has_value(), b.conv_state[i].has_value()) << what;
    if (a.conv_state[i] && b.conv_state[i]) {
      EXPECT_TRUE(same_bits(*a.conv_state[i], *b.conv_state[i])) << what << " conv_state layer " << i;
    }
    EXPECT_EQ(a.delta_state[i].has_value(), b.delta_state[i].has_value()) << what;
    if (a.delta_state[i] && b.delta_state[i]) {
      EXPECT_TRUE(same_bits(*a.delta_state[i], *b.delta_state[i])) << what << " delta_state layer " << i;
    }
  }
  EXPECT_EQ(a.kv_producers, b.kv_producers) << what;
}

std::uint32_t greedy(const std::vector<float>& logits) {
  std::uint32_t best = 0;
  float m = -INFINITY;
  for (std::size_t j = 0; j < logits.size(); ++j)
    if (logits[j] > m) m = logits[j], best = static_cast<std::uint32_t>(j);
  return best;
}

class FixtureModel : public ::testing::TestWithParam<const char*> {
 protected:
  // Relative to the largest logit. The 30-layer Gemma-3n model amplifies
  // single-ulp differences (one ulp on its first input-norm gains moves the
  // logits by up to 4e-5), so two single-precision evaluations that round in
  // different places disagree by more than 1e-5 there: against a
  // double-precision evaluation of the same weights ours is 3.5e-6 to 1.1e-5
  // off and the reference 4.7e-6 to 8.3e-6, and the two are up to 1.6e-5
  // apart. Its greedy ids agree exactly.
  float tolerance() const { return std::string(GetParam()).find("gemma-3n") == 0 ? 2e-5f : 1e-5f; }

  // The session, or a skip when the family's layers are not runnable here.
  std::optional<Session> open(nlohmann::json& expected) {
    const auto dir = fixtures_dir() / "models" / GetParam();
    std::ifstream in(fixtures_dir() / "models" / "expected" / (std::string(GetParam()) + ".json"));
    expected = nlohmann::json::parse(in);
    SessionBuilder b;
    b.path = dir;
    b.compute = ComputeMode::Cpu;
    return std::move(b).build();
  }
};

std::vector<float> run_sequential(Session& s, DecodeState& st, const std::vector<std::uint32_t>& ids) {
  std::vector<float> logits;
  for (std::uint32_t id : ids) logits = forward_step_with(s, st, id);
  return logits;
}

TEST_P(FixtureModel, GreedyIdsAndLogitsMatchReference) {
  KIVO_REQUIRE_FIXTURES();
  nlohmann::json expected;
  auto s = open(expected);
  for (const auto& c : expected["cases"]) {
    const std::string name = c["name"];
    const auto prompt = c["prompt"].get<std::vector<std::uint32_t>>();
    const auto want_ids = c["generated"].get<std::vector<std::uint32_t>>();
    const auto want_logits = c["last_prompt_logits"].get<std::vector<float>>();
    for (bool batched : {false, true}) {
      const std::string what = name + (batched ? " (prompt pass)" : " (one step per token)");
      DecodeState st = fresh_decode_state(*s);
      std::vector<float> logits;
      try {
        logits = batched ? forward_batch(*s, st, prompt) : run_sequential(*s, st, prompt);
      } catch (const EngineError& e) {
        if (e.kind() == ErrorKind::Unsupported) GTEST_SKIP() << GetParam() << ": " << e.display();
        throw;
      }
      ASSERT_EQ(logits.size(), want_logits.size()) << what;
      float scale = 0;
      for (float v : want_logits) scale = std::max(scale, std::fabs(v));
      for (std::size_t j = 0; j < logits.size(); ++j)
        ASSERT_NEAR(logits[j], want_logits[j], tolerance() * scale) << what << " logit " << j;
      std::vector<std::uint32_t> got;
      for (std::size_t t = 0; t < want_ids.size(); ++t) {
        got.push_back(greedy(logits));
        logits = forward_step_with(*s, st, got.back());
      }
      EXPECT_EQ(got, want_ids) << what;
    }
  }
}

// The prompt pass must leave exactly what one step per token leaves, for
// prompts short and long enough to cross every sliding window.
TEST_P(FixtureModel, PromptPassEqualsStepsBitForBit) {
  KIVO_REQUIRE_FIXTURES();
  nlohmann::json expected;
  auto s = open(expected);
  const std::size_t vocab = s->config.vocab_size;
  std::vector<std::uint32_t> ids;
  for (std::uint32_t t = 0; t < 40; ++t) ids.push_back((t * 2654435761u + 17u) % static_cast<std::uint32_t>(vocab + 3));
  DecodeState seq = fresh_decode_state(*s);
  std::vector<std::vector<float>> seq_logits;
  std::vector<DecodeState> seq_states;
  try {
    for (std::uint32_t id : ids) {
      seq_logits.push_back(forward_step_with(*s, seq, id));
      seq_states.push_back(seq);
    }
  } catch (const EngineError& e) {
    if (e.kind() == ErrorKind::Unsupported) GTEST_SKIP() << GetParam() << ": " << e.display();
    throw;
  }
  for (std::size_t n = 2; n <= ids.size(); ++n) {
    DecodeState st = fresh_decode_state(*s);
    const auto logits = forward_batch(*s, st, std::span<const std::uint32_t>(ids.data(), n));
    const std::string what = std::string(GetParam()) + " prompt length " + std::to_string(n);
    EXPECT_TRUE(same_bits(logits, seq_logits[n - 1])) << what;
    expect_same_state(st, seq_states[n - 1], what);
    if (::testing::Test::HasFailure()) break;
  }
  // A prompt pass continuing an existing state (as a chunked prompt would).
  DecodeState st = fresh_decode_state(*s);
  forward_batch(*s, st, std::span<const std::uint32_t>(ids.data(), 13));
  const auto logits = forward_batch(*s, st, std::span<const std::uint32_t>(ids.data() + 13, 27));
  EXPECT_TRUE(same_bits(logits, seq_logits[39]));
  expect_same_state(st, seq_states[39], "two passes");
}

INSTANTIATE_TEST_SUITE_P(Models, FixtureModel, ::testing::ValuesIn(testing::kFixtureModels),
                         [](const auto& info) { return testing::test_name_of(info.param); });

// At real widths a prompt pass splits its elementwise work over the pool and
// hands product buffers from one product to the next; neither may change a
// bit. Qwen3-shaped, hidden 512 and 96 rows, so every such path is taken:
// f32 weights, and 4-bit ones decoded at load or kept packed.
TEST(WideModel, PromptPassEqualsStepsBitForBit) {
  kivo::ExampleShape shape = *kivo::find_example_shape("qwen3-0.6b");
  shape.layers = 2;
  shape.hidden = 512;
  shape.heads = 8;
  shape.kv_heads = 4;
  shape.head_dim = 64;
  shape.intermediate = 1536;
  shape.vocab = 1000;
  testing::TempDir tmp;
  for (const auto& [quant, weights] : {std::pair{kivo::ExampleQuant::F32, WeightsMode::F32},
                                      std::pair{kivo::ExampleQuant::Q4, WeightsMode::F32},
                                      std::pair{kivo::ExampleQuant::Q4, WeightsMode::Packed}}) {
    const auto dir = tmp / kivo::example_dir_name(shape, quant);
    if (!std::filesystem::exists(dir)) kivo::write_example_bundle(shape, quant, dir);
    SessionBuilder b;
    b.path = dir;
    b.compute = ComputeMode::Cpu;
    b.weights = weights;
    Session s = std::move(b).build();
    const std::string what = dir.filename().string() + " " + std::string(weights_mode_str(weights));
    const std::vector<std::uint32_t> ids = kivo::prompt_ids(96, shape.vocab);
    DecodeState seq = fresh_decode_state(s);
    std::vector<float> want;
    for (std::uint32_t id : ids) want = forward_step_with(s, seq, id);
    // Twice: the second pass starts with whatever the first left behind.
    for (int pass = 0; pass < 2; ++pass) {
      DecodeState st = fresh_decode_state(s);
      EXPECT_TRUE(same_bits(forward_batch(s, st, ids), want)) << what << " pass " << pass;
      expect_same_state(st, seq, what + " pass " + std::to_string(pass));
    }
  }
}

}  // namespace
}  // namespace kivo
