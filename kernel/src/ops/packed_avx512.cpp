// AVX-512 kernels of the packed codebook product. Each lane of a vector owns
// one output row and performs exactly that output's running sum in element
// order (multiply, round, add, round), so results match the plain definition
// bit for bit while the indices stream at a quarter or less of f32's bytes.
//
// Decode (few rows of x): a 16-row block's codebook lookup is one permute of
// a 16-entry table held in a register, and the table already holds the
// products x[i] * codebook (the same rounded products the definition forms,
// since each weight is a codebook value), so a weight costs a shift, a
// permute and an add. Blocks whose rows straddle groups, and 8-bit indices,
// gather from the codebooks instead.
//
// Prompt pass (many rows of x): per tile, a panel of weights is decoded to
// floats once and reused by every row of x (register blocking over rows and
// output blocks); multiply and add stay separate as the definition requires.
#include "ops/packed_kernels.hpp"

#if defined(__AVX512F__)
#include <immintrin.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "kivo/kernel/parallel.hpp"

namespace kivo::detail {
namespace {

constexpr unsigned cols_per_word(unsigned bits) { return bits == 3 ? 10 : 32 / bits; }

// A codebook of E = 2^Bits <= 16 entries as a 16-lane table whose lane k
// holds entry k & (E - 1): an index read from the low four bits of a shifted
// word then needs no masking (the bits above it belong to the next column).
template <unsigned Bits>
inline __m512 load_book(const float* p) {
  if constexpr (Bits == 4) {
    return _mm512_loadu_ps(p);
  } else if constexpr (Bits == 3) {
#ifdef __AVX512DQ__
    return _mm512_maskz_broadcast_f32x8(0xFFFF, _mm256_loadu_ps(p));
#else
    const __m256 h = _mm256_loadu_ps(p);
    return _mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(h)), _mm256_castps_pd(h), 1);
#endif
  } else if constexpr (Bits == 2) {
    return _mm512_maskz_broadcast_f32x4(0xFFFF, _mm_loadu_ps(p));
  } else {
    long long v;
    std::memcpy(&v, p, sizeof v);
    return _mm512_castsi512_ps(_mm512_set1_epi64(v));
  }
}

inline __mmask16 lane_mask(std::size_t lanes) {
  return lanes >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << lanes) - 1);
}

inline __m512i shift_right(__m512i v, unsigned n) {
  // Masked forms throughout: GCC 12 warns about the plain ones (undefined pass-through).
  return _mm512_maskz_srl_epi32(0xFFFF, v, _mm_cvtsi32_si128(static_cast<int>(n)));
}

struct Geometry {
  const PackedMatrix& w;
  const std::uint8_t* words;
  std::size_t N, E;
  // Group of the first row of block b (clamped: padding rows past the last
  // group read group G - 1 and are never stored).
  std::size_t group_of_block(std::size_t b) const { return std::min(b * 16 / w.group_size, w.groups - 1); }
  const float* book_of_group(std::size_t g) const {
    return w.codebooks.data() + (w.channel ? g * N * E : g * E);
  }
  const __m512i* block_words(std::size_t b) const {
    return reinterpret_cast<const __m512i*>(words + b * w.chunks * 64);
  }
  // Per-lane codebook offsets of block b (gather path): the start of each
  // row's group codebook (channel: of its column-0 codebook).
  __m512i lane_base(std::size_t b) const {
    alignas(64) std::int32_t base[16];
    for (std::size_t u = 0; u < 16; ++u) {
      const std::size_t g = std::min((b * 16 + u) / w.group_size, w.groups - 1);
      base[u] = static_cast<std::int32_t>(w.channel ? g * N * E : g * E);
    }
    return _mm512_load_si512(base);
  }
};

// ---- decode: lookup tables in registers ----------------------------------

