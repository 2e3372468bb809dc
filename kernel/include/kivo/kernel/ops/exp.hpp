// The engine's own single-precision exponential and hyperbolic tangent, for
// the routines whose scalar and 16-lane forms must give the same bits (the
// attention softmax, the gated activations): a libm call per value is too
// slow there, and what libm returns may change with its version or the
// machine it dispatches for.
//
// exp(x) = 2^k * e^r with k = round(x / ln 2) and |r| <= ln(2) / 2, e^r by
// its Taylor series to degree 12 (remainder below 2e-16), all in double
// precision, then one rounding to float. The double result is within a few
// 1e-16 of e^x, so the float is the correctly rounded one except when e^x
// lies that close to a rounding boundary. Every step is a plain multiply or
// add in a fixed order (no FMA), so the scalar and vector forms agree bit for
// bit.
#pragma once

#include <cmath>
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
// 1/n! for n = 12 down to 1.
constexpr double kInvFact[12] = {
    1.0 / 479001600.0, 1.0 / 39916800.0, 1.0 / 3628800.0, 1.0 / 362880.0, 1.0 / 40320.0,
    1.0 / 5040.0,      1.0 / 720.0,      1.0 / 120.0,     1.0 / 24.0,     1.0 / 6.0,
    0.5,               1.0};
}  // namespace expc

// e^y = s * (q + 1) with s = 2^k and q = e^r - 1 (the series above without
// its constant term); y must already lie within [kLow, kHigh].
struct ExpParts {
  double s, q;
};

inline ExpParts exp_parts(double y) noexcept {
  const double t = y * expc::kLog2e + expc::kShift;
  const double kd = t - expc::kShift;
  const double r = (y - kd * expc::kLn2Hi) - kd * expc::kLn2Lo;
  double q = expc::kInvFact[0];
  for (int i = 1; i < 12; ++i) q = q * r + expc::kInvFact[i];
  std::uint64_t tb;
  std::memcpy(&tb, &t, sizeof tb);
  const std::uint64_t sb = (tb + 1023u) << 52;
  double s;
  std::memcpy(&s, &sb, sizeof s);
  return {s, q * r};
}

inline float exp_f32(float x) noexcept {
  if (x != x) return x + x;
  double xd = static_cast<double>(x);
  xd = xd < expc::kLow ? expc::kLow : xd;
  xd = xd > expc::kHigh ? expc::kHigh : xd;
  const ExpParts e = exp_parts(xd);
  return static_cast<float>((e.q + 1.0) * e.s);
}

// tanh(x) = sign(x) * m / (m + 2) with m = e^(2|x|) - 1 = s * q + (s - 1), in
// double precision and rounded once: a small |x| loses nothing to
// cancellation. |x| is capped at 10, where tanh already rounds to 1.
namespace tanhc {
constexpr double kCap = 10.0;
}  // namespace tanhc

inline float tanh_f32(float x) noexcept {
  if (x != x) return x + x;
  double a = static_cast<double>(x < 0.0f ? -x : x);
  a = a > tanhc::kCap ? tanhc::kCap : a;
  const ExpParts e = exp_parts(a + a);
  const double m = e.s * e.q + (e.s - 1.0);
  const float v = static_cast<float>(m / (m + 2.0));
  return x < 0.0f || (x == 0.0f && std::signbit(x)) ? -v : v;
}

