// Plain scalar twins of the optimised kernels, written the simple way: one
// output at a time, one column at a time, every sum in its defined order.
// The kernels must match them bit for bit.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "kivo/kernel/ops/exp.hpp"

namespace kivo::ref {

// Four fused-multiply-add partial sums by index mod 4, combined in order,
// then the tail with plain multiply-then-add.
inline std::vector<float> linear_cpu(std::span<const float> x, std::span<const float> w,
                                     std::size_t out_f, std::size_t in_f) {
  // Row count comes from the length of x; in_f 0 gives no rows instead of a division by zero.
  const std::size_t rows = in_f == 0 ? 0 : x.size() / in_f;
  std::vector<float> y(rows * out_f, 0.0f);
  for (std::size_t item = 0; item < rows * out_f; ++item) {
    const std::size_t r = item / out_f, j = item % out_f;
    const float* xr = x.data() + r * in_f;
    const float* wj = w.data() + j * in_f;
    float s[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    const std::size_t n4 = in_f / 4 * 4;
    // Lane i%4 collects fused products. For in_f 10, n4 is 8: lane 0 takes i = 0 and 4, and i = 8
    // and 9 go to the plain tail.
    for (std::size_t i = 0; i < n4; ++i) s[i % 4] = std::fma(xr[i], wj[i], s[i % 4]);
    // Lanes are combined in a fixed left-to-right order so results are bit-reproducible.
    float acc = ((s[0] + s[1]) + s[2]) + s[3];
    for (std::size_t i = n4; i < in_f; ++i) acc = acc + xr[i] * wj[i];
    y[item] = acc;
  }
  return y;
}

// One running sum per output, element order, plain multiply then add.
inline std::vector<float> linear(std::span<const float> x, std::span<const float> w,
                                 std::size_t out_f, std::size_t in_f) {
  const std::size_t rows = in_f == 0 ? 0 : x.size() / in_f;
  std::vector<float> y(rows * out_f, 0.0f);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t j = 0; j < out_f; ++j) {
      float acc = 0.0f;
      // A single running sum in element order with no fma.
      for (std::size_t i = 0; i < in_f; ++i) acc = acc + x[r * in_f + i] * w[j * in_f + i];
      y[r * out_f + j] = acc;
    }
  return y;
}

// Grouped attention: head h reads kv head h/group. With 8 heads and 2 kv heads, group is 4 and
// head 5 uses kv head 1. Scores are softmaxed after subtracting the maximum.
inline std::vector<float> attention_with_scale(std::span<const float> q, std::span<const float> k,
                                               std::span<const float> v, std::size_t n_heads,
                                               std::size_t n_kv_heads, float scale,
                                               std::size_t head_dim) {
  const std::size_t kv_dim = n_kv_heads * head_dim;
  // Number of key positions, from the length of k; 0 returns zeros.
  const std::size_t T = k.size() / kv_dim;
  const std::size_t group = n_heads / n_kv_heads;
  std::vector<float> out(n_heads * head_dim, 0.0f);
  if (T == 0) return out;
  for (std::size_t h = 0; h < n_heads; ++h) {
    const std::size_t g = h / group;
    std::vector<float> score(T);
    for (std::size_t t = 0; t < T; ++t) {
      float dot = 0.0f;
      for (std::size_t d = 0; d < head_dim; ++d)
        dot = dot + q[h * head_dim + d] * k[t * kv_dim + g * head_dim + d];
      score[t] = scale * dot;
    }
    float m = -std::numeric_limits<float>::infinity();
    // std::fmax returns the other argument when one is NaN, so a NaN score does not become the
    // maximum.
    for (float s : score) m = std::fmax(m, s);
    float sum = 0.0f;
    for (float& s : score) {
      s = detail::exp_f32(s - m);
      sum = sum + s;
    }
    // A zero sum gives all-zero weights instead of a division by zero.
    const float inv = sum > 0.0f ? 1.0f / sum : 0.0f;
    for (float& s : score) s = s * inv;
    for (std::size_t t = 0; t < T; ++t)
      for (std::size_t d = 0; d < head_dim; ++d)
        out[h * head_dim + d] =
            out[h * head_dim + d] + score[t] * v[t * kv_dim + g * head_dim + d];
  }
  return out;
}

inline std::vector<float> attention_causal_with_scale(std::span<const float> q,
                                                      std::span<const float> k,
                                                      std::span<const float> v, std::size_t n_heads,
                                                      std::size_t n_kv_heads, float scale,
                                                      std::size_t head_dim, bool sliding,
                                                      std::size_t window) {
  const std::size_t width = n_heads * head_dim, kv_dim = n_kv_heads * head_dim;
  const std::size_t rows = q.size() / width, P = k.size() / kv_dim;
  std::vector<float> out(q.size(), 0.0f);
  for (std::size_t r = 0; r < rows; ++r) {
    // One query row sees all P keys. When rows equals P, row r sees only the first r+1 keys, which
    // is causal. Otherwise every row sees all P.
    std::size_t visible = (rows == 1) ? P : (rows == P ? r + 1 : P);
    // A sliding window keeps only the last window keys, e.g. 10 visible keys with window 4 start
    // at key 6.
    std::size_t first = (sliding && window > 0 && visible > window) ? visible - window : 0;
    auto o = attention_with_scale(q.subspan(r * width, width),
                                  k.subspan(first * kv_dim, (visible - first) * kv_dim),
                                  v.subspan(first * kv_dim, (visible - first) * kv_dim), n_heads,
                                  n_kv_heads, scale, head_dim);
    for (std::size_t i = 0; i < width; ++i) out[r * width + i] = o[i];
  }
  return out;
}

// In-place butterfly over a power-of-two length, scaled by 1/sqrt(n), so applying it twice
// restores the input.
inline void fwht(std::vector<float>& x) {
  const std::size_t n = x.size();
  if (n == 1) return;
  for (std::size_t h = 1; h < n; h *= 2)
    for (std::size_t s = 0; s < n; s += 2 * h)
      for (std::size_t i = s; i < s + h; ++i) {
        const float a = x[i], b = x[i + h];
        x[i] = a + b;
        x[i + h] = a - b;
      }
  const float inv = 1.0f / std::sqrt(static_cast<float>(n));
  for (float& e : x) e = e * inv;
}

inline std::uint64_t splitmix_next(std::uint64_t& state) {
  // The state advances by a fixed constant each call, then a copy is mixed by xor-shifts and
  // multiplies into the returned value.
  state += 0x9E3779B97F4A7C15ULL;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

inline std::vector<float> tile_signs(std::uint64_t seed, std::size_t offset, std::size_t t) {
  // The stream depends only on the seed and the tile's starting row, so the same tile at the same
  // offset gets the same signs.
  std::uint64_t state = seed ^ (static_cast<std::uint64_t>(offset) * 0x9E3779B97F4A7C15ULL);
  std::vector<float> s(t);
  // The low bit of each draw picks -1 or +1.
  for (auto& e : s) e = (splitmix_next(state) & 1) ? -1.0f : 1.0f;
  return s;
}

// Tiles, signs and sizes assumed valid (powers of two covering rows).
inline void hadamard_blocked_rows_tiles(std::vector<float>& data, std::size_t rows,
                                        std::size_t cols, bool signs, std::uint64_t seed,
                                        bool inverse, const std::vector<std::size_t>& tiles) {
  (void)rows;
  // Starting row of the current tile.
  std::size_t m = 0;
  for (std::size_t t : tiles) {
    const auto sign = signs ? tile_signs(seed, m, t) : std::vector<float>{};
    std::vector<float> block(data.begin() + static_cast<std::ptrdiff_t>(m * cols),
                             data.begin() + static_cast<std::ptrdiff_t>((m + t) * cols));
    for (std::size_t j = 0; j < cols; ++j) {
      std::vector<float> col(t);
      for (std::size_t k = 0; k < t; ++k) col[k] = block[k * cols + j];
      // Without signs a length-1 tile is skipped, since fwht leaves it unchanged.
      if (!signs) {
        if (t > 1) fwht(col);
      } else if (!inverse) {
        for (std::size_t k = 0; k < t; ++k) col[k] = sign[k] * col[k];
        fwht(col);
      } else {
        fwht(col);
        for (std::size_t k = 0; k < t; ++k) col[k] = sign[k] * col[k];
      }
      for (std::size_t k = 0; k < t; ++k) block[k * cols + j] = col[k];
    }
    // Writes the transformed tile back in place before moving to the next one.
    std::copy(block.begin(), block.end(), data.begin() + static_cast<std::ptrdiff_t>(m * cols));
    m += t;
  }
}

// Greedy largest powers of two, e.g. 48 gives [32, 16] and 1000 gives [512, 256, 128, 64, 32, 8].
// n = 0 gives no tiles.
inline std::vector<std::size_t> pow2_tiles(std::size_t n) {
  std::vector<std::size_t> t;
  while (n) {
    std::size_t p = 1;
    while (p * 2 <= n) p *= 2;
    t.push_back(p);
    n -= p;
  }
  return t;
}

// Product with a rotated weight: plain linear, then each output row inverse-rotated as a column
// over power-of-two tiles.
inline std::vector<float> hdm_linear(std::span<const float> x, std::span<const float> w,
                                     std::size_t out_f, std::size_t in_f, bool signs,
                                     std::uint64_t seed) {
  auto y = linear(x, w, out_f, in_f);
  for (std::size_t r0 = 0; r0 < y.size(); r0 += out_f) {
    std::vector<float> row(y.begin() + static_cast<std::ptrdiff_t>(r0),
                           y.begin() + static_cast<std::ptrdiff_t>(r0 + out_f));
    hadamard_blocked_rows_tiles(row, out_f, 1, signs, seed, true, pow2_tiles(out_f));
    std::copy(row.begin(), row.end(), y.begin() + static_cast<std::ptrdiff_t>(r0));
  }
  return y;
}

// Gated DeltaNet step in the defined loop order (j outer, i inner).
inline std::vector<float> gated_delta_step(std::vector<float> q, std::vector<float> k,
                                           const std::vector<float>& v, const std::vector<float>& g,
                                           const std::vector<float>& beta, std::vector<float>& S,
                                           std::size_t heads, std::size_t dk, std::size_t dv) {
  // q and k arrive by value, so normalising them per head leaves the caller's vectors unchanged.
  // Each head is divided by sqrt(sum of squares + 1e-6).
  for (std::size_t h = 0; h < heads; ++h)
    for (auto* p : {q.data() + h * dk, k.data() + h * dk}) {
      float s = 0.0f;
      for (std::size_t i = 0; i < dk; ++i) s = s + p[i] * p[i];
      s = s + 1e-6f;
      if (s > 0.0f)
        for (std::size_t i = 0; i < dk; ++i) p[i] = p[i] / std::sqrt(s);
    }
  std::vector<float> out(heads * dv, 0.0f);
  for (std::size_t h = 0; h < heads; ++h) {
    // Per-head state is dk×dv, row-major, at offset h*dk*dv.
    auto at = [&](std::size_t i, std::size_t j) -> float& { return S[h * dk * dv + i * dv + j]; };
    for (std::size_t i = 0; i < dk; ++i)
      for (std::size_t j = 0; j < dv; ++j) at(i, j) = at(i, j) * g[h];
    std::vector<float> kv(dv);
    // kv[j] is the current state's prediction for value j from key k.
    for (std::size_t j = 0; j < dv; ++j) {
      float acc = 0.0f;
      for (std::size_t i = 0; i < dk; ++i) acc = acc + k[h * dk + i] * at(i, j);
      kv[j] = acc;
    }
    // Delta rule: each column moves toward v by beta times the error, outer j and inner i.
    for (std::size_t j = 0; j < dv; ++j)
      for (std::size_t i = 0; i < dk; ++i)
        at(i, j) = at(i, j) + ((v[h * dv + j] - kv[j]) * beta[h]) * k[h * dk + i];
    // The output reads the updated state with q, scaled by 1/sqrt(dk).
    const float sc = 1.0f / std::sqrt(static_cast<float>(dk));
    for (std::size_t j = 0; j < dv; ++j) {
      float acc = 0.0f;
      for (std::size_t i = 0; i < dk; ++i) acc = acc + at(i, j) * q[h * dk + i];
      out[h * dv + j] = sc * acc;
    }
  }
  return out;
}

}  // namespace kivo::ref