// NB consecutive blocks starting at b0, NT tables (block p uses table
// p * NT / NB: blocks sharing a group share its products).
template <unsigned Bits, int NB, int NT, bool Channel>
void decode_tables(const Geometry& geo, const float* x, std::size_t b0, float* y) {
  constexpr unsigned P = cols_per_word(Bits);
  constexpr std::size_t E = std::size_t{1} << Bits;
  const std::size_t N = geo.N;
  const __m512i* src[NB];
  for (int p = 0; p < NB; ++p) src[p] = geo.block_words(b0 + static_cast<std::size_t>(p));
  const float* book[NT];
  __m512 cb[NT];
  for (int q = 0; q < NT; ++q) {
    book[q] = geo.book_of_group(geo.group_of_block(b0 + static_cast<std::size_t>(q * (NB / NT))));
    if constexpr (!Channel) cb[q] = load_book<Bits>(book[q]);
  }
  __m512 acc[NB];
  for (int p = 0; p < NB; ++p) acc[p] = _mm512_setzero_ps();
  auto column = [&](const __m512i (&wd)[NB], std::size_t i, unsigned shift) {
    const __m512 xv = _mm512_set1_ps(x[i]);
    __m512 tb[NT];
    for (int q = 0; q < NT; ++q) {
      if constexpr (Channel)
        tb[q] = _mm512_mul_ps(xv, load_book<Bits>(book[q] + i * E));
      else
        tb[q] = _mm512_mul_ps(xv, cb[q]);
    }
    for (int p = 0; p < NB; ++p) {
      const __m512i idx = shift == 0 ? wd[p] : shift_right(wd[p], shift);
      acc[p] = _mm512_add_ps(acc[p], _mm512_maskz_permutexvar_ps(0xFFFF, idx, tb[p * NT / NB]));
    }
  };
  const std::size_t full = N / P;
  for (std::size_t k = 0; k < full; ++k) {
    __m512i wd[NB];
    for (int p = 0; p < NB; ++p) wd[p] = _mm512_load_si512(src[p] + k);
#pragma GCC unroll 32
    for (unsigned s = 0; s < P; ++s) column(wd, k * P + s, s * Bits);
  }
  if (full * P < N) {
    __m512i wd[NB];
    for (int p = 0; p < NB; ++p) wd[p] = _mm512_load_si512(src[p] + full);
    for (std::size_t i = full * P; i < N; ++i) column(wd, i, static_cast<unsigned>(i - full * P) * Bits);
  }
  const std::size_t rows = geo.w.rows;
  for (int p = 0; p < NB; ++p) {
    const std::size_t r0 = (b0 + static_cast<std::size_t>(p)) * 16;
    _mm512_mask_storeu_ps(y + r0, lane_mask(rows - r0), acc[p]);
  }
}

// ---- decode: gathers (8-bit indices, rows of a block in several groups) ----

template <int NB>
void decode_gather(const Geometry& geo, const float* x, std::size_t b0, float* y) {
  const unsigned bits = geo.w.bits, P = cols_per_word(bits);
  const std::size_t N = geo.N, E = geo.E;
  const bool channel = geo.w.channel;
  const __m512i mask = _mm512_set1_epi32(static_cast<int>(E - 1));
  const __m512i* src[NB];
  __m512i base[NB];
  for (int p = 0; p < NB; ++p) {
    src[p] = geo.block_words(b0 + static_cast<std::size_t>(p));
    base[p] = geo.lane_base(b0 + static_cast<std::size_t>(p));
  }
  const float* books = geo.w.codebooks.data();
  __m512 acc[NB];
  for (int p = 0; p < NB; ++p) acc[p] = _mm512_setzero_ps();
  for (std::size_t k = 0; k * P < N; ++k) {
    __m512i wd[NB];
    for (int p = 0; p < NB; ++p) wd[p] = _mm512_load_si512(src[p] + k);
    const std::size_t i1 = std::min<std::size_t>(N, (k + 1) * P);
    for (std::size_t i = k * P; i < i1; ++i) {
      const __m512 xv = _mm512_set1_ps(x[i]);
      const unsigned sh = static_cast<unsigned>(i - k * P) * bits;
      const __m512i col = _mm512_set1_epi32(channel ? static_cast<int>(i * E) : 0);
      for (int p = 0; p < NB; ++p) {
        const __m512i idx = _mm512_and_si512(shift_right(wd[p], sh), mask);
        const __m512i off = _mm512_add_epi32(_mm512_add_epi32(base[p], col), idx);
        const __m512 wv = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), 0xFFFF, off, books, 4);
        acc[p] = _mm512_add_ps(acc[p], _mm512_mul_ps(xv, wv));
      }
    }
  }
  const std::size_t rows = geo.w.rows;
  for (int p = 0; p < NB; ++p) {
    const std::size_t r0 = (b0 + static_cast<std::size_t>(p)) * 16;
    _mm512_mask_storeu_ps(y + r0, lane_mask(rows - r0), acc[p]);
  }
}

