// Internal pieces shared by the attention paths (not part of the public surface).
#pragma once

#include <cstddef>

namespace kivo::detail {

struct HeadShape {
  std::size_t n_heads, n_kv_heads, head_dim, kv_dim;
};

// First position a row ending (exclusively) at `end` sees.
inline std::size_t first_visible(std::size_t end, bool sliding, std::size_t window) {
  return (sliding && window > 0 && end > window) ? end - window : 0;
}

// The rows of a prompt pass (checked already: q holds rows x n_heads x
// head_dim, k and v hold start + rows positions, out has q's length; rows >=
// 1) in the vector blocks, which give every row exactly the one-row path's
// result. Returns false, leaving out untouched, when this build has none; the
// caller then runs the one-row path row by row.
bool attention_prompt_blocks(const float* q, const float* k, const float* v, const HeadShape& sh,
                             float scale, std::size_t rows, std::size_t start, bool sliding,
                             std::size_t window, float* out);

}  // namespace kivo::detail
