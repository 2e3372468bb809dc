// Dense CPU kernels on plain single-precision vectors: matrix products,
// normalisations, activations and rotary encodings. Every kernel checks its
// argument lengths before touching anything and reports a disagreement as a
// ShapeMismatch EngineError.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace kivo {

// y[r, j] = dot(x row r, w row j); x is rows x in_f, w is out_f x in_f, y is
// rows x out_f. Each dot product keeps four partial sums (element index mod 4,
// fused multiply-add), combined as ((s0 + s1) + s2) + s3, then the in_f mod 4
// tail added in order with plain multiply-then-add. Runs on the shared pool.
std::vector<float> linear_cpu(std::span<const float> x, std::span<const float> w,
                              std::size_t out_f, std::size_t in_f);

// Same values as linear_cpu written into out (rows * out_f floats, checked);
// for hot paths that reuse their output buffer. Allocates nothing.
void linear_cpu_into(std::span<const float> x, std::span<const float> w, std::size_t out_f,
                     std::size_t in_f, std::span<float> out);

// Same shape as linear_cpu, computed on the calling thread; each dot product
// is one running sum in element order (plain multiply, then add).
std::vector<float> linear(std::span<const float> x, std::span<const float> w,
                          std::size_t out_f, std::size_t in_f);

std::vector<float> rms_norm(std::span<const float> x, std::span<const float> weight, float eps);
// Gemma variant: the weight is applied as (w + 1).
std::vector<float> rms_norm_gemma(std::span<const float> x, std::span<const float> weight, float eps);

float gelu_pytorch_tanh(float x) noexcept;
// up * silu(gate)
std::vector<float> swiglu(std::span<const float> gate, std::span<const float> up);
// up * gelu_pytorch_tanh(gate)
std::vector<float> geglu(std::span<const float> gate, std::span<const float> up);

// Every x becomes cap * tanh(x / cap), in that order (the logit soft-cap).
void softcap_in_place(std::span<float> x, float cap);

// Half-split rotary encoding: pairs (i, i + head_dim/2) of every head.
void rope_half(std::span<float> x, std::size_t head_dim, std::size_t position, float theta);
// Rotates the leading rotary_dim elements of every head as a head of that size.
void rope_half_partial(std::span<float> x, std::size_t head_dim, std::size_t rotary_dim,
                       std::size_t position, float theta);
// Rotates the leading factor * head_dim / 2 pairs with the full head's frequencies.
void rope_half_proportional(std::span<float> x, std::size_t head_dim, std::size_t position,
                            float factor, float theta);

}  // namespace kivo
