// Packing of codebook matrices and the shared parts of their product: shape
// checks, the per-row inverse rotation, the portable kernel and the plain
// reference. The vector kernels live in packed_avx512.cpp.
#include "kivo/kernel/ops/packed.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "kivo/kernel/error.hpp"
#include "kivo/kernel/parallel.hpp"
#include "kivo/kernel/ops/checks.hpp"
#include "kivo/kernel/ops/codebook.hpp"
#include "kivo/kernel/ops/dense.hpp"
#include "kivo/kernel/ops/hadamard.hpp"
#include "ops/packed_kernels.hpp"
#include "ops/rotation.hpp"

namespace kivo {
namespace {

// The rotation's sign vector of every row, tile by tile (the loader's signs).
std::vector<float> row_signs(std::uint64_t seed, std::span<const std::size_t> tiles, std::size_t rows) {
  // Each tile's signs come from the seed and the tile's starting row offset, and are written into
  // that tile's own slice of s. pack_codebook_matrix checks that the tiles cover the rows before
  // it calls this, so every subspan stays inside s.
  std::vector<float> s(rows);
  std::size_t offset = 0;
  for (std::size_t t : tiles) {
    detail::rotation_signs_into(seed, offset, std::span<float>(s).subspan(offset, t));
    offset += t;
  }
  return s;
}

// Both expected lengths are products with T. A product that overflows counts as a mismatch, so it
// cannot wrap to a small value that happens to match.
void check_io(std::size_t xlen, std::size_t T, const PackedMatrix& w, std::size_t ylen) {
  const auto want_x = detail::checked_mul(T, w.cols);
  if (!want_x || xlen != *want_x)
    throw EngineError::shape_mismatch("packed_linear x len " + std::to_string(xlen) + " != rows " +
                                      std::to_string(T) + " * in_f " + std::to_string(w.cols));
  const auto want_y = detail::checked_mul(T, w.rows);
  if (!want_y || ylen != *want_y)
    throw EngineError::shape_mismatch("packed_linear output len " + std::to_string(ylen) + " != rows " +
                                      std::to_string(T) + " * out_f " + std::to_string(w.rows));
}

}  // namespace

namespace detail {

// Every output row of y (T rows of w.rows) rotated back: per tile the
// butterflies and 1/sqrt(t) of fwht, then the signs, as the loader's inverse
// rotation does for a single column.
void packed_unrotate_rows(const PackedMatrix& w, std::size_t T, float* y) {
  // Each row is rotated on its own, so splitting T across threads gives the same values as a
  // serial pass.
  if (!w.rotated || T == 0) return;
  auto one_row = [&](float* v) {
    std::size_t offset = 0;
    for (std::size_t t : w.tiles) {
      // Tiles of length one are left unchanged. For longer tiles, packed_fwht_row is tried first
      // and fwht runs only when it returns false. The signs are multiplied in only after every
      // tile has been transformed.
      if (t > 1 && !packed_fwht_row(v + offset, t)) fwht(std::span<float>(v + offset, t));
      offset += t;
    }
    if (w.signs)
      for (std::size_t k = 0; k < w.rows; ++k) v[k] = v[k] * w.sign[k];
  };
  if (T == 1) {
    one_row(y);
    return;
  }
  par::for_range(0, T, [&](std::size_t t0, std::size_t t1) {
    for (std::size_t t = t0; t < t1; ++t) one_row(y + t * w.rows);
  });
}

void packed_linear_portable(std::span<const float> x, std::size_t T, const PackedMatrix& w,
                            std::span<float> y) {
  check_io(x.size(), T, w, y.size());
  if (T == 0 || w.rows == 0) return;
  // E is the codebook size, 2^bits, and P is the number of index columns per 32-bit word; mask
  // keeps one index. For bits = 3: E = 8, P = 10, mask = 7.
  const std::size_t N = w.cols, E = std::size_t{1} << w.bits, P = index_cols_per_word(w.bits);
  const unsigned mask = static_cast<unsigned>(E - 1);
  const std::uint8_t* words = w.index_bytes();
  par::for_range(0, w.blocks(), [&](std::size_t b0, std::size_t b1) {
    for (std::size_t b = b0; b < b1; ++b) {
      // Each block covers 16 consecutive output rows, one per lane. The last block may be short:
      // 40 rows give blocks of 16, 16 and 8.
      const std::size_t lanes = std::min<std::size_t>(16, w.rows - b * 16);
      const float* book[16];
      std::size_t bstride = 0;  // floats between the codebooks of consecutive columns
      for (std::size_t u = 0; u < lanes; ++u) {
        // A row's group is row / group_size, clamped to the last group. A per-channel group holds
        // N*E floats (one E-entry book per column); otherwise each group holds E floats shared by
        // all columns.
        const std::size_t g = std::min((b * 16 + u) / w.group_size, w.groups - 1);
        book[u] = w.codebooks.data() + (w.channel ? g * N * E : g * E);
      }
      if (w.channel) bstride = E;
      // Index words are block-major. Block b holds chunks runs of 64 bytes, and each run holds the
      // 16 lanes' 4-byte words for one chunk of P columns.
      const std::uint8_t* blk = words + b * w.chunks * 64;
      for (std::size_t t = 0; t < T; ++t) {
        const float* xr = x.data() + t * N;
        float acc[16] = {};
        for (std::size_t i = 0; i < N; ++i) {
          const std::size_t k = i / P, s = i % P;
          const float xi = xr[i];
          for (std::size_t u = 0; u < lanes; ++u) {
            std::uint32_t word;
            // Column i lives in word i / P at bit (i % P) * bits; with bits = 3, i = 23 reads
            // chunk 2 at shift 9. memcpy reads the word without assuming alignment.
            std::memcpy(&word, blk + (k * 16 + u) * 4, 4);
            const unsigned idx = (word >> (s * w.bits)) & mask;
            acc[u] = acc[u] + xi * book[u][i * bstride + idx];
          }
        }
        for (std::size_t u = 0; u < lanes; ++u) y[t * w.rows + b * 16 + u] = acc[u];
      }
    }
  });
  // This path undoes the rotation itself, so packed_linear_into does not unrotate again after
  // calling it.
  packed_unrotate_rows(w, T, y.data());
}

}  // namespace detail

// Gives the number of index columns per 32-bit word. Three bits fit ten columns in 30 bits,
// leaving the top two bits unused. Every other width gets four columns, one byte apiece.
unsigned index_cols_per_word(unsigned bits) noexcept {
  switch (bits) {
    case 1: return 32;
    case 2: return 16;
    case 3: return 10;
    case 4: return 8;
    default: return 4;
  }
}

std::size_t PackedMatrix::bytes() const noexcept {
  return indices.size() * sizeof(float) + codebooks.size() * sizeof(float) + sign.size() * sizeof(float) +
         tiles.size() * sizeof(std::size_t) + sizeof(PackedMatrix);
}

PackedMatrix pack_codebook_matrix(const CodebookMatrixDesc& d) {
  const std::size_t rows = d.rows, cols = d.cols;
  const unsigned bits = d.bits;
  const CodebookLayout layout{codebook_groups(d.codebooks.size(), bits, cols, d.channel), d.group_size, cols, bits,
                              d.channel};
  const CodebookExtent extent = check_codebook(layout, d.packed_indices.size(), d.codebooks.size());
  // The codebooks must cover every row, because later lookups only clamp the group index and do
  // not check it.
  if (extent.group_rows < rows)
    throw EngineError::shape_mismatch("packed matrix covers " + std::to_string(extent.group_rows) + " of " +
                                      std::to_string(rows) + " rows");

  PackedMatrix w;
  w.rows = rows;
  w.cols = cols;
  w.bits = bits;
  w.group_size = d.group_size;
  w.groups = layout.groups;
  w.channel = d.channel;
  // A matrix with fewer than two rows is never rotated, so its tiles and sign settings are
  // dropped.
  w.rotated = d.rotated && rows >= 2;
  if (w.rotated) {
    // The loader's checks, in its order, so a bad entry fails at load time.
    if (cols == 0) throw EngineError::shape_mismatch("hadamard_blocked_rows shape mismatch");
    detail::check_rotation_cover(rows, d.tiles);
    for (std::size_t t : d.tiles) detail::check_fwht_length(t);
    w.signs = d.sign_seed.has_value();
    w.seed = d.sign_seed.value_or(0);
    w.tiles.assign(d.tiles.begin(), d.tiles.end());
    if (w.signs) w.sign = row_signs(w.seed, d.tiles, rows);
  }
  w.codebooks.assign(d.codebooks.begin(), d.codebooks.end());

  const std::size_t P = index_cols_per_word(bits);
  // Ceiling division: cols = 25 with bits = 3 (P = 10) needs 3 chunks, and the last one holds five
  // columns.
  w.chunks = cols / P + (cols % P != 0);
  // If the inner product overflows it becomes SIZE_MAX, and the outer multiply by 16 (one word per
  // lane) then fails too, so either overflow reaches the throw.
  const auto words = detail::checked_mul(detail::checked_mul(w.blocks(), w.chunks).value_or(SIZE_MAX), 16);
  // The cap keeps the byte offsets computed below, at four bytes per word, from wrapping.
  if (!words || *words > SIZE_MAX / 8) throw EngineError::shape_mismatch("packed matrix too large");
  w.indices = AlignedBuffer(*words);
  std::uint8_t* out = reinterpret_cast<std::uint8_t*>(w.indices.data());
  par::for_range(0, w.blocks(), [&](std::size_t b0, std::size_t b1) {
    std::vector<std::uint8_t> row;
    for (std::size_t b = b0; b < b1; ++b)
      for (std::size_t u = 0; u < 16 && b * 16 + u < rows; ++u) {
        // The row's indices, unpacked from the whole byte at or before its
        // first one (rows <= G*R, so j*cols + cols was checked not to wrap).
        const std::size_t e0 = (b * 16 + u) * cols, a0 = e0 & ~std::size_t{7};
        // Eight indices of any width fill exactly bits bytes, so starting at a0, a multiple of
        // eight, makes a0 / 8 * bits an exact byte offset. Example: bits = 3, cols = 10, row 2
        // gives e0 = 20 and a0 = 16; it reads from byte 6, unpacks 14 indices, and the row starts
        // at idx[4].
        row.resize(e0 + cols - a0);
        unpack_indices_into(d.packed_indices.subspan(a0 / 8 * bits), row.size(), bits, row.data());
        const std::uint8_t* idx = row.data() + (e0 - a0);
        for (std::size_t k = 0; k < w.chunks; ++k) {
          std::uint32_t word = 0;
          const std::size_t c1 = std::min(cols, (k + 1) * P);
          for (std::size_t i = k * P; i < c1; ++i)
            word |= static_cast<std::uint32_t>(idx[i]) << ((i - k * P) * bits);
          // The word goes to chunk k, lane u of block b, which is the layout that
          // packed_linear_portable and packed_decode_row read.
          std::memcpy(out + ((b * w.chunks + k) * 16 + u) * 4, &word, 4);
        }
      }
  });
  return w;
}

void packed_decode_row(const PackedMatrix& w, std::size_t row, std::span<float> out) {
  if (row >= w.rows) throw EngineError::shape_mismatch("packed row " + std::to_string(row) + " >= rows " + std::to_string(w.rows));
  if (out.size() != w.cols)
    throw EngineError::shape_mismatch("packed row length " + std::to_string(out.size()) + " != cols " +
                                      std::to_string(w.cols));
  const std::size_t E = std::size_t{1} << w.bits, P = index_cols_per_word(w.bits);
  const std::size_t g = std::min(row / w.group_size, w.groups - 1);
  const float* book = w.codebooks.data() + (w.channel ? g * w.cols * E : g * E);
  // This is lane row % 16 of block row / 16; the same lane's successive chunks are 64 bytes apart.
  const std::uint8_t* blk = w.index_bytes() + ((row / 16) * w.chunks * 16 + row % 16) * 4;
  for (std::size_t i = 0; i < w.cols; ++i) {
    std::uint32_t word;
    std::memcpy(&word, blk + (i / P) * 64, 4);
    const std::size_t idx = (word >> ((i % P) * w.bits)) & (E - 1);
    out[i] = book[(w.channel ? i * E : 0) + idx];
  }
}

std::vector<float> packed_linear_reference(std::span<const float> x, std::size_t T, const PackedMatrix& w) {
  check_io(x.size(), T, w, T * w.rows);
  std::vector<float> m(w.rows * w.cols);
  for (std::size_t j = 0; j < w.rows; ++j)
    packed_decode_row(w, j, std::span<float>(m.data() + j * w.cols, w.cols));
  std::vector<float> y(T * w.rows);
  if (w.cols != 0) {
    // With no columns, y stays all zeros. linear adds each output's products in column order, the
    // same order as the portable kernel's per-lane loop.
    y = linear(x, m, w.rows, w.cols);
  }
  if (w.rotated)
    for (std::size_t t = 0; t < T; ++t)
      hadamard_blocked_rows_tiles(std::span<float>(y.data() + t * w.rows, w.rows), w.rows, 1, w.signs, w.seed,
                                  true, w.tiles);
  return y;
}

void packed_linear_into(std::span<const float> x, std::size_t T, const PackedMatrix& w, std::span<float> y) {
  check_io(x.size(), T, w, y.size());
  if (T == 0 || w.rows == 0) return;
  // With no columns, every dot product is zero, but the rotation step still runs, as it does on
  // the other paths.
  if (w.cols == 0) {
    std::fill(y.begin(), y.end(), 0.0f);
    detail::packed_unrotate_rows(w, T, y.data());
    return;
  }
  // packed_linear_fast returns false when it does not handle this matrix, and only its output is
  // unrotated here. The portable kernel unrotates by itself, so each path rotates exactly once.
  if (detail::packed_linear_fast(x.data(), T, w, y.data())) {
    detail::packed_unrotate_rows(w, T, y.data());
    return;
  }
  detail::packed_linear_portable(x, T, w, y);
}

std::vector<float> packed_linear(std::span<const float> x, std::size_t T, const PackedMatrix& w) {
  // If T * rows overflows, check_io's own product fails and it throws before the vector is
  // allocated.
  check_io(x.size(), T, w, detail::checked_mul(T, w.rows).value_or(SIZE_MAX));
  std::vector<float> y(T * w.rows);
  packed_linear_into(x, T, w, y);
  return y;
}

}  // namespace kivo
