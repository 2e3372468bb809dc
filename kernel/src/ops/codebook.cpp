// Codebook geometry and lookup. The lookup decodes straight from the packed
// stream in parallel chunks, without materialising all indices: the same
// values as unpacking everything and then looking each index up.
#include "kivo/kernel/ops/codebook.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#if defined(__AVX512F__)
#include <immintrin.h>
#endif

#include "kivo/kernel/error.hpp"
#include "kivo/kernel/parallel.hpp"
#include "kivo/kernel/ops/checks.hpp"

namespace kivo {
namespace {

// Elements decoded per task: big enough to amortise scheduling, small enough
// that a task's indices and output stay in L2. A multiple of 16 (a whole
// byte of the packed stream for every width).
constexpr std::uint64_t kChunk = 1 << 16;

// dst[i] = books[g * stride + idx[i]] for the elements e0 + i in [e0, e1),
// g = e / group: a group codebook lookup of indices already unpacked.
inline void lookup_groups(const std::uint8_t* idx, const float* books, std::uint64_t stride,
                          std::uint64_t group, std::uint64_t e0, std::uint64_t e1, float* dst) {
  for (std::uint64_t e = e0; e < e1;) {
    const std::uint64_t g = e / group;
    const std::uint64_t end = std::min(e1, (g + 1) * group);
    const float* book = books + g * stride;
    for (; e < end; ++e) dst[e - e0] = book[idx[e - e0]];
  }
}

#if defined(__AVX512F__)
// 4-bit group codebooks: the 16 entries fit one register and one permute
// looks up 16 elements. Elements [e, end) of the stream go to dst[0 ..).
void lookup4_run(const std::uint8_t* packed, const float* book, std::uint64_t e, std::uint64_t end, float* dst) {
  const __m512 vbook = _mm512_loadu_ps(book);
  const std::uint64_t e0 = e;
  auto one = [&](std::uint64_t i) {
    const std::uint8_t byte = packed[i >> 1];
    dst[i - e0] = book[(i & 1) ? (byte >> 4) : (byte & 15)];
  };
  for (; e < end && (e & 15) != 0; ++e) one(e);
  for (; e + 16 <= end; e += 16) {
    std::uint64_t w;
    std::memcpy(&w, packed + (e >> 1), 8);
    const __m128i lo = _mm_cvtsi64_si128(static_cast<long long>(w & 0x0F0F0F0F0F0F0F0Full));
    const __m128i hi = _mm_cvtsi64_si128(static_cast<long long>((w >> 4) & 0x0F0F0F0F0F0F0F0Full));
    // The all-lanes masked forms give the same results; GCC 12 flags the
    // unmasked ones' internal undefined source as maybe-uninitialised.
    const __m512i ix = _mm512_maskz_cvtepu8_epi32(0xFFFF, _mm_unpacklo_epi8(lo, hi));
    _mm512_storeu_ps(dst + (e - e0), _mm512_maskz_permutexvar_ps(0xFFFF, ix, vbook));
  }
  for (; e < end; ++e) one(e);
}
#endif

}  // namespace

std::uint64_t codebook_groups(std::uint64_t values, unsigned bits, std::uint64_t cols, bool channel) {
  check_index_bits(bits);
  const std::uint64_t E = std::uint64_t{1} << bits;
  if (!channel) {
    if (values % E != 0) throw EngineError::shape_mismatch("bad group codebook size");
    return values / E;
  }
  const auto ne = detail::checked_mul(cols, E);
  if (!ne) {
    if (values != 0) throw EngineError::shape_mismatch("bad channel codebook size");
    return 0;
  }
  if (*ne == 0 || values % *ne != 0) throw EngineError::shape_mismatch("bad channel codebook size");
  return values / *ne;
}

std::optional<std::uint64_t> codebook_values(const CodebookLayout& l) noexcept {
  if (!valid_index_bits(l.bits)) return std::nullopt;
  const std::uint64_t E = std::uint64_t{1} << l.bits;
  if (!l.channel) return detail::checked_mul(l.groups, E);
  const auto gc = detail::checked_mul(l.groups, l.cols);
  return gc ? detail::checked_mul(*gc, E) : std::nullopt;
}

CodebookExtent check_codebook(const CodebookLayout& l, std::size_t packed_bytes, std::size_t codebook_floats) {
  const auto gr = detail::checked_mul(l.groups, l.group_size);
  const auto n = gr ? detail::checked_mul(*gr, l.cols) : std::nullopt;
  if (!n)
    throw EngineError::shape_mismatch("dequant size " + std::to_string(l.groups) + "*" +
                                      std::to_string(l.group_size) + "*" + std::to_string(l.cols) + " overflows");
  check_index_bits(l.bits);
  // Bounds n by 8x the packed bytes before anything of size n exists.
  check_packed_length(packed_bytes, *n, l.bits);
  if (codebook_values(l) != codebook_floats) throw EngineError::quant("dequant codebook length mismatch");
  return {*gr, *n};
}

void codebook_lookup(const CodebookLayout& l, std::span<const std::uint8_t> packed, std::span<const float> codebooks,
                     std::uint64_t lo, std::uint64_t hi, std::span<float> out) {
  const CodebookExtent x = check_codebook(l, packed.size(), codebooks.size());
  if (lo > hi || hi > x.count)
    throw EngineError::shape_mismatch("codebook lookup [" + std::to_string(lo) + ", " + std::to_string(hi) +
                                      ") outside " + std::to_string(x.count) + " elements");
  if (out.size() != hi - lo)
    throw EngineError::shape_mismatch("codebook lookup output length " + std::to_string(out.size()) + " != " +
                                      std::to_string(hi - lo));
  if (lo == hi) return;
  const std::uint64_t E = std::uint64_t{1} << l.bits;
  const std::uint64_t C = l.cols;
  const std::uint64_t group_elems = l.group_size * C;  // no overflow: G*R*C was checked
  const unsigned bits = l.bits;
  const float* books = codebooks.data();
  const std::uint64_t first = lo / kChunk, last = (hi - 1) / kChunk;
  par::for_each(0, static_cast<std::size_t>(last - first + 1), [&](std::size_t task) {
    const std::uint64_t a = std::max(lo, (first + task) * kChunk);
    const std::uint64_t b = std::min(hi, (first + task + 1) * kChunk);
    float* dst = out.data() + (a - lo);
#if defined(__AVX512F__)
    if (!l.channel && bits == 4) {
      for (std::uint64_t e = a; e < b;) {
        const std::uint64_t g = e / group_elems;
        const std::uint64_t end = std::min(b, (g + 1) * group_elems);
        lookup4_run(packed.data(), books + g * E, e, end, dst + (e - a));
        e = end;
      }
      return;
    }
#endif
    // Unpack from the 16-aligned element at or before a: a whole byte.
    const std::uint64_t a0 = a & ~std::uint64_t{15};
    thread_local std::vector<std::uint8_t> idx;
    if (idx.size() < kChunk + 16) idx.resize(kChunk + 16);
    unpack_indices_into(packed.subspan(static_cast<std::size_t>(a0 / 8 * bits)), b - a0, bits, idx.data());
    if (!l.channel) {
      lookup_groups(idx.data() + (a - a0), books, E, group_elems, a, b, dst);
      return;
    }
    for (std::uint64_t e = a; e < b;) {
      const std::uint64_t g = e / group_elems;
      const std::uint64_t end = std::min(b, (g + 1) * group_elems);
      std::uint64_t c = (e - g * group_elems) % C;
      const float* group_books = books + g * C * E;
      for (; e < end; ++e) {
        dst[e - a] = group_books[c * E + idx[e - a0]];
        if (++c == C) c = 0;
      }
    }
  });
}

std::vector<float> dequant_lookup_group(std::span<const std::uint8_t> indices,
                                        std::span<const float> codebooks, std::size_t G,
                                        std::size_t R, std::size_t C, std::size_t kc,
                                        std::size_t K) {
  const auto gr = detail::checked_mul(G, R);
  const auto total = gr ? detail::checked_mul(*gr, C) : std::nullopt;
  if (!total || indices.size() != *total)
    throw EngineError::shape_mismatch("dequant indices length mismatch");
  const auto cb = detail::checked_mul(G, kc);
  if (!cb || codebooks.size() != *cb) throw EngineError::quant("dequant codebook length mismatch");
  // Every index is checked, padding rows included, before anything is kept.
  for (std::uint8_t idx : indices)
    if (idx >= kc)
      throw EngineError::quant("index " + std::to_string(idx) + " >= kc " + std::to_string(kc));
  const auto kept_c = detail::checked_mul(K, C);
  const std::size_t keep = kept_c ? std::min(*kept_c, *total) : *total;
  std::vector<float> out(keep);
  lookup_groups(indices.data(), codebooks.data(), kc, R * C, 0, keep, out.data());
  return out;
}

}  // namespace kivo