// How a matrix's 16-row blocks find their codebook values.
enum class Mode { Tables, Gather };

Mode mode_of(const PackedMatrix& w) {
  return (w.bits <= 4 && w.group_size % 16 == 0) ? Mode::Tables : Mode::Gather;
}

using DecodeFn = void (*)(const Geometry&, const float*, std::size_t, float*);

template <unsigned Bits, bool Channel>
DecodeFn tables_fn(std::size_t group_size, bool four) {
  if (!four) return &decode_tables<Bits, 1, 1, Channel>;
  if (group_size % 64 == 0) return &decode_tables<Bits, 4, 1, Channel>;
  if (group_size % 32 == 0) return &decode_tables<Bits, 4, 2, Channel>;
  return &decode_tables<Bits, 4, 4, Channel>;
}

template <unsigned Bits>
DecodeFn tables_fn(const PackedMatrix& w, bool four) {
  return w.channel ? tables_fn<Bits, true>(w.group_size, four) : tables_fn<Bits, false>(w.group_size, four);
}

DecodeFn decode_fn(const PackedMatrix& w, bool four) {
  if (mode_of(w) == Mode::Gather) return four ? &decode_gather<4> : &decode_gather<1>;
  switch (w.bits) {
    case 1: return tables_fn<1>(w, four);
    case 2: return tables_fn<2>(w, four);
    case 3: return tables_fn<3>(w, four);
    default: return tables_fn<4>(w, four);
  }
}

// Few rows: parallel over groups of four blocks, every row of x against the
// group's indices while they are in cache.
void decode_rows(const Geometry& geo, const float* x, std::size_t T, float* y) {
  const PackedMatrix& w = geo.w;
  const std::size_t blocks = w.blocks(), quads = blocks / 4;
  const DecodeFn four = decode_fn(w, true), one = decode_fn(w, false);
  par::for_range(0, quads + (blocks % 4 != 0 ? 1 : 0), [&](std::size_t q0, std::size_t q1) {
    for (std::size_t q = q0; q < q1; ++q)
      for (std::size_t t = 0; t < T; ++t) {
        const float* xr = x + t * geo.N;
        float* yr = y + t * w.rows;
        if (q < quads)
          four(geo, xr, q * 4, yr);
        else
          for (std::size_t b = quads * 4; b < blocks; ++b) one(geo, xr, b, yr);
      }
  });
}

// ---- prompt pass: decoded panels, register-blocked over rows of x --------

constexpr std::size_t kMB = 48;   // rows of x per tile
constexpr std::size_t kQB = 3;    // 16-row blocks of outputs per tile
constexpr std::size_t kKC = 160;  // columns per panel: a multiple of every cols_per_word
constexpr std::size_t kAccStride = kQB * 16;

