// The codebook quantiser: entries it writes decode through the engine's
// loader to within exactly the error it reports, for every width, rotated or
// not, with padding rows; its bit packing is the loader's unpacking reversed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include <tbb/global_control.h>

#include "format/bundle.hpp"
#include "convert/bundle_file_writer.hpp"
#include "bundle_writer.hpp"
#include "kivo/kernel/error.hpp"
#include "expect_error.hpp"
#include "format/pack.hpp"
#include "convert/quantize.hpp"
#include "test_paths.hpp"
#include "kivo/kernel/ops/codebook.hpp"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using testing::expect_error;

// Heavy-tailed values (Student-t, 4 degrees of freedom) with a few large rows,
// the case rotation is for.
std::vector<float> heavy_matrix(std::uint64_t rows, std::uint64_t cols, unsigned seed) {
  // Rows 0, 11, 22 and so on are scaled by 8; a fixed seed makes every case reproducible.
  std::mt19937 rng(seed);
  std::student_t_distribution<float> t(4.0f);
  std::vector<float> m(rows * cols);
  for (float& x : m) x = 0.02f * t(rng);
  for (std::uint64_t r = 0; r < rows; r += 11)
    for (std::uint64_t c = 0; c < cols; ++c) m[r * cols + c] *= 8.0f;
  return m;
}

// Writes one tensor through the library writer and reads it back through the loader.
std::vector<float> round_trip(const EncodedTensor& t) {
  // The writer is destroyed at the end of the inner scope, after commit, before load_bundle reads
  // the bundle.
  TempDir tmp;
  {
    BundleFileWriter w(tmp / "b", testing::small_bundle_config());
    w.append("t", EncodedTensor(t));
    w.commit();
  }
  const Bundle b = load_bundle(tmp / "b");
  const LoadedWeight lw = b.weight_loaded("t");
  // Copies the decoded values into a vector the caller owns.
  return {lw.data.data(), lw.data.data() + lw.data.size()};
}

// Error energy over signal energy, summed in double. Example: want {3, 4}, got {3, 5} gives e = 1,
// r = 25, result 0.2.
double rel_rms(const std::vector<float>& got, std::span<const float> want) {
  double e = 0, r = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const double d = static_cast<double>(got[i]) - want[i];
    e += d * d;
    r += static_cast<double>(want[i]) * want[i];
  }
  return std::sqrt(e / r);
}

TEST(PackIndices, IsTheLoadersUnpackingReversed) {
  std::mt19937 rng(7);
  // Lengths include zero and counts that end partway through a byte, so the tail handling is
  // covered for every width.
  for (unsigned bits : {1u, 2u, 3u, 4u, 8u}) {
    for (std::size_t n : {0u, 1u, 7u, 8u, 13u, 64u, 1001u}) {
      std::vector<std::uint8_t> idx(n);
      // The mask keeps each random index within bits bits, so every index is valid for that width.
      for (auto& i : idx) i = static_cast<std::uint8_t>(rng() & ((1u << bits) - 1));
      const std::vector<std::uint8_t> packed = pack_indices(idx, bits);
      EXPECT_EQ(packed.size(), packed_bytes_needed(n, bits));
      EXPECT_EQ(unpack_indices(packed, n, bits), idx) << "bits " << bits << " n " << n;
    }
  }
  const std::uint8_t two_bit[] = {0, 1, 2, 3};
  // 0xE4 is 11 10 01 00 in binary: the first index sits in the lowest two bits and the fourth in
  // the highest.
  EXPECT_EQ(pack_indices(two_bit, 2), std::vector<std::uint8_t>{0xE4});
  const std::uint8_t too_wide[] = {1, 4};
  EXPECT_EQ(expect_error([&] { pack_indices(too_wide, 2); }).kind(), ErrorKind::Quant);
  // Width 5 is refused even though both values fit in five bits.
  EXPECT_EQ(expect_error([&] { pack_indices(too_wide, 5); }).kind(), ErrorKind::Quant);
}

