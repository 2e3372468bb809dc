// Matrices written quantised (and rotated) by the test bundle writer come
// back through weight_loaded as exactly the quantised matrix, up to the
// float rounding of the un-rotation, which is bounded per element.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "format/bundle.hpp"
#include "bundle_writer.hpp"
#include "test_paths.hpp"

namespace kivo {
namespace {

// Copies the loaded buffer into a vector so it can be compared element by element.
std::vector<float> vec(const AlignedBuffer& b) { return {b.data(), b.data() + b.size()}; }

using testing::BundleWriter;
using testing::CodebookForm;
using testing::TempDir;
using testing::WrittenCodebook;

// Normal values with standard deviation 0.05 from a fixed seed, so each case gets the same matrix
// on every run.
std::vector<float> random_matrix(std::uint64_t rows, std::uint64_t cols, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 0.05f);
  std::vector<float> m(rows * cols);
  for (float& x : m) x = d(rng);
  return m;
}

// Worst-case rounding of a float Walsh-Hadamard transform of size t applied
// to column values v: log2(t) levels of additions, the 1/sqrt(t) factor and
// its multiplication, relative to sum|v| / sqrt(t).
void expect_close(const std::vector<float>& got, const WrittenCodebook& w, std::uint64_t cols) {
  ASSERT_EQ(got.size(), w.expected.size());
  // u is the unit roundoff of float, 2^-24.
  const double u = std::ldexp(1.0, -24);
  std::uint64_t off = 0;
  double worst = 0;
  // Tiles split the rows into consecutive runs. off is the first row of the current tile, and each
  // tile is checked one column at a time.
  for (std::uint64_t t : w.tiles) {
    const double levels = std::log2(static_cast<double>(t));
    for (std::uint64_t c = 0; c < cols; ++c) {
      double l1 = 0;
      // l1 sums the absolute stored values of column c over this tile's rows. This is the scale
      // that the transform's rounding grows with.
      for (std::uint64_t k = 0; k < t; ++k) l1 += std::fabs(w.quantised[(off + k) * cols + c]);
      // For a 32-row tile, levels is 5, so the bound is 8·u·l1/√32 with a 1% margin.
      const double bound = (levels + 3) * u * l1 / std::sqrt(static_cast<double>(t)) * 1.01;
      for (std::uint64_t k = 0; k < t; ++k) {
        const std::size_t i = (off + k) * cols + c;
        const double err = std::fabs(static_cast<double>(got[i]) - w.expected[i]);
        ASSERT_LE(err, bound) << "row " << off + k << " col " << c << " got " << got[i] << " want "
                              << w.expected[i];
        // An all-zero column slice gives a zero bound. Its ratio counts as 0, since the assertion
        // above already required an exact match.
        worst = std::max(worst, bound == 0 ? 0 : err / bound);
      }
    }
    off += t;
  }
  EXPECT_LE(worst, 1.0);
}

// Compares bit patterns, so +0 and -0 differ and the match must be exact to the last bit.
void expect_exact(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want[i])) << i;
}

struct Layout {
  unsigned bits;
  std::uint64_t group_size;
  bool channel;
  std::uint64_t rows, cols;
};

TEST(WeightsRoundTrip, UnrotatedIsExact) {
  // The layouts cover bit widths 1, 2, 3, 4 and 8, group sizes that do not divide the rows, group
  // size 1, a single row and a single column.
  const Layout layouts[] = {
      {1, 4, false, 8, 5},   {2, 3, false, 7, 6},  {3, 5, false, 13, 7},  {4, 32, false, 37, 16},
      {8, 16, false, 40, 9}, {1, 2, true, 5, 3},   {2, 4, true, 9, 4},    {3, 1, true, 3, 11},
      {4, 8, true, 20, 5},   {8, 3, true, 10, 2},  {4, 64, false, 1, 8},  {3, 7, false, 7, 1},
  };
  for (const auto& l : layouts) {
    SCOPED_TRACE(::testing::Message() << "bits " << l.bits << " group " << l.group_size << " channel "
                                      << l.channel << " " << l.rows << "x" << l.cols);
    TempDir tmp;
    BundleWriter w;
    CodebookForm form;
    form.bits = l.bits;
    form.group_size = l.group_size;
    form.channel = l.channel;
    // The seed is bits·31 + rows; for example, 3 bits with 13 rows gives 93 + 13 = 106.
    auto m = random_matrix(l.rows, l.cols, l.bits * 31 + static_cast<unsigned>(l.rows));
    WrittenCodebook wc = w.add_codebook("m", form, l.rows, l.cols, m);
    w.write(tmp / "b");
    Bundle b = load_bundle(tmp / "b");
    const auto& e = std::get<CodebookTensor>(b.tensors.at("m"));
    // row_pad is the number of rows needed to reach a multiple of the group size. For example, 13
    // rows in groups of 5 round up to 15, a pad of 2.
    EXPECT_EQ(e.row_pad, (l.rows + l.group_size - 1) / l.group_size * l.group_size - l.rows);
    // Without rotation, the loaded matrix must equal the quantised one bit for bit.
    expect_exact(vec(b.weight_loaded("m").data), wc.quantised);
  }
}

