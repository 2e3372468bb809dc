// Matrix products. linear_cpu's per-element arithmetic is fixed (four
// fused-multiply-add partial sums by element index mod 4, combined
// ((s0 + s1) + s2) + s3, then the tail with plain multiply-then-add), so the
// SIMD code keeps those four sums of one output in four adjacent lanes: a
// 256-bit accumulator holds two outputs, a 512-bit one four, and every lane
// performs exactly the scalar sequence of its own partial sum. Speed comes from streaming many
// outputs at once (decode) and register blocking over rows (prefill), never
// from reordering a sum.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <string>

#include "kivo/kernel/aligned.hpp"
#include "kivo/kernel/error.hpp"
#include "kivo/kernel/parallel.hpp"
#include "kivo/kernel/ops/checks.hpp"
#include "ops/simd.hpp"
#include "kivo/kernel/ops/dense.hpp"

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#define KIVO_LINEAR_AVX2 1
#endif

namespace kivo {
namespace {

// Checks the shapes and returns the number of rows.
std::size_t linear_rows(std::size_t xlen, std::size_t wlen, std::size_t out_f, std::size_t in_f) {
  if (in_f == 0 ? xlen != 0 : xlen % in_f != 0)
    throw EngineError::shape_mismatch("linear x len " + std::to_string(xlen) +
                                      " not divisible by in_f " + std::to_string(in_f));
  const auto want = detail::checked_mul(out_f, in_f);
  if (!want || wlen != *want)
    throw EngineError::shape_mismatch("linear weight length mismatch: got " + std::to_string(wlen) +
                                      " want out_f*in_f=" + std::to_string(out_f) + "*" +
                                      std::to_string(in_f) + "=" + detail::product_text(out_f, in_f));
  // An empty x with an empty w and in_f = 0 has no rows: the result is empty.
  return in_f == 0 ? 0 : xlen / in_f;
}

std::size_t output_len(std::size_t rows, std::size_t out_f) {
  const auto n = detail::checked_mul(rows, out_f);
  if (!n) throw std::bad_alloc();
  return *n;
}

// Combines four partial sums and adds the in_f mod 4 tail in element order.
inline float finish_dot(const float s[4], const float* x, const float* w, std::size_t n4,
                        std::size_t in_f) {
  float acc = ((s[0] + s[1]) + s[2]) + s[3];
  for (std::size_t i = n4; i < in_f; ++i) acc = acc + x[i] * w[i];
  return acc;
}

#ifdef KIVO_LINEAR_AVX2

#ifndef __AVX512F__
// Accumulates R rows of x against 2P weight rows over elements [i0, i1)
// (multiples of 4). acc[r][p] holds the partial sums of outputs 2p (low lane
// group) and 2p + 1 (high lane group) for row r.
template <int R, int P>
inline void micro_tile_avx2(const float* x, std::size_t x_stride, const float* const* wr, std::size_t i0,
                       std::size_t i1, __m256 (&acc)[R][P]) {
  for (std::size_t i = i0; i < i1; i += 4) {
    __m256 wv[P];
    for (int p = 0; p < P; ++p)
      wv[p] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(wr[2 * p] + i)),
                                   _mm_loadu_ps(wr[2 * p + 1] + i), 1);
    for (int r = 0; r < R; ++r) {
      const __m256 xv = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(x + r * x_stride + i));
      for (int p = 0; p < P; ++p) acc[r][p] = _mm256_fmadd_ps(xv, wv[p], acc[r][p]);
    }
  }
}

