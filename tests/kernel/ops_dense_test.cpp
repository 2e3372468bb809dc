#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <utility>
#include <numbers>
#include <vector>

#include "kivo/kernel/ops.hpp"
#include "kivo/kernel/ops/exp.hpp"
#include "reference/ops_reference.hpp"
#include "reference/ops_testing.hpp"

namespace kivo {
namespace {

using testing::fails_with;
using testing::random_floats;
using testing::same_bits;

// Every tail of the SIMD product: in_f mod 4, odd output counts, output and
// row counts around the register and cache blocks, zero rows.
TEST(OpsLinear, LinearCpuMatchesReferenceBitForBit) {
  const std::size_t in_fs[] = {1, 2, 3, 4, 5, 6, 7, 8, 64, 257, 515, 1030};
  const std::size_t out_fs[] = {1, 2, 3, 7, 8, 9, 47, 49, 97};
  const std::size_t rowss[] = {0, 1, 2, 3, 4, 5, 17, 33};
  std::uint32_t seed = 1;
  for (std::size_t in_f : in_fs)
    for (std::size_t out_f : out_fs)
      for (std::size_t rows : rowss) {
        const bool specials = (seed % 3) == 0;
        const auto x = random_floats(rows * in_f, seed++, specials);
        const auto w = random_floats(out_f * in_f, seed++, specials);
        ASSERT_TRUE(same_bits(linear_cpu(x, w, out_f, in_f), ref::linear_cpu(x, w, out_f, in_f)))
            << "rows " << rows << " out_f " << out_f << " in_f " << in_f;
      }
  // Prompt-sized row counts around and across the row tiles.
  for (const auto& [in_f, out_f] : {std::pair<std::size_t, std::size_t>{5, 49}, {257, 7}, {515, 97}})
    for (std::size_t rows : {191, 192, 193, 389}) {
      const auto x = random_floats(rows * in_f, seed++, false);
      const auto w = random_floats(out_f * in_f, seed++, true);
      ASSERT_TRUE(same_bits(linear_cpu(x, w, out_f, in_f), ref::linear_cpu(x, w, out_f, in_f)))
          << "rows " << rows << " out_f " << out_f << " in_f " << in_f;
    }
}

TEST(OpsLinear, LinearMatchesReferenceBitForBit) {
  std::uint32_t seed = 7;
  for (std::size_t in_f : {1, 3, 8, 13, 67})
    for (std::size_t out_f : {1, 5, 8, 17})
      for (std::size_t rows : {0, 1, 3}) {
        const bool specials = seed % 2 == 0;
        const auto x = random_floats(rows * in_f, seed++, specials);
        const auto w = random_floats(out_f * in_f, seed++, specials);
        ASSERT_TRUE(same_bits(linear(x, w, out_f, in_f), ref::linear(x, w, out_f, in_f)))
            << "rows " << rows << " out_f " << out_f << " in_f " << in_f;
      }
}

TEST(OpsLinear, SummationSchemesDiffer) {
  // The partial sums keep the small terms apart from the large ones that
  // cancel; the running sum loses them.
  const std::vector<float> x = {1e8f, 1.0f, 1.0f, 1.0f, -1e8f, 0.0f, 0.0f, 0.0f, 0.5f};
  const std::vector<float> w(9, 1.0f);
  EXPECT_EQ(linear_cpu(x, w, 1, 9), std::vector<float>{3.5f});
  EXPECT_EQ(linear(x, w, 1, 9), std::vector<float>{0.5f});
  // in_f = 3: no partial sums, a plain running sum of three products.
  const std::vector<float> x3 = {1e8f, 1.0f, -1e8f}, w3 = {1.0f, 1.0f, 1.0f};
  EXPECT_EQ(linear_cpu(x3, w3, 1, 3), std::vector<float>{0.0f});
}

TEST(OpsLinear, ShapeErrorsCarryTheirNumbers) {
  const std::vector<float> x5(5), w7(7), w6(6), empty;
  for (auto* fn : {&linear, &linear_cpu}) {
    EXPECT_TRUE(fails_with([&] { fn(x5, w6, 3, 2); }, ErrorKind::ShapeMismatch,
                           "linear x len 5 not divisible by in_f 2"));
    EXPECT_TRUE(fails_with([&] { fn(std::vector<float>(6), w7, 2, 3); }, ErrorKind::ShapeMismatch,
                           "linear weight length mismatch: got 7 want out_f*in_f=2*3=6"));
    EXPECT_TRUE(fails_with([&] { fn(x5, empty, 0, 0); }, ErrorKind::ShapeMismatch,
                           "linear x len 5 not divisible by in_f 0"));
    EXPECT_TRUE(fails_with([&] { fn(empty, w6, 2, 0); }, ErrorKind::ShapeMismatch,
                           "linear weight length mismatch: got 6 want out_f*in_f=2*0=0"));
    // The wanted length is shown without wrap-around.
    EXPECT_TRUE(fails_with([&] { fn(empty, w6, std::size_t{1} << 40, std::size_t{1} << 30); },
                           ErrorKind::ShapeMismatch,
                           "linear weight length mismatch: got 6 want out_f*in_f=1099511627776*"
                           "1073741824=1180591620717411303424"));
    EXPECT_TRUE(fn(empty, empty, 0, 0).empty());
    EXPECT_TRUE(fn(empty, w6, 2, 3).empty());
    EXPECT_TRUE(fn(x5, empty, 0, 5).empty());
  }
  try {
    linear(x5, w6, 3, 2);
  } catch (const EngineError& e) {
    EXPECT_EQ(e.display(), "shape mismatch: linear x len 5 not divisible by in_f 2");
  }
}

TEST(OpsLinear, IntoWritesTheSameValuesAndChecksTheOutput) {
  const auto x = random_floats(3 * 37, 5), w = random_floats(11 * 37, 6);
  std::vector<float> out(33, 42.0f);
  linear_cpu_into(x, w, 11, 37, out);
  EXPECT_TRUE(same_bits(out, linear_cpu(x, w, 11, 37)));
  std::vector<float> short_out(32);
  EXPECT_TRUE(fails_with([&] { linear_cpu_into(x, w, 11, 37, short_out); },
                         ErrorKind::ShapeMismatch, "linear output length mismatch: got 32 want 33"));
}

TEST(OpsNorm, RowsNormaliseIndependently) {
  const std::vector<float> x = {3.0f, 4.0f, 0.6f, 0.8f};
  const std::vector<float> w = {1.0f, 2.0f};
  const auto y = rms_norm(x, w, 0.0f);
  // Row mean squares are 12.5 and 0.5: both rows normalise to the same values.
  const float a = 3.0f * (1.0f / std::sqrt(12.5f)), b = (4.0f * (1.0f / std::sqrt(12.5f))) * 2.0f;
  EXPECT_EQ(y[0], a);
  EXPECT_EQ(y[1], b);
  EXPECT_NEAR(y[2], a, 1e-6f);
  EXPECT_NEAR(y[3], b, 1e-6f);
  // Gemma's weight is an offset from one: a zero weight is a plain normalisation.
  const std::vector<float> ones = {1.0f, 1.0f}, zeros = {0.0f, 0.0f};
  EXPECT_TRUE(same_bits(rms_norm_gemma(x, zeros, 1e-6f), rms_norm(x, ones, 1e-6f)));
  // eps is added to the mean square before the root.
  EXPECT_EQ(rms_norm(std::vector<float>{0.0f, 0.0f}, ones, 0.25f)[0], 0.0f);
  EXPECT_EQ(rms_norm(std::vector<float>{1.0f}, std::vector<float>{1.0f}, 3.0f)[0], 0.5f);
}

TEST(OpsNorm, Errors) {
  const std::vector<float> x(5), w2(2), empty;
  EXPECT_TRUE(fails_with([&] { rms_norm(x, w2, 1e-6f); }, ErrorKind::ShapeMismatch,
                         "rms_norm: x length must be multiple of weight len"));
  EXPECT_TRUE(fails_with([&] { rms_norm(empty, empty, 1e-6f); }, ErrorKind::ShapeMismatch,
                         "rms_norm: x length must be multiple of weight len"));
  EXPECT_TRUE(fails_with([&] { rms_norm_gemma(x, w2, 1e-6f); }, ErrorKind::ShapeMismatch,
                         "rms_norm_gemma: x length must be multiple of weight len"));
  EXPECT_TRUE(rms_norm(empty, w2, 1e-6f).empty());
}

TEST(OpsActivation, GeluAndGatedForms) {
  EXPECT_EQ(gelu_pytorch_tanh(0.0f), 0.0f);
  for (float x : {-3.0f, -0.5f, 0.1f, 1.0f, 2.5f}) {
    const float u = (x + x * (x * (x * 0.044715f))) * 0.7978846f;
    EXPECT_EQ(gelu_pytorch_tanh(x), (0.5f * x) * (static_cast<float>(std::tanh(static_cast<double>(u))) + 1.0f));
    // Close to the textbook tanh approximation of GELU.
    const double xd = x;
    const double g = 0.5 * xd * (1 + std::tanh(std::sqrt(2 / std::numbers::pi) * (xd + 0.044715 * xd * xd * xd)));
    EXPECT_NEAR(gelu_pytorch_tanh(x), g, 1e-6);
  }
  const std::vector<float> gate = {-1.0f, 0.0f, 2.0f}, up = {2.0f, 3.0f, -1.0f};
  const auto s = swiglu(gate, up);
  const auto g = geglu(gate, up);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(s[i], up[i] * (gate[i] * (1.0f / (detail::exp_f32(-gate[i]) + 1.0f))));
    EXPECT_EQ(g[i], up[i] * gelu_pytorch_tanh(gate[i]));
  }
  // The first argument is the one activated.
  EXPECT_NE(swiglu(up, gate), s);
  // Long enough for the 16-lane forms and a tail, with values where the
  // tangent saturates, tiny ones and signed zeros: every element as the
  // scalar form computes it.
  auto wide = random_floats(37, 77);
  for (std::size_t i = 0; i < wide.size(); i += 5) wide[i] *= 20.0f;
  wide[3] = -0.0f, wide[4] = 1e-30f, wide[7] = -1e-7f;
  const auto up37 = random_floats(37, 78);
  const auto g37 = geglu(wide, up37);
  for (std::size_t i = 0; i < wide.size(); ++i)
    ASSERT_TRUE(same_bits(std::vector<float>{g37[i]}, std::vector<float>{up37[i] * gelu_pytorch_tanh(wide[i])})) << wide[i];
  auto capped = wide;
  softcap_in_place(capped, 30.0f);
  for (std::size_t i = 0; i < wide.size(); ++i)
    ASSERT_TRUE(same_bits(std::vector<float>{capped[i]}, std::vector<float>{30.0f * detail::tanh_f32(wide[i] / 30.0f)})) << wide[i];
  const std::vector<float> two(2);
  EXPECT_TRUE(fails_with([&] { swiglu(gate, two); }, ErrorKind::ShapeMismatch, "swiglu length mismatch"));
  EXPECT_TRUE(fails_with([&] { geglu(two, gate); }, ErrorKind::ShapeMismatch, "geglu length mismatch"));
  EXPECT_TRUE(swiglu({}, {}).empty());
}

// A prompt's worth of rows is split over the pool; every row (element) must
// come out exactly as when it is computed alone on the calling thread. Sizes
// straddle the split threshold and leave ragged last chunks.
TEST(OpsActivation, LargeInputsOnThePoolEqualRowByRow) {
  for (const std::size_t rows : {std::size_t{31}, std::size_t{32}, std::size_t{77}, std::size_t{300}}) {
    const std::size_t n = 1031;
    const auto x = random_floats(rows * n, 5 + rows);
    const auto w = random_floats(n, 6);
    const auto up = random_floats(rows * n, 7 + rows);
    std::vector<float> norm_rows, gemma_rows, silu_rows, gelu_rows;
    for (std::size_t r = 0; r < rows; ++r) {
      const std::span<const float> xr(x.data() + r * n, n), ur(up.data() + r * n, n);
      for (auto [out, y] : {std::pair{&norm_rows, rms_norm(xr, w, 1e-6f)},
                            std::pair{&gemma_rows, rms_norm_gemma(xr, w, 1e-6f)},
                            std::pair{&silu_rows, swiglu(xr, ur)}, std::pair{&gelu_rows, geglu(xr, ur)}})
        out->insert(out->end(), y.begin(), y.end());
    }
    EXPECT_TRUE(same_bits(rms_norm(x, w, 1e-6f), norm_rows)) << rows;
    EXPECT_TRUE(same_bits(rms_norm_gemma(x, w, 1e-6f), gemma_rows)) << rows;
    EXPECT_TRUE(same_bits(swiglu(x, up), silu_rows)) << rows;
    EXPECT_TRUE(same_bits(geglu(x, up), gelu_rows)) << rows;
  }
}

// rope_half written out for one head, straight from its definition.
std::vector<float> rope_ref(std::vector<float> x, std::size_t hd, std::size_t rot, std::size_t pairs,
                            std::size_t denom, std::size_t pos, float theta) {
  for (std::size_t h0 = 0; h0 < x.size(); h0 += hd)
    for (std::size_t i = 0; i < pairs; ++i) {
      const float inv = 1.0f / std::pow(theta, static_cast<float>(2 * i) / static_cast<float>(denom));
      const float ang = inv * static_cast<float>(pos);
      const float s = std::sin(ang), c = std::cos(ang);
      const float a = x[h0 + i], b = x[h0 + i + rot / 2];
      x[h0 + i] = c * a - s * b;
      x[h0 + i + rot / 2] = s * a + c * b;
    }
  return x;
}

TEST(OpsRope, HalfSplitPairsAndVariants) {
  const auto x0 = random_floats(3 * 8, 11);
  auto x = x0;
  rope_half(x, 8, 0, 10000.0f);
  EXPECT_TRUE(same_bits(x, x0));  // angle 0
  x = x0;
  rope_half(x, 8, 5, 10000.0f);
  EXPECT_TRUE(same_bits(x, rope_ref(x0, 8, 8, 4, 8, 5, 10000.0f)));
  // head_dim 2: one pair with inverse frequency 1.
  std::vector<float> p = {1.0f, 0.0f};
  rope_half(p, 2, 1, 500.0f);
  EXPECT_EQ(p[0], std::cos(1.0f));
  EXPECT_EQ(p[1], std::sin(1.0f));

  // Partial: rotary_dim = head_dim is rope_half; otherwise the head's tail is untouched.
  auto a = x0, b = x0;
  rope_half_partial(a, 8, 8, 7, 1e6f);
  rope_half(b, 8, 7, 1e6f);
  EXPECT_TRUE(same_bits(a, b));
  a = x0;
  rope_half_partial(a, 8, 4, 7, 1e6f);
  EXPECT_TRUE(same_bits(a, rope_ref(x0, 8, 4, 2, 4, 7, 1e6f)));
  for (std::size_t h = 0; h < 3; ++h)
    for (std::size_t i = 4; i < 8; ++i) EXPECT_EQ(a[h * 8 + i], x0[h * 8 + i]);

  // Proportional: factor 0 changes nothing, 1 is rope_half, 0.5 on head 8
  // rotates pairs (0,4) and (1,5) with the 8-wide head's frequencies.
  a = x0;
  rope_half_proportional(a, 8, 9, 0.0f, 1e4f);
  EXPECT_TRUE(same_bits(a, x0));
  a = x0, b = x0;
  rope_half_proportional(a, 8, 9, 1.0f, 1e4f);
  rope_half(b, 8, 9, 1e4f);
  EXPECT_TRUE(same_bits(a, b));
  a = x0;
  rope_half_proportional(a, 8, 9, 0.5f, 1e4f);
  EXPECT_TRUE(same_bits(a, rope_ref(x0, 8, 8, 2, 8, 9, 1e4f)));
  // An empty x is accepted for any even head width, returning at once.
  std::vector<float> empty;
  rope_half(empty, 4, 3, 1e4f);
  rope_half(empty, std::size_t{1} << 62, 3, 1e4f);
  rope_half_partial(empty, std::size_t{1} << 62, std::size_t{1} << 61, 3, 1e4f);
  rope_half_proportional(empty, std::size_t{1} << 62, 3, 0.5f, 1e4f);
}

TEST(OpsRope, ErrorsLeaveInputUntouched) {
  const auto x0 = random_floats(12, 3);
  struct Case {
    std::function<void(std::vector<float>&)> call;
    const char* text;
  };
  const Case cases[] = {
      {[](auto& x) { rope_half(x, 0, 1, 1e4f); }, "rope_half head_dim must be positive even"},
      {[](auto& x) { rope_half(x, 3, 1, 1e4f); }, "rope_half head_dim must be positive even"},
      {[](auto& x) { rope_half(x, 8, 1, 1e4f); }, "rope_half x len not divisible by head_dim"},
      {[](auto& x) { rope_half_partial(x, 4, 0, 1, 1e4f); },
       "rope_half_partial rotary_dim must be positive even and <= head_dim"},
      {[](auto& x) { rope_half_partial(x, 4, 6, 1, 1e4f); },
       "rope_half_partial rotary_dim must be positive even and <= head_dim"},
      // rotary_dim is checked before head_dim.
      {[](auto& x) { rope_half_partial(x, 5, 3, 1, 1e4f); },
       "rope_half_partial rotary_dim must be positive even and <= head_dim"},
      {[](auto& x) { rope_half_partial(x, 8, 4, 1, 1e4f); },
       "rope_half_partial x len not divisible by head_dim"},
      {[](auto& x) { rope_half_partial(x, 8, 8, 1, 1e4f); }, "rope_half x len not divisible by head_dim"},
      {[](auto& x) { rope_half_proportional(x, 4, 1, 1.5f, 1e4f); },
       "rope_half_proportional factor must be in [0, 1]"},
      {[](auto& x) { rope_half_proportional(x, 4, 1, NAN, 1e4f); },
       "rope_half_proportional factor must be in [0, 1]"},
      {[](auto& x) { rope_half_proportional(x, 4, 1, -0.1f, 1e4f); },
       "rope_half_proportional factor must be in [0, 1]"},
      {[](auto& x) { rope_half_proportional(x, 3, 1, 0.5f, 1e4f); },
       "rope_half_proportional head_dim must be positive even"},
      {[](auto& x) { rope_half_proportional(x, 8, 1, 0.5f, 1e4f); },
       "rope_half_proportional x len not divisible by head_dim"},
      {[](auto& x) { rope_half_proportional(x, 3, 1, 1.0f, 1e4f); },
       "rope_half head_dim must be positive even"},
  };
  for (const auto& c : cases) {
    auto x = x0;
    EXPECT_TRUE(fails_with([&] { c.call(x); }, ErrorKind::ShapeMismatch, c.text)) << c.text;
    EXPECT_TRUE(same_bits(x, x0)) << c.text;
  }
}

// A sweep over every exponent and sign, after the given special values,
// padded to whole vectors of 16 lanes.
std::vector<float> sweep_inputs(std::vector<float> xs) {
  for (std::uint64_t b = 0; b < (std::uint64_t{1} << 32); b += 4093) {
    const auto u = static_cast<std::uint32_t>(b);
    float x;
    std::memcpy(&x, &u, sizeof x);
    xs.push_back(x);
  }
  while (xs.size() % 16 != 0) xs.push_back(0.5f);
  return xs;
}

// f(x) is ref(x) in double precision rounded once to float on every non-NaN
// input; a NaN stays NaN.
template <class F, class Ref>
void expect_rounded_once(const std::vector<float>& xs, F f, Ref ref, const char* name) {
  std::size_t checked = 0;
  for (float x : xs) {
    const float got = f(x);
    if (std::isnan(x)) {
      EXPECT_TRUE(std::isnan(got));
      continue;
    }
    ASSERT_TRUE(same_bits(std::vector<float>{got},
                          std::vector<float>{static_cast<float>(ref(static_cast<double>(x)))}))
        << name << "(" << x << ")";
    ++checked;
  }
  EXPECT_GT(checked, 1000000u);
}

#if defined(__AVX512F__)
// The 16-lane form equals the scalar one on every input, NaN included.
template <class Lanes, class F>
void expect_lanes_equal_scalar(const std::vector<float>& xs, Lanes lanes, F scalar) {
  std::vector<float> got(xs.size()), want(xs.size());
  for (std::size_t i = 0; i < xs.size(); i += 16) _mm512_storeu_ps(got.data() + i, lanes(_mm512_loadu_ps(xs.data() + i)));
  for (std::size_t i = 0; i < xs.size(); ++i) want[i] = scalar(xs[i]);
  EXPECT_TRUE(same_bits(got, want));
}
#endif

// The attention softmax's exponential: the correctly rounded e^x (taken
// here as the double exponential rounded once to float) on the sweep and the
// special values, and the 16-lane form equal to the scalar one.
TEST(OpsExp, RoundsCorrectlyAndLanesEqualScalar) {
  const auto xs = sweep_inputs({0.0f, -0.0f, 1.0f, -1.0f, 88.72f, 88.73f, 89.0f, -87.0f, -103.9f, -103.3f, -104.0f,
                                -150.0f, -1e30f, 1e30f, std::numeric_limits<float>::infinity(),
                                -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::denorm_min(),
                                std::numeric_limits<float>::quiet_NaN()});
  ASSERT_NO_FATAL_FAILURE(
      expect_rounded_once(xs, detail::exp_f32, [](double x) { return std::exp(x); }, "exp"));
#if defined(__AVX512F__)
  expect_lanes_equal_scalar(xs, detail::exp_f32x16, detail::exp_f32);
#endif
}

// The gated activation's and soft-cap's tangent, the same way; its sign
// follows the input's, zero included.
TEST(OpsTanh, RoundsOnceAndLanesEqualScalar) {
  const auto xs = sweep_inputs({0.0f, -0.0f, 1e-30f, -1e-30f, std::numeric_limits<float>::denorm_min(), 9.0f, 9.02f,
                                -9.02f, 10.0f, 11.0f, 1e30f, -1e30f, std::numeric_limits<float>::infinity(),
                                -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()});
  ASSERT_NO_FATAL_FAILURE(
      expect_rounded_once(xs, detail::tanh_f32, [](double x) { return std::tanh(x); }, "tanh"));
  EXPECT_TRUE(std::signbit(detail::tanh_f32(-0.0f)));
#if defined(__AVX512F__)
  expect_lanes_equal_scalar(xs, detail::tanh_f32x16, detail::tanh_f32);
#endif
}

}  // namespace
}  // namespace kivo
