// Normalisations, activations and rotary encodings: element-order sums and
// the C library's single-precision transcendentals, exactly as defined.
#include <algorithm>
#include <cmath>
#include <string>

#include "kivo/kernel/error.hpp"
#include "kivo/kernel/parallel.hpp"
#include "kivo/kernel/ops/dense.hpp"
#include "kivo/kernel/ops/exp.hpp"

namespace kivo {
namespace {

// Each row of n = weight.size() values is scaled by 1 / sqrt(eps + mean of squares), then by
// weight[i], or by weight[i] + 1 when gemma is set. for_units hands out whole rows, and each row's
// result does not depend on the split.
std::vector<float> rms_rows(std::span<const float> x, std::span<const float> weight, float eps,
                            bool gemma, const char* what) {
  const std::size_t n = weight.size();
  // An empty weight is rejected here, before it could divide by zero in the modulo and in the row
  // count.
  if (n == 0 || x.size() % n != 0) throw EngineError::shape_mismatch(what);
  std::vector<float> out(x.size());
  const float nf = static_cast<float>(n);
  par::for_units(x.size() / n, n, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t r0 = lo * n; r0 < hi * n; r0 += n) {
      float s = 0.0f;
      // The sum of squares is accumulated in element order in float.
      for (std::size_t i = 0; i < n; ++i) s = s + x[r0 + i] * x[r0 + i];
      // For row {3, 4} with eps 0, s = 25, s / n = 12.5 and inv = 1 / sqrt(12.5), about 0.283.
      const float inv = 1.0f / std::sqrt(eps + s / nf);
      // x * inv is rounded before the weight multiply, in the order the parentheses fix.
      if (gemma)
        for (std::size_t i = 0; i < n; ++i) out[r0 + i] = (x[r0 + i] * inv) * (weight[i] + 1.0f);
      else
        for (std::size_t i = 0; i < n; ++i) out[r0 + i] = (x[r0 + i] * inv) * weight[i];
    }
  });
  return out;
}

// Rotates pairs (i, i + half) for i < pairs of every block of `stride`
// elements; the frequencies use `denom` (the width of the rotated head).
void rotate_pairs(std::span<float> x, std::size_t stride, std::size_t half, std::size_t pairs,
                  std::size_t denom, std::size_t position, float theta) {
  // No heads, no work: the frequency loop must not run head_dim / 2 times
  // for an empty x (head_dim is only bounded by x's length when x has heads).
  if (x.empty()) return;
  const float pos = static_cast<float>(position);
  const float den = static_cast<float>(denom);
  // Pair i turns by position / theta^(2i / denom), computed once and applied to every block. With
  // denom 4 and theta 10000, pair 1 has exponent 0.5 and inverse frequency 0.01.
  for (std::size_t i = 0; i < pairs; ++i) {
    const float e = static_cast<float>(2 * i) / den;
    const float inv_freq = 1.0f / std::pow(theta, e);
    const float angle = inv_freq * pos;
    const float s = std::sin(angle), c = std::cos(angle);
    // Each caller makes x.size() a multiple of stride and keeps i + half below the head width, so
    // every access stays inside its block.
    for (std::size_t h0 = 0; h0 < x.size(); h0 += stride) {
      // Both old values are read before either is written, since each new value needs both.
      const float a = x[h0 + i], b = x[h0 + i + half];
      x[h0 + i] = c * a - s * b;
      x[h0 + i + half] = s * a + c * b;
    }
  }
}

}  // namespace

std::vector<float> rms_norm(std::span<const float> x, std::span<const float> weight, float eps) {
  return rms_rows(x, weight, eps, false, "rms_norm: x length must be multiple of weight len");
}

std::vector<float> rms_norm_gemma(std::span<const float> x, std::span<const float> weight,
                                  float eps) {
  return rms_rows(x, weight, eps, true, "rms_norm_gemma: x length must be multiple of weight len");
}

namespace {
constexpr float kGeluCubic = 0.044715f;
constexpr float kGeluScale = 0.7978846f;
}  // namespace

float gelu_pytorch_tanh(float x) noexcept {
  // The products are formed as x * (x * (x * c)) so that geglu's 16-lane form can repeat them in
  // the same order.
  const float u = (x + x * (x * (x * kGeluCubic))) * kGeluScale;
  return (0.5f * x) * (detail::tanh_f32(u) + 1.0f);
}

std::vector<float> swiglu(std::span<const float> gate, std::span<const float> up) {
  if (gate.size() != up.size()) throw EngineError::shape_mismatch("swiglu length mismatch");
  std::vector<float> out(gate.size());
  // up * (g * (1 / (e^-g + 1))), each element in that order; 16 lanes at a
  // time with the same exponential as the scalar tail.
  par::for_units(gate.size(), 1, [&](std::size_t lo, std::size_t hi) {
    std::size_t i = lo;
#if defined(__AVX512F__)
    const __m512 one = _mm512_set1_ps(1.0f);
    for (; i + 16 <= hi; i += 16) {
      const __m512 g = _mm512_loadu_ps(gate.data() + i);
      // Negating by flipping the sign bit matches the scalar -gate[i].
      const __m512 neg = _mm512_castsi512_ps(
          _mm512_xor_si512(_mm512_castps_si512(g), _mm512_set1_epi32(static_cast<int>(0x80000000u))));
      const __m512 e = detail::exp_f32x16(neg);
      // A true division, not a reciprocal estimate, so the lanes round as the scalar tail does.
      const __m512 sig = _mm512_div_ps(one, _mm512_add_ps(e, one));
      _mm512_storeu_ps(out.data() + i, _mm512_mul_ps(_mm512_loadu_ps(up.data() + i), _mm512_mul_ps(g, sig)));
    }
#endif
    // Elements left after the 16-lane loop, or every element when AVX-512 is absent, use the
    // scalar form.
    for (; i < hi; ++i) out[i] = up[i] * (gate[i] * (1.0f / (detail::exp_f32(-gate[i]) + 1.0f)));
  });
  return out;
}