TEST(EncodeCodebook, DecodesThroughTheLoaderWithinTheReportedError) {
  struct Case {
    unsigned bits;
    std::uint64_t rows, cols, group;
    bool rotate;
    double bound;  // a sanity ceiling on the relative error of heavy-tailed data
  };
  const Case cases[] = {
      {1, 40, 24, 8, false, 0.8},
      {2, 37, 24, 8, true, 0.5},   // 3 padding rows; tiles 32, 4, 1
      {3, 37, 20, 5, true, 0.3},   // a group's indices end mid-byte
      {3, 30, 7, 3, false, 0.3},
      {4, 64, 48, 16, true, 0.15},
      {4, 33, 16, 0, false, 0.25}, // the default group size; outlier rows unrotated
      {8, 48, 32, 16, true, 0.02},
      {8, 1, 40, 4, true, 0.02},   // one row: nothing to rotate, 3 padding rows
      {2, 5, 16, 64, true, 0.5},   // a group beyond the matrix shrinks to 16 rows
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("bits " + std::to_string(c.bits) + " " + std::to_string(c.rows) + "x" + std::to_string(c.cols) +
                 " group " + std::to_string(c.group) + (c.rotate ? " rotated" : ""));
    // The seed depends on bits and rows, so each case gets different data.
    const std::vector<float> m = heavy_matrix(c.rows, c.cols, c.bits * 100 + static_cast<unsigned>(c.rows));
    CodebookOptions o;
    o.bits = c.bits, o.group_size = c.group, o.rotate = c.rotate, o.seed = 0x1234 + c.rows;
    const EncodedTensor t = encode_codebook(c.rows, c.cols, m, o);

    // Expected group size: rows rounded up to a multiple of 16, capped by the requested group or
    // the default when it is 0. Example: 37 rows, group 8 gives min(48, 8) = 8, G = 5 groups,
    // row_pad 40 - 37 = 3; 5 rows, group 64 gives min(16, 64) = 16.
    const std::uint64_t R = std::min((c.rows + 15) / 16 * 16, c.group ? c.group : group_size_default());
    const std::uint64_t G = (c.rows + R - 1) / R;
    // A single row is never rotated, whatever the option says.
    const bool rotated = c.rotate && c.rows >= 2;
    EXPECT_EQ(t.entry["kind"], "codebook");
    EXPECT_EQ(t.entry["bits"], c.bits);
    EXPECT_EQ(t.entry["group_size"], R);
    EXPECT_EQ(t.entry["row_pad"], G * R - c.rows);
    // Element [1] is the codebook size in bytes: G groups times 2^bits entries times 2 bytes each.
    // For 37 rows with 2 bits and group 8 that is 5 * 4 * 2 = 40.
    EXPECT_EQ(t.entry["offsets"]["codebook"][1], G * (1u << c.bits) * 2);
    EXPECT_EQ(t.entry.contains("hadamard"), rotated);
    std::string kind = "q";  // appended, not prefixed: GCC 12 warns falsely on "q" + string
    kind += std::to_string(c.bits);
    kind += rotated ? " group rotated" : " group";
    EXPECT_EQ(t.kind, kind);
    EXPECT_EQ(t.values, c.rows * c.cols);

    const std::vector<float> got = round_trip(t);
    ASSERT_EQ(got.size(), m.size());
    const double actual = rel_rms(got, m);
    // The reported error must match the measured one to within 1e-12 absolute plus 1e-9 relative.
    EXPECT_NEAR(t.rel_rms, actual, 1e-12 + 1e-9 * actual);
    EXPECT_LT(actual, c.bound);
    // Heavy-tailed data never fits in 2^bits levels exactly, so a zero error would mean the decode
    // did not go through quantisation.
    EXPECT_GT(actual, 0.0);

    if (!rotated) {
      // Every value took the level of its group nearest to it.
      const std::uint64_t E = 1u << c.bits;
      const std::uint64_t cb_start = t.entry["offsets"]["codebook"][0];
      for (std::uint64_t e = 0; e < m.size(); ++e) {
        // Each group covers R rows of cols values. Example: 40x24 with R = 8 puts element 200 in
        // group 200 / 192 = 1.
        const std::uint64_t g = e / (R * c.cols);
        float best = INFINITY;
        for (std::uint64_t k = 0; k < E; ++k) {
          // Codebook entries are little-endian f16 values at the codebook offset.
          const std::uint8_t* p = t.bytes.data() + cb_start + (g * E + k) * 2;
          best = std::min(best, std::fabs(f16_to_f32(static_cast<std::uint16_t>(p[0] | (p[1] << 8))) - m[e]));
        }
        // Distances are compared rather than values, so a tie between two equally near levels
        // still passes.
        ASSERT_EQ(std::fabs(got[e] - m[e]), best) << "element " << e;
      }
    }
  }
}

