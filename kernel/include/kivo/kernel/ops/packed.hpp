// Codebook matrices kept in their stored form (bit-packed indices plus
// codebooks, no f32 copy) and their product. The product is, bit for bit,
// linear() with the decoded, still-rotated matrix (one running sum per output
// in element order, plain multiply then add) followed by the inverse rotation
// of every output row with the matrix's own tiles and seed, exactly as the
// bundle loader un-rotates a decoded matrix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kivo/kernel/aligned.hpp"

namespace kivo {

// A codebook matrix of rows (outputs, the rotation axis; the tensor's K) x
// cols (inputs; the tensor's N). Row j, column i takes
// codebooks[book(j, i) * E + index(j, i)] with E = 2^bits and
// book = g (group codebooks) or g * cols + i (channel codebooks), g = j / group_size.
//
// Index layout (chosen for the product, built once by pack_codebook_matrix):
// rows are cut into blocks of 16; a block is a run of 32-bit words, chunk k of
// the block being 16 words, word u holding the indices of row 16b + u for
// columns k*P .. k*P + P - 1, P = index_cols_per_word(bits) (8 for 4 bits),
// column k*P + s in bits [s*bits, s*bits + bits). Rows past `rows` and columns
// past `cols` hold index 0.
struct PackedMatrix {
  std::size_t rows = 0, cols = 0;
  unsigned bits = 0;                   // 1, 2, 3, 4 or 8
  std::size_t group_size = 0;          // rows per codebook group
  std::size_t groups = 0;              // G, codebook groups present (they cover >= rows)
  bool channel = false;                // one codebook per (group, column)
  std::vector<float> codebooks;        // G*E (group) or G*cols*E (channel) floats
  AlignedBuffer indices;               // the words above (float storage, bit patterns only)
  std::size_t chunks = 0;              // words per row of a block: ceil(cols / P)
  bool rotated = false;                // output rows still need the inverse rotation (rows >= 2)
  bool signs = false;                  // rotation with sign vectors (a seed was found)
  std::uint64_t seed = 0;
  std::vector<std::size_t> tiles;      // rotation tiles (each a power of two), when rotated
  std::vector<float> sign;             // rows signs (+1/-1) of the rotation, when rotated && signs

  std::size_t blocks() const noexcept { return (rows + 15) / 16; }
  const std::uint8_t* index_bytes() const noexcept {
    return reinterpret_cast<const std::uint8_t*>(indices.data());
  }
  // Resident bytes of the matrix (indices, codebooks, signs).
  std::size_t bytes() const noexcept;
};

// Columns per 32-bit index word: 32, 16, 10, 8, 4 for 1, 2, 3, 4, 8 bits.
unsigned index_cols_per_word(unsigned bits) noexcept;

// A stored codebook entry, as the bundle loader would decode it.
struct CodebookMatrixDesc {
  // The LSB-first index stream of weight.bin: G*group_size*cols indices, the
  // last group possibly padding rows past `rows`.
  std::span<const std::uint8_t> packed_indices;
  // The codebook values widened to f32; they fix G as the loader does (L / E
  // for group codebooks, L / (cols*E) for channel ones).
  std::span<const float> codebooks;
  unsigned bits = 0;           // index width: 1, 2, 3, 4 or 8
  std::size_t rows = 0;        // outputs, the rotation axis (the tensor's K)
  std::size_t cols = 0;        // inputs (the tensor's N)
  std::size_t group_size = 0;  // rows per codebook group
  bool channel = false;        // one codebook per (group, column), else one per group
  // The entry's rotation: its `applied` flag, the sign seed the loader would
  // use (none: no signs) and the loader's tiles. Ignored unless rotated and
  // rows >= 2.
  bool rotated = false;
  std::optional<std::uint64_t> sign_seed;
  std::span<const std::size_t> tiles;
};

// Builds the packed form of a codebook entry. Throws the loader's errors for
// the same faults ("bits must be 1-4 or 8, got {}", "bad group codebook
// size", "bad channel codebook size", "packed data length {} < required {}",
// the rotation's tile and shape texts) and ShapeMismatch "packed matrix
// covers {} of {} rows" when the groups present cover fewer rows than the
// matrix has.
PackedMatrix pack_codebook_matrix(const CodebookMatrixDesc& desc);

// y[t*rows + j] for t < T: x holds T rows of cols floats. Per element exactly
// linear()'s running sum with the decoded (still rotated) matrix, then every
// output row rotated back as the loader does. T == 1 is the decode path, T > 1
// the prompt pass; both run on the shared pool. Throws ShapeMismatch when x
// or y has the wrong length.
void packed_linear_into(std::span<const float> x, std::size_t T, const PackedMatrix& w,
                        std::span<float> y);
std::vector<float> packed_linear(std::span<const float> x, std::size_t T, const PackedMatrix& w);

// The definition, computed plainly on the calling thread: the matrix decoded
// to f32, linear(), then hadamard_blocked_rows_tiles (inverse) on each output
// row. The fast paths must equal it bit for bit.
std::vector<float> packed_linear_reference(std::span<const float> x, std::size_t T,
                                           const PackedMatrix& w);

// Row `row` decoded (cols floats), still rotated when w.rotated. Embedding
// lookups use it on matrices that are not rotated. Throws ShapeMismatch for a
// row out of range or an out span of the wrong length.
void packed_decode_row(const PackedMatrix& w, std::size_t row, std::span<float> out);

}  // namespace kivo
