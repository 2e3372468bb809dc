// Decoding of the element encodings found in weight.bin: bit-packed codebook
// indices and little-endian binary16 / binary32 floats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kivo/kernel/aligned.hpp"

namespace kivo {

// n indices of `bits` bits each (1, 2, 3, 4 or 8) from a little-endian bit
// stream: index i is stream bits i*bits .. i*bits+bits-1, least significant
// first; stream bit s is bit s%8 of byte s/8. One output byte per index.
// Throws Quant for other widths and ShapeMismatch when packed is too short;
// excess input is ignored.
std::vector<std::uint8_t> unpack_indices(std::span<const std::uint8_t> packed, std::uint64_t n,
                                         unsigned bits);

// As unpack_indices, writing into out[0..n) (the checks must already hold).
void unpack_indices_into(std::span<const std::uint8_t> packed, std::uint64_t n, unsigned bits,
                         std::uint8_t* out);

// The writer's side of the same bit stream: indices (each below 2^bits) into
// out[0 .. packed_bytes_needed(n, bits)), every byte of it written. Throws
// Quant for a bad width or an index that does not fit.
void pack_indices_into(std::span<const std::uint8_t> indices, unsigned bits, std::uint8_t* out);
std::vector<std::uint8_t> pack_indices(std::span<const std::uint8_t> indices, unsigned bits);

// Bytes needed for n indices of `bits` bits, ceil(n*bits/8), without
// overflow for any n (bits <= 8).
std::uint64_t packed_bytes_needed(std::uint64_t n, unsigned bits) noexcept;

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