// Whole dot products of R rows x up to 2P outputs starting at output j0, with
// the accumulators in registers for the full length (x rows stay in cache).
template <int R, int P>
void stream_tile_avx2(const float* x, const float* w, std::size_t in_f, std::size_t j0,
                 std::size_t nj, float* y, std::size_t out_f) {
  const std::size_t n4 = in_f & ~std::size_t{3};
  const float* wr[2 * P];
  for (int q = 0; q < 2 * P; ++q)
    wr[q] = w + (j0 + std::min<std::size_t>(static_cast<std::size_t>(q), nj - 1)) * in_f;
  __m256 acc[R][P];
  for (int r = 0; r < R; ++r)
    for (int p = 0; p < P; ++p) acc[r][p] = _mm256_setzero_ps();
  micro_tile_avx2<R, P>(x, in_f, wr, 0, n4, acc);
  for (int r = 0; r < R; ++r) {
    for (int p = 0; p < P; ++p) {
      alignas(32) float s[8];
      _mm256_store_ps(s, acc[r][p]);
      for (int h = 0; h < 2; ++h) {
        const std::size_t q = static_cast<std::size_t>(2 * p + h);
        if (q >= nj) break;
        y[r * out_f + j0 + q] = finish_dot(s + 4 * h, x + r * in_f, wr[q], n4, in_f);
      }
    }
  }
}
#endif

#ifdef __AVX512F__
// Decode tile: 4P outputs, four per 512-bit accumulator. Each step reads a
// whole cache line (16 floats) of four weight rows and regroups the 128-bit
// blocks so that vector c holds elements 4c..4c+3 of all four rows; the FMAs
// then run c = 0..3 in order, so every lane still adds its own partial sum's
// products in element order.
template <int P>
void stream_tile(const float* x, const float* w, std::size_t in_f, std::size_t j0, std::size_t nj,
                 float* y) {
  const float* wr[4 * P];
  for (int q = 0; q < 4 * P; ++q)
    wr[q] = w + (j0 + std::min<std::size_t>(static_cast<std::size_t>(q), nj - 1)) * in_f;
  const std::size_t n16 = in_f & ~std::size_t{15}, n4 = in_f & ~std::size_t{3};
  __m512 acc[P];
  for (int p = 0; p < P; ++p) acc[p] = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i < n16; i += 16) {
    __m512 xv[4];
    for (int c = 0; c < 4; ++c) xv[c] = _mm512_maskz_broadcast_f32x4(0xFFFF, _mm_loadu_ps(x + i + 4 * c));
    for (int p = 0; p < P; ++p) {
      const __m512 r0 = _mm512_loadu_ps(wr[4 * p] + i), r1 = _mm512_loadu_ps(wr[4 * p + 1] + i);
      const __m512 r2 = _mm512_loadu_ps(wr[4 * p + 2] + i), r3 = _mm512_loadu_ps(wr[4 * p + 3] + i);
      // Masked forms: GCC 12 warns about the plain ones (undefined pass-through).
      const __m512 t0 = _mm512_maskz_shuffle_f32x4(0xFFFF, r0, r1, 0x44);
      const __m512 t1 = _mm512_maskz_shuffle_f32x4(0xFFFF, r0, r1, 0xEE);
      const __m512 t2 = _mm512_maskz_shuffle_f32x4(0xFFFF, r2, r3, 0x44);
      const __m512 t3 = _mm512_maskz_shuffle_f32x4(0xFFFF, r2, r3, 0xEE);
      acc[p] = _mm512_fmadd_ps(xv[0], _mm512_maskz_shuffle_f32x4(0xFFFF, t0, t2, 0x88), acc[p]);
      acc[p] = _mm512_fmadd_ps(xv[1], _mm512_maskz_shuffle_f32x4(0xFFFF, t0, t2, 0xDD), acc[p]);
      acc[p] = _mm512_fmadd_ps(xv[2], _mm512_maskz_shuffle_f32x4(0xFFFF, t1, t3, 0x88), acc[p]);
      acc[p] = _mm512_fmadd_ps(xv[3], _mm512_maskz_shuffle_f32x4(0xFFFF, t1, t3, 0xDD), acc[p]);
    }
  }
  for (; i < n4; i += 4) {
    const __m512 xv = _mm512_maskz_broadcast_f32x4(0xFFFF, _mm_loadu_ps(x + i));
    for (int p = 0; p < P; ++p) {
      const __m256 lo = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(wr[4 * p] + i)),
                                             _mm_loadu_ps(wr[4 * p + 1] + i), 1);
      const __m256 hi = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(wr[4 * p + 2] + i)),
                                             _mm_loadu_ps(wr[4 * p + 3] + i), 1);
      acc[p] = _mm512_fmadd_ps(xv, _mm512_insertf32x8(_mm512_castps256_ps512(lo), hi, 1), acc[p]);
    }
  }
  for (int p = 0; p < P; ++p) {
    alignas(64) float s[16];
    _mm512_store_ps(s, acc[p]);
    for (int u = 0; u < 4; ++u) {
      const std::size_t q = static_cast<std::size_t>(4 * p + u);
      if (q >= nj) break;
      y[j0 + q] = finish_dot(s + 4 * u, x, wr[q], n4, in_f);
    }
  }
}
constexpr std::size_t kStreamBlock = 8;
inline void stream_block(const float* x, const float* w, std::size_t in_f, std::size_t j0,
                         std::size_t nj, float* y) {
  stream_tile<2>(x, w, in_f, j0, nj, y);
}
#else
constexpr std::size_t kStreamBlock = 4;
inline void stream_block(const float* x, const float* w, std::size_t in_f, std::size_t j0,
                         std::size_t nj, float* y) {
  stream_tile_avx2<1, 2>(x, w, in_f, j0, nj, y, 0);
}
#endif

