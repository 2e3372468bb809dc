// Codebook tensors as weight.bin stores them: a bit stream of indices, G
// groups of R rows of C columns, and codebooks of E = 2^bits values that the
// indices select from, one codebook per group ("group" codebooks) or per
// group and column ("channel" codebooks). Here are the stream's encoding, the
// checks that an entry's pieces fit together (shared by every consumer, so a
// bad entry fails alike wherever it is read) and the lookup that decodes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kivo {

// ---- The index bit stream ----
// Index i is stream bits i*bits .. i*bits+bits-1, least significant first;
// stream bit s is bit s%8 of byte s/8.

// True for the widths the stream supports: 1, 2, 3, 4 and 8 bits.
bool valid_index_bits(std::uint64_t bits) noexcept;

// Throws Quant "bits must be 1-4 or 8, got {bits}" unless valid_index_bits.
void check_index_bits(unsigned bits);

// Bytes needed for n indices of `bits` bits, ceil(n*bits/8), without
// overflow for any n (bits <= 8).
std::uint64_t packed_bytes_needed(std::uint64_t n, unsigned bits) noexcept;

// Throws ShapeMismatch "packed data length {} < required {}" unless a stream
// of packed_bytes holds n indices.
void check_packed_length(std::size_t packed_bytes, std::uint64_t n, unsigned bits);

// n indices from the stream, one output byte each. Throws Quant for a bad
// width and ShapeMismatch "packed data length {} < required {}" when packed
// is too short; excess input is ignored.
std::vector<std::uint8_t> unpack_indices(std::span<const std::uint8_t> packed, std::uint64_t n,
                                         unsigned bits);

// As unpack_indices, writing into out[0..n) (the checks must already hold).
void unpack_indices_into(std::span<const std::uint8_t> packed, std::uint64_t n, unsigned bits,
                         std::uint8_t* out);

// The writer's side: indices (each below 2^bits) into
// out[0 .. packed_bytes_needed(n, bits)), every byte of it written. Throws
// Quant for a bad width or an index that does not fit.
void pack_indices_into(std::span<const std::uint8_t> indices, unsigned bits, std::uint8_t* out);
std::vector<std::uint8_t> pack_indices(std::span<const std::uint8_t> indices, unsigned bits);

// ---- Geometry ----

// What an entry says about its layout (not yet checked).
struct CodebookLayout {
  std::uint64_t groups = 0;      // G
  std::uint64_t group_size = 0;  // R, rows per group
  std::uint64_t cols = 0;        // C
  unsigned bits = 0;
  bool channel = false;  // one codebook per (group, column)
};

// The codebook groups G that `values` codebook floats make: values / E for
// group codebooks, values / (cols * E) for channel ones (a C*E past 64 bits
// exceeds any codebook, so only an empty one divides by it). Throws as
// check_index_bits for a bad width, and ShapeMismatch "bad group codebook
// size" or "bad channel codebook size" when values is not a whole number of
// codebooks.
std::uint64_t codebook_groups(std::uint64_t values, unsigned bits, std::uint64_t cols, bool channel);

// The codebook floats a layout needs, G*E or G*C*E; none past 64 bits or
// for a bad width.
std::optional<std::uint64_t> codebook_values(const CodebookLayout& layout) noexcept;

// The sizes of a checked layout.
struct CodebookExtent {
  std::uint64_t group_rows;  // G*R, the rows the groups cover (may pass the matrix's)
  std::uint64_t count;       // G*R*C, the indices in the stream
};

// Checks, in this order: G*R*C fits (ShapeMismatch "dequant size G*R*C
// overflows"), the width (as check_index_bits), the stream holds the
// indices (ShapeMismatch "packed data length {} < required {}"), and the
// codebooks hold exactly codebook_values floats (Quant "dequant codebook
// length mismatch").
CodebookExtent check_codebook(const CodebookLayout& layout, std::size_t packed_bytes,
                              std::size_t codebook_floats);

// ---- Lookup ----

// out[e - lo] = codebooks[book(e) * E + index e] for the elements e in
// [lo, hi) of the stream (row-major, rows of C), book(e) = g (group) or
// g * C + c (channel) with g = e / (R * C), c = e % C. Runs on the shared
// pool. Throws check_codebook's errors, and ShapeMismatch when [lo, hi)
// leaves the stream or out is not hi - lo floats.
void codebook_lookup(const CodebookLayout& layout, std::span<const std::uint8_t> packed,
                     std::span<const float> codebooks, std::uint64_t lo, std::uint64_t hi,
                     std::span<float> out);

// The plain definition for group codebooks on unpacked indices (one byte per
// element, G groups of R rows of C) through codebooks of kc floats each
// (G x kc): the first min(K*C, G*R*C) values are kept. Every index is checked
// against kc first.
std::vector<float> dequant_lookup_group(std::span<const std::uint8_t> indices,
                                        std::span<const float> codebooks, std::size_t G,
                                        std::size_t R, std::size_t C, std::size_t kc,
                                        std::size_t K);

}  // namespace kivo
