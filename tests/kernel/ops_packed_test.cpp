/*
 * Checks the packed codebook kernels against plain definitions. make_entry builds a random stored
 * entry: its indices, their LSB-first bit stream and its codebooks. pack turns that entry into a
 * PackedMatrix, and packed_linear, the portable kernel and packed_linear_reference must then agree
 * bit for bit. decode_then_linear reaches the same result by a second route: it looks up the dense
 * matrix, multiplies with linear() and undoes the Hadamard rotation on each output row with the
 * same tiles and seed. Other tests cover per-row decoding, byte size, sensitivity to tile order
 * and the exact messages for bad shapes, bad sizes and size overflow.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "kivo/kernel/ops.hpp"
#include "kivo/kernel/ops/packed.hpp"
#include "ops/packed_kernels.hpp"
#include "reference/ops_testing.hpp"

namespace kivo {
namespace {

using testing::fails_with;
using testing::random_floats;
using testing::same_bits;

// A stored codebook entry as weight.bin holds it: an LSB-first bit stream of
// G*R*N indices and G*E (group) or G*N*E (channel) codebook values.
struct Entry {
  // Bits per index; each codebook then holds E = 2^bits values, e.g. 16 for 4 bits.
  unsigned bits;
  std::size_t rows, cols, group_size;
  bool channel;
  // Row groups rounded up, e.g. 37 rows in groups of 12 give 4 groups, so indices exist for 48
  // rows and the last 11 are padding.
  std::size_t groups;
  // groups*group_size*cols entries, padding rows included, laid out row by row.
  std::vector<std::uint8_t> idx;     // one index per element, stream order
  std::vector<std::uint8_t> packed;  // the bit stream
  // Codebooks in group order; with channel each group has one codebook per column. Each codebook
  // holds E floats.
  std::vector<float> books;
};

// Uses a seeded mt19937, so each case gets the same entry on every run.
Entry make_entry(unsigned bits, std::size_t rows, std::size_t cols, std::size_t gs, bool channel,
                 std::uint32_t seed) {
  Entry e{bits, rows, cols, gs, channel, (rows + gs - 1) / gs, {}, {}, {}};
  // n counts the padded rows, so the stream covers groups*gs rows rather than just rows.
  const std::size_t E = std::size_t{1} << bits, n = e.groups * gs * cols;
  std::mt19937 gen(seed);
  e.idx.resize(n);
  for (auto& v : e.idx) v = static_cast<std::uint8_t>(gen() % E);
  // Byte count rounded up, e.g. 10 indices at 3 bits are 30 bits, which need 4 bytes.
  e.packed.assign((n * bits + 7) / 8, 0);
  // Bit b of index i lands at stream bit i*bits+b, LSB first. For example, 3 bits, i = 3 and b = 1
  // give bit 10, which is byte 1, bit 2.
  for (std::size_t i = 0; i < n; ++i)
    for (unsigned b = 0; b < bits; ++b)
      if ((e.idx[i] >> b) & 1) e.packed[(i * bits + b) / 8] |= static_cast<std::uint8_t>(1u << ((i * bits + b) % 8));
  // One codebook per group, or per group and column when channel. Its seed differs from the index
  // seed.
  e.books = random_floats(e.groups * (channel ? cols : 1) * E, seed + 1);
  return e;
}

// With signs false the sign seed is nullopt, so any rotation runs without sign flips.
PackedMatrix pack(const Entry& e, bool rotated, bool signs, std::uint64_t seed,
                  const std::vector<std::size_t>& tiles) {
  return pack_codebook_matrix({.packed_indices = e.packed,
                               .codebooks = e.books,
                               .bits = e.bits,
                               .rows = e.rows,
                               .cols = e.cols,
                               .group_size = e.group_size,
                               .channel = e.channel,
                               .rotated = rotated,
                               .sign_seed = signs ? std::optional<std::uint64_t>(seed) : std::nullopt,
                               .tiles = tiles});
}

// The loader's path with the existing kernels: lookup, linear() on the still
// rotated matrix, then each output row un-rotated as a one-column matrix.
std::vector<float> decode_then_linear(const Entry& e, std::span<const float> x, bool rotated, bool signs,
                                      std::uint64_t seed, const std::vector<std::size_t>& tiles) {
  const std::size_t E = std::size_t{1} << e.bits;
  std::vector<float> m;
  // Group codebooks go through the existing lookup kernel, which yields a dense rows×cols matrix.
  if (!e.channel) {
    m = dequant_lookup_group(e.idx, e.books, e.groups, e.group_size, e.cols, E, e.rows);
  } else {
    // Channel codebooks: element (j, i) reads the codebook of group j/gs and column i. For
    // example, with gs 48 and 33 columns, j = 50 and i = 2 use codebook 1*33+2 = 35.
    for (std::size_t j = 0; j < e.rows; ++j)
      for (std::size_t i = 0; i < e.cols; ++i)
        m.push_back(e.books[((j / e.group_size) * e.cols + i) * E + e.idx[j * e.cols + i]]);
  }
  // One output row of length rows for each input vector in x.
  std::vector<float> y = linear(x, m, e.rows, e.cols);
  // Each output row is inverse-rotated as a rows×1 matrix. A one-row matrix stays as it is, and an
  // empty batch leaves y empty, so the loop does nothing.
  if (rotated && e.rows >= 2)
    for (std::size_t r = 0; r < y.size(); r += e.rows)
      hadamard_blocked_rows_tiles(std::span<float>(y.data() + r, e.rows), e.rows, 1, signs, seed, true, tiles);
  return y;
}

// One test shape: bit width, matrix size, codebook kind, rotation mode and batch size.
struct Case {
  unsigned bits;
  std::size_t rows, cols, group_size;
  bool channel;
  int rotation;  // 0 none, 1 power-of-two tiles, 2 explicit tiles (first tile small)
  // Number of input vectors in the batch; 0 is an empty batch.
  std::size_t T;
};

// Mode 0 still returns tiles, but pack is then called with rotated false.
std::vector<std::size_t> tiles_for(std::size_t rows, int rotation) {
  if (rotation != 2) return pow2_tile_sizes(rows);
  // Explicit blocks need not be in the base-2 order: the smallest first.
  auto t = pow2_tile_sizes(rows);
  // A single power-of-two tile is split into halves, e.g. 64 becomes [32, 32]. Other sizes are
  // reversed, so 96 becomes [32, 64].
  if (t.size() == 1 && rows >= 2) t = {rows / 2, rows / 2};
  std::reverse(t.begin(), t.end());
  return t;
}

// Every bit width, both codebook kinds, groups that are and are not multiples
// of the kernel's 16-row blocks (and one covering padding rows), explicit and
// power-of-two tiles, odd shapes, one row and many, decode and prompt shapes.
const Case kCases[] = {
    {4, 64, 64, 32, false, 1, 1},      {4, 1, 37, 1, false, 1, 3},     {4, 1000, 77, 64, false, 2, 1},
    {4, 96, 130, 16, false, 2, 2},     {4, 80, 33, 48, true, 1, 1},    {4, 200, 300, 128, false, 1, 9},
    {4, 136, 257, 32, false, 2, 61},   {4, 24, 19, 7, false, 1, 6},    {4, 256, 64, 256, true, 0, 5},
    {1, 33, 70, 16, true, 2, 5},       {1, 48, 65, 64, false, 1, 1},   {2, 48, 129, 64, false, 1, 1},
    {2, 50, 40, 32, true, 2, 13},      {3, 100, 31, 20, false, 1, 2},  {3, 128, 95, 32, true, 1, 1},
    {3, 17, 10, 16, false, 0, 48},     {8, 40, 33, 8, true, 1, 7},     {8, 130, 65, 64, false, 2, 1},
    {8, 64, 96, 32, false, 1, 50},     {8, 7, 5, 1, false, 1, 2},      {4, 16, 8, 16, false, 0, 0},
    // prompt-sized row counts across the row tiles
    {4, 40, 70, 16, false, 1, 200},    {3, 33, 40, 8, true, 0, 389},
};

// seed advances twice per case. Both the rotation seed and the sign flag come from the advanced
// value, so the cases differ in signs and seeds.
TEST(OpsPacked, KernelEqualsReferenceBitForBit) {
  std::uint32_t seed = 7;
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "bits " << c.bits << " " << c.rows << "x" << c.cols << " gs "
                                      << c.group_size << (c.channel ? " channel" : " group") << " rotation "
                                      << c.rotation << " T " << c.T);
    const Entry e = make_entry(c.bits, c.rows, c.cols, c.group_size, c.channel, seed++);
    const auto tiles = tiles_for(c.rows, c.rotation);
    // The first case sees seed 8, so it uses signs; seeds divisible by 3 run without them.
    const bool signs = seed % 3 != 0;
    const std::uint64_t rot_seed = 0x1234567ULL * seed;
    const PackedMatrix w = pack(e, c.rotation != 0, signs, rot_seed, tiles);
    const auto x = random_floats(c.T * c.cols, seed++, c.T % 2 == 1);
    const auto want = packed_linear_reference(x, c.T, w);
    ASSERT_TRUE(same_bits(packed_linear(x, c.T, w), want));
    // The value 99 marks every slot, so any output the portable kernel leaves unwritten fails the
    // comparison.
    std::vector<float> y(c.T * c.rows, 99.0f);
    detail::packed_linear_portable(x, c.T, w, y);
    ASSERT_TRUE(same_bits(y, want));
    // The reference is the loader's decode followed by linear() and the
    // loader's inverse rotation, done with the existing kernels.
    if (c.T > 0) {
      ASSERT_TRUE(same_bits(want, decode_then_linear(e, x, c.rotation != 0, signs, rot_seed, tiles)));
    }
  }
}

TEST(OpsPacked, DecodeRowAndLayout) {
  for (unsigned bits : {1u, 2u, 3u, 4u, 8u})
    for (bool channel : {false, true}) {
      // Shape 37×45 with groups of 12, so the last group holds 11 padding rows.
      const Entry e = make_entry(bits, 37, 45, 12, channel, bits * 10 + channel);
      const PackedMatrix w = pack(e, false, false, 0, {});
      // 37 rows in groups of 12 make ceil(37/12) = 4 groups.
      EXPECT_EQ(w.groups, 4u);
      // Index words per row, rounded up, at index_cols_per_word(bits) columns per word.
      EXPECT_EQ(w.chunks, (45 + index_cols_per_word(bits) - 1) / index_cols_per_word(bits));
      const std::size_t E = std::size_t{1} << bits;
      std::vector<float> row(45);
      for (std::size_t j = 0; j < 37; ++j) {
        packed_decode_row(w, j, row);
        for (std::size_t i = 0; i < 45; ++i) {
          // Codebook of group j/12, which is also picked per column when channel.
          const std::size_t book = channel ? (j / 12) * 45 + i : j / 12;
          ASSERT_EQ(row[i], e.books[book * E + e.idx[j * 45 + i]]) << bits << " " << j << " " << i;
        }
      }
      // Row index equal to rows is rejected with a ShapeMismatch.
      EXPECT_TRUE(fails_with([&] { packed_decode_row(w, 37, row); }, ErrorKind::ShapeMismatch, "packed row 37 >= rows 37"));
    }
  // 4 bits take half a byte per element plus codebooks.
  const Entry e = make_entry(4, 256, 512, 32, false, 3);
  const PackedMatrix w = pack(e, true, true, 5, pow2_tile_sizes(256));
  // 256×512 four-bit indices take 65536 bytes, half of the element count. The bound of 73400 bytes
  // leaves about 6 percent for codebooks and layout.
  EXPECT_LT(w.bytes(), 256 * 512 * 56 / 100);
}

TEST(OpsPacked, RotationUsesTheEntrysTilesAndSeed) {
  // The same stored matrix under the power-of-two tiles [32, 16] and explicit
  // tiles [16, 32] gives different products, each matching its definition; a
  // single row is never rotated (as the loader leaves K = 1 alone).
  const Entry e = make_entry(4, 48, 20, 16, false, 11);
  const auto x = random_floats(20, 12);
  // Both tile lists cover 48 rows with seed 99 and signs on; only their order differs.
  const auto p2 = packed_linear(x, 1, pack(e, true, true, 99, {32, 16}));
  const auto ex = packed_linear(x, 1, pack(e, true, true, 99, {16, 32}));
  EXPECT_FALSE(same_bits(p2, ex));
  EXPECT_TRUE(same_bits(ex, decode_then_linear(e, x, true, true, 99, {16, 32})));
  // With one row, tiles {1} and no rotation must give identical bits.
  const Entry one = make_entry(4, 1, 20, 4, false, 13);
  EXPECT_TRUE(same_bits(packed_linear(x, 1, pack(one, true, true, 99, {1})),
                        packed_linear(x, 1, pack(one, false, false, 0, {}))));
}

TEST(OpsPacked, PackErrorsMatchTheLoader) {
  const Entry e = make_entry(4, 32, 8, 16, false, 21);
  const auto shape = ErrorKind::ShapeMismatch;
  using V = std::vector<std::size_t>;
  // Returns a closure so fails_with can call it. group_size is fixed at 16 and sign_seed at 1.
  auto packf = [&](unsigned bits, std::size_t rows, std::size_t cols, bool channel, std::span<const std::uint8_t> packed,
                   std::span<const float> books, bool rotated, V tiles) {
    return [=] {
      pack_codebook_matrix({.packed_indices = packed,
                            .codebooks = books,
                            .bits = bits,
                            .rows = rows,
                            .cols = cols,
                            .group_size = 16,
                            .channel = channel,
                            .rotated = rotated,
                            .sign_seed = 1,
                            .tiles = tiles});
    };
  };
  // Bit width 5 is outside the accepted set and reports a Quant error.
  EXPECT_TRUE(fails_with(packf(5, 32, 8, false, e.packed, e.books, false, {}), ErrorKind::Quant,
                         "bits must be 1-4 or 8, got 5"));
  const std::vector<float> odd(e.books.begin(), e.books.end() - 1);
  // One group codebook value short.
  EXPECT_TRUE(fails_with(packf(4, 32, 8, false, e.packed, odd, false, {}), shape, "bad group codebook size"));
  // Channel mode needs 2 groups × 8 columns × 16 values, but books holds only the 2×16 group
  // values.
  EXPECT_TRUE(fails_with(packf(4, 32, 8, true, e.packed, e.books, false, {}), shape, "bad channel codebook size"));
  // Zero columns in channel mode is reported as a codebook size error.
  EXPECT_TRUE(fails_with(packf(4, 32, 0, true, e.packed, e.books, false, {}), shape, "bad channel codebook size"));
  const std::vector<std::uint8_t> short_packed(e.packed.begin(), e.packed.end() - 1);
  // 32 rows × 8 columns × 4 bits is 1024 bits, or 128 bytes, so one byte less fails.
  EXPECT_TRUE(fails_with(packf(4, 32, 8, false, short_packed, e.books, false, {}), shape,
                         "packed data length 127 < required 128"));
  // 33 rows need three groups of 16, but the data holds two, covering 32 rows.
  EXPECT_TRUE(fails_with(packf(4, 33, 8, false, e.packed, e.books, false, {}), shape, "packed matrix covers 32 of 33 rows"));
  // These tiles sum to 24, not 32.
  EXPECT_TRUE(fails_with(packf(4, 32, 8, false, e.packed, e.books, true, V{16, 8}), shape,
                         "hadamard tiles [16, 8] cover 24 != rows 32"));
  // A zero-length tile is rejected with the cover message even though the sum equals rows.
  EXPECT_TRUE(fails_with(packf(4, 32, 8, false, e.packed, e.books, true, V{16, 0, 16}), shape,
                         "hadamard tiles [16, 0, 16] cover 32 != rows 32"));
  // The tiles cover 32 rows, but 24 is not a power of two.
  EXPECT_TRUE(fails_with(packf(4, 32, 8, false, e.packed, e.books, true, V{24, 8}), shape,
                         "fwht length must be power of two"));
  // An absurd group count fails without wrapping around.
  const std::vector<float> books(16);
  // group_size SIZE_MAX makes groups*group_size*cols exceed size_t. The error must report that
  // overflow and must not go on with a wrapped size.
  EXPECT_TRUE(fails_with(
      [&] {
        pack_codebook_matrix({.packed_indices = e.packed,
                              .codebooks = books,
                              .bits = 4,
                              .rows = 1,
                              .cols = 8,
                              .group_size = SIZE_MAX,
                              .channel = false,
                              .rotated = false,
                              .sign_seed = std::nullopt,
                              .tiles = {}});
      },
      shape, "dequant size 1*18446744073709551615*8 overflows"));

  // Unrotated 32×8 matrix used for the buffer-length checks below.
  const PackedMatrix w = pack(e, false, false, 0, {});
  std::vector<float> x(8 * 2), y(32 * 2);
  // x must hold T*cols = 2*8 = 16 floats.
  EXPECT_TRUE(fails_with([&] { packed_linear_into(std::span<const float>(x).first(15), 2, w, y); }, shape,
                         "packed_linear x len 15 != rows 2 * in_f 8"));
  // y must hold T*rows = 2*32 = 64 floats.
  EXPECT_TRUE(fails_with([&] { packed_linear_into(x, 2, w, std::span<float>(y).first(63)); }, shape,
                         "packed_linear output len 63 != rows 2 * out_f 32"));
}

}  // namespace
}  // namespace kivo
