// Multi-head attention with grouped key/value heads on position-major caches
// (positions x n_kv_heads x head_dim): one query row (a decode step), causal
// rows, and the rows of a prompt pass, which give every row exactly the
// one-row result. Every entry point checks its argument lengths before
// touching anything and reports a disagreement as a ShapeMismatch EngineError.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace kivo {

struct KvView {
  std::span<const float> k;
  std::span<const float> v;
};

// The last `window` positions of the caches when sliding (and window > 0),
// otherwise the whole caches. The views point into k and v.
KvView kv_sliding_view(std::span<const float> k, std::span<const float> v, std::size_t kv_dim,
                       bool sliding, std::size_t window);

// One query row (n_heads x head_dim) against position-major caches
// (positions x n_kv_heads x head_dim); consecutive query heads share a kv head.
std::vector<float> attention_with_scale(std::span<const float> q, std::span<const float> k,
                                        std::span<const float> v, std::size_t n_heads,
                                        std::size_t n_kv_heads, float scale, std::size_t head_dim);

// Several query rows; when the row count equals the cache length the rows are a
// fresh sequence and row r sees positions 0..r only.
std::vector<float> attention_causal_with_scale(std::span<const float> q, std::span<const float> k,
                                               std::span<const float> v, std::size_t n_heads,
                                               std::size_t n_kv_heads, float scale,
                                               std::size_t head_dim, bool sliding,
                                               std::size_t window);

// The rows of a prompt pass: query row r sits at position start + r of caches
// that already hold every position up to start + rows - 1, and sees positions
// up to its own (the last `window` of them when sliding). Each row's result is
// bit-identical to attention_with_scale over that row's view; blocks of rows
// and the query heads run on the pool.
std::vector<float> attention_prompt_with_scale(std::span<const float> q, std::span<const float> k,
                                               std::span<const float> v, std::size_t n_heads,
                                               std::size_t n_kv_heads, float scale,
                                               std::size_t head_dim, std::size_t start,
                                               bool sliding, std::size_t window);

// The same into out (q.size() floats), which it overwrites entirely, so a
// caller can pass a recycled buffer without clearing it.
void attention_prompt_with_scale_into(std::span<const float> q, std::span<const float> k,
                                      std::span<const float> v, std::size_t n_heads,
                                      std::size_t n_kv_heads, float scale, std::size_t head_dim,
                                      std::size_t start, bool sliding, std::size_t window,
                                      std::span<float> out);

}  // namespace kivo