// Columns [i0, i0 + n) of block b as floats: panel[c * 16 + u] = weight of
// row 16b + u, column i0 + c. i0 is a multiple of the columns per word.
void decode_panel(const Geometry& geo, Mode mode, std::size_t b, std::size_t i0, std::size_t n, float* panel) {
  const PackedMatrix& w = geo.w;
  const unsigned bits = w.bits, P = cols_per_word(bits);
  const std::size_t E = geo.E;
  const __m512i* src = geo.block_words(b) + i0 / P;
  if (mode == Mode::Tables) {
    const float* book = geo.book_of_group(geo.group_of_block(b));
    auto lookup = [&](auto bits_c) {
      constexpr unsigned B = decltype(bits_c)::value;
      const __m512 cb = load_book<B>(book);
      for (std::size_t c = 0; c < n; ++c) {
        const __m512i wd = _mm512_load_si512(src + c / P);
        const __m512i idx = shift_right(wd, static_cast<unsigned>(c % P) * B);
        const __m512 tbl = w.channel ? load_book<B>(book + (i0 + c) * E) : cb;
        _mm512_store_ps(panel + c * 16, _mm512_maskz_permutexvar_ps(0xFFFF, idx, tbl));
      }
    };
    switch (bits) {
      case 1: lookup(std::integral_constant<unsigned, 1>{}); break;
      case 2: lookup(std::integral_constant<unsigned, 2>{}); break;
      case 3: lookup(std::integral_constant<unsigned, 3>{}); break;
      default: lookup(std::integral_constant<unsigned, 4>{}); break;
    }
    return;
  }
  const __m512i mask = _mm512_set1_epi32(static_cast<int>(E - 1));
  const __m512i base = geo.lane_base(b);
  for (std::size_t c = 0; c < n; ++c) {
    const __m512i wd = _mm512_load_si512(src + c / P);
    const __m512i idx = _mm512_and_si512(shift_right(wd, static_cast<unsigned>(c % P) * bits), mask);
    const __m512i col = _mm512_set1_epi32(w.channel ? static_cast<int>((i0 + c) * E) : 0);
    const __m512i off = _mm512_add_epi32(_mm512_add_epi32(base, col), idx);
    _mm512_store_ps(panel + c * 16, _mm512_mask_i32gather_ps(_mm512_setzero_ps(), 0xFFFF, off, w.codebooks.data(), 4));
  }
}

template <int R, int Q>
inline void panel_step(const float* x, std::size_t xs, const float* panel, std::size_t n, float* accbuf) {
  __m512 acc[R][Q];
  for (int r = 0; r < R; ++r)
    for (int q = 0; q < Q; ++q) acc[r][q] = _mm512_load_ps(accbuf + r * kAccStride + q * 16);
  for (std::size_t c = 0; c < n; ++c) {
    __m512 wv[Q];
    for (int q = 0; q < Q; ++q) wv[q] = _mm512_load_ps(panel + (q * kKC + c) * 16);
    for (int r = 0; r < R; ++r) {
      const __m512 xv = _mm512_set1_ps(x[r * xs + c]);
      for (int q = 0; q < Q; ++q) acc[r][q] = _mm512_add_ps(acc[r][q], _mm512_mul_ps(xv, wv[q]));
    }
  }
  for (int r = 0; r < R; ++r)
    for (int q = 0; q < Q; ++q) _mm512_store_ps(accbuf + r * kAccStride + q * 16, acc[r][q]);
}

constexpr int kMR = 8;  // 8 x 3 accumulators of 32 registers

// The last mr < kMR rows of a tile.
template <int R, int Q>
inline void panel_tail(std::size_t left, const float* x, std::size_t xs, const float* panel, std::size_t n,
                       float* accbuf) {
  if constexpr (R > 0) {
    if (left == static_cast<std::size_t>(R))
      panel_step<R, Q>(x, xs, panel, n, accbuf);
    else
      panel_tail<R - 1, Q>(left, x, xs, panel, n, accbuf);
  }
}

template <int Q>
void panel_rows(std::size_t mr, const float* x, std::size_t xs, const float* panel, std::size_t n, float* accbuf) {
  std::size_t r = 0;
  for (; r + kMR <= mr; r += kMR) panel_step<kMR, Q>(x + r * xs, xs, panel, n, accbuf + r * kAccStride);
  panel_tail<kMR - 1, Q>(mr - r, x + r * xs, xs, panel, n, accbuf + r * kAccStride);
}

