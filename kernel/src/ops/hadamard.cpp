// Walsh-Hadamard rotation. A matrix is un-rotated along its rows a strip of
// columns at a time: whole rows are combined (row i with row i + h),
// vectorised over the strip's columns, and a strip stays in cache for every
// stage. Each element sees exactly the operations of the per-column
// definition, in the same order.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include <tbb/enumerable_thread_specific.h>

#include "kivo/base/checked.hpp"
#include "kivo/kernel/error.hpp"
#include "kivo/kernel/parallel.hpp"
#include "kivo/kernel/ops/checks.hpp"
#include "kivo/kernel/ops/dense.hpp"
#include "kivo/kernel/ops/hadamard.hpp"
#include "ops/rotation.hpp"

#if defined(__AVX2__)
#include <immintrin.h>
#define KIVO_HDM_AVX2 1
#endif

namespace kivo {
namespace {

constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ULL;

inline std::uint64_t splitmix_mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

std::vector<float> tile_signs(std::uint64_t seed, std::size_t offset, std::size_t t) {
  std::vector<float> s(t);
  detail::rotation_signs_into(seed, offset, s);
  return s;
}

// dst[c] = a + b, src[c] = a - b over n columns (row i and row i + h).
inline void butterfly_rows(float* a, float* b, std::size_t n) {
  std::size_t c = 0;
#ifdef KIVO_HDM_AVX2
  for (; c + 8 <= n; c += 8) {
    const __m256 x = _mm256_loadu_ps(a + c), y = _mm256_loadu_ps(b + c);
    _mm256_storeu_ps(a + c, _mm256_add_ps(x, y));
    _mm256_storeu_ps(b + c, _mm256_sub_ps(x, y));
  }
#endif
  for (; c < n; ++c) {
    const float x = a[c], y = b[c];
    a[c] = x + y;
    b[c] = x - y;
  }
}

inline void scale_row(float* a, float s, std::size_t n) {
  std::size_t c = 0;
#ifdef KIVO_HDM_AVX2
  const __m256 sv = _mm256_set1_ps(s);
  for (; c + 8 <= n; c += 8) _mm256_storeu_ps(a + c, _mm256_mul_ps(_mm256_loadu_ps(a + c), sv));
#endif
  for (; c < n; ++c) a[c] = a[c] * s;
}

inline void copy_row(float* dst, const float* src, std::size_t n) {
  std::size_t c = 0;
#ifdef KIVO_HDM_AVX2
  for (; c + 8 <= n; c += 8) _mm256_storeu_ps(dst + c, _mm256_loadu_ps(src + c));
#endif
  for (; c < n; ++c) dst[c] = src[c];
}

// dst = src * s
inline void scale_copy(float* dst, const float* src, float s, std::size_t n) {
  std::size_t c = 0;
#ifdef KIVO_HDM_AVX2
  const __m256 sv = _mm256_set1_ps(s);
  for (; c + 8 <= n; c += 8) _mm256_storeu_ps(dst + c, _mm256_mul_ps(_mm256_loadu_ps(src + c), sv));
#endif
  for (; c < n; ++c) dst[c] = src[c] * s;
}

// dst = (src * s1) * s2
inline void scale2_copy(float* dst, const float* src, float s1, float s2, std::size_t n) {
  std::size_t c = 0;
#ifdef KIVO_HDM_AVX2
  const __m256 v1 = _mm256_set1_ps(s1), v2 = _mm256_set1_ps(s2);
  for (; c + 8 <= n; c += 8)
    _mm256_storeu_ps(dst + c, _mm256_mul_ps(_mm256_mul_ps(_mm256_loadu_ps(src + c), v1), v2));
#endif
  for (; c < n; ++c) dst[c] = (src[c] * s1) * s2;
}

// One contiguous vector: the small strides butterfly within a register's
// reach one element at a time, the large ones run eight pairs per step.
void fwht_contig(float* x, std::size_t n) {
  for (std::size_t h = 1; h < n; h *= 2)
    for (std::size_t s = 0; s < n; s += 2 * h) butterfly_rows(x + s, x + s + h, h);
  const float inv = 1.0f / std::sqrt(static_cast<float>(n));
  scale_row(x, inv, n);
}

// One stage of the butterfly network over N values held in registers: pairs
// (u, u + St) for every u whose St bit is clear. Indices are compile-time so
// the values never leave registers.
template <std::size_t St, std::size_t N, class T, class Bf>
inline void net_stage(T (&v)[N], Bf bf) {
  [&]<std::size_t... P>(std::index_sequence<P...>) {
    (bf(v[(P / St) * 2 * St + P % St], v[(P / St) * 2 * St + P % St + St]), ...);
  }(std::make_index_sequence<N / 2>{});
}

template <std::size_t N, class T, class Bf>
inline void net(T (&v)[N], Bf bf) {
  if constexpr (N >= 2) net_stage<1>(v, bf);
  if constexpr (N >= 4) net_stage<2>(v, bf);
  if constexpr (N >= 8) net_stage<4>(v, bf);
}

// Stages h, 2h, .., h * 2^(R-1) of the butterflies over rows [0, t) of a
// contiguous block with rows of n floats: 2^R rows are loaded, combined in
// registers through R stages and stored, so the block is streamed once per R
// stages. Each element still sees the stages in increasing order.
template <int R>
void fused_stages(float* buf, std::size_t t, std::size_t n, std::size_t h) {
  constexpr std::size_t kRows = std::size_t{1} << R;
  const std::size_t span = h * kRows;
  for (std::size_t s = 0; s < t; s += span)
    for (std::size_t i = s; i < s + h; ++i) {
      float* row[kRows];
      for (std::size_t m = 0; m < kRows; ++m) row[m] = buf + (i + m * h) * n;
      std::size_t c = 0;
#ifdef KIVO_HDM_AVX2
      for (; c + 8 <= n; c += 8) {
        __m256 v[kRows];
#pragma GCC unroll 8
        for (std::size_t m = 0; m < kRows; ++m) v[m] = _mm256_loadu_ps(row[m] + c);
        net(v, [](__m256& a, __m256& b) {
          const __m256 x = a;
          a = _mm256_add_ps(x, b);
          b = _mm256_sub_ps(x, b);
        });
#pragma GCC unroll 8
        for (std::size_t m = 0; m < kRows; ++m) _mm256_storeu_ps(row[m] + c, v[m]);
      }
#endif
      for (; c < n; ++c) {
        float v[kRows];
        for (std::size_t m = 0; m < kRows; ++m) v[m] = row[m][c];
        net(v, [](float& a, float& b) {
          const float x = a;
          a = x + b;
          b = x - b;
        });
        for (std::size_t m = 0; m < kRows; ++m) row[m][c] = v[m];
      }
    }
}

// Stages h_begin, 2 h_begin, .. < h_end over a t-row block, three at a time.
void stages(float* buf, std::size_t t, std::size_t n, std::size_t h_begin, std::size_t h_end) {
  std::size_t h = h_begin;
  while (h < h_end) {
    if (h * 8 <= h_end) {
      fused_stages<3>(buf, t, n, h);
      h *= 8;
    } else if (h * 4 <= h_end) {
      fused_stages<2>(buf, t, n, h);
      h *= 4;
    } else {
      fused_stages<1>(buf, t, n, h);
      h *= 2;
    }
  }
}

// All butterflies of a t-row block (t a power of two): first every stage that
// stays within blocks small enough for L1, block by block, then the wider
// stages over the whole block.
void butterflies(float* buf, std::size_t t, std::size_t n) {
  constexpr std::size_t kL1Bytes = 16 * 1024;
  std::size_t b = std::bit_floor(std::max<std::size_t>(2, kL1Bytes / (n * sizeof(float))));
  b = std::min(b, t);
  for (std::size_t r0 = 0; r0 < t; r0 += b) stages(buf + r0 * n, b, n, 1, b);
  stages(buf, t, n, b, t);
}

// Transforms columns [c0, c1) of one tile (t rows starting at base, rows
// `cols` apart). The strip is gathered into buf (t x n, contiguous) first:
// in place, rows a power of two apart would land in a handful of cache sets
// and thrash. Forward signs are applied while gathering, the scale and the
// inverse signs while scattering back: the same operations, in the same
// order, as signs, butterflies, scale, signs.
void transform_strip(float* base, std::size_t t, std::size_t cols, std::size_t c0, std::size_t c1,
                     const float* sign, bool inverse, float* buf) {
  const std::size_t n = c1 - c0;
  // Rows far apart defeat the hardware prefetchers: ask for them ahead.
  constexpr std::size_t kAhead = 24;
  for (std::size_t k = 0; k < t; ++k) {
    const float* src = base + k * cols + c0;
    float* dst = buf + k * n;
#ifdef KIVO_HDM_AVX2
    if (k + kAhead < t)
      for (std::size_t c = 0; c < n; c += 16)
        _mm_prefetch(reinterpret_cast<const char*>(src + kAhead * cols + c), _MM_HINT_T0);
#endif
    if (sign != nullptr && !inverse)
      scale_copy(dst, src, sign[k], n);
    else
      copy_row(dst, src, n);
  }
  if (t > 1) butterflies(buf, t, n);
  const float inv = 1.0f / std::sqrt(static_cast<float>(t));
  for (std::size_t k = 0; k < t; ++k) {
    const float* row = buf + k * n;
    float* dst = base + k * cols + c0;
    if (t > 1 && sign != nullptr && inverse)
      scale2_copy(dst, row, inv, sign[k], n);
    else if (t > 1)
      scale_copy(dst, row, inv, n);
    else if (sign != nullptr && inverse)
      scale_copy(dst, row, sign[k], n);
    else
      copy_row(dst, row, n);
  }
}

std::string tiles_text(std::span<const std::size_t> tiles) {
  std::string s = "[";
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(tiles[i]);
  }
  return s + "]";
}

}  // namespace

