// Decoding of the element encodings found in weight.bin: little-endian
// binary16 / binary32 floats. (The bit-packed codebook indices are the
// kernel's: kivo/kernel/ops/codebook.hpp.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kivo/kernel/aligned.hpp"

namespace kivo {

// The exact binary32 value of a binary16 bit pattern. Subnormals and
// infinities convert exactly; a NaN keeps sign and payload with the quiet
// bit set (what the F16C instructions do, so both paths agree).
float f16_to_f32(std::uint16_t h) noexcept;

// Little-endian binary16 values to floats. Throws Format on an odd length.
std::vector<float> f16_bytes_to_f32(std::span<const std::uint8_t> bytes);

// Little-endian binary32 values taken bit for bit. Throws Format unless the
// length is a multiple of 4.
std::vector<float> f32_bytes_to_f32(std::span<const std::uint8_t> bytes);

// Either of the two above into weight storage (f32: bytes taken bit for bit),
// with the same errors.
AlignedBuffer raw_bytes_to_f32(std::span<const std::uint8_t> bytes, bool f32);

}  // namespace kivo