#if defined(__AVX512F__)
// exp_parts of 8 lanes, the same operations in the same order.
inline void exp_parts_f64x8(__m512d y, __m512d& s, __m512d& q) noexcept {
  const __m512d shift = _mm512_set1_pd(expc::kShift);
  const __m512d t = _mm512_add_pd(_mm512_mul_pd(y, _mm512_set1_pd(expc::kLog2e)), shift);
  const __m512d kd = _mm512_sub_pd(t, shift);
  const __m512d r = _mm512_sub_pd(_mm512_sub_pd(y, _mm512_mul_pd(kd, _mm512_set1_pd(expc::kLn2Hi))),
                                  _mm512_mul_pd(kd, _mm512_set1_pd(expc::kLn2Lo)));
  q = _mm512_set1_pd(expc::kInvFact[0]);
  for (int i = 1; i < 12; ++i) q = _mm512_add_pd(_mm512_mul_pd(q, r), _mm512_set1_pd(expc::kInvFact[i]));
  q = _mm512_mul_pd(q, r);
  s = _mm512_castsi512_pd(_mm512_maskz_slli_epi64(
      0xFF, _mm512_add_epi64(_mm512_castpd_si512(t), _mm512_set1_epi64(1023)), 52));
}

// f applied in double precision to the 16 lanes of x, eight at a time, each
// result rounded once to float. (The zero-masked conversions and extracts
// avoid the intrinsics that start from an undefined register, which GCC 12
// reports as uninitialised.)
template <class F>
inline __m512 by_double_halves(__m512 x, F f) noexcept {
  const __m512d xpd = _mm512_castps_pd(x);
  const __m256 lower = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xFF, xpd, 0));
  const __m256 upper = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xFF, xpd, 1));
  const __m512d lo = f(_mm512_maskz_cvtps_pd(0xFF, lower));
  const __m512d hi = f(_mm512_maskz_cvtps_pd(0xFF, upper));
  const __m256 ylo = _mm512_maskz_cvtpd_ps(0xFF, lo), yhi = _mm512_maskz_cvtpd_ps(0xFF, hi);
  const __m512d both = _mm512_maskz_broadcast_f64x4(0xFF, _mm256_castps_pd(ylo));
  return _mm512_castpd_ps(_mm512_mask_broadcast_f64x4(both, 0xF0, _mm256_castps_pd(yhi)));
}

// NaN lanes of x: the quieted input, as the scalar forms return.
inline __m512 keep_nan(__m512 y, __m512 x) noexcept {
  return _mm512_mask_add_ps(y, _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q), x, x);
}

// exp_f32 of 16 lanes.
inline __m512 exp_f32x16(__m512 x) noexcept {
  const __m512 y = by_double_halves(x, [](__m512d xd) {
    xd = _mm512_maskz_max_pd(0xFF, xd, _mm512_set1_pd(expc::kLow));
    xd = _mm512_maskz_min_pd(0xFF, xd, _mm512_set1_pd(expc::kHigh));
    __m512d s, q;
    exp_parts_f64x8(xd, s, q);
    return _mm512_mul_pd(_mm512_add_pd(q, _mm512_set1_pd(1.0)), s);
  });
  return keep_nan(y, x);
}

// tanh_f32 of 16 lanes: the magnitude's tangent, then the input's sign.
inline __m512 tanh_f32x16(__m512 x) noexcept {
  const __m512i sign_bit = _mm512_set1_epi32(static_cast<int>(0x80000000u));
  const __m512 ax = _mm512_castsi512_ps(_mm512_maskz_andnot_epi32(0xFFFF, sign_bit, _mm512_castps_si512(x)));
  const __m512 v = by_double_halves(ax, [](__m512d a) {
    a = _mm512_maskz_min_pd(0xFF, a, _mm512_set1_pd(tanhc::kCap));
    __m512d s, q;
    exp_parts_f64x8(_mm512_add_pd(a, a), s, q);
    const __m512d m = _mm512_add_pd(_mm512_mul_pd(s, q), _mm512_sub_pd(s, _mm512_set1_pd(1.0)));
    return _mm512_div_pd(m, _mm512_add_pd(m, _mm512_set1_pd(2.0)));
  });
  const __m512 y = _mm512_castsi512_ps(
      _mm512_or_si512(_mm512_castps_si512(v), _mm512_and_si512(sign_bit, _mm512_castps_si512(x))));
  return keep_nan(y, x);
}
#endif

}  // namespace kivo::detail