// Decode-shaped products (few rows): parallel over blocks of outputs, each
// weight row streamed once per row of x (a block's rows stay in L2 between
// rows of x).
void linear_stream(const float* x, const float* w, std::size_t rows, std::size_t out_f,
                   std::size_t in_f, float* y) {
  const std::size_t blocks = (out_f + kStreamBlock - 1) / kStreamBlock;
  par::for_range(0, blocks, [&](std::size_t b0, std::size_t b1) {
    for (std::size_t b = b0; b < b1; ++b) {
      const std::size_t j0 = b * kStreamBlock;
      const std::size_t nj = std::min(kStreamBlock, out_f - j0);
      for (std::size_t r = 0; r < rows; ++r) stream_block(x + r * in_f, w, in_f, j0, nj, y + r * out_f);
    }
  });
}

// Prefill-shaped products: macro tiles of kMB rows x kNB outputs, blocked over
// in_f in chunks of kKC. Each chunk of the weight block is first copied into
// a group-interleaved panel (per step of four elements, the four weights of
// each of the kG outputs of a vector, side by side), so the micro kernel reads
// it with one aligned load and the weight rows, often 4 KiB apart, no longer
// fight over the same L1 sets. The partial sums live in a per-thread buffer
// between chunks; storing and reloading them changes no value. A tile spans
// many rows so that each weight chunk, which a prompt's first product reads
// from memory, is packed once for all of them; the next chunk's weights are
// fetched while the current one is multiplied.
#ifdef __AVX512F__
using Vec = __m512;
constexpr std::size_t kG = 4;  // outputs per vector (four lanes each)
inline Vec vzero() { return _mm512_setzero_ps(); }
inline Vec vload(const float* p) { return _mm512_load_ps(p); }
inline void vstore(float* p, Vec v) { _mm512_store_ps(p, v); }
// The masked form: GCC 12 warns about the plain one (undefined pass-through).
inline Vec vbcast4(const float* p) { return _mm512_maskz_broadcast_f32x4(0xFFFF, _mm_loadu_ps(p)); }
inline Vec vfma(Vec a, Vec b, Vec c) { return _mm512_fmadd_ps(a, b, c); }
constexpr int kMR = 6, kNP = 4;  // 24 accumulators of 32 registers
#else
using Vec = __m256;
constexpr std::size_t kG = 2;
inline Vec vzero() { return _mm256_setzero_ps(); }
inline Vec vload(const float* p) { return _mm256_load_ps(p); }
inline void vstore(float* p, Vec v) { _mm256_store_ps(p, v); }
inline Vec vbcast4(const float* p) { return _mm256_broadcast_ps(reinterpret_cast<const __m128*>(p)); }
inline Vec vfma(Vec a, Vec b, Vec c) { return _mm256_fmadd_ps(a, b, c); }
constexpr int kMR = 4, kNP = 3;  // 12 accumulators of 16 registers
#endif
constexpr std::size_t kVL = 4 * kG;  // floats per vector
constexpr std::size_t kMB = 192, kNB = 48, kKC = 128;
constexpr std::size_t kGroups = kNB / kG;
constexpr std::size_t kAccStride = kNB * 4;  // floats per row of partial sums; output j at 4j

