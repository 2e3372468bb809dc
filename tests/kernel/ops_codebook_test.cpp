/*
 * Tests the codebook kernels: packing small indices into a byte stream, sizing and checking a
 * codebook layout, and looking indices up in per-group or per-channel codebooks. The packed stream
 * from pack_indices feeds unpack_indices, and both go through the same width and length checks
 * that check_codebook and codebook_lookup apply. The streamed lookup is compared against unpacking
 * every index and indexing the codebook plainly. Each error case pins the exact error kind and
 * message, including which check fires first when several would fail.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "kivo/kernel/ops/codebook.hpp"
#include "reference/ops_testing.hpp"

namespace kivo {
namespace {

using testing::fails_with;
using testing::random_floats;
using testing::same_bits;

using Bytes = std::vector<std::uint8_t>;

// Gives a reproducible byte vector: the same n and seed always give the same bytes, because the
// generator is seeded explicitly.
Bytes random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  Bytes b(n);
  for (auto& v : b) v = static_cast<std::uint8_t>(gen());
  return b;
}

TEST(OpsCodebook, StreamRoundTripsEveryWidth) {
  for (unsigned bits : {1u, 2u, 3u, 4u, 8u})
    for (std::size_t n : {0, 1, 7, 8, 9, 63, 1000}) {
      Bytes idx = random_bytes(n, bits * 1000 + n);
      for (auto& v : idx) v = static_cast<std::uint8_t>(v & ((1u << bits) - 1));
      const Bytes packed = pack_indices(idx, bits);
      // n = 0 is included, so the packed size must be zero bytes for an empty stream.
      ASSERT_EQ(packed.size(), packed_bytes_needed(n, bits));
      EXPECT_EQ(unpack_indices(packed, n, bits), idx) << bits << " bits, " << n;
    }
  // Index i sits at stream bits i*bits.., least significant first.
  EXPECT_EQ(unpack_indices(Bytes{0xE4}, 4, 2), (Bytes{0, 1, 2, 3}));
  // 3-bit indices cross byte boundaries: index 2 takes bits 6–7 of 0x88 (0 and 1) and bit 0 of
  // 0xC6 (0), giving 2.
  EXPECT_EQ(unpack_indices(Bytes{0x88, 0xC6, 0xFA}, 8, 3), (Bytes{0, 1, 2, 3, 4, 5, 6, 7}));
  // Five 4-bit indices need 20 bits, which rounds up to 3 bytes, but only 2 are given.
  EXPECT_TRUE(fails_with([] { unpack_indices(Bytes{1, 2}, 5, 4); }, ErrorKind::ShapeMismatch,
                         "packed data length 2 < required 3"));
  EXPECT_TRUE(fails_with([] { unpack_indices(Bytes{1}, 1, 5); }, ErrorKind::Quant, "bits must be 1-4 or 8, got 5"));
  EXPECT_TRUE(fails_with([] { pack_indices(Bytes{4}, 2); }, ErrorKind::Quant, "index 4 does not fit in 2 bits"));
  EXPECT_TRUE(fails_with([] { check_index_bits(0); }, ErrorKind::Quant, "bits must be 1-4 or 8, got 0"));
  // The low 32 bits alone would read as a valid width of 4, so the whole 64-bit value must be
  // checked.
  EXPECT_FALSE(valid_index_bits(std::uint64_t{1} << 32 | 4));
}

TEST(OpsCodebook, GroupsFromTheCodebookLength) {
  const auto shape = ErrorKind::ShapeMismatch;
  // At 4 bits each codebook has 16 entries, so a group codebook of 48 values holds 3 groups.
  EXPECT_EQ(codebook_groups(48, 4, 7, false), 3u);
  EXPECT_EQ(codebook_groups(0, 4, 7, false), 0u);
  // A channel codebook holds one 16-entry book per column: 7 * 16 = 112 values per group, so 224
  // values give 2 groups.
  EXPECT_EQ(codebook_groups(7 * 16 * 2, 4, 7, true), 2u);
  EXPECT_TRUE(fails_with([] { codebook_groups(47, 4, 7, false); }, shape, "bad group codebook size"));
  EXPECT_TRUE(fails_with([] { codebook_groups(16, 4, 7, true); }, shape, "bad channel codebook size"));
  // With zero columns a group's size is zero, and a nonzero length can never be split into such
  // groups.
  EXPECT_TRUE(fails_with([] { codebook_groups(16, 4, 0, true); }, shape, "bad channel codebook size"));
  // C*E past 64 bits: only an empty codebook is a whole number of codebooks.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(codebook_groups(0, 4, max, true), 0u);
  EXPECT_TRUE(fails_with([&] { codebook_groups(16, 4, max, true); }, shape, "bad channel codebook size"));
  // An invalid width fails as a quantisation error, not as a shape error.
  EXPECT_TRUE(fails_with([] { codebook_groups(16, 6, 1, false); }, ErrorKind::Quant, "bits must be 1-4 or 8, got 6"));
}

TEST(OpsCodebook, ChecksInTheLoadersOrder) {
  const auto shape = ErrorKind::ShapeMismatch;
  // 2 groups of 4 rows by 8 columns make 64 indices; at 4 bits they pack into 32 bytes and need 2
  // * 16 = 32 codebook values.
  const CodebookLayout ok{.groups = 2, .group_size = 4, .cols = 8, .bits = 4, .channel = false};
  const CodebookExtent x = check_codebook(ok, 32, 32);
  EXPECT_EQ(x.group_rows, 8u);
  EXPECT_EQ(x.count, 64u);
  CodebookLayout l = ok;
  l.group_size = std::size_t{1} << 62;
  l.bits = 6;  // the size is checked before the width
  // The product 2 * 2^62 * 8 passes 64 bits, and this is reported even though the width is also
  // invalid.
  EXPECT_TRUE(fails_with([&] { check_codebook(l, 32, 32); }, shape, "dequant size 2*4611686018427387904*8 overflows"));
  l = ok;
  l.bits = 6;
  // Zero-length inputs would also fail, so this shows that the width is checked before either
  // length.
  EXPECT_TRUE(fails_with([&] { check_codebook(l, 0, 0); }, ErrorKind::Quant, "bits must be 1-4 or 8, got 6"));
  // The packed length is checked before the codebook length, which is correct here.
  EXPECT_TRUE(fails_with([&] { check_codebook(ok, 31, 0); }, shape, "packed data length 31 < required 32"));
  EXPECT_TRUE(fails_with([&] { check_codebook(ok, 32, 31); }, ErrorKind::Quant, "dequant codebook length mismatch"));
  l = ok;
  l.channel = true;
  // Per-channel layout: 2 groups * 8 columns * 16 entries = 256 values, so the 32 values that fit
  // the group form are now too few.
  EXPECT_EQ(codebook_values(l), std::optional<std::uint64_t>(2 * 8 * 16));
  EXPECT_TRUE(fails_with([&] { check_codebook(l, 32, 32); }, ErrorKind::Quant, "dequant codebook length mismatch"));
  l.cols = std::numeric_limits<std::uint64_t>::max();
  // groups * cols * 16 overflows, and codebook_values reports this as no value instead of a
  // wrapped count.
  EXPECT_EQ(codebook_values(l), std::nullopt);
}

// The streamed, chunked lookup (and its 4-bit vector path) against unpacking
// every index and looking each one up plainly, over ranges that start and end
// mid-byte, mid-group and across the lookup's task chunks.
TEST(OpsCodebook, LookupEqualsUnpackThenLookup) {
  struct Shape {
    std::uint64_t groups, group_size, cols;
  };
  const Shape shapes[] = {{1, 3, 5}, {7, 5, 7}, {3, 301, 333}, {2, 64, 1031}};
  std::uint64_t seed = 1;
  for (unsigned bits : {1u, 2u, 3u, 4u, 8u})
    for (const Shape& s : shapes)
      for (bool channel : {false, true}) {
        SCOPED_TRACE(::testing::Message() << bits << " bits, " << s.groups << "x" << s.group_size << "x" << s.cols
                                          << (channel ? " channel" : " group"));
        const CodebookLayout l{s.groups, s.group_size, s.cols, bits, channel};
        // E is the number of entries in one codebook, and n is the total number of indices across
        // all groups.
        const std::uint64_t E = std::uint64_t{1} << bits, n = s.groups * s.group_size * s.cols;
        // Five bytes past the needed length check that the lookup reads only the bytes it needs.
        const Bytes packed = random_bytes(packed_bytes_needed(n, bits) + 5, seed++);
        const auto books = random_floats(s.groups * (channel ? s.cols : 1) * E, static_cast<std::uint32_t>(seed++));
        const Bytes idx = unpack_indices(packed, n, bits);
        std::vector<float> want(n);
        for (std::uint64_t e = 0; e < n; ++e) {
          const std::uint64_t g = e / (s.group_size * s.cols);
          // The group comes from the element's row block; a channel codebook is also chosen by
          // column, e % cols.
          want[e] = books[(channel ? g * s.cols + e % s.cols : g) * E + idx[e]];
        }
        for (auto [lo, hi] : {std::pair<std::uint64_t, std::uint64_t>{0, n}, {1, n - 1}, {n / 3, std::min(n, n / 3 + 17)},
                              {n / 2 - 1, n}, {n, n}}) {
          // Skips any range whose start is past its end, which codebook_lookup would reject.
          if (lo > hi) continue;
          // The output is prefilled with 99 so that any element left unwritten shows up in the
          // comparison.
          std::vector<float> got(hi - lo, 99.0f);
          codebook_lookup(l, packed, books, lo, hi, got);
          ASSERT_TRUE(same_bits(got, std::vector<float>(want.begin() + lo, want.begin() + hi))) << lo << ".." << hi;
        }
        if (!channel) {
          // The last argument keeps all groups * group_size rows, so the whole group-form result
          // must match.
          ASSERT_TRUE(same_bits(dequant_lookup_group(idx, books, s.groups, s.group_size, s.cols, E,
                                                     s.groups * s.group_size),
                                want));
        }
      }
}

TEST(OpsCodebook, LookupChecksItsArguments) {
  const CodebookLayout l{.groups = 2, .group_size = 4, .cols = 8, .bits = 4, .channel = false};
  const Bytes packed(32);
  const std::vector<float> books(32);
  std::vector<float> out(64);
  const auto shape = ErrorKind::ShapeMismatch;
  // The range ends at 65, past the 64 elements the layout holds.
  EXPECT_TRUE(fails_with([&] { codebook_lookup(l, packed, books, 0, 65, std::span<float>(out)); }, shape,
                         "codebook lookup [0, 65) outside 64 elements"));
  EXPECT_TRUE(fails_with([&] { codebook_lookup(l, packed, books, 5, 4, std::span<float>(out)); }, shape,
                         "codebook lookup [5, 4) outside 64 elements"));
  // The output span must be exactly hi - lo long; 64 slots for a 63-element range fail.
  EXPECT_TRUE(fails_with([&] { codebook_lookup(l, packed, books, 0, 63, std::span<float>(out)); }, shape,
                         "codebook lookup output length 64 != 63"));
  EXPECT_TRUE(fails_with([&] { codebook_lookup(l, Bytes(31), books, 0, 64, std::span<float>(out)); }, shape,
                         "packed data length 31 < required 32"));
  // The range and the packed length are fine here, so the short codebook is what fails.
  EXPECT_TRUE(fails_with([&] { codebook_lookup(l, packed, std::vector<float>(16), 0, 64, std::span<float>(out)); },
                         ErrorKind::Quant, "dequant codebook length mismatch"));
}

TEST(OpsDequant, LookupKeepsRowsAndChecksIndices) {
  const std::size_t G = 2, R = 4, C = 8, kc = 16;
  std::vector<std::uint8_t> idx(G * R * C);
  // Multiplying by 7 mod 16 spreads the indices over all 16 entries and keeps each of them in
  // range.
  for (std::size_t e = 0; e < idx.size(); ++e) idx[e] = static_cast<std::uint8_t>((e * 7) % kc);
  std::vector<float> books(G * kc);
  for (std::size_t i = 0; i < books.size(); ++i) books[i] = static_cast<float>(i) * 0.5f - 3.0f;
  // Keeping G * R = 8 rows keeps every row: 64 values.
  const auto all = dequant_lookup_group(idx, books, G, R, C, kc, G * R);
  ASSERT_EQ(all.size(), 64u);
  for (std::size_t e = 0; e < all.size(); ++e) EXPECT_EQ(all[e], books[(e / (R * C)) * kc + idx[e]]);
  // Keeping 7 rows of 8 columns gives the first 56 values, the same as in the full result.
  const auto kept = dequant_lookup_group(idx, books, G, R, C, kc, 7);
  EXPECT_EQ(kept, std::vector<float>(all.begin(), all.begin() + 56));
  // Asking for more rows than exist is capped at the 64 values available, even for a count near
  // 2^62.
  EXPECT_EQ(dequant_lookup_group(idx, books, G, R, C, kc, 100).size(), 64u);
  EXPECT_EQ(dequant_lookup_group(idx, books, G, R, C, kc, std::size_t{1} << 62).size(), 64u);
  EXPECT_TRUE(dequant_lookup_group(idx, books, G, R, C, kc, 0).empty());

  EXPECT_TRUE(fails_with([&] { dequant_lookup_group(idx, books, G, R, C + 1, kc, 8); }, ErrorKind::ShapeMismatch,
                         "dequant indices length mismatch"));
  EXPECT_TRUE(fails_with([&] { dequant_lookup_group(idx, books, G, R, C, kc - 1, 8); }, ErrorKind::Quant,
                         "dequant codebook length mismatch"));
  // G * R * C wraps at 2^62 groups, and this is reported as a length mismatch, not accepted
  // through the wrap.
  EXPECT_TRUE(fails_with([&] { dequant_lookup_group(idx, books, std::size_t{1} << 62, 4, 8, kc, 8); },
                         ErrorKind::ShapeMismatch, "dequant indices length mismatch"));
  // An out-of-range index fails even in a dropped padding row.
  auto bad = idx;
  bad.back() = 16;
  // Only row 0 is kept, but the bad index in row 7 is still checked.
  EXPECT_TRUE(fails_with([&] { dequant_lookup_group(bad, books, G, R, C, kc, 1); }, ErrorKind::Quant,
                         "index 16 >= kc 16"));
}

}  // namespace
}  // namespace kivo