TEST(WeightsRoundTrip, RotatedMatchesWithinRounding) {
  struct Case {
    Layout layout;
    std::optional<std::int64_t> seed;
    std::vector<std::uint64_t> blocks;
  };
  // With an empty block list the writer picks the tiles. As the comments show, rows split into
  // descending powers of two, so 13 rows give 8+4+1.
  const Case cases[] = {
      {{4, 32, false, 64, 8}, 1854300683294332245, {}},
      {{4, 32, false, 96, 8}, 7, {64, 32}},           // explicit tiles equal to the fallback
      {{4, 32, false, 96, 8}, 7, {32, 64}},           // explicit tiles in another order
      {{4, 16, false, 48, 5}, -3, {16, 16, 16}},      // negative seed: its bits as unsigned
      {{3, 8, true, 24, 4}, std::nullopt, {}},        // no seed: no signs
      {{2, 5, false, 13, 3}, 42, {}},                 // padding rows, tiles 8+4+1
      {{8, 64, false, 1536, 2}, 11, {}},              // 1024 + 512
      {{1, 4, true, 2, 6}, 9, {}},
      {{4, 2, false, 5, 7}, 5, {1, 4}},                // a tile starting on an odd element
      {{3, 2, false, 5, 9}, 5, {1, 4}},
      {{4, 128, false, 1024, 129}, 8, {512, 256, 256}},  // tiles spanning several decode chunks
  };
  for (const auto& c : cases) {
    const auto& l = c.layout;
    SCOPED_TRACE(::testing::Message() << "bits " << l.bits << " " << l.rows << "x" << l.cols << " blocks "
                                      << c.blocks.size());
    TempDir tmp;
    BundleWriter w;
    CodebookForm form;
    form.bits = l.bits;
    form.group_size = l.group_size;
    form.channel = l.channel;
    form.rotate = true;
    form.seed = c.seed;
    form.blocks = c.blocks;
    auto m = random_matrix(l.rows, l.cols, static_cast<unsigned>(l.rows + l.cols));
    WrittenCodebook wc = w.add_codebook("m", form, l.rows, l.cols, m);
    w.write(tmp / "b");
    Bundle b = load_bundle(tmp / "b");
    // Un-rotation can differ from the target only by rounding, so each element is held to its
    // tile's bound.
    expect_close(vec(b.weight_loaded("m").data), wc, l.cols);
  }
}

TEST(WeightsRoundTrip, BundleSeedOverridesEveryTensor) {
  TempDir tmp;
  BundleWriter w;
  // The config sets a bundle-wide seed and a default group size of 8.
  w.config()["hadamard_seed"] = -77;
  w.config()["group_size_default"] = 8;
  CodebookForm form;
  form.rotate = true;
  form.seed = 5;  // written, but the bundle's seed wins
  auto m = random_matrix(16, 4, 1);
  WrittenCodebook with_own = w.add_codebook("own", form, 16, 4, m);
  form.seed.reset();  // no seed of its own: still signed with the bundle's
  WrittenCodebook without = w.add_codebook("none", form, 16, 4, m);
  w.write(tmp / "b");
  Bundle b = load_bundle(tmp / "b");
  // This tensor carries no seed key, yet it loads to values signed with the bundle seed.
  EXPECT_FALSE(std::get<CodebookTensor>(b.tensors.at("none")).hadamard.contains("seed"));
  expect_close(vec(b.weight_loaded("own").data), with_own, 4);
  expect_close(vec(b.weight_loaded("none").data), without, 4);
}

TEST(WeightsRoundTrip, SeedOutsideSigned64CountsAsAbsent) {
  TempDir tmp;
  BundleWriter w;
  CodebookForm form;
  form.group_size = 8;
  form.rotate = true;  // written without a seed: no signs
  auto m = random_matrix(16, 3, 2);
  WrittenCodebook wc = w.add_codebook("big", form, 16, 3, m);
  // Its expectation would equal the one for "big", since both share the form and matrix.
  w.add_codebook("frac", form, 16, 3, m);
  // 2^63 is one past the largest signed 64-bit value. Both it and the non-integer 12.0 load as if
  // no seed were given.
  w.config()["tensors"]["big"]["hadamard"]["seed"] = 9223372036854775808ull;
  w.config()["tensors"]["frac"]["hadamard"]["seed"] = 12.0;
  w.write(tmp / "b");
  Bundle b = load_bundle(tmp / "b");
  expect_close(vec(b.weight_loaded("big").data), wc, 3);
  expect_close(vec(b.weight_loaded("frac").data), wc, 3);
}

TEST(WeightsRoundTrip, AppliedMustBeLiterallyTrue) {
  TempDir tmp;
  BundleWriter w;
  CodebookForm form;
  form.group_size = 4;
  form.rotate = true;
  form.seed = 3;
  auto m = random_matrix(8, 2, 3);
  WrittenCodebook wc = w.add_codebook("m", form, 8, 2, m);
  // Only the JSON value true counts as applied; 1, the string "true" and false do not.
  for (const auto& applied : {nlohmann::json(1), nlohmann::json("true"), nlohmann::json(false)}) {
    w.config()["tensors"]["m"]["hadamard"]["applied"] = applied;
    w.write(tmp / "b");
    // Not un-rotated: the stored (rotated-domain) values come back as they are.
    expect_exact(vec(load_bundle(tmp / "b").weight_loaded("m").data), wc.quantised);
  }
  // A hadamard entry that is an array instead of an object is likewise not applied.
  w.config()["tensors"]["m"]["hadamard"] = nlohmann::json::array({true});
  w.write(tmp / "b");
  expect_exact(vec(load_bundle(tmp / "b").weight_loaded("m").data), wc.quantised);
}

}  // namespace
}  // namespace kivo
