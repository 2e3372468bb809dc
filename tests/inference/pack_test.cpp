/*
 * Tests the index unpacker and the float converters from format/pack.hpp. Unpacked indices are
 * checked against hand-built byte patterns, and against a one-bit-at-a-time reference over random
 * bytes at lengths from 1 to just past a million. Error tests pin both the error kind and the
 * exact message for bad bit widths and short buffers. Every binary16 pattern goes through both the
 * bulk and the single-value converter and is compared against an exact formula, while f32 bytes
 * must come back bit for bit.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>

#include "kivo/kernel/error.hpp"
#include "expect_error.hpp"
#include "format/pack.hpp"
#include "kivo/kernel/ops/codebook.hpp"

namespace kivo {
namespace {

using Bytes = std::vector<std::uint8_t>;

using testing::expect_error;

// The bit-stream definition, one bit at a time.
Bytes reference_unpack(const Bytes& packed, std::uint64_t n, unsigned bits) {
  // Index i takes stream bits i*bits to i*bits+bits-1, least significant bit first within each
  // byte; e.g. bits 3, i 2, b 1 gives s 7, which is bit 7 of byte 0.
  Bytes out(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    unsigned v = 0;
    for (unsigned b = 0; b < bits; ++b) {
      std::uint64_t s = i * bits + b;
      v |= ((packed[s / 8] >> (s % 8)) & 1u) << b;
    }
    out[i] = static_cast<std::uint8_t>(v);
  }
  return out;
}

TEST(Pack, KnownPatterns) {
  // 0xE4 is 11 10 01 00 in binary, read from the low pair upward as 0, 1, 2, 3; 0xB4 read LSB
  // first gives 0,0,1,0,1,1,0,1.
  EXPECT_EQ(unpack_indices(Bytes{0xE4}, 4, 2), (Bytes{0, 1, 2, 3}));
  EXPECT_EQ(unpack_indices(Bytes{0xB4}, 8, 1), (Bytes{0, 0, 1, 0, 1, 1, 0, 1}));
  // Low nibble first, so 0x21 yields 1 then 2.
  EXPECT_EQ(unpack_indices(Bytes{0x21, 0x43}, 4, 4), (Bytes{1, 2, 3, 4}));
  // bits 3 straddle bytes: 0b101_100_011_010_001_000 = indices 0..5 spread over 18 bits.
  std::uint32_t w = 0;
  // Index k lands at bit 3k, so the eight values fill 24 bits, and indices 2 and 5 cross a byte
  // boundary.
  for (unsigned k = 0; k < 8; ++k) w |= k << (3 * k);
  Bytes p3{static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w >> 16)};
  EXPECT_EQ(unpack_indices(p3, 8, 3), (Bytes{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(unpack_indices(Bytes{9, 8, 7, 6}, 3, 8), (Bytes{9, 8, 7}));  // excess ignored
  EXPECT_TRUE(unpack_indices(Bytes{}, 0, 3).empty());
}

TEST(Pack, MatchesBitStreamDefinitionAtEveryLength) {
  std::mt19937 rng(7);
  // Lengths around the parallel threshold exercise the chunked path and the tail.
  for (unsigned bits : {1u, 2u, 3u, 4u, 8u}) {
    for (std::uint64_t n : {1ull, 7ull, 8ull, 9ull, 23ull, 1000ull, (1ull << 20) + 13}) {
      Bytes packed(packed_bytes_needed(n, bits));
      // Random fill sets the padding bits past n*bits too, so the unpacker must ignore them just
      // as the reference does.
      for (auto& b : packed) b = static_cast<std::uint8_t>(rng());
      Bytes got = unpack_indices(packed, n, bits);
      ASSERT_EQ(got, reference_unpack(packed, n, bits)) << "bits " << bits << " n " << n;
      // A masking slip would surface here as a value of 2^bits or more.
      for (auto v : got) ASSERT_LT(v, 1u << bits);
    }
  }
}

TEST(Pack, Errors) {
  for (unsigned bits : {0u, 5u, 6u, 7u, 9u, 255u}) {
    auto e = expect_error([&] { unpack_indices(Bytes{1, 2, 3}, 1, bits); });
    EXPECT_EQ(e.kind(), ErrorKind::Quant);
    EXPECT_EQ(e.message(), "bits must be 1-4 or 8, got " + std::to_string(bits));
  }
  // Eight 3-bit indices and three 8-bit ones both need 3 bytes.
  for (auto [bits, n] : {std::pair{3u, 8ull}, std::pair{8u, 3ull}}) {
    auto e = expect_error([&] { unpack_indices(Bytes{1, 2}, n, bits); });
    EXPECT_EQ(e.kind(), ErrorKind::ShapeMismatch);
    // 8 indices of 3 bits make 24 bits and 3 of 8 bits make 24 bits, so both cases require 3
    // bytes.
    EXPECT_EQ(e.message(), "packed data length 2 < required 3");
  }
  // An absurd count is refused by the length check, before any allocation.
  auto e = expect_error([&] { unpack_indices(Bytes{1}, ~0ull, 4); });
  // 2^64-1 indices of 4 bits round up to 2^63 bytes, which the size computation reaches without
  // overflowing.
  EXPECT_EQ(e.message(), "packed data length 1 < required 9223372036854775808");
  // At 8 bits the required length equals the count, here the largest 64-bit value.
  EXPECT_EQ(packed_bytes_needed(~0ull, 8), ~0ull);
}

std::uint32_t bits_of(float f) { return std::bit_cast<std::uint32_t>(f); }

TEST(Pack, F16AllPatternsExact) {
  // Every binary16 pattern through the bulk path (which may use F16C) and
  // the scalar path; non-NaN values checked against an independent formula.
  Bytes all(2 * 65536);
  for (unsigned h = 0; h < 65536; ++h) {
    all[2 * h] = static_cast<std::uint8_t>(h);
    all[2 * h + 1] = static_cast<std::uint8_t>(h >> 8);
  }
  std::vector<float> bulk = f16_bytes_to_f32(all);
  ASSERT_EQ(bulk.size(), 65536u);
  for (unsigned h = 0; h < 65536; ++h) {
    const float s = f16_to_f32(static_cast<std::uint16_t>(h));
    ASSERT_EQ(bits_of(bulk[h]), bits_of(s)) << std::hex << h;
    // Binary16 layout: sign in bit 15, exponent in bits 10-14, mantissa in bits 0-9.
    const unsigned exp = (h >> 10) & 31, man = h & 1023;
    const double sign = (h & 0x8000) ? -1.0 : 1.0;
    if (exp == 31) {
      if (man == 0) {
        EXPECT_EQ(s, static_cast<float>(sign * INFINITY));
      } else {
        ASSERT_TRUE(std::isnan(s));
        // The 10-bit payload moves up 13 bits into the f32 mantissa; the mask spans bits 13-21, so
        // the topmost f32 mantissa bit (the quiet bit) is not compared.
        EXPECT_EQ(bits_of(s) & 0x003fe000u, man << 13 & 0x003fe000u);  // payload kept
        EXPECT_EQ(std::signbit(s), (h & 0x8000) != 0);
      }
      continue;
    }
    // Subnormals are man*2^-24 and normals (1024+man)*2^(exp-25); for 0x3C00, exp 15 gives
    // 1024*2^-10 = 1.
    const double want = exp == 0 ? sign * std::ldexp(man, -24) : sign * std::ldexp(1024 + man, static_cast<int>(exp) - 25);
    ASSERT_EQ(static_cast<double>(s), want) << std::hex << h;
    ASSERT_EQ(std::signbit(s), (h & 0x8000) != 0);
  }
  EXPECT_EQ(f16_to_f32(0x0001), std::ldexp(1.0f, -24));
  EXPECT_EQ(f16_to_f32(0x3C00), 1.0f);
  // 0xB800 has the sign bit set and exp 14, so the value is -(1024*2^-11) = -0.5.
  EXPECT_EQ(f16_to_f32(0xB800), -0.5f);
}

TEST(Pack, ConversionLengths) {
  // Three bytes cannot form whole 2-byte halves.
  auto e = expect_error([] { f16_bytes_to_f32(Bytes{0, 0x3C, 0}); });
  EXPECT_EQ(e.kind(), ErrorKind::Format);
  EXPECT_EQ(e.message(), "f16 byte length odd");
  // Six bytes is not a multiple of the 4-byte f32 size.
  e = expect_error([] { f32_bytes_to_f32(Bytes(6)); });
  EXPECT_EQ(e.kind(), ErrorKind::Format);
  EXPECT_EQ(e.message(), "f32 byte length not aligned");
  EXPECT_TRUE(f16_bytes_to_f32(Bytes{}).empty());
  EXPECT_TRUE(f32_bytes_to_f32(Bytes{}).empty());
  // f32 is taken bit for bit, NaN payloads and -0 included.
  const std::uint32_t pats[] = {0x7fa00001u, 0x80000000u, 0x00000001u, 0x3f800000u};
  Bytes raw(sizeof pats);
  std::memcpy(raw.data(), pats, sizeof pats);
  auto f = f32_bytes_to_f32(raw);
  ASSERT_EQ(f.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(bits_of(f[i]), pats[i]);
}

TEST(Pack, F16LargeInputUsesSameValues) {
  // Large enough to take the parallel path, with an odd tail.
  const std::size_t n = (1u << 20) + 5;
  Bytes b(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    // Multiplying and shifting scrambles the index into varied 16-bit patterns across the whole
    // range.
    const auto h = static_cast<std::uint16_t>(i * 2654435761u >> 7);
    b[2 * i] = static_cast<std::uint8_t>(h);
    b[2 * i + 1] = static_cast<std::uint8_t>(h >> 8);
  }
  auto f = f16_bytes_to_f32(b);
  for (std::size_t i = 0; i < n; ++i) {
    // The pattern is rebuilt low byte first, matching how the bytes were written above.
    const auto h = static_cast<std::uint16_t>(b[2 * i] | b[2 * i + 1] << 8);
    ASSERT_EQ(bits_of(f[i]), bits_of(f16_to_f32(h))) << i;
  }
}

}  // namespace
}  // namespace kivo
