// Recurrent steps and expert routing. Loops over the value dimension are the
// inner ones so the compiler can vectorise them without reordering any sum
// (every sum runs over the key dimension, one lane per value column).
#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "kivo/kernel/error.hpp"
#include "kivo/kernel/parallel.hpp"
#include "kivo/kernel/ops/checks.hpp"
#include "kivo/kernel/ops/recurrent.hpp"

namespace kivo {

std::vector<float> short_conv_step(std::span<const float> x, std::span<const float> weight,
                                   std::span<float> state, std::size_t hidden, std::size_t K) {
  if (hidden == 0 || K == 0)
    throw EngineError::shape_mismatch("short_conv_step: hidden and kernel must be > 0");
  if (x.size() != hidden) throw EngineError::shape_mismatch("short_conv_step: x len != hidden");
  const auto wlen = detail::checked_mul(hidden, K);
  if (!wlen || weight.size() != *wlen)
    throw EngineError::shape_mismatch("short_conv_step: weight len != hidden*kernel");
  const std::size_t past = K - 1;
  const auto slen = detail::checked_mul(hidden, past);
  if (!slen || state.size() != *slen)
    throw EngineError::shape_mismatch("short_conv_step: state len != hidden*(kernel-1)");
  std::vector<float> out(hidden);
  for (std::size_t c = 0; c < hidden; ++c) {
    const float* w = weight.data() + c * K;
    float* s = state.data() + c * past;
    float acc = 0.0f;
    for (std::size_t t = 0; t < past; ++t) acc = acc + w[t] * s[t];
    out[c] = acc + x[c] * w[K - 1];
    if (past > 0) {
      for (std::size_t t = 0; t + 1 < past; ++t) s[t] = s[t + 1];
      s[past - 1] = x[c];
    }
  }
  return out;
}

std::vector<float> gated_delta_step(const GatedDeltaArgs& a) {
  if (a.heads == 0 || a.dk == 0 || a.dv == 0)
    throw EngineError::shape_mismatch("gated_delta_step: heads/dk/dv must be > 0");
  const auto qk = detail::checked_mul(a.heads, a.dk);
  const auto hv = detail::checked_mul(a.heads, a.dv);
  const auto st = qk ? detail::checked_mul(*qk, a.dv) : std::nullopt;
  if (!qk || !hv || !st || a.q.size() != *qk || a.k.size() != *qk || a.state.size() != *st ||
      a.beta.size() != a.heads || a.g.size() != a.heads || a.v.size() != *hv)
    throw EngineError::shape_mismatch("gated_delta_step: q/k/v/g/beta/state shape mismatch");
  const std::size_t dk = a.dk, dv = a.dv;
  std::vector<float> q(a.q.begin(), a.q.end()), k(a.k.begin(), a.k.end());
  auto l2norm = [dk](float* p) {
    float s = 0.0f;
    for (std::size_t i = 0; i < dk; ++i) s = s + p[i] * p[i];
    s = s + 1e-6f;
    if (s > 0.0f) {
      const float r = std::sqrt(s);
      for (std::size_t i = 0; i < dk; ++i) p[i] = p[i] / r;
    }
  };
  for (std::size_t h = 0; h < a.heads; ++h) {
    l2norm(q.data() + h * dk);
    l2norm(k.data() + h * dk);
  }
  std::vector<float> out(*hv);
  const float out_scale = 1.0f / std::sqrt(static_cast<float>(dk));
  // Heads are independent; each runs on the pool. Within a head the decay is
  // fused into the read of k.S and the output into the write, two passes over
  // the state instead of four with every element's operations in the same
  // order (a column's sums still run over the rows in order).
  par::for_each(0, a.heads, [&](std::size_t h) {
    std::vector<float> kv(dv, 0.0f);
    float* S = a.state.data() + h * dk * dv;
    const float* kh = k.data() + h * dk;
    const float* qh = q.data() + h * dk;
    const float* vh = a.v.data() + h * dv;
    const float gh = a.g[h], bh = a.beta[h];
    for (std::size_t i = 0; i < dk; ++i) {
      float* row = S + i * dv;
      const float ki = kh[i];
      for (std::size_t j = 0; j < dv; ++j) {
        row[j] = row[j] * gh;
        kv[j] = kv[j] + ki * row[j];
      }
    }
    for (std::size_t j = 0; j < dv; ++j) kv[j] = (vh[j] - kv[j]) * bh;  // the write of column j
    float* oh = out.data() + h * dv;
    for (std::size_t i = 0; i < dk; ++i) {
      float* row = S + i * dv;
      const float ki = kh[i], qi = qh[i];
      for (std::size_t j = 0; j < dv; ++j) {
        row[j] = row[j] + kv[j] * ki;
        oh[j] = oh[j] + row[j] * qi;
      }
    }
    for (std::size_t j = 0; j < dv; ++j) oh[j] = out_scale * oh[j];
  }, 1);
  return out;
}

MoeRoute moe_topk_route(std::span<const float> logits, std::size_t top_k, bool sigmoid) {
  const std::size_t n = logits.size();
  if (n == 0 || top_k == 0)
    throw EngineError::invalid_param("moe_topk_route: num_experts and top_k must be > 0");
  std::vector<float> p(n);
  if (sigmoid) {
    for (std::size_t i = 0; i < n; ++i) p[i] = 1.0f / (std::exp(-logits[i]) + 1.0f);
  } else {
    float m = -INFINITY;
    for (float l : logits) m = std::fmax(m, l);
    float sum = -0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      p[i] = std::exp(logits[i] - m);
      sum = sum + p[i];
    }
    if (sum > 0.0f)
      for (float& e : p) e = e / sum;
  }
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // NaN scores rank below every number so the comparison stays a strict weak
  // order (their place among themselves is unspecified anyway).
  auto key_gt = [&p](std::size_t a, std::size_t b) {
    const float x = p[a], y = p[b];
    if (std::isnan(x)) return false;
    if (std::isnan(y)) return true;
    return x > y;
  };
  std::stable_sort(order.begin(), order.end(), key_gt);
  const std::size_t take = std::min(top_k, n);
  MoeRoute r;
  r.experts.assign(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(take));
  r.weights.resize(take);
  float sum = -0.0f;
  for (std::size_t i = 0; i < take; ++i) {
    r.weights[i] = p[r.experts[i]];
    sum = sum + r.weights[i];
  }
  if (sum > 0.0f)
    for (float& w : r.weights) w = w / sum;
  return r;
}

}  // namespace kivo