std::uint64_t hadamard_tile_seed(std::uint64_t seed, std::size_t offset) noexcept {
  return seed ^ (static_cast<std::uint64_t>(offset) * kGolden);
}

namespace detail {

void rotation_signs_into(std::uint64_t seed, std::size_t offset, std::span<float> out) {
  std::uint64_t state = hadamard_tile_seed(seed, offset);
  for (float& s : out) {
    state += kGolden;
    s = (splitmix_mix(state) & 1) ? -1.0f : 1.0f;
  }
}

void check_rotation_cover(std::size_t rows, std::span<const std::size_t> tiles) {
  unsigned __int128 cover = 0;
  bool zero_tile = false;
  for (std::size_t t : tiles) {
    cover += t;
    zero_tile = zero_tile || t == 0;
  }
  if (zero_tile || cover != rows)
    throw EngineError::shape_mismatch("hadamard tiles " + tiles_text(tiles) + " cover " +
                                      u128_text(cover) + " != rows " + std::to_string(rows));
}

void check_fwht_length(std::size_t n) {
  if (!std::has_single_bit(n)) throw EngineError::shape_mismatch("fwht length must be power of two");
}

}  // namespace detail

void fwht(std::span<float> x) {
  const std::size_t n = x.size();
  detail::check_fwht_length(n);
  if (n == 1) return;
  fwht_contig(x.data(), n);
}

