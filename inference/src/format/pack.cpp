#include "format/pack.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#if defined(__F16C__)
#include <immintrin.h>
#endif

#include "kivo/kernel/error.hpp"
#include "kivo/kernel/parallel.hpp"

namespace kivo {
namespace {

// Eight indices of every width occupy exactly `bits` whole bytes, so the
// stream splits into independent units of 8 indices.
void unpack_units(const std::uint8_t* in, std::uint64_t units, unsigned bits, std::uint8_t* out) {
  switch (bits) {
    case 1:
      for (std::uint64_t u = 0; u < units; ++u) {
        const std::uint8_t b = in[u];
        for (unsigned k = 0; k < 8; ++k) out[8 * u + k] = static_cast<std::uint8_t>((b >> k) & 1u);
      }
      break;
    case 2:
      for (std::uint64_t u = 0; u < units; ++u) {
        for (unsigned j = 0; j < 2; ++j) {
          const std::uint8_t b = in[2 * u + j];
          std::uint8_t* o = out + 8 * u + 4 * j;
          o[0] = b & 3u;
          o[1] = (b >> 2) & 3u;
          o[2] = (b >> 4) & 3u;
          o[3] = static_cast<std::uint8_t>(b >> 6);
        }
      }
      break;
    case 3:
      for (std::uint64_t u = 0; u < units; ++u) {
        const std::uint8_t* p = in + 3 * u;
        const std::uint32_t w = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                (static_cast<std::uint32_t>(p[2]) << 16);
        for (unsigned k = 0; k < 8; ++k) out[8 * u + k] = static_cast<std::uint8_t>((w >> (3 * k)) & 7u);
      }
      break;
    case 4:
      for (std::uint64_t u = 0; u < units; ++u) {
        for (unsigned j = 0; j < 4; ++j) {
          const std::uint8_t b = in[4 * u + j];
          out[8 * u + 2 * j] = b & 15u;
          out[8 * u + 2 * j + 1] = static_cast<std::uint8_t>(b >> 4);
        }
      }
      break;
    default:  // 8 (no indices: out may be null, which memcpy must not see)
      if (units != 0) std::memcpy(out, in, static_cast<std::size_t>(units) * 8);
      break;
  }
}

// The plain bit-stream definition, used for the last partial unit.
void unpack_tail(const std::uint8_t* in, std::uint64_t first, std::uint64_t n, unsigned bits, std::uint8_t* out) {
  for (std::uint64_t i = first; i < n; ++i) {
    unsigned v = 0;
    for (unsigned b = 0; b < bits; ++b) {
      const std::uint64_t s = i * bits + b;
      v |= static_cast<unsigned>((in[s >> 3] >> (s & 7)) & 1u) << b;
    }
    out[i] = static_cast<std::uint8_t>(v);
  }
}

bool valid_bits(unsigned bits) { return bits == 1 || bits == 2 || bits == 3 || bits == 4 || bits == 8; }

std::uint32_t f16_bits_to_f32_bits(std::uint16_t h) noexcept {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t exp = (h >> 10) & 0x1fu;
  std::uint32_t man = h & 0x3ffu;
  if (exp == 0) {
    if (man == 0) return sign;
    // Subnormal: normalise so the leading one reaches bit 10.
    std::uint32_t shift = 0;
    while ((man & 0x400u) == 0) {
      man <<= 1;
      ++shift;
    }
    return sign | ((113u - shift) << 23) | ((man & 0x3ffu) << 13);
  }
  if (exp == 31) {
    if (man == 0) return sign | 0x7f800000u;
    return sign | 0x7fc00000u | (man << 13);
  }
  return sign | ((exp + 112u) << 23) | (man << 13);
}

void f16_convert(const std::uint8_t* in, std::size_t n, float* out) {
  std::size_t i = 0;
#if defined(__F16C__)
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i));
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));
  }
#endif
  for (; i < n; ++i) {
    const std::uint16_t h = static_cast<std::uint16_t>(in[2 * i] | (in[2 * i + 1] << 8));
    out[i] = f16_to_f32(h);
  }
}

constexpr std::size_t kParallelMin = std::size_t{1} << 20;

}  // namespace

std::uint64_t packed_bytes_needed(std::uint64_t n, unsigned bits) noexcept {
  return (n / 8) * bits + ((n % 8) * bits + 7) / 8;
}