template <int R, int P>
inline void packed_step(const float* x, std::size_t x_stride, const float* panel, std::size_t steps,
                        float* accbuf) {
  Vec acc[R][P];
  for (int r = 0; r < R; ++r)
    for (int p = 0; p < P; ++p) acc[r][p] = vload(accbuf + r * kAccStride + p * kVL);
  for (std::size_t s = 0; s < steps; ++s) {
    Vec wv[P];
    for (int p = 0; p < P; ++p) wv[p] = vload(panel + (p * steps + s) * kVL);
    for (int r = 0; r < R; ++r) {
      const Vec xv = vbcast4(x + r * x_stride + 4 * s);
      for (int p = 0; p < P; ++p) acc[r][p] = vfma(xv, wv[p], acc[r][p]);
    }
  }
  for (int r = 0; r < R; ++r)
    for (int p = 0; p < P; ++p) vstore(accbuf + r * kAccStride + p * kVL, acc[r][p]);
}

template <int R>
void packed_rows(const float* x, std::size_t in_f, const float* panel, std::size_t groups,
                 std::size_t steps, float* accbuf) {
  std::size_t q = 0;
  for (; q + kNP <= groups; q += kNP)
    packed_step<R, kNP>(x, in_f, panel + q * steps * kVL, steps, accbuf + q * kVL);
  for (; q < groups; ++q) packed_step<R, 1>(x, in_f, panel + q * steps * kVL, steps, accbuf + q * kVL);
}

template <int R>
void packed_rows_tail(std::size_t left, const float* x, std::size_t in_f, const float* panel,
                      std::size_t groups, std::size_t steps, float* accbuf) {
  if constexpr (R > 0) {
    if (left == static_cast<std::size_t>(R))
      packed_rows<R>(x, in_f, panel, groups, steps, accbuf);
    else
      packed_rows_tail<R - 1>(left, x, in_f, panel, groups, steps, accbuf);
  }
}

// Copies weights [i0, i0 + 4*steps) of outputs jb..jb+nb-1 into the panel. A
// missing output of the last group repeats the group's first row; its sums are
// never read.
void pack_panel(const float* w, std::size_t in_f, std::size_t jb, std::size_t nb, std::size_t i0,
                std::size_t steps, float* panel) {
  const std::size_t groups = (nb + kG - 1) / kG;
  for (std::size_t q = 0; q < groups; ++q) {
    const float* src[kG];
    for (std::size_t u = 0; u < kG; ++u) {
      const std::size_t j = q * kG + u < nb ? q * kG + u : q * kG;
      src[u] = w + (jb + j) * in_f + i0;
    }
    float* dst = panel + q * steps * kVL;
    for (std::size_t s = 0; s < steps; ++s)
      for (std::size_t u = 0; u < kG; ++u)
        _mm_store_ps(dst + s * kVL + 4 * u, _mm_loadu_ps(src[u] + 4 * s));
  }
}

#ifdef __AVX512F__
// finish_dot of the kG outputs of one vector when in_f has no tail: lane
// 4u of ((s + s[1]) + s[2]) + s[3] is ((s0 + s1) + s2) + s3 of output u.
inline void finish_group(const float* sums, float* y) {
  const __m512 s = _mm512_load_ps(sums);
  __m512 t = _mm512_add_ps(s, _mm512_maskz_permute_ps(0xFFFF, s, 0x01));
  t = _mm512_add_ps(t, _mm512_maskz_permute_ps(0xFFFF, s, 0x02));
  t = _mm512_add_ps(t, _mm512_maskz_permute_ps(0xFFFF, s, 0x03));
  _mm_storeu_ps(y, _mm512_maskz_extractf32x4_ps(0xF, _mm512_maskz_compress_ps(0x1111, t), 0));
}
#else
inline void finish_group(const float* sums, float* y) {
  const __m256 s = _mm256_load_ps(sums);
  __m256 t = _mm256_add_ps(s, _mm256_permute_ps(s, 0x01));
  t = _mm256_add_ps(t, _mm256_permute_ps(s, 0x02));
  t = _mm256_add_ps(t, _mm256_permute_ps(s, 0x03));
  y[0] = _mm256_cvtss_f32(t);
  y[1] = _mm_cvtss_f32(_mm256_extractf128_ps(t, 1));
}
#endif