TEST(EncodeCodebook, FitFindsTheLevelsOfDataThatHasNoMore) {
  // Values drawn from exactly 2^bits f16 numbers come back exactly, also with
  // very unequal frequencies (most levels start on the dominant value and
  // must be moved to where they are needed).
  std::mt19937 rng(3);
  for (unsigned bits : {1u, 2u, 3u, 4u}) {
    const unsigned E = 1u << bits;
    std::vector<float> levels;
    // Distinct levels spaced in multiples of 0.125, so each is an exact f16 value.
    for (unsigned k = 0; k < E; ++k) levels.push_back(static_cast<float>(k * k) * 0.125f - 1.0f);
    for (bool skewed : {false, true}) {
      SCOPED_TRACE("bits " + std::to_string(bits) + (skewed ? " skewed" : ""));
      std::vector<float> m(24 * 32);
      for (std::size_t i = 0; i < m.size(); ++i)
        m[i] = skewed && rng() % 10 < 8 ? levels[E / 2] : levels[i % E];
      std::shuffle(m.begin(), m.end(), rng);
      CodebookOptions o;
      // A group of 24 covers every row, so one codebook serves the whole matrix; rotation is off
      // so the values stay on the levels.
      o.bits = bits, o.group_size = 24, o.rotate = false;
      const EncodedTensor t = encode_codebook(24, 32, m, o);
      EXPECT_EQ(t.rel_rms, 0.0);
      EXPECT_EQ(round_trip(t), m);
    }
  }
}

TEST(EncodeCodebook, RotationSpreadsOutlierRows) {
  const std::vector<float> m = heavy_matrix(128, 64, 5);
  CodebookOptions o;
  o.bits = 4, o.group_size = 128, o.seed = 99;
  o.rotate = false;
  const double plain = encode_codebook(128, 64, m, o).rel_rms;
  o.rotate = true;
  const double rotated = encode_codebook(128, 64, m, o).rel_rms;
  // Rotation must cut the error by at least a fifth on this outlier-heavy matrix.
  EXPECT_LT(rotated, 0.8 * plain) << plain << " vs " << rotated;
}

TEST(EncodeCodebook, SameBytesWhateverTheThreadCount) {
  const std::vector<float> m = heavy_matrix(96, 40, 11);
  CodebookOptions o;
  o.bits = 3, o.group_size = 8, o.rotate = true, o.seed = 1;
  const EncodedTensor a = encode_codebook(96, 40, m, o);
  EncodedTensor b;
  {
    // Inside this scope TBB runs on one thread, so the second encode is serial and the comparison
    // shows the parallel split does not change any byte.
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    b = encode_codebook(96, 40, m, o);
  }
  EXPECT_EQ(a.bytes, b.bytes);
  EXPECT_EQ(a.entry, b.entry);
  EXPECT_EQ(a.rel_rms, b.rel_rms);
}

TEST(EncodeCodebook, RefusesBadArguments) {
  std::vector<float> m(6 * 4, 1.0f);
  CodebookOptions o;
  for (unsigned bits : {0u, 5u, 16u}) {
    o.bits = bits;
    EXPECT_EQ(expect_error([&] { encode_codebook(6, 4, m, o); }).kind(), ErrorKind::InvalidParam) << bits;
  }
  o.bits = 4;
  // 5 x 4 is 20 values, but 24 are supplied.
  EXPECT_EQ(expect_error([&] { encode_codebook(5, 4, m, o); }).kind(), ErrorKind::InvalidParam);
  EXPECT_EQ(expect_error([&] { encode_codebook(0, 0, {}, o); }).kind(), ErrorKind::InvalidParam);
  // 2^33 times 2^31 is 2^64, which does not fit in 64 bits; the call must be refused.
  EXPECT_EQ(expect_error([&] { encode_codebook(std::uint64_t{1} << 33, std::uint64_t{1} << 31, m, o); }).kind(),
            ErrorKind::InvalidParam);
  // Index 2 * 4 + 3 is row 2, column 3, which the error message must name.
  m[2 * 4 + 3] = NAN;
  const EngineError e = expect_error([&] { encode_codebook(6, 4, m, o); });
  EXPECT_EQ(e.kind(), ErrorKind::InvalidParam);
  EXPECT_NE(e.message().find("row 2, column 3"), std::string::npos) << e.message();
  m[2 * 4 + 3] = INFINITY;
  EXPECT_EQ(expect_error([&] { encode_codebook(6, 4, m, o); }).kind(), ErrorKind::InvalidParam);
  // A 5 x 5 shape needs 25 values, but 24 are given.
  EXPECT_EQ(expect_error([&] { encode_raw_f32(std::vector<std::uint64_t>{5, 5}, m); }).kind(),
            ErrorKind::InvalidParam);
  // 2^63 times 4 does not fit in 64 bits.
  EXPECT_EQ(expect_error([&] { encode_raw_f16(std::vector<std::uint64_t>{1ull << 63, 4}, m); }).kind(),
            ErrorKind::InvalidParam);
}

}  // namespace
}  // namespace kivo