std::vector<float> geglu(std::span<const float> gate, std::span<const float> up) {
  if (gate.size() != up.size()) throw EngineError::shape_mismatch("geglu length mismatch");
  std::vector<float> out(gate.size());
  // 16 lanes at a time, each performing the scalar form's operations in order.
  par::for_units(gate.size(), 1, [&](std::size_t lo, std::size_t hi) {
    std::size_t i = lo;
#if defined(__AVX512F__)
    const __m512 cubic = _mm512_set1_ps(kGeluCubic), scale = _mm512_set1_ps(kGeluScale);
    const __m512 half = _mm512_set1_ps(0.5f), one = _mm512_set1_ps(1.0f);
    for (; i + 16 <= hi; i += 16) {
      const __m512 x = _mm512_loadu_ps(gate.data() + i);
      const __m512 u = _mm512_mul_ps(
          _mm512_add_ps(x, _mm512_mul_ps(x, _mm512_mul_ps(x, _mm512_mul_ps(x, cubic)))), scale);
      const __m512 g = _mm512_mul_ps(_mm512_mul_ps(half, x), _mm512_add_ps(detail::tanh_f32x16(u), one));
      _mm512_storeu_ps(out.data() + i, _mm512_mul_ps(_mm512_loadu_ps(up.data() + i), g));
    }
#endif
    for (; i < hi; ++i) out[i] = up[i] * gelu_pytorch_tanh(gate[i]);
  });
  return out;
}

// Each element becomes cap * tanh(x / cap); with cap 30, a value of 30 becomes 30 * tanh(1), about
// 22.85.
void softcap_in_place(std::span<float> x, float cap) {
  std::size_t i = 0;
#if defined(__AVX512F__)
  const __m512 c = _mm512_set1_ps(cap);
  for (; i + 16 <= x.size(); i += 16)
    _mm512_storeu_ps(x.data() + i,
                     _mm512_mul_ps(c, detail::tanh_f32x16(_mm512_div_ps(_mm512_loadu_ps(x.data() + i), c))));
#endif
  for (; i < x.size(); ++i) x[i] = cap * detail::tanh_f32(x[i] / cap);
}

void rope_half(std::span<float> x, std::size_t head_dim, std::size_t position, float theta) {
  // A head is split into first and second halves of head_dim / 2 elements, so head_dim must be
  // even and nonzero.
  if (head_dim == 0 || head_dim % 2 != 0)
    throw EngineError::shape_mismatch("rope_half head_dim must be positive even");
  if (x.size() % head_dim != 0)
    throw EngineError::shape_mismatch("rope_half x len not divisible by head_dim");
  const std::size_t half = head_dim / 2;
  // Element i of each head pairs with i + head_dim / 2, and the frequencies use all of head_dim.
  rotate_pairs(x, head_dim, half, half, head_dim, position, theta);
}

void rope_half_partial(std::span<float> x, std::size_t head_dim, std::size_t rotary_dim,
                       std::size_t position, float theta) {
  if (rotary_dim == 0 || rotary_dim % 2 != 0 || rotary_dim > head_dim)
    throw EngineError::shape_mismatch(
        "rope_half_partial rotary_dim must be positive even and <= head_dim");
  if (rotary_dim == head_dim) return rope_half(x, head_dim, position, theta);
  if (x.size() % head_dim != 0)
    throw EngineError::shape_mismatch("rope_half_partial x len not divisible by head_dim");
  const std::size_t half = rotary_dim / 2;
  // Only the first rotary_dim elements of each head rotate, pairing i with i + rotary_dim / 2, and
  // the rest stay unchanged. With head_dim 8 and rotary_dim 4 the pairs are (0, 2) and (1, 3).
  rotate_pairs(x, head_dim, half, half, rotary_dim, position, theta);
}

void rope_half_proportional(std::span<float> x, std::size_t head_dim, std::size_t position,
                            float factor, float theta) {
  // Written as a negated range test so that a NaN factor also fails.
  if (!(factor >= 0.0f && factor <= 1.0f))
    throw EngineError::shape_mismatch("rope_half_proportional factor must be in [0, 1]");
  if (std::fabs(factor - 1.0f) < 1e-6f) return rope_half(x, head_dim, position, theta);
  if (head_dim == 0 || head_dim % 2 != 0)
    throw EngineError::shape_mismatch("rope_half_proportional head_dim must be positive even");
  if (x.size() % head_dim != 0)
    throw EngineError::shape_mismatch("rope_half_proportional x len not divisible by head_dim");
  // k is factor * head_dim / 2 truncated. With head_dim 128 and factor 0.25, k = 16, so elements 0
  // to 15 rotate against 64 to 79 while the frequencies still use all 128.
  const std::size_t k =
      static_cast<std::size_t>((factor * static_cast<float>(head_dim)) * 0.5f);
  // When k truncates to zero, including factor 0, x is left unchanged.
  if (k == 0) return;
  const std::size_t half = head_dim / 2;
  rotate_pairs(x, head_dim, half, std::min(half, k), head_dim, position, theta);
}

}  // namespace kivo