// Asks for weights [i0, i0 + n) of outputs jb..jb+nb-1 ahead of their packing.
inline void prefetch_chunk(const float* w, std::size_t in_f, std::size_t jb, std::size_t nb,
                           std::size_t i0, std::size_t n) {
  for (std::size_t j = 0; j < nb; ++j) detail::prefetch_span(w + (jb + j) * in_f + i0, n);
}

// The partial sums of one tile: too large for a worker's stack (a host
// thread joining the pool may have a small one), so each thread keeps one.
float* tile_sums() {
  thread_local AlignedBuffer buf(kMB * kAccStride);
  return buf.data();
}

void linear_blocked(const float* x, const float* w, std::size_t rows, std::size_t out_f,
                    std::size_t in_f, float* y) {
  const std::size_t n4 = in_f & ~std::size_t{3};
  const std::size_t rblocks = (rows + kMB - 1) / kMB;
  const std::size_t jblocks = (out_f + kNB - 1) / kNB;
  // Output blocks vary fastest so neighbouring tasks share rows of x.
  par::for_range(0, rblocks * jblocks, [&](std::size_t t0, std::size_t t1) {
    float* accbuf = tile_sums();
    alignas(64) float panel[kNB * kKC];
    for (std::size_t t = t0; t < t1; ++t) {
      const std::size_t rb = (t / jblocks) * kMB, jb = (t % jblocks) * kNB;
      const std::size_t mr = std::min(kMB, rows - rb), nb = std::min(kNB, out_f - jb);
      const std::size_t groups = (nb + kG - 1) / kG;
      std::memset(accbuf, 0, mr * kAccStride * sizeof(float));
      for (std::size_t i0 = 0; i0 < n4; i0 += kKC) {
        const std::size_t steps = std::min(n4 - i0, kKC) / 4;
        pack_panel(w, in_f, jb, nb, i0, steps, panel);
        if (i0 + kKC < n4) prefetch_chunk(w, in_f, jb, nb, i0 + kKC, std::min(n4 - i0 - kKC, kKC));
        const float* xb = x + rb * in_f + i0;
        std::size_t r = 0;
        for (; r + kMR <= mr; r += kMR)
          packed_rows<kMR>(xb + r * in_f, in_f, panel, groups, steps, accbuf + r * kAccStride);
        packed_rows_tail<kMR - 1>(mr - r, xb + r * in_f, in_f, panel, groups, steps,
                                  accbuf + r * kAccStride);
      }
      for (std::size_t r = 0; r < mr; ++r) {
        float* yr = y + (rb + r) * out_f + jb;
        const float* sums = accbuf + r * kAccStride;
        std::size_t j = 0;
        if (n4 == in_f)
          for (; j + kG <= nb; j += kG) finish_group(sums + j * 4, yr + j);
        for (; j < nb; ++j) yr[j] = finish_dot(sums + j * 4, x + (rb + r) * in_f, w + (jb + j) * in_f, n4, in_f);
      }
    }
  });
}

#else

