// The pieces of the Hadamard rotation that every rotating kernel must share
// bit for bit: the sign vectors and the checks of a tiling (not part of the
// public surface; defined in hadamard.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kivo::detail {

// The signs (+1/-1) of the tile starting at row `offset`, one per row of out:
// sign k is the low bit of SplitMix64's k-th output from
// hadamard_tile_seed(seed, offset).
void rotation_signs_into(std::uint64_t seed, std::size_t offset, std::span<float> out);

// Throws ShapeMismatch "hadamard tiles [..] cover C != rows R" unless the
// tiles are all non-zero and sum (without wrap-around) to rows.
void check_rotation_cover(std::size_t rows, std::span<const std::size_t> tiles);

// Throws ShapeMismatch "fwht length must be power of two" unless n is one.
void check_fwht_length(std::size_t n);

}  // namespace kivo::detail
