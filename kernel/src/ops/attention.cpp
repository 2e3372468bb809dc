// Multi-head attention with grouped key/value heads: the one-row path (a
// decode step, and the reference every prompt row must equal) and the entry
// points. Every score is one running sum over the head width in element
// order; the SIMD path computes eight positions at once (one per lane, keys
// transposed in registers) so each lane performs exactly its position's
// scalar sequence. The value sum is vectorised across the head width, again
// one lane per output element. The prompt pass's vector blocks live in
// attention_prompt_avx512.cpp.
#include "kivo/kernel/ops/attention.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "kivo/kernel/error.hpp"
#include "kivo/kernel/parallel.hpp"
#include "kivo/kernel/ops/checks.hpp"
#include "kivo/kernel/ops/exp.hpp"
#include "ops/attention_kernels.hpp"
#include "ops/simd.hpp"

#if defined(__AVX2__)
#include <immintrin.h>
#define KIVO_ATTN_AVX2 1
#endif

namespace kivo {
namespace {

using detail::first_visible;
using detail::HeadShape;
using detail::prefetch_span;

// Multiply-adds of one query row above which its kv heads run on the pool.
constexpr std::size_t kParallelWork = std::size_t{1} << 17;

// Cache rows are kv_dim floats apart, and one kv head reads only head_dim of
// each: a few lines per page, too few for the hardware prefetcher to pick up.
// Asking for the rows a few positions ahead keeps the loads from stalling on
// memory latency; it changes no arithmetic.
constexpr std::size_t kPrefetchAhead = 8;

// The checks shared by every attention entry point.
HeadShape check_heads(std::size_t n_heads, std::size_t n_kv_heads, std::size_t head_dim) {
  if (n_kv_heads == 0 || n_heads == 0 || head_dim == 0 || n_heads % n_kv_heads != 0)
    throw EngineError::shape_mismatch("attention invalid head configuration");
  const auto kv_dim = detail::checked_mul(n_kv_heads, head_dim);
  // n_kv_heads <= n_heads, so a kv width that overflows means the query does too.
  if (!kv_dim) throw EngineError::shape_mismatch("attention q shape");
  return {n_heads, n_kv_heads, head_dim, *kv_dim};
}

void check_kv(std::span<const float> k, std::span<const float> v, std::size_t kv_dim) {
  if (k.size() != v.size() || k.size() % kv_dim != 0)
    throw EngineError::shape_mismatch("attention kv cache shape");
}


// scores[h * T + t] = scale * dot(q_h, k_{t, h / group}) for every query
// head. Positions are the outer loop so the cache is read front to back (its
// rows are position-major); each key block is transposed once and used by all
// query heads of its kv head.
void all_scores(const float* q, const float* k, std::size_t T, const HeadShape& sh, float scale,
                float* scores) {
  const std::size_t hd = sh.head_dim, kv_dim = sh.kv_dim;
  const std::size_t group = sh.n_heads / sh.n_kv_heads;
  std::size_t t0 = 0;
#ifdef KIVO_ATTN_AVX2
  constexpr std::size_t kHeads = 8;
  const std::size_t d8 = hd & ~std::size_t{7};
  for (; t0 + 8 <= T; t0 += 8) {
    for (std::size_t g = 0; g < sh.n_kv_heads; ++g) {
      const float* kb = k + t0 * kv_dim + g * hd;
      if (t0 + 8 + 8 <= T)
        for (std::size_t u = 0; u < 8; ++u) prefetch_span(kb + (8 + u) * kv_dim, hd);
      for (std::size_t h0 = 0; h0 < group; h0 += kHeads) {
        const std::size_t hn = std::min(kHeads, group - h0);
        const float* qg = q + (g * group + h0) * hd;
        __m256 acc[kHeads];
        for (std::size_t h = 0; h < hn; ++h) acc[h] = _mm256_setzero_ps();
        for (std::size_t d = 0; d < d8; d += 8) {
          __m256 kt[8];
          for (std::size_t u = 0; u < 8; ++u) kt[u] = _mm256_loadu_ps(kb + u * kv_dim + d);
          detail::transpose8(kt);
          for (std::size_t h = 0; h < hn; ++h) {
            const float* qh = qg + h * hd + d;
            for (int u = 0; u < 8; ++u)
              acc[h] = _mm256_add_ps(acc[h], _mm256_mul_ps(_mm256_set1_ps(qh[u]), kt[u]));
          }
        }
        for (std::size_t h = 0; h < hn; ++h) {
          alignas(32) float s[8];
          _mm256_store_ps(s, acc[h]);
          const float* qh = qg + h * hd;
          float* out = scores + (g * group + h0 + h) * T + t0;
          for (std::size_t u = 0; u < 8; ++u) {
            float dot = s[u];
            for (std::size_t d = d8; d < hd; ++d) dot = dot + qh[d] * kb[u * kv_dim + d];
            out[u] = scale * dot;
          }
        }
      }
    }
  }
#endif
  for (std::size_t t = t0; t < T; ++t)
    for (std::size_t h = 0; h < sh.n_heads; ++h) {
      const float* qh = q + h * hd;
      const float* kt = k + t * kv_dim + (h / group) * hd;
      float dot = 0.0f;
      for (std::size_t d = 0; d < hd; ++d) dot = dot + qh[d] * kt[d];
      scores[h * T + t] = scale * dot;
    }
}

// Turns one head's scores into probabilities in place.
void softmax_in_place(float* s, std::size_t T) {
  // The maximum skips NaN scores (a comparison with NaN is false); which zero
  // wins a tie of +0 and -0 cannot matter, exp(s - m) is 1 either way.
  float m = -std::numeric_limits<float>::infinity();
  for (std::size_t t = 0; t < T; ++t) m = s[t] > m ? s[t] : m;
  std::size_t t = 0;
#if defined(__AVX512F__)
  const __m512 mv = _mm512_set1_ps(m);
  for (; t + 16 <= T; t += 16)
    _mm512_storeu_ps(s + t, detail::exp_f32x16(_mm512_sub_ps(_mm512_loadu_ps(s + t), mv)));
#endif
  for (; t < T; ++t) s[t] = detail::exp_f32(s[t] - m);
  float sum = 0.0f;
  for (t = 0; t < T; ++t) sum = sum + s[t];
  const float inv = sum > 0.0f ? 1.0f / sum : 0.0f;
  for (std::size_t t = 0; t < T; ++t) s[t] = s[t] * inv;
}

#if defined(__AVX512F__)
// One or two query heads of one kv head over a chunk of 16*NV widths: the
// running sums stay in registers for the whole pass over the positions (a sum
// kept in memory would wait on a store and a reload for every position).
template <int NV, bool Two>
void values_chunk(const float* p0, const float* p1, const float* v, std::size_t stride,
                  std::size_t T, float* o0, float* o1) {
  __m512 a0[NV], a1[NV];
  for (int j = 0; j < NV; ++j) {
    a0[j] = _mm512_loadu_ps(o0 + 16 * j);
    if constexpr (Two) a1[j] = _mm512_loadu_ps(o1 + 16 * j);
  }
  for (std::size_t t = 0; t < T; ++t) {
    const float* vt = v + t * stride;
    if (t + kPrefetchAhead < T) prefetch_span(vt + kPrefetchAhead * stride, 16 * NV);
    const __m512 pa = _mm512_set1_ps(p0[t]);
    __m512 pb;
    if constexpr (Two) pb = _mm512_set1_ps(p1[t]);
    for (int j = 0; j < NV; ++j) {
      const __m512 x = _mm512_loadu_ps(vt + 16 * j);
      a0[j] = _mm512_add_ps(a0[j], _mm512_mul_ps(pa, x));
      if constexpr (Two) a1[j] = _mm512_add_ps(a1[j], _mm512_mul_ps(pb, x));
    }
  }
  for (int j = 0; j < NV; ++j) {
    _mm512_storeu_ps(o0 + 16 * j, a0[j]);
    if constexpr (Two) _mm512_storeu_ps(o1 + 16 * j, a1[j]);
  }
}

template <bool Two>
void values_chunk_n(std::size_t nv, const float* p0, const float* p1, const float* v,
                    std::size_t stride, std::size_t T, float* o0, float* o1) {
  switch (nv) {
    case 1: return values_chunk<1, Two>(p0, p1, v, stride, T, o0, o1);
    case 2: return values_chunk<2, Two>(p0, p1, v, stride, T, o0, o1);
    case 3: return values_chunk<3, Two>(p0, p1, v, stride, T, o0, o1);
    case 4: return values_chunk<4, Two>(p0, p1, v, stride, T, o0, o1);
    case 5: return values_chunk<5, Two>(p0, p1, v, stride, T, o0, o1);
    case 6: return values_chunk<6, Two>(p0, p1, v, stride, T, o0, o1);
    case 7: return values_chunk<7, Two>(p0, p1, v, stride, T, o0, o1);
    default: return values_chunk<8, Two>(p0, p1, v, stride, T, o0, o1);
  }
}
#endif

// out_h[d] += p_h[t] * v_{t, h / group}[d] over t in order, one lane per
// output element, so any grouping of the elements gives the same sums.
void all_values(const float* p, const float* v, std::size_t T, const HeadShape& sh, float* out) {
  const std::size_t hd = sh.head_dim;
  const std::size_t group = sh.n_heads / sh.n_kv_heads;
  std::size_t d0 = 0;
#if defined(__AVX512F__)
  const std::size_t d16 = hd & ~std::size_t{15};
  for (std::size_t g = 0; g < sh.n_kv_heads; ++g) {
    const float* vg = v + g * hd;
    for (std::size_t h = g * group; h < (g + 1) * group; h += 2) {
      const bool two = h + 1 < (g + 1) * group;
      for (std::size_t d = 0; d < d16; d += 128) {
        const std::size_t nv = std::min<std::size_t>(8, (d16 - d) / 16);
        float* o0 = out + h * hd + d;
        if (two)
          values_chunk_n<true>(nv, p + h * T, p + (h + 1) * T, vg + d, sh.kv_dim, T, o0, o0 + hd);
        else
          values_chunk_n<false>(nv, p + h * T, nullptr, vg + d, sh.kv_dim, T, o0, nullptr);
      }
    }
  }
  d0 = d16;
  if (d0 == hd) return;
#endif
  for (std::size_t t = 0; t < T; ++t) {
    if (t + kPrefetchAhead < T)
      prefetch_span(v + (t + kPrefetchAhead) * sh.kv_dim, sh.n_kv_heads * hd);
    for (std::size_t h = 0; h < sh.n_heads; ++h) {
      const float* vt = v + t * sh.kv_dim + (h / group) * hd;
      const float pt = p[h * T + t];
      float* oh = out + h * hd;
      std::size_t d = d0;
#ifdef KIVO_ATTN_AVX2
      const __m256 pv = _mm256_set1_ps(pt);
      for (; d + 8 <= hd; d += 8)
        _mm256_storeu_ps(oh + d, _mm256_add_ps(_mm256_loadu_ps(oh + d),
                                               _mm256_mul_ps(pv, _mm256_loadu_ps(vt + d))));
#endif
      for (; d < hd; ++d) oh[d] = oh[d] + pt * vt[d];
    }
  }
}

// One query row over T cached positions; out must be zero-filled. scratch
// grows to n_heads * T floats and is reused by the caller across rows.
void attend_row(const float* q, const float* k, const float* v, std::size_t T, const HeadShape& s,
                float scale, float* out, std::vector<float>& scratch) {
  if (T == 0) return;
  // A long cache is worth the pool: every kv head (with its query heads) is
  // independent, and a one-kv-head shape with the full cache stride runs the
  // very same per-head arithmetic on its slice.
  const std::size_t group = s.n_heads / s.n_kv_heads;
  if (s.n_kv_heads > 1 && T * s.n_heads * s.head_dim >= kParallelWork) {
    const HeadShape one{group, 1, s.head_dim, s.kv_dim};
    const std::size_t hd = s.head_dim;
    par::for_each(0, s.n_kv_heads, [&](std::size_t g) {
      std::vector<float> p(group * T);
      all_scores(q + g * group * hd, k + g * hd, T, one, scale, p.data());
      for (std::size_t h = 0; h < group; ++h) softmax_in_place(p.data() + h * T, T);
      all_values(p.data(), v + g * hd, T, one, out + g * group * hd);
    });
    return;
  }
  scratch.resize(s.n_heads * T);
  all_scores(q, k, T, s, scale, scratch.data());
  for (std::size_t h = 0; h < s.n_heads; ++h) softmax_in_place(scratch.data() + h * T, T);
  all_values(scratch.data(), v, T, s, out);
}

}  // namespace

KvView kv_sliding_view(std::span<const float> k, std::span<const float> v, std::size_t kv_dim,
                       bool sliding, std::size_t window) {
  if (k.size() != v.size() || kv_dim == 0 || k.size() % kv_dim != 0)
    throw EngineError::shape_mismatch("sliding kv view shape");
  const std::size_t positions = k.size() / kv_dim;
  std::size_t skip = 0;
  if (sliding && window > 0 && positions > window) skip = (positions - window) * kv_dim;
  return {k.subspan(skip), v.subspan(skip)};
}

std::vector<float> attention_with_scale(std::span<const float> q, std::span<const float> k,
                                        std::span<const float> v, std::size_t n_heads,
                                        std::size_t n_kv_heads, float scale, std::size_t head_dim) {
  const HeadShape s = check_heads(n_heads, n_kv_heads, head_dim);
  const auto width = detail::checked_mul(n_heads, head_dim);
  if (!width || q.size() != *width) throw EngineError::shape_mismatch("attention q shape");
  check_kv(k, v, s.kv_dim);
  std::vector<float> out(q.size());
  std::vector<float> scratch;
  attend_row(q.data(), k.data(), v.data(), k.size() / s.kv_dim, s, scale, out.data(), scratch);
  return out;
}

std::vector<float> attention_causal_with_scale(std::span<const float> q, std::span<const float> k,
                                               std::span<const float> v, std::size_t n_heads,
                                               std::size_t n_kv_heads, float scale,
                                               std::size_t head_dim, bool sliding,
                                               std::size_t window) {
  const auto width = detail::checked_mul(n_heads, head_dim);
  if (!width || *width == 0 || q.size() % *width != 0)
    throw EngineError::shape_mismatch("attention_causal q shape");
  const std::size_t rows = q.size() / *width;
  if (rows == 1) {
    const auto kv_dim = detail::checked_mul(n_kv_heads, head_dim);
    if (!kv_dim) throw EngineError::shape_mismatch("sliding kv view shape");
    const KvView view = kv_sliding_view(k, v, *kv_dim, sliding, window);
    return attention_with_scale(q, view.k, view.v, n_heads, n_kv_heads, scale, head_dim);
  }
  if (rows == 0) return {};
  // Several rows: the per-row checks, made once up front so that no view is
  // ever cut from a cache too short for it.
  const HeadShape s = check_heads(n_heads, n_kv_heads, head_dim);
  check_kv(k, v, s.kv_dim);
  const std::size_t P = k.size() / s.kv_dim;
  std::vector<float> out(q.size());
  std::vector<float> scratch;
  for (std::size_t r = 0; r < rows; ++r) {
    const std::size_t visible = rows == P ? r + 1 : P;
    const std::size_t first = (sliding && window > 0 && visible > window) ? visible - window : 0;
    attend_row(q.data() + r * *width, k.data() + first * s.kv_dim, v.data() + first * s.kv_dim,
               visible - first, s, scale, out.data() + r * *width, scratch);
  }
  return out;
}

std::vector<float> attention_prompt_with_scale(std::span<const float> q, std::span<const float> k,
                                               std::span<const float> v, std::size_t n_heads,
                                               std::size_t n_kv_heads, float scale,
                                               std::size_t head_dim, std::size_t start,
                                               bool sliding, std::size_t window) {
  std::vector<float> out(q.size());
  attention_prompt_with_scale_into(q, k, v, n_heads, n_kv_heads, scale, head_dim, start, sliding, window,
                                   out);
  return out;
}

void attention_prompt_with_scale_into(std::span<const float> q, std::span<const float> k,
                                      std::span<const float> v, std::size_t n_heads,
                                      std::size_t n_kv_heads, float scale, std::size_t head_dim,
                                      std::size_t start, bool sliding, std::size_t window,
                                      std::span<float> out) {
  const HeadShape s = check_heads(n_heads, n_kv_heads, head_dim);
  const auto width = detail::checked_mul(n_heads, head_dim);
  if (!width || q.size() % *width != 0) throw EngineError::shape_mismatch("attention q shape");
  check_kv(k, v, s.kv_dim);
  const std::size_t rows = q.size() / *width;
  if (k.size() / s.kv_dim != start + rows || start + rows < start)
    throw EngineError::shape_mismatch("attention kv cache shape");
  if (out.size() != q.size()) throw EngineError::shape_mismatch("attention output shape");
  if (rows == 0) return;
  if (detail::attention_prompt_blocks(q.data(), k.data(), v.data(), s, scale, rows, start, sliding, window,
                                      out.data()))
    return;
  std::fill(out.begin(), out.end(), 0.0f);  // the one-row routine accumulates into it
  par::for_each(0, rows, [&](std::size_t r) {
    const std::size_t end = start + r + 1, first = first_visible(end, sliding, window);
    std::vector<float> scratch;
    attend_row(q.data() + r * *width, k.data() + first * s.kv_dim, v.data() + first * s.kv_dim,
               end - first, s, scale, out.data() + r * *width, scratch);
  });
}

}  // namespace kivo
