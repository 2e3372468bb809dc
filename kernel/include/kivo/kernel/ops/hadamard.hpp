// The rotation of codebook matrices: the orthonormal fast Walsh-Hadamard
// transform, power-of-two tiling and the blocked, signed rotation of a matrix
// along its row axis, plus the product with a matrix still in rotated form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kivo {

// In place, natural (Sylvester) order, scaled by 1/sqrt(n). n must be a power of two.
void fwht(std::span<float> x);

// Base-2 expansion of n, largest part first (1536 -> [1024, 512]); n >= 1.
std::vector<std::size_t> pow2_tile_sizes(std::size_t n);

// The seed whose signs at row offset 0 are the signs seed draws for the tile
// at row `offset`: seed ^ (offset * 0x9E3779B97F4A7C15). Rotating one tile
// on its own with it gives exactly the whole-matrix rotation's rows.
std::uint64_t hadamard_tile_seed(std::uint64_t seed, std::size_t offset) noexcept;

// Rotates data (rows x cols, row-major) along its row axis, tile by tile: each
// column of a tile is transformed independently. Forward applies H*D (signs
// first), inverse applies D*H. Sign vectors come from SplitMix64 seeded with
// hadamard_tile_seed(seed, row_offset). Runs on the shared pool.
void hadamard_blocked_rows_tiles(std::span<float> data, std::size_t rows, std::size_t cols,
                                 bool signs, std::uint64_t seed, bool inverse,
                                 std::span<const std::size_t> tiles);

// linear(x, w) with w still rotated along its output axis; every output row is
// rotated back (inverse, tiles = pow2_tile_sizes(out_f)). Calling thread only.
std::vector<float> hdm_linear(std::span<const float> x, std::span<const float> w,
                              std::size_t out_f, std::size_t in_f, bool signs,
                              std::uint64_t seed);

}  // namespace kivo
