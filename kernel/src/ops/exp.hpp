// The engine's own single-precision exponential, for the routines whose
// scalar and 16-lane forms must give the same bits (the attention softmax,
// the gated activation): a libm call per value is too slow there, and what
// libm returns may change with its version or the machine it dispatches for.
//
// exp(x) = 2^k * e^r with k = round(x / ln 2) and |r| <= ln(2) / 2, e^r by
// its Taylor series to degree 12 (remainder below 2e-16), all in double
// precision, then one rounding to float. The double result is within a few
// 1e-16 of e^x, so the float is the correctly rounded one except when e^x
// lies that close to a rounding boundary. Every step is a plain multiply or
// add in a fixed order (no FMA), so the scalar and vector forms agree bit for
// bit.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__AVX512F__)
#include <immintrin.h>
#endif

namespace kivo::detail {

namespace expc {
constexpr double kLog2e = 1.4426950408889634;
// ln 2 split so that k * kLn2Hi is exact for |k| < 2^11.
constexpr double kLn2Hi = 0x1.62e42fee00000p-1;
constexpr double kLn2Lo = 0x1.a39ef35793c76p-33;
// Adding 1.5 * 2^52 rounds a double of magnitude below 2^51 to an integer
// (ties to even), which then sits in the low bits of the sum.
constexpr double kShift = 0x1.8p52;
// Inputs are clamped to [kLow, kHigh]: e^-200 rounds to +0 and e^100 to
// +inf in single precision, and 2^k stays a normal double.
constexpr double kLow = -200.0;
constexpr double kHigh = 100.0;
// 1/n! for n = 12 down to 0.
constexpr double kInvFact[13] = {
    1.0 / 479001600.0, 1.0 / 39916800.0, 1.0 / 3628800.0, 1.0 / 362880.0, 1.0 / 40320.0,
    1.0 / 5040.0,      1.0 / 720.0,      1.0 / 120.0,     1.0 / 24.0,     1.0 / 6.0,
    0.5,               1.0,              1.0};
}  // namespace expc

inline float exp_f32(float x) noexcept {
  if (x != x) return x + x;
  double xd = static_cast<double>(x);
  xd = xd < expc::kLow ? expc::kLow : xd;
  xd = xd > expc::kHigh ? expc::kHigh : xd;
  const double t = xd * expc::kLog2e + expc::kShift;
  const double kd = t - expc::kShift;
  const double r = (xd - kd * expc::kLn2Hi) - kd * expc::kLn2Lo;
  double p = expc::kInvFact[0];
  for (int i = 1; i < 13; ++i) p = p * r + expc::kInvFact[i];
  std::uint64_t tb;
  std::memcpy(&tb, &t, sizeof tb);
  const std::uint64_t sb = (tb + 1023u) << 52;
  double s;
  std::memcpy(&s, &sb, sizeof s);
  return static_cast<float>(p * s);
}

#if defined(__AVX512F__)
inline __m512d exp_f64x8_core(__m512d xd) noexcept {
  xd = _mm512_maskz_max_pd(0xFF, xd, _mm512_set1_pd(expc::kLow));
  xd = _mm512_maskz_min_pd(0xFF, xd, _mm512_set1_pd(expc::kHigh));
  const __m512d shift = _mm512_set1_pd(expc::kShift);
  const __m512d t = _mm512_add_pd(_mm512_mul_pd(xd, _mm512_set1_pd(expc::kLog2e)), shift);
  const __m512d kd = _mm512_sub_pd(t, shift);
  const __m512d r = _mm512_sub_pd(_mm512_sub_pd(xd, _mm512_mul_pd(kd, _mm512_set1_pd(expc::kLn2Hi))),
                                  _mm512_mul_pd(kd, _mm512_set1_pd(expc::kLn2Lo)));
  __m512d p = _mm512_set1_pd(expc::kInvFact[0]);
  for (int i = 1; i < 13; ++i)
    p = _mm512_add_pd(_mm512_mul_pd(p, r), _mm512_set1_pd(expc::kInvFact[i]));
  const __m512i sb = _mm512_maskz_slli_epi64(
      0xFF, _mm512_add_epi64(_mm512_castpd_si512(t), _mm512_set1_epi64(1023)), 52);
  return _mm512_mul_pd(p, _mm512_castsi512_pd(sb));
}

// exp_f32 of 16 lanes. (The zero-masked conversions and extracts avoid the
// intrinsics that start from an undefined register, which GCC 12 reports as
// uninitialised.)
inline __m512 exp_f32x16(__m512 x) noexcept {
  const __m512d xpd = _mm512_castps_pd(x);
  const __m256 lower = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xFF, xpd, 0));
  const __m256 upper = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xFF, xpd, 1));
  const __m512d lo = exp_f64x8_core(_mm512_maskz_cvtps_pd(0xFF, lower));
  const __m512d hi = exp_f64x8_core(_mm512_maskz_cvtps_pd(0xFF, upper));
  const __m256 ylo = _mm512_maskz_cvtpd_ps(0xFF, lo), yhi = _mm512_maskz_cvtpd_ps(0xFF, hi);
  const __m512d both = _mm512_maskz_broadcast_f64x4(0xFF, _mm256_castps_pd(ylo));
  const __m512 y = _mm512_castpd_ps(_mm512_mask_broadcast_f64x4(both, 0xF0, _mm256_castps_pd(yhi)));
  // NaN lanes: the quieted input, as the scalar form returns.
  const __mmask16 nan = _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q);
  return _mm512_mask_add_ps(y, nan, x, x);
}
#endif

}  // namespace kivo::detail
