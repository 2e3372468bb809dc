// The writer side of weight.bin's tensor encodings: raw f32/f16 entries and
// rotated group-codebook entries, each produced as table entry + bytes so
// callers can encode tensors in parallel and append them in a fixed order.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kivo {

struct CodebookOptions {
  unsigned bits = 4;                 // 1, 2, 3, 4 or 8
  std::uint64_t group_size = 0;      // rows per codebook; 0 = group_size_default()
  bool rotate = true;                // rotate along rows (H*D, per-tensor seed) before quantising
  std::uint64_t seed = 0;            // the tensor's rotation seed
};

// Rows per codebook when the caller does not choose.
std::uint64_t group_size_default();

// One tensor ready to be appended to weight.bin: its table entry (offsets
// relative to the start of `bytes`, rebased by the file writer) and its bytes.
// Pure and thread-safe.
struct EncodedTensor {
  nlohmann::json entry;
  std::vector<std::uint8_t> bytes;
  std::string kind;        // "f32", "f16", "q4 group", "q4 group rotated" (q1..q8)
  unsigned bits = 32;      // 32, 16, or the codebook width
  double rel_rms = 0.0;    // ||decoded - original|| / ||original|| (0 for f32)
  std::uint64_t values = 0;
};

// Raw entries ("dtype" "f32" / "f16", the given shape). The shape's element
// count must equal values.size() (InvalidParam otherwise). f16 rounds to
// nearest even; a finite value beyond the f16 range saturates to +-65504
// (and shows in rel_rms); infinities and NaNs are kept.
EncodedTensor encode_raw_f32(std::span<const std::uint64_t> shape, std::span<const float> values);
// binary16 bits of f, rounded to nearest even; a finite value beyond the f16
// range saturates to +-65504 (infinities and NaNs stay what they are).
std::uint16_t f16_bits(float f);
EncodedTensor encode_raw_f16(std::span<const std::uint64_t> shape, std::span<const float> values);

// A group-codebook entry of the row-major rows x cols matrix: with
// opts.rotate (and rows >= 2; the loader leaves one-row matrices alone) the
// matrix is rotated along its rows with the engine's forward kernel, signs
// from opts.seed, power-of-two tiles (the loader's default, so no "blocks" are
// written), and the entry says {"applied": true, "seed": opts.seed as a
// signed 64-bit integer}; a bundle "hadamard_seed" would override it, so the
// file writer refuses the combination. Then each group of group_size rows
// (a group_size beyond the rows rounded up to 16 shrinks to that) gets 2^bits f16
// levels fitted by Lloyd's algorithm from quantile starts; padding rows of the
// last group have index 0. The entry always carries its own "group_size" and
// "row_pad". rel_rms is measured on what the loader decodes (looked up and
// un-rotated) against `matrix`. Deterministic: the same input gives the same
// bytes, whatever the thread count. Uses the engine pool (nesting is fine).
// Throws InvalidParam for bits other than 1, 2, 3, 4, 8, a size mismatch, an
// empty matrix, or a value that is not finite.
EncodedTensor encode_codebook(std::uint64_t rows, std::uint64_t cols, std::span<const float> matrix,
                              const CodebookOptions& opts);

}  // namespace kivo
