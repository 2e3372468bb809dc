#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "kivo/kernel/ops/attention.hpp"
#include "reference/ops_reference.hpp"
#include "reference/ops_testing.hpp"

namespace kivo {
namespace {

using testing::fails_with;
using testing::random_floats;
using testing::same_bits;

TEST(OpsAttention, SlidingView) {
  std::vector<float> k(10 * 3), v(10 * 3);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = v[i] = static_cast<float>(i);
  auto view = kv_sliding_view(k, v, 3, true, 4);
  ASSERT_EQ(view.k.size(), 12u);
  EXPECT_EQ(view.k.data(), k.data() + 18);
  EXPECT_EQ(view.v.data(), v.data() + 18);
  EXPECT_EQ(kv_sliding_view(k, v, 3, false, 4).k.size(), 30u);
  EXPECT_EQ(kv_sliding_view(k, v, 3, true, 0).k.size(), 30u);
  EXPECT_EQ(kv_sliding_view(k, v, 3, true, 10).k.size(), 30u);
  for (auto [kl, vl, dim] : {std::tuple{30, 27, 3}, {30, 30, 0}, {30, 30, 4}})
    EXPECT_TRUE(fails_with([&] { kv_sliding_view(std::vector<float>(kl), std::vector<float>(vl), dim, true, 2); },
                           ErrorKind::ShapeMismatch, "sliding kv view shape"));
}

// Head widths with and without a tail of eight or sixteen and wider than one
// register block (144), position counts around the eight-position blocks,
// grouped heads (group 1, 2, 3, 4); 300 positions of 8 heads of 64 are long
// enough for the kv heads to run on the pool.
TEST(OpsAttention, MatchesReferenceBitForBit) {
  std::uint32_t seed = 100;
  for (std::size_t hd : {1, 4, 8, 13, 40, 64, 144})
    for (auto [nh, nkv] : {std::pair{1, 1}, {4, 2}, {8, 2}, {3, 3}, {6, 2}})
      for (std::size_t T : {0, 1, 7, 8, 9, 33, 300}) {
        const bool specials = seed % 5 == 0;
        const auto q = random_floats(nh * hd, seed++, specials);
        const auto k = random_floats(T * nkv * hd, seed++, specials);
        const auto v = random_floats(T * nkv * hd, seed++);
        const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
        ASSERT_TRUE(same_bits(attention_with_scale(q, k, v, nh, nkv, scale, hd),
                              ref::attention_with_scale(q, k, v, nh, nkv, scale, hd)))
            << "hd " << hd << " heads " << nh << "/" << nkv << " T " << T;
      }
}

TEST(OpsAttention, SemanticsOfHeadsAndPositions) {
  // One cached position: every head returns its kv head's value vector.
  const std::size_t hd = 2;
  const auto q = random_floats(8 * hd, 1);
  const auto k = random_floats(2 * hd, 2);
  const std::vector<float> v = {1.0f, 2.0f, 3.0f, 4.0f};
  const auto out = attention_with_scale(q, k, v, 8, 2, 1.0f, hd);
  for (std::size_t h = 0; h < 8; ++h) {
    const std::size_t g = h / 4;  // heads 0-3 share kv head 0, 4-7 kv head 1
    EXPECT_EQ(out[h * hd], v[g * hd]);
    EXPECT_EQ(out[h * hd + 1], v[g * hd + 1]);
  }
  // An empty cache gives zeros.
  EXPECT_EQ(attention_with_scale(q, {}, {}, 8, 2, 1.0f, hd), std::vector<float>(16, 0.0f));
  // A NaN score is skipped by the maximum; the softmax sum still becomes NaN.
  const std::vector<float> q1 = {1.0f}, k2 = {NAN, 1.0f}, v2 = {5.0f, 7.0f};
  EXPECT_TRUE(std::isnan(attention_with_scale(q1, k2, v2, 1, 1, 1.0f, 1)[0]));
}

TEST(OpsAttention, CausalRowsMatchReference) {
  std::uint32_t seed = 300;
  const std::size_t nh = 4, nkv = 2, hd = 12, w = nh * hd, kvd = nkv * hd;
  for (std::size_t rows : {0, 1, 2, 3, 9})
    for (std::size_t P : {3, 5, 9})
      for (auto [sliding, window] : {std::pair{false, 0}, {true, 0}, {true, 2}, {true, 4}}) {
        const auto q = random_floats(rows * w, seed++);
        const auto k = random_floats(P * kvd, seed++);
        const auto v = random_floats(P * kvd, seed++);
        ASSERT_TRUE(same_bits(
            attention_causal_with_scale(q, k, v, nh, nkv, 0.3f, hd, sliding, window),
            ref::attention_causal_with_scale(q, k, v, nh, nkv, 0.3f, hd, sliding, window)))
            << rows << " rows over " << P << " sliding " << sliding << " window " << window;
      }
  // Three fresh rows: row 0 sees only position 0, so its output is v[0]'s head vectors.
  const auto q = random_floats(3 * w, 1), k = random_floats(3 * kvd, 2), v = random_floats(3 * kvd, 3);
  const auto out = attention_causal_with_scale(q, k, v, nh, nkv, 1.0f, hd, false, 0);
  for (std::size_t h = 0; h < nh; ++h)
    for (std::size_t d = 0; d < hd; ++d) EXPECT_EQ(out[h * hd + d], v[(h / 2) * hd + d]);
}

// The prompt kernel computes 16 rows at once; each row must equal the one-row
// kernel over that row's view, bit for bit, across block edges, head widths
// that are not a multiple of the vector width, grouped heads, a cache that
// already holds earlier positions and sliding windows.
TEST(OpsAttention, PromptRowsMatchOneRowPath) {
  struct Case {
    std::size_t nh, nkv, hd, rows, start, window;
  };
  const Case cases[] = {
      {4, 2, 12, 1, 0, 0},   {4, 2, 16, 16, 0, 0},  {4, 2, 16, 17, 0, 0}, {8, 1, 20, 40, 0, 0},
      {2, 2, 128, 33, 0, 0}, {3, 1, 8, 15, 5, 0},   {4, 2, 12, 40, 7, 4}, {4, 4, 24, 21, 0, 20},
      {2, 1, 9, 18, 30, 16}, {16, 8, 64, 24, 3, 0},
  };
  std::uint32_t seed = 900;
  for (const Case& c : cases) {
    const std::size_t w = c.nh * c.hd, kvd = c.nkv * c.hd, P = c.start + c.rows;
    const auto q = random_floats(c.rows * w, seed++);
    auto k = random_floats(P * kvd, seed++);
    auto v = random_floats(P * kvd, seed++);
    // An infinite value at the last position and a NaN key (so NaN scores)
    // at the one before: only the rows that see them may be affected.
    v[(P - 1) * kvd] = INFINITY;
    if (P >= 2) k[(P - 2) * kvd + 1] = -std::numeric_limits<float>::quiet_NaN();  // the default NaN
    const bool sliding = c.window > 0;
    // A recycled output buffer holding stale values: every element must be written.
    std::vector<float> got(q.size(), 12345.0f);
    attention_prompt_with_scale_into(q, k, v, c.nh, c.nkv, 0.25f, c.hd, c.start, sliding, c.window, got);
    for (std::size_t r = 0; r < c.rows; ++r) {
      const std::size_t seen = c.start + r + 1;
      const KvView view = kv_sliding_view(std::span<const float>(k).first(seen * kvd),
                                          std::span<const float>(v).first(seen * kvd), kvd, sliding, c.window);
      const auto want =
          attention_with_scale(std::span<const float>(q).subspan(r * w, w), view.k, view.v, c.nh, c.nkv, 0.25f, c.hd);
      ASSERT_TRUE(same_bits(std::vector<float>(got.begin() + r * w, got.begin() + (r + 1) * w), want))
          << "row " << r << " of " << c.rows << ", heads " << c.nh << "/" << c.nkv << " x " << c.hd << ", start "
          << c.start << ", window " << c.window;
    }
  }
  // A cache that does not hold exactly start + rows positions is refused.
  const std::vector<float> q8(8), kv8(8);
  EXPECT_TRUE(fails_with([&] { attention_prompt_with_scale(q8, kv8, kv8, 4, 2, 1, 2, 0, false, 0); },
                         ErrorKind::ShapeMismatch, "attention kv cache shape"));
}

TEST(OpsAttention, Errors) {
  const std::vector<float> q8(8), kv8(8), kv6(6), q7(7);
  const auto shape = ErrorKind::ShapeMismatch;
  EXPECT_TRUE(fails_with([&] { attention_with_scale(q8, kv8, kv8, 4, 3, 1, 2); }, shape,
                         "attention invalid head configuration"));
  EXPECT_TRUE(fails_with([&] { attention_with_scale(q8, kv8, kv8, 4, 0, 1, 2); }, shape,
                         "attention invalid head configuration"));
  EXPECT_TRUE(fails_with([&] { attention_with_scale(q8, kv8, kv8, 4, 2, 1, 0); }, shape,
                         "attention invalid head configuration"));
  EXPECT_TRUE(fails_with([&] { attention_with_scale(q7, kv8, kv8, 4, 2, 1, 2); }, shape, "attention q shape"));
  EXPECT_TRUE(fails_with([&] { attention_with_scale(q8, kv8, kv6, 4, 2, 1, 2); }, shape,
                         "attention kv cache shape"));
  EXPECT_TRUE(fails_with([&] { attention_with_scale(q8, kv6, kv6, 4, 2, 1, 2); }, shape,
                         "attention kv cache shape"));
  EXPECT_TRUE(fails_with([&] { attention_causal_with_scale(q7, kv8, kv8, 4, 2, 1, 2, false, 0); }, shape,
                         "attention_causal q shape"));
  EXPECT_TRUE(fails_with([&] { attention_causal_with_scale(q8, kv8, kv8, 4, 2, 1, 0, false, 0); }, shape,
                         "attention_causal q shape"));
  // One row: the view's checks come first.
  EXPECT_TRUE(fails_with([&] { attention_causal_with_scale(q8, kv8, kv6, 4, 2, 1, 2, false, 0); }, shape,
                         "sliding kv view shape"));
  EXPECT_TRUE(fails_with([&] { attention_causal_with_scale(q8, kv8, kv8, 4, 0, 1, 2, false, 0); }, shape,
                         "sliding kv view shape"));
  // Several rows: a short value cache or no kv heads is refused before any view is cut.
  const std::vector<float> q16(16);
  EXPECT_TRUE(fails_with([&] { attention_causal_with_scale(q16, kv8, kv6, 4, 2, 1, 2, false, 0); }, shape,
                         "attention kv cache shape"));
  EXPECT_TRUE(fails_with([&] { attention_causal_with_scale(q16, kv8, kv8, 4, 0, 1, 2, false, 0); }, shape,
                         "attention invalid head configuration"));
}

}  // namespace
}  // namespace kivo
