// AVX-512 blocks of the prompt pass: rows in blocks of 16, one row per lane.
// A lane runs exactly the scalar sequence of its row (the same products added
// in the same order), so the results match the one-row path bit for bit,
// while every key and value element loaded serves 16 rows instead of one.
#include "ops/attention_kernels.hpp"

#if defined(__AVX512F__)
#include <immintrin.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include "kivo/kernel/parallel.hpp"
#include "kivo/kernel/ops/exp.hpp"
#include "ops/simd.hpp"

namespace kivo::detail {
namespace {

constexpr std::size_t kRowLanes = 16;

// k and v are repacked per kv head ([kv head][position][head_dim]): cache
// rows are kv_dim floats apart, often a multiple of 4 KiB, so the eight rows
// of a tile would fall into one cache set; packed, they are head_dim apart.
struct PromptArgs {
  const float* q;
  const float* k;
  const float* v;
  std::size_t positions;
  HeadShape sh;
  float scale;
  std::size_t rows, start, window;
  bool sliding;
  float* out;
};

struct PromptScratch {
  std::vector<float> qt, s;
  std::vector<__mmask16> live;
};

// scores of U consecutive positions for the 16 rows: s[u * 16 + lane].
template <int U>
inline void prompt_scores(const float* qt, const float* kt, std::size_t kv_dim, std::size_t hd,
                          float scale, bool prefetch, float* s) {
  __m512 acc[U];
  for (int u = 0; u < U; ++u) acc[u] = _mm512_setzero_ps();
  if (prefetch)
    for (int u = 0; u < U; ++u) prefetch_span(kt + (U + u) * kv_dim, hd);
  for (std::size_t d = 0; d < hd; ++d) {
    const __m512 qd = _mm512_loadu_ps(qt + d * kRowLanes);
    for (int u = 0; u < U; ++u)
      acc[u] = _mm512_add_ps(acc[u], _mm512_mul_ps(qd, _mm512_set1_ps(kt[u * kv_dim + d])));
  }
  const __m512 sc = _mm512_set1_ps(scale);
  for (int u = 0; u < U; ++u) _mm512_storeu_ps(s + u * kRowLanes, _mm512_mul_ps(sc, acc[u]));
}

// Value sums of N consecutive widths over n positions; a lane adds only the
// positions its row sees. acc[j] lanes are rows; stored to tile[j * 16 + lane].
template <int N>
inline void prompt_values(const float* p, const __mmask16* live, const float* vt, std::size_t kv_dim,
                          std::size_t n, float* tile) {
  __m512 acc[N];
  for (int j = 0; j < N; ++j) acc[j] = _mm512_setzero_ps();
  for (std::size_t i = 0; i < n; ++i, vt += kv_dim) {
    const __m512 pi = _mm512_loadu_ps(p + i * kRowLanes);
    const __mmask16 m = live[i];
    for (int j = 0; j < N; ++j)
      acc[j] = _mm512_mask_add_ps(acc[j], m, acc[j], _mm512_mul_ps(pi, _mm512_set1_ps(vt[j])));
  }
  for (int j = 0; j < N; ++j) _mm512_store_ps(tile + j * kRowLanes, acc[j]);
}

void prompt_values_n(int nw, const float* p, const __mmask16* live, const float* vt,
                     std::size_t kv_dim, std::size_t n, float* tile) {
  switch (nw) {
    case 1: return prompt_values<1>(p, live, vt, kv_dim, n, tile);
    case 2: return prompt_values<2>(p, live, vt, kv_dim, n, tile);
    case 3: return prompt_values<3>(p, live, vt, kv_dim, n, tile);
    case 4: return prompt_values<4>(p, live, vt, kv_dim, n, tile);
    case 5: return prompt_values<5>(p, live, vt, kv_dim, n, tile);
    case 6: return prompt_values<6>(p, live, vt, kv_dim, n, tile);
    case 7: return prompt_values<7>(p, live, vt, kv_dim, n, tile);
    default: return prompt_values<8>(p, live, vt, kv_dim, n, tile);
  }
}

// One block of up to 16 rows starting at r0, one query head.
void prompt_block(const PromptArgs& a, std::size_t r0, std::size_t h, PromptScratch& sc) {
  const std::size_t hd = a.sh.head_dim;
  const std::size_t width = a.sh.n_heads * hd;
  const std::size_t g = h / (a.sh.n_heads / a.sh.n_kv_heads);
  const std::size_t R = std::min(kRowLanes, a.rows - r0);

  std::size_t first[kRowLanes], end[kRowLanes];
  for (std::size_t l = 0; l < R; ++l) {
    end[l] = a.start + r0 + l + 1;
    first[l] = first_visible(end[l], a.sliding, a.window);
  }
  // Both bounds grow with the row, so the block spans [first of its first
  // row, end of its last).
  const std::size_t lo = first[0], hi = end[R - 1], n = hi - lo;

  sc.qt.assign(hd * kRowLanes, 0.0f);
  for (std::size_t l = 0; l < R; ++l) {
    const float* qr = a.q + (r0 + l) * width + h * hd;
    for (std::size_t d = 0; d < hd; ++d) sc.qt[d * kRowLanes + l] = qr[d];
  }

  sc.s.resize(n * kRowLanes);
  const float* kg = a.k + g * a.positions * hd;
  std::size_t t = lo;
  for (; t + 8 <= hi; t += 8)
    prompt_scores<8>(sc.qt.data(), kg + t * hd, hd, hd, a.scale, t + 16 <= hi,
                     sc.s.data() + (t - lo) * kRowLanes);
  for (; t < hi; ++t)
    prompt_scores<1>(sc.qt.data(), kg + t * hd, hd, hd, a.scale, false,
                     sc.s.data() + (t - lo) * kRowLanes);

  // Each row's softmax over exactly its own positions, one row per lane: the
  // live masks keep every other position out of its maximum and its sums,
  // and each lane performs the one-row routine's operations in its order (a
  // NaN score is skipped by the maximum, as there).
  sc.live.assign(n, 0);
  for (std::size_t l = 0; l < R; ++l)
    for (std::size_t i = first[l] - lo; i < end[l] - lo; ++i)
      sc.live[i] = static_cast<__mmask16>(sc.live[i] | (1u << l));
  float* sp = sc.s.data();
  __m512 m = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
  for (std::size_t i = 0; i < n; ++i)
    m = _mm512_mask_max_ps(m, sc.live[i], _mm512_loadu_ps(sp + i * kRowLanes), m);
  __m512 sum = _mm512_setzero_ps();
  for (std::size_t i = 0; i < n; ++i) {
    float* si = sp + i * kRowLanes;
    const __m512 ev = detail::exp_f32x16(_mm512_sub_ps(_mm512_loadu_ps(si), m));
    _mm512_storeu_ps(si, ev);
    sum = _mm512_mask_add_ps(sum, sc.live[i], sum, ev);
  }
  const __mmask16 positive = _mm512_cmp_ps_mask(sum, _mm512_setzero_ps(), _CMP_GT_OQ);
  const __m512 inv = _mm512_maskz_div_ps(positive, _mm512_set1_ps(1.0f), sum);
  for (std::size_t i = 0; i < n; ++i)
    _mm512_storeu_ps(sp + i * kRowLanes, _mm512_mul_ps(_mm512_loadu_ps(sp + i * kRowLanes), inv));

  alignas(64) float tile[8 * kRowLanes];
  const float* vg = a.v + (g * a.positions + lo) * hd;
  for (std::size_t d = 0; d < hd; d += 8) {
    const int nw = static_cast<int>(std::min<std::size_t>(8, hd - d));
    prompt_values_n(nw, sc.s.data(), sc.live.data(), vg + d, hd, n, tile);
    for (std::size_t l = 0; l < R; ++l) {
      float* o = a.out + (r0 + l) * width + h * hd + d;
      for (int j = 0; j < nw; ++j) o[j] = tile[j * kRowLanes + l];
    }
  }
}
}  // namespace

bool attention_prompt_blocks(const float* q, const float* k, const float* v, const HeadShape& sh,
                             float scale, std::size_t rows, std::size_t start, bool sliding,
                             std::size_t window, float* out) {
  const std::size_t P = start + rows, hd = sh.head_dim, cache = P * sh.kv_dim;
  // Every element is written by the repacking below: no zero fill.
  const std::unique_ptr<float[]> kp(new float[cache]), vp(new float[cache]);
  par::for_each(0, sh.n_kv_heads, [&](std::size_t g) {
    for (std::size_t t = 0; t < P; ++t) {
      std::copy_n(k + t * sh.kv_dim + g * hd, hd, kp.get() + (g * P + t) * hd);
      std::copy_n(v + t * sh.kv_dim + g * hd, hd, vp.get() + (g * P + t) * hd);
    }
  });
  const PromptArgs a{q, kp.get(), vp.get(), P, sh, scale, rows, start, window, sliding, out};
  // Head-major items: a worker walks the blocks of one head in turn, so that
  // head's keys and values stay in its cache.
  const std::size_t blocks = (rows + kRowLanes - 1) / kRowLanes;
  par::for_each(0, blocks * sh.n_heads, [&](std::size_t item) {
    thread_local PromptScratch sc;
    prompt_block(a, item % blocks * kRowLanes, item / blocks, sc);
  });
  return true;
}

}  // namespace kivo::detail

#else

namespace kivo::detail {

bool attention_prompt_blocks(const float*, const float*, const float*, const HeadShape&, float, std::size_t,
                             std::size_t, bool, std::size_t, float*) {
  return false;
}

}  // namespace kivo::detail

#endif