void prompt_rows(const Geometry& geo, const float* x, std::size_t T, float* y) {
  const PackedMatrix& w = geo.w;
  const std::size_t N = geo.N, rows = w.rows;
  const std::size_t rblocks = (T + kMB - 1) / kMB, blocks = w.blocks();
  const std::size_t qtiles = (blocks + kQB - 1) / kQB;
  const Mode mode = mode_of(w);
  // Output tiles vary fastest so neighbouring tasks share rows of x.
  par::for_range(0, rblocks * qtiles, [&](std::size_t t0, std::size_t t1) {
    alignas(64) float accbuf[kMB * kAccStride];
    alignas(64) float panel[kQB * kKC * 16];
    for (std::size_t t = t0; t < t1; ++t) {
      const std::size_t rb = (t / qtiles) * kMB, qb = (t % qtiles) * kQB;
      const std::size_t mr = std::min(kMB, T - rb), nq = std::min(kQB, blocks - qb);
      std::memset(accbuf, 0, sizeof(accbuf));
      for (std::size_t i0 = 0; i0 < N; i0 += kKC) {
        const std::size_t n = std::min(kKC, N - i0);
        for (std::size_t q = 0; q < nq; ++q) decode_panel(geo, mode, qb + q, i0, n, panel + q * kKC * 16);
        const float* xb = x + rb * N + i0;
        if (nq == 3)
          panel_rows<3>(mr, xb, N, panel, n, accbuf);
        else if (nq == 2)
          panel_rows<2>(mr, xb, N, panel, n, accbuf);
        else
          panel_rows<1>(mr, xb, N, panel, n, accbuf);
      }
      for (std::size_t r = 0; r < mr; ++r)
        for (std::size_t q = 0; q < nq; ++q) {
          const std::size_t r0 = (qb + q) * 16;
          _mm512_mask_storeu_ps(y + (rb + r) * rows + r0, lane_mask(rows - r0), _mm512_load_ps(accbuf + r * kAccStride + q * 16));
        }
    }
  });
}

}  // namespace

// The butterflies of fwht on one contiguous row, vectorised: strides 1..8 are
// done inside a register (each lane pairs with lane ^ h: the lower lane of a
// pair takes a + b, the upper b's partner minus it, a - b), wider strides
// between registers; then the one scaling by 1/sqrt(n). Every element sees the
// same additions, subtractions and multiplication as in fwht.
bool packed_fwht_row(float* v, std::size_t n) {
  if (n < 16) return false;
  const __m512i lane = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  __m512i partner[4];
  __mmask16 upper[4];
  for (int k = 0; k < 4; ++k) {
    const __m512i h = _mm512_set1_epi32(1 << k);
    partner[k] = _mm512_xor_si512(lane, h);
    upper[k] = _mm512_test_epi32_mask(lane, h);
  }
  for (std::size_t c = 0; c < n; c += 16) {
    __m512 x = _mm512_loadu_ps(v + c);
    for (int k = 0; k < 4; ++k) {
      const __m512 p = _mm512_maskz_permutexvar_ps(0xFFFF, partner[k], x);
      x = _mm512_mask_sub_ps(_mm512_add_ps(x, p), upper[k], p, x);
    }
    _mm512_storeu_ps(v + c, x);
  }
  for (std::size_t h = 16; h < n; h *= 2)
    for (std::size_t s = 0; s < n; s += 2 * h)
      for (std::size_t i = s; i < s + h; i += 16) {
        const __m512 a = _mm512_loadu_ps(v + i), b = _mm512_loadu_ps(v + i + h);
        _mm512_storeu_ps(v + i, _mm512_add_ps(a, b));
        _mm512_storeu_ps(v + i + h, _mm512_sub_ps(a, b));
      }
  const __m512 inv = _mm512_set1_ps(1.0f / std::sqrt(static_cast<float>(n)));
  for (std::size_t c = 0; c < n; c += 16) _mm512_storeu_ps(v + c, _mm512_mul_ps(_mm512_loadu_ps(v + c), inv));
  return true;
}

bool packed_linear_fast(const float* x, std::size_t T, const PackedMatrix& w, float* y) {
  const std::size_t E = std::size_t{1} << w.bits;
  // Gather offsets are 32-bit.
  if (w.codebooks.size() > static_cast<std::size_t>(INT_MAX)) return false;
  const Geometry geo{w, w.index_bytes(), w.cols, E};
  if (T < 4)
    decode_rows(geo, x, T, y);
  else
    prompt_rows(geo, x, T, y);
  return true;
}

}  // namespace kivo::detail

#else

namespace kivo::detail {

bool packed_linear_fast(const float*, std::size_t, const PackedMatrix&, float*) { return false; }
bool packed_fwht_row(float*, std::size_t) { return false; }

}  // namespace kivo::detail

#endif
