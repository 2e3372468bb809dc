/*
 * Tests the Hadamard kernels: the normalised fast Walsh–Hadamard transform, splitting a row count
 * into power-of-two tiles, and rotating a matrix's rows tile by tile with optional seeded sign
 * flips. The blocked rotation and hdm_linear are checked bit for bit against the reference forms.
 * Round trips show that the inverse undoes the forward rotation. hadamard_tile_seed is shown to
 * let one tile be rotated alone and match the same rows of the whole-matrix result. Shape errors
 * pin exact messages and check that a failure leaves the input as it was.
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

TEST(OpsHadamard, FwhtValues) {
  std::vector<float> a = {1.0f, 0.0f};
  fwht(a);
  // The transform is scaled by 1/sqrt(n): [1, 0] becomes two values of 1/sqrt(2).
  EXPECT_EQ(a, (std::vector<float>{1.0f / std::sqrt(2.0f), 1.0f / std::sqrt(2.0f)}));
  std::vector<float> b = {1.0f, 1.0f, 1.0f, 1.0f};
  fwht(b);
  // Four ones sum to 4, and the scale of 1/sqrt(4) gives 2 in slot 0; every other row of the
  // matrix sums to zero.
  EXPECT_EQ(b, (std::vector<float>{2.0f, 0.0f, 0.0f, 0.0f}));
  std::vector<float> one = {-3.5f};
  fwht(one);
  EXPECT_EQ(one[0], -3.5f);
  // Natural order, every length through the vectorised strides, and self-inverse.
  for (std::size_t n : {2, 4, 8, 16, 32, 1024}) {
    // Only n = 32 gets special values.
    const auto x0 = random_floats(n, static_cast<std::uint32_t>(n), n == 32);
    auto x = x0, r = x0;
    fwht(x);
    ref::fwht(r);
    EXPECT_TRUE(same_bits(x, r)) << n;
    // Special values such as NaN or infinity do not come back after two transforms, so the n = 32
    // case skips the inverse check.
    if (n != 32) {
      fwht(x);
      for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(x[i], x0[i], 1e-5f);
    }
  }
  // Zero is rejected together with the non-powers of two.
  for (std::size_t n : {0, 3, 6}) {
    std::vector<float> x(n, 1.0f);
    EXPECT_TRUE(fails_with([&] { fwht(x); }, ErrorKind::ShapeMismatch, "fwht length must be power of two"));
  }
}

TEST(OpsHadamard, Pow2Tiles) {
  using V = std::vector<std::size_t>;
  // Tiles follow the set bits of k, largest first: 1536 = 1024 + 512.
  EXPECT_EQ(pow2_tile_sizes(1536), (V{1024, 512}));
  EXPECT_EQ(pow2_tile_sizes(2560), (V{2048, 512}));
  EXPECT_EQ(pow2_tile_sizes(7), (V{4, 2, 1}));
  EXPECT_EQ(pow2_tile_sizes(1), (V{1}));
  EXPECT_EQ(pow2_tile_sizes(4096), (V{4096}));
  // 131072 + 16384 + 4096 + 256 + 128 = 151936.
  EXPECT_EQ(pow2_tile_sizes(151936), (V{131072, 16384, 4096, 256, 128}));
  EXPECT_TRUE(fails_with([] { pow2_tile_sizes(0); }, ErrorKind::ShapeMismatch, "pow2_tile_sizes expects k>=1"));
}

// The strip-wise un-rotation against the column-by-column definition: tiles
// of 1, 2 and 1024 + 512, column counts below, at and across a strip.
TEST(OpsHadamard, BlockedRowsMatchReferenceBitForBit) {
  struct Case {
    std::size_t rows, cols;
    std::vector<std::size_t> tiles;
  };
  const Case cases[] = {
      {1, 5, {1}},       {2, 3, {2}},         {3, 9, {2, 1}},  {7, 17, {4, 2, 1}},
      {8, 8, {4, 4}},    {8, 1, {8}},         {16, 70, {16}},  {1536, 37, {1024, 512}},
      {1536, 200, {1024, 512}}, {5, 300, {4, 1}},
  };
  std::uint32_t seed = 9;
  for (const auto& c : cases)
    for (bool signs : {false, true})
      for (bool inverse : {false, true}) {
        const bool specials = seed % 4 == 0;
        const auto x0 = random_floats(c.rows * c.cols, seed++, specials);
        auto got = x0, want = x0;
        // The seed changes with every case, so each case draws different sign vectors.
        hadamard_blocked_rows_tiles(got, c.rows, c.cols, signs, 0xDEADBEEFULL * seed, inverse, c.tiles);
        ref::hadamard_blocked_rows_tiles(want, c.rows, c.cols, signs, 0xDEADBEEFULL * seed, inverse, c.tiles);
        ASSERT_TRUE(same_bits(got, want)) << c.rows << "x" << c.cols << " signs " << signs << " inverse " << inverse;
      }
}

TEST(OpsHadamard, SignsRoundTripAndDifferPerTile) {
  const auto x0 = random_floats(8 * 3, 4);
  auto x = x0;
  const std::vector<std::size_t> tiles = {4, 4};
  hadamard_blocked_rows_tiles(x, 8, 3, true, 12345, false, tiles);
  hadamard_blocked_rows_tiles(x, 8, 3, true, 12345, true, tiles);
  // The inverse with the same seed and tiles undoes the forward rotation, up to rounding.
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], x0[i], 1e-6f);
  // The two tiles draw different sign vectors (row offsets 0 and 4): the same
  // column block gives different results in each tile.
  std::vector<float> ones(8, 1.0f);
  hadamard_blocked_rows_tiles(ones, 8, 1, true, 12345, false, tiles);
  // A column of ones rotated in two 4-row tiles: equal halves would mean both tiles used the same
  // signs.
  EXPECT_NE(std::vector<float>(ones.begin(), ones.begin() + 4), std::vector<float>(ones.begin() + 4, ones.end()));
  // First SplitMix64 outputs for state 0 are 0xE220A8397B1DCDAF (odd), 0x6E789E6AA1B965F4 (even).
  std::vector<float> two = {1.0f, 1.0f};
  hadamard_blocked_rows_tiles(two, 2, 1, true, 0, false, std::vector<std::size_t>{1, 1});
  // Tiles of one make the transform an identity, so only the per-row signs show: row 0 is negated
  // and row 1 is kept.
  EXPECT_EQ(two, (std::vector<float>{-1.0f, 1.0f}));
  // Signs off and a tile of one: nothing changes.
  auto y = x0;
  // With no signs and only one-row tiles, the rotation must leave every bit as it was.
  hadamard_blocked_rows_tiles(y, 24, 1, false, 0, true, std::vector<std::size_t>(24, 1));
  EXPECT_TRUE(same_bits(y, x0));
}

// A tile rotated on its own with hadamard_tile_seed(seed, offset) gives the
// whole-matrix rotation's rows of that tile, bit for bit (the loader rotates
// tile by tile on this).
TEST(OpsHadamard, TileSeedRotatesOneTileAsTheWhole) {
  const std::vector<std::size_t> tiles = {32, 8, 4, 1};
  const std::size_t rows = 45, cols = 5;
  const auto x0 = random_floats(rows * cols, 77);
  for (bool inverse : {false, true}) {
    auto whole = x0;
    hadamard_blocked_rows_tiles(whole, rows, cols, true, 0xC0FFEE, inverse, tiles);
    std::size_t offset = 0;
    for (std::size_t t : tiles) {
      std::vector<float> part(x0.begin() + offset * cols, x0.begin() + (offset + t) * cols);
      const std::size_t one[] = {t};
      // Each tile rotated alone gets a seed from its starting row, in place of the matrix seed.
      hadamard_blocked_rows_tiles(part, t, cols, true, hadamard_tile_seed(0xC0FFEE, offset), inverse, one);
      ASSERT_TRUE(same_bits(part, std::vector<float>(whole.begin() + offset * cols,
                                                     whole.begin() + (offset + t) * cols)))
          << "tile at " << offset << (inverse ? " inverse" : " forward");
      offset += t;
    }
  }
  // Offset 0 leaves the seed unchanged, so the first tile uses the matrix seed directly.
  EXPECT_EQ(hadamard_tile_seed(5, 0), 5u);
  EXPECT_EQ(hadamard_tile_seed(0, 1), 0x9E3779B97F4A7C15ULL);
}

TEST(OpsHadamard, BlockedRowsErrors) {
  std::vector<float> d(8 * 2, 1.0f);
  const auto shape = ErrorKind::ShapeMismatch;
  using V = std::vector<std::size_t>;
  // Zero rows, zero columns and rows * cols not matching the data length all give the same shape
  // message.
  EXPECT_TRUE(fails_with([&] { hadamard_blocked_rows_tiles(d, 0, 2, true, 1, true, V{}); }, shape,
                         "hadamard_blocked_rows shape mismatch"));
  EXPECT_TRUE(fails_with([&] { hadamard_blocked_rows_tiles(d, 8, 0, true, 1, true, V{8}); }, shape,
                         "hadamard_blocked_rows shape mismatch"));
  EXPECT_TRUE(fails_with([&] { hadamard_blocked_rows_tiles(d, 4, 2, true, 1, true, V{4}); }, shape,
                         "hadamard_blocked_rows shape mismatch"));
  EXPECT_TRUE(fails_with([&] { hadamard_blocked_rows_tiles(d, 8, 2, true, 1, true, V{4, 2}); }, shape,
                         "hadamard tiles [4, 2] cover 6 != rows 8"));
  // The tiles add up to the row count, but the zero-sized tile is still rejected.
  EXPECT_TRUE(fails_with([&] { hadamard_blocked_rows_tiles(d, 8, 2, true, 1, true, V{4, 0, 4}); }, shape,
                         "hadamard tiles [4, 0, 4] cover 8 != rows 8"));
  EXPECT_TRUE(fails_with([&] { hadamard_blocked_rows_tiles(d, 8, 2, true, 1, true, V{}); }, shape,
                         "hadamard tiles [] cover 0 != rows 8"));
  // The cover is summed without wrap-around.
  const std::size_t big = std::size_t{1} << 63;
  // The total is printed in full, past 2^64, instead of being shown after wrapping.
  EXPECT_TRUE(fails_with([&] { hadamard_blocked_rows_tiles(d, 8, 2, true, 1, true, V{big, big, 8}); }, shape,
                         "hadamard tiles [9223372036854775808, 9223372036854775808, 8] cover "
                         "18446744073709551624 != rows 8"));
  // A tile that is not a power of two fails in the transform, before that tile is written.
  std::vector<float> e(4, 1.0f);
  EXPECT_TRUE(fails_with([&] { hadamard_blocked_rows_tiles(e, 4, 1, false, 1, true, V{3, 1}); }, shape,
                         "fwht length must be power of two"));
  // The failing 3-row tile comes first, so nothing has been written and e is unchanged.
  EXPECT_EQ(e, std::vector<float>(4, 1.0f));
}

TEST(OpsHadamard, HdmLinearUndoesTheRotation) {
  std::uint32_t seed = 50;
  for (std::size_t out_f : {1, 2, 7, 24, 96})
    for (std::size_t rows : {0, 1, 3}) {
      const std::size_t in_f = 19;
      const auto x = random_floats(rows * in_f, seed++);
      const auto w = random_floats(out_f * in_f, seed++);
      // Bit for bit against the definition.
      ASSERT_TRUE(same_bits(hdm_linear(x, w, out_f, in_f, true, seed), ref::hdm_linear(x, w, out_f, in_f, true, seed)));
      ASSERT_TRUE(same_bits(hdm_linear(x, w, out_f, in_f, false, seed), ref::hdm_linear(x, w, out_f, in_f, false, seed)));
      // Rotating the weight rows forward first gives back the plain product.
      auto wr = w;
      // Rotates the weight rows forward with the same seed and the pow2_tile_sizes(out_f) tiling;
      // hdm_linear then returns the plain product.
      hadamard_blocked_rows_tiles(wr, out_f, in_f, true, seed, false, pow2_tile_sizes(out_f));
      const auto y = hdm_linear(x, wr, out_f, in_f, true, seed);
      const auto plain = linear(x, w, out_f, in_f);
      ASSERT_EQ(y.size(), plain.size());
      // Allows for float rounding, since the rotate-and-undo round trip is not exact.
      for (std::size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], plain[i], 1e-4f);
    }
  const std::vector<float> x(4), w(6);
  EXPECT_TRUE(fails_with([&] { hdm_linear(x, w, 3, 3, true, 1); }, ErrorKind::ShapeMismatch,
                         "linear x len 4 not divisible by in_f 3"));
  EXPECT_TRUE(fails_with([&] { hdm_linear(x, w, 3, 4, true, 1); }, ErrorKind::ShapeMismatch,
                         "linear weight length mismatch: got 6 want out_f*in_f=3*4=12"));
  // x holds two rows of in_f = 2, but out_f is 0, so the output cannot be split per output.
  EXPECT_TRUE(fails_with([&] { hdm_linear(x, {}, 0, 2, true, 1); }, ErrorKind::ShapeMismatch,
                         "hdm_linear output not divisible by out_f"));
  // No rows with a huge output count: an empty result, not a huge sign vector.
  EXPECT_TRUE(hdm_linear({}, {}, std::size_t{1} << 60, 0, true, 1).empty());
}

}  // namespace
}  // namespace kivo
