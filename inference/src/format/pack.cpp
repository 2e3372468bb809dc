/*
 * Widens little-endian binary16 and binary32 byte ranges into float storage. Half values go
 * through a bit-level scalar converter, with an F16C path that does eight at a time when the
 * compiler enables it. Inputs of 2^20 halves or more are split into 4096-element blocks that run
 * in parallel. Binary32 input is copied byte for byte, which relies on a little-endian host.
 */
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
    // Example: h = 0x0001 has man 1, which is shifted 10 times to reach bit 10. That gives the
    // biased exponent 113 - 10 = 103, which is 2^-24.
    return sign | ((113u - shift) << 23) | ((man & 0x3ffu) << 13);
  }
  if (exp == 31) {
    if (man == 0) return sign | 0x7f800000u;
    // For a NaN the payload moves to the top of the binary32 mantissa, with the quiet bit forced
    // on.
    return sign | 0x7fc00000u | (man << 13);
  }
  // Rebias the exponent from 15 to 127.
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
    // The block count n/4096 + 1 can add one empty block: n = 2^20 gives 257 blocks, and the last
    // has a = b = n, so the test below skips it.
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
  // A length that fails the check throws before anything is allocated.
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
