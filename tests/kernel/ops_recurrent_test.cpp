/*
 * Tests the recurrent kernels: the rolling state of short_conv_step, gated_delta_step against its
 * scalar twin in ref, and the ranking and weights of moe_topk_route. Stateful steps run over
 * several calls with the state carried forward, so later calls check updated state as well as
 * output. Error cases check the exact message and that the caller's state is left untouched.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kivo/kernel/ops.hpp"
#include "reference/ops_reference.hpp"
#include "reference/ops_testing.hpp"

namespace kivo {
namespace {

using testing::fails_with;
using testing::random_floats;
using testing::same_bits;

// Weights are per channel: taps [1, 2, 3] for channel 0 and [4, 5, 6] for channel 1. The state
// keeps the last K-1 inputs of each channel, oldest first, and the newest input meets the last
// tap.
TEST(OpsShortConv, StepsShiftTheState) {
  const std::size_t hidden = 2, K = 3;
  const std::vector<float> w = {1, 2, 3, 4, 5, 6};
  std::vector<float> state(hidden * (K - 1), 0.0f);
  const std::vector<float> x = {10, 20}, y = {100, 200};
  // With a zero state only the last tap contributes: 3*10 = 30 and 6*20 = 120.
  EXPECT_EQ(short_conv_step(x, w, state, hidden, K), (std::vector<float>{30, 120}));
  // Each channel's window shifts left by one and appends the current input.
  EXPECT_EQ(state, (std::vector<float>{0, 10, 0, 20}));
  // Second step: tap 1 multiplies the previous input, tap 2 the current one.
  EXPECT_EQ(short_conv_step(y, w, state, hidden, K), (std::vector<float>{2 * 10 + 300, 5 * 20 + 1200}));
  EXPECT_EQ(state, (std::vector<float>{10, 100, 20, 200}));
  // K = 1: no state, a per-channel scale.
  std::vector<float> none;
  // For K = 1 the weight length is hidden and the state is empty.
  EXPECT_EQ(short_conv_step(x, std::vector<float>{3, -1}, none, 2, 1), (std::vector<float>{30, -20}));
}

// Every call below throws, and afterwards the state must equal its copy s0.
TEST(OpsShortConv, ErrorsLeaveStateUnchanged) {
  const std::vector<float> x(2), w(6);
  std::vector<float> state = {1, 2, 3, 4};
  const auto s0 = state;
  const auto shape = ErrorKind::ShapeMismatch;
  EXPECT_TRUE(fails_with([&] { short_conv_step(x, w, state, 0, 3); }, shape,
                         "short_conv_step: hidden and kernel must be > 0"));
  EXPECT_TRUE(fails_with([&] { short_conv_step(x, w, state, 2, 0); }, shape,
                         "short_conv_step: hidden and kernel must be > 0"));
  EXPECT_TRUE(fails_with([&] { short_conv_step(x, w, state, 3, 2); }, shape, "short_conv_step: x len != hidden"));
  EXPECT_TRUE(fails_with([&] { short_conv_step(x, w, state, 2, 2); }, shape,
                         "short_conv_step: weight len != hidden*kernel"));
  std::vector<float> short_state(3);
  EXPECT_TRUE(fails_with([&] { short_conv_step(x, w, short_state, 2, 3); }, shape,
                         "short_conv_step: state len != hidden*(kernel-1)"));
  // With kernel 2^63 and hidden 2, hidden*kernel wraps to 0, which equals the empty weight's
  // length. The call must still fail as a length mismatch.
  EXPECT_TRUE(fails_with([&] { short_conv_step(x, {}, state, 2, std::size_t{1} << 63); }, shape,
                         "short_conv_step: weight len != hidden*kernel"));
  EXPECT_EQ(state, s0);
}

// state and ref_state start equal and are updated separately each step, so steps 1 and 2 also
// compare carried state bit for bit.
TEST(OpsGatedDelta, MatchesReferenceOverSteps) {
  std::uint32_t seed = 20;
  for (auto [heads, dk, dv] : {std::tuple{1, 1, 1}, {2, 3, 5}, {3, 16, 9}, {2, 64, 64}}) {
    std::vector<float> state = random_floats(heads * dk * dv, seed++), ref_state = state;
    for (int step = 0; step < 3; ++step) {
      const auto q = random_floats(heads * dk, seed++), k = random_floats(heads * dk, seed++);
      const auto v = random_floats(heads * dv, seed++), g = random_floats(heads, seed++);
      const auto beta = random_floats(heads, seed++);
      // Fields follow the order q, k, v, g, beta, state, heads, dk, dv.
      const auto out = gated_delta_step({q, k, v, g, beta, state, std::size_t(heads), std::size_t(dk), std::size_t(dv)});
      const auto want = ref::gated_delta_step(q, k, v, g, beta, ref_state, heads, dk, dv);
      ASSERT_TRUE(same_bits(out, want)) << heads << "/" << dk << "/" << dv << " step " << step;
      ASSERT_TRUE(same_bits(state, ref_state));
    }
  }
}

TEST(OpsGatedDelta, ScalarCaseAndForgetting) {
  const float q = 0.5f, k = 2.0f, v = 3.0f;
  std::vector<float> state = {0.0f};
  const std::vector<float> one = {1.0f};
  // Scalar case with g = 1 and beta = 1 from a zero state.
  const auto out = gated_delta_step({std::vector<float>{q}, std::vector<float>{k}, std::vector<float>{v}, one, one, state, 1, 1, 1});
  // q and k are normalised by sqrt(x² + 1e-6).
  const float kh = k / std::sqrt(k * k + 1e-6f), qh = q / std::sqrt(q * q + 1e-6f);
  // New state is 0 + (v - k̂·0)·1·k̂ = v·k̂, written in the same float operations, so equality can
  // be exact.
  EXPECT_EQ(state[0], 0.0f + ((v - 0.0f) * 1.0f) * kh);
  // Output is state·q̂ scaled by 1/sqrt(dk) = 1. The order of operations differs, so only float
  // closeness is required.
  EXPECT_FLOAT_EQ(out[0], v * kh * qh);
  // g = 0 forgets: the result does not depend on the old state.
  std::vector<float> s1 = random_floats(2 * 4 * 3, 1), s2 = random_floats(2 * 4 * 3, 2);
  const auto qv = random_floats(8, 3), kv = random_floats(8, 4), vv = random_floats(6, 5);
  const std::vector<float> zero2(2, 0.0f), b2(2, 0.7f);
  const auto o1 = gated_delta_step({qv, kv, vv, zero2, b2, s1, 2, 4, 3});
  const auto o2 = gated_delta_step({qv, kv, vv, zero2, b2, s2, 2, 4, 3});
  EXPECT_TRUE(same_bits(o1, o2));
  EXPECT_TRUE(same_bits(s1, s2));
  // A zero query reads nothing but the state is still written.
  std::vector<float> s3(2 * 4 * 3, 0.0f);
  // b2 doubles as g = 0.7. A zero query stays zero after normalising, so the output is zero while
  // the delta update still changes the state.
  const auto o3 = gated_delta_step({std::vector<float>(8, 0.0f), kv, vv, b2, b2, s3, 2, 4, 3});
  EXPECT_EQ(o3, std::vector<float>(6, 0.0f));
  EXPECT_NE(s3, std::vector<float>(24, 0.0f));
}

TEST(OpsGatedDelta, Errors) {
  std::vector<float> state(2 * 2 * 3, 1.0f);
  const auto s0 = state;
  const std::vector<float> q(4), v(6), g(2), b(2);
  const char* shape_text = "gated_delta_step: q/k/v/g/beta/state shape mismatch";
  EXPECT_TRUE(fails_with([&] { gated_delta_step({q, q, v, g, b, state, 0, 2, 3}); }, ErrorKind::ShapeMismatch,
                         "gated_delta_step: heads/dk/dv must be > 0"));
  EXPECT_TRUE(fails_with([&] { gated_delta_step({q, q, v, g, b, state, 2, 2, 0}); }, ErrorKind::ShapeMismatch,
                         "gated_delta_step: heads/dk/dv must be > 0"));
  const std::vector<float> bad(5);
  for (int which = 0; which < 6; ++which) {
    // Each pass replaces exactly one input with a length-5 vector.
    GatedDeltaArgs a{q, q, v, g, b, state, 2, 2, 3};
    std::vector<float> bad_state(5);
    switch (which) {
      case 0: a.q = bad; break;
      case 1: a.k = bad; break;
      case 2: a.v = bad; break;
      case 3: a.g = bad; break;
      case 4: a.beta = bad; break;
      case 5: a.state = bad_state; break;
    }
    EXPECT_TRUE(fails_with([&] { gated_delta_step(a); }, ErrorKind::ShapeMismatch, shape_text)) << which;
  }
  EXPECT_EQ(state, s0);
}

TEST(OpsMoe, Routing) {
  // Equal scores at experts 1 and 2 keep index order and split the weight evenly.
  auto r = moe_topk_route(std::vector<float>{1, 3, 3, 0}, 2, false);
  EXPECT_EQ(r.experts, (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(r.weights, (std::vector<float>{0.5f, 0.5f}));
  // top_k 10 is larger than 3 experts, so all three are returned, ranked by score.
  r = moe_topk_route(std::vector<float>{0.5f, -1.0f, 2.0f}, 10, false);
  EXPECT_EQ(r.experts, (std::vector<std::size_t>{2, 0, 1}));
  // The sum starts from -0.0 and adds in order, as the weights would be summed.
  float sum = -0.0f;
  for (float w : r.weights) sum = sum + w;
  EXPECT_NEAR(sum, 1.0f, 1e-6f);
  // One expert receives the whole weight, whatever its score.
  r = moe_topk_route(std::vector<float>{-4.0f}, 1, true);
  EXPECT_EQ(r.experts, std::vector<std::size_t>{0});
  EXPECT_EQ(r.weights, std::vector<float>{1.0f});
  // Sigmoid scores, then renormalised over the chosen experts.
  r = moe_topk_route(std::vector<float>{0.0f, 2.0f, 1.0f}, 2, true);
  EXPECT_EQ(r.experts, (std::vector<std::size_t>{1, 2}));
  const float p1 = 1.0f / (std::exp(-2.0f) + 1.0f), p2 = 1.0f / (std::exp(-1.0f) + 1.0f);
  // Sum in the same order and from the same -0.0 start as the router, so the divided weights match
  // exactly.
  const float s = (-0.0f + p1) + p2;
  EXPECT_EQ(r.weights, (std::vector<float>{p1 / s, p2 / s}));
  // NaN scores never break the ranking of the others.
  r = moe_topk_route(std::vector<float>{NAN, 1.0f, NAN, 2.0f}, 4, true);
  EXPECT_EQ(r.experts[0], 3u);
  EXPECT_EQ(r.experts[1], 1u);
  // Zero experts or zero top_k both raise InvalidParam.
  for (auto args : {std::pair<std::size_t, std::size_t>{0, 2}, {3, 0}})
    EXPECT_TRUE(fails_with([&] { moe_topk_route(std::vector<float>(args.first, 1.0f), args.second, false); },
                           ErrorKind::InvalidParam, "moe_topk_route: num_experts and top_k must be > 0"));
}

}  // namespace
}  // namespace kivo
