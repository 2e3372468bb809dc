// Internal entry points of the packed product (not part of the public surface).
#pragma once

#include <cstddef>
#include <span>

#include "kivo/kernel/ops/packed.hpp"

namespace kivo::detail {

// The portable product (what machines without AVX-512 run), which tests hold
// to the reference on any machine.
void packed_linear_portable(std::span<const float> x, std::size_t T, const PackedMatrix& w,
                            std::span<float> y);

// The vector product before the rotation: y = the plain running sums. Returns
// false when this build or this matrix has no vector path (the caller then
// runs the portable kernel). Arguments are already checked; cols >= 1.
bool packed_linear_fast(const float* x, std::size_t T, const PackedMatrix& w, float* y);

// fwht of one contiguous row of n floats (a power of two) when this build has
// a vector form for that length; false leaves v untouched.
bool packed_fwht_row(float* v, std::size_t n);

// Every output row (T rows of w.rows floats) rotated back when w.rotated.
void packed_unrotate_rows(const PackedMatrix& w, std::size_t T, float* y);

}  // namespace kivo::detail