std::vector<std::size_t> pow2_tile_sizes(std::size_t n) {
  if (n == 0) throw EngineError::shape_mismatch("pow2_tile_sizes expects k>=1");
  std::vector<std::size_t> tiles;
  while (n != 0) {
    const std::size_t p = std::bit_floor(n);
    tiles.push_back(p);
    n -= p;
  }
  return tiles;
}

void hadamard_blocked_rows_tiles(std::span<float> data, std::size_t rows, std::size_t cols,
                                 bool signs, std::uint64_t seed, bool inverse,
                                 std::span<const std::size_t> tiles) {
  const auto len = detail::checked_mul(rows, cols);
  if (rows == 0 || cols == 0 || !len || data.size() != *len)
    throw EngineError::shape_mismatch("hadamard_blocked_rows shape mismatch");
  detail::check_rotation_cover(rows, tiles);
  // Strips of columns sized so one strip of the tallest tile stays in L2.
  constexpr std::size_t kStripBytes = 512 * 1024;
  std::size_t offset = 0;
  for (std::size_t t : tiles) {
    // Every column of a tile would fail alike; refuse before touching the tile.
    detail::check_fwht_length(t);
    std::vector<float> sign;
    if (signs) sign = tile_signs(seed, offset, t);
    if (signs || t > 1) {
      float* base = data.data() + offset * cols;
      std::size_t strip = kStripBytes / (t * sizeof(float));
      strip = std::max<std::size_t>(16, strip & ~std::size_t{15});
      const std::size_t nstrips = (cols + strip - 1) / strip;
      const float* sp = signs ? sign.data() : nullptr;
      // One working block per worker for the whole tile; every element is
      // written before it is read, so it needs no clearing.
      const std::size_t block = t * std::min(strip, cols);
      tbb::enumerable_thread_specific<std::unique_ptr<float[]>> blocks(
          [block] { return std::make_unique_for_overwrite<float[]>(block); });
      par::for_range(0, nstrips, [&](std::size_t s0, std::size_t s1) {
        float* buf = blocks.local().get();
        for (std::size_t si = s0; si < s1; ++si) {
          const std::size_t c0 = si * strip, c1 = std::min(cols, c0 + strip);
          transform_strip(base, t, cols, c0, c1, sp, inverse, buf);
        }
      });
    }
    offset += t;
  }
}

std::vector<float> hdm_linear(std::span<const float> x, std::span<const float> w,
                              std::size_t out_f, std::size_t in_f, bool signs,
                              std::uint64_t seed) {
  std::vector<float> y = linear(x, w, out_f, in_f);
  if (out_f == 0 || y.size() % out_f != 0)
    throw EngineError::shape_mismatch("hdm_linear output not divisible by out_f");
  // No rows: nothing to rotate (and out_f, unbounded by any buffer then, must
  // not size the sign vectors).
  if (y.empty()) return y;
  const std::vector<std::size_t> tiles = pow2_tile_sizes(out_f);
  std::size_t offset = 0;
  for (std::size_t t : tiles) {
    std::vector<float> sign;
    if (signs) sign = tile_signs(seed, offset, t);
    for (std::size_t r0 = 0; r0 < y.size(); r0 += out_f) {
      float* v = y.data() + r0 + offset;
      if (t > 1) fwht_contig(v, t);
      if (signs)
        for (std::size_t k = 0; k < t; ++k) v[k] = v[k] * sign[k];
    }
    offset += t;
  }
  return y;
}

}  // namespace kivo