void unpack_indices_into(std::span<const std::uint8_t> packed, std::uint64_t n, unsigned bits, std::uint8_t* out) {
  const std::uint64_t units = n / 8;
  const std::uint8_t* in = packed.data();
  if (units * 8 >= kParallelMin) {
    constexpr std::size_t kChunk = 1 << 14;  // units per task
    par::for_range(0, static_cast<std::size_t>((units + kChunk - 1) / kChunk), [&](std::size_t lo, std::size_t hi) {
      for (std::size_t c = lo; c < hi; ++c) {
        const std::uint64_t u0 = c * kChunk;
        const std::uint64_t u1 = std::min<std::uint64_t>(units, u0 + kChunk);
        unpack_units(in + u0 * bits, u1 - u0, bits, out + u0 * 8);
      }
    });
  } else {
    unpack_units(in, units, bits, out);
  }
  unpack_tail(in, units * 8, n, bits, out);
}

void pack_indices_into(std::span<const std::uint8_t> indices, unsigned bits, std::uint8_t* out) {
  if (!valid_bits(bits)) throw EngineError::quant("bits must be 1-4 or 8, got " + std::to_string(bits));
  const unsigned limit = 1u << bits;
  for (std::uint8_t v : indices)
    if (v >= limit)
      throw EngineError::quant("index " + std::to_string(v) + " does not fit in " + std::to_string(bits) + " bits");
  const std::size_t n = indices.size();
  if (bits == 8) {
    if (n != 0) std::memcpy(out, indices.data(), n);
    return;
  }
  // An accumulator of at most 7 + 8 pending bits, flushed a byte at a time:
  // index i lands on stream bits i*bits.., least significant bit first.
  std::uint32_t acc = 0;
  unsigned have = 0;
  std::uint8_t* o = out;
  for (std::size_t i = 0; i < n; ++i) {
    acc |= static_cast<std::uint32_t>(indices[i]) << have;
    have += bits;
    while (have >= 8) {
      *o++ = static_cast<std::uint8_t>(acc & 0xFFu);
      acc >>= 8;
      have -= 8;
    }
  }
  if (have != 0) *o = static_cast<std::uint8_t>(acc & 0xFFu);
}

std::vector<std::uint8_t> pack_indices(std::span<const std::uint8_t> indices, unsigned bits) {
  if (!valid_bits(bits)) throw EngineError::quant("bits must be 1-4 or 8, got " + std::to_string(bits));
  std::vector<std::uint8_t> out(static_cast<std::size_t>(packed_bytes_needed(indices.size(), bits)));
  pack_indices_into(indices, bits, out.data());
  return out;
}

std::vector<std::uint8_t> unpack_indices(std::span<const std::uint8_t> packed, std::uint64_t n, unsigned bits) {
  if (!valid_bits(bits)) throw EngineError::quant("bits must be 1-4 or 8, got " + std::to_string(bits));
  const std::uint64_t need = packed_bytes_needed(n, bits);
  if (packed.size() < need)
    throw EngineError::shape_mismatch("packed data length " + std::to_string(packed.size()) + " < required " +
                                      std::to_string(need));
  std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
  unpack_indices_into(packed, n, bits, out.data());
  return out;
}

float f16_to_f32(std::uint16_t h) noexcept {
  const std::uint32_t bits = f16_bits_to_f32_bits(h);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

namespace {

void f16_bytes_into(std::span<const std::uint8_t> bytes, float* out) {
  const std::size_t n = bytes.size() / 2;
  if (n >= kParallelMin) {
    par::for_range(0, n / 4096 + 1, [&](std::size_t lo, std::size_t hi) {
      const std::size_t a = lo * 4096, b = std::min(n, hi * 4096);
      if (a < b) f16_convert(bytes.data() + 2 * a, b - a, out + a);
    });
  } else {
    f16_convert(bytes.data(), n, out);
  }
}

}  // namespace

std::vector<float> f16_bytes_to_f32(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % 2 != 0) throw EngineError::format("f16 byte length odd");
  std::vector<float> out(bytes.size() / 2);
  f16_bytes_into(bytes, out.data());
  return out;
}

std::vector<float> f32_bytes_to_f32(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % 4 != 0) throw EngineError::format("f32 byte length not aligned");
  std::vector<float> out(bytes.size() / 4);
  // Little-endian host: the bytes are the floats.
  static_assert(std::endian::native == std::endian::little);
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

AlignedBuffer raw_bytes_to_f32(std::span<const std::uint8_t> bytes, bool f32) {
  if (f32 ? bytes.size() % 4 != 0 : bytes.size() % 2 != 0)
    throw EngineError::format(f32 ? "f32 byte length not aligned" : "f16 byte length odd");
  AlignedBuffer out(bytes.size() / (f32 ? 4 : 2));
  if (f32) {
    static_assert(std::endian::native == std::endian::little);
    if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  } else {
    f16_bytes_into(bytes, out.data());
  }
  return out;
}

}  // namespace kivo