// Portable form: one output per work item, the arithmetic written out.
void linear_items(const float* x, const float* w, std::size_t rows, std::size_t out_f,
                  std::size_t in_f, float* y) {
  const std::size_t n4 = in_f & ~std::size_t{3};
  par::for_each(0, rows * out_f, [&](std::size_t item) {
    const std::size_t r = item / out_f, j = item % out_f;
    const float* xr = x + r * in_f;
    const float* wj = w + j * in_f;
    float s[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (std::size_t i = 0; i < n4; i += 4)
      for (std::size_t k = 0; k < 4; ++k) s[k] = std::fma(xr[i + k], wj[i + k], s[k]);
    y[item] = finish_dot(s, xr, wj, n4, in_f);
  });
}

#endif

void linear_cpu_raw(const float* x, const float* w, std::size_t rows, std::size_t out_f,
                    std::size_t in_f, float* y) {
  if (rows == 0 || out_f == 0) return;
  if (in_f == 0) {
    std::fill(y, y + rows * out_f, 0.0f);
    return;
  }
#ifdef KIVO_LINEAR_AVX2
  if (rows < 4)
    linear_stream(x, w, rows, out_f, in_f, y);
  else
    linear_blocked(x, w, rows, out_f, in_f, y);
#else
  linear_items(x, w, rows, out_f, in_f, y);
#endif
}

}  // namespace

std::vector<float> linear_cpu(std::span<const float> x, std::span<const float> w,
                              std::size_t out_f, std::size_t in_f) {
  const std::size_t rows = linear_rows(x.size(), w.size(), out_f, in_f);
  std::vector<float> y(output_len(rows, out_f));
  linear_cpu_raw(x.data(), w.data(), rows, out_f, in_f, y.data());
  return y;
}

void linear_cpu_into(std::span<const float> x, std::span<const float> w, std::size_t out_f,
                     std::size_t in_f, std::span<float> out) {
  const std::size_t rows = linear_rows(x.size(), w.size(), out_f, in_f);
  const auto want = detail::checked_mul(rows, out_f);
  if (!want || out.size() != *want)
    throw EngineError::shape_mismatch("linear output length mismatch: got " +
                                      std::to_string(out.size()) + " want " +
                                      detail::product_text(rows, out_f));
  linear_cpu_raw(x.data(), w.data(), rows, out_f, in_f, out.data());
}

std::vector<float> linear(std::span<const float> x, std::span<const float> w, std::size_t out_f,
                          std::size_t in_f) {
  const std::size_t rows = linear_rows(x.size(), w.size(), out_f, in_f);
  std::vector<float> y(output_len(rows, out_f));
  // Without rows out_f is bounded by nothing: never loop over it.
  if (rows == 0) return y;
  std::size_t j_done = 0;
#ifdef KIVO_LINEAR_AVX2
  // Eight outputs at a time, one per lane: 8 x 8 weight blocks are transposed
  // in registers so lane u adds w[j0 + u][i] * x[i] for i in order, exactly
  // its own running sum.
  const std::size_t i8 = in_f & ~std::size_t{7};
  for (; j_done + 8 <= out_f; j_done += 8) {
    const float* wb = w.data() + j_done * in_f;
    for (std::size_t r = 0; r < rows; ++r) {
      const float* xr = x.data() + r * in_f;
      __m256 acc = _mm256_setzero_ps();
      for (std::size_t i = 0; i < i8; i += 8) {
        __m256 t[8];
        for (std::size_t u = 0; u < 8; ++u) t[u] = _mm256_loadu_ps(wb + u * in_f + i);
        detail::transpose8(t);
        for (std::size_t u = 0; u < 8; ++u)
          acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(xr[i + u]), t[u]));
      }
      alignas(32) float s[8];
      _mm256_store_ps(s, acc);
      for (std::size_t u = 0; u < 8; ++u) {
        float sum = s[u];
        for (std::size_t i = i8; i < in_f; ++i) sum = sum + xr[i] * wb[u * in_f + i];
        y[r * out_f + j_done + u] = sum;
      }
    }
  }
#endif
  for (std::size_t r = 0; r < rows; ++r) {
    const float* xr = x.data() + r * in_f;
    for (std::size_t j = j_done; j < out_f; ++j) {
      const float* wj = w.data() + j * in_f;
      float acc = 0.0f;
      for (std::size_t i = 0; i < in_f; ++i) acc = acc + xr[i] * wj[i];
      y[r * out_f + j] = acc;
    }
  }
  return y;
}

}  // namespace kivo
