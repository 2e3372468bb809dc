// The feed-forward block (dense gated MLP with optional Gaussian top-k
// sparsity, or routed experts) and the sigmoid output gate of gated attention.
#include <algorithm>
#include <cmath>
#include <string>

#include "kivo/kernel/error.hpp"
#include "kivo/kernel/ops/dense.hpp"
#include "kivo/kernel/ops/recurrent.hpp"
#include "session/session.hpp"

namespace kivo {

namespace {

// gate, up and down must each hold hidden*inter floats, and inter comes from the gate's length.
// Example: a gate of 4096*11008 floats with hidden 4096 gives inter 11008.
std::vector<float> dense_ffn(Session& s, const LayerWeights& layer, const Dense& d, std::span<const float> x,
                             std::size_t hidden) {
  const std::size_t t = d.gate.len();
  if (hidden == 0 || t % hidden != 0)
    throw EngineError::shape_mismatch("dense gate len not divisible by hidden");
  // Since t is a multiple of hidden here, t < hidden only when the gate is empty.
  if (t < hidden || d.up.len() != t || d.down.len() != t)
    throw EngineError::shape_mismatch("dense FFN weight shape mismatch");
  const std::size_t inter = t / hidden;
  std::vector<float> g = wmm(s, d.gate, x, inter, hidden, kWmmFfn);
  // A sparsity of 0 or below leaves the gate as it is; above 0, only the gate, not up, is
  // sparsified before the activation.
  if (layer.activation_sparsity > 0.0f) g = gaussian_topk(g, inter, layer.activation_sparsity);
  std::vector<float> u = wmm(s, d.up, x, inter, hidden, kWmmFfn);
  // rules.geglu selects the GELU-gated product; otherwise the SiLU-gated one is used.
  std::vector<float> a = s.rules.geglu ? geglu(g, u) : swiglu(g, u);
  s.scratch.give(std::move(g));
  s.scratch.give(std::move(u));
  std::vector<float> out = wmm(s, d.down, a, hidden, inter, kWmmFfn);
  s.scratch.give(std::move(a));
  return out;
}

// Every row is routed on its own; the rows sent to one expert share its
// products (each row's arithmetic is unchanged), and every row sums its
// experts' outputs in its own rank order.
std::vector<float> moe_ffn(Session& s, const Moe& m, std::span<const float> x, std::size_t hidden) {
  const std::size_t n_experts = m.experts.size();
  if (hidden == 0 || x.size() % hidden != 0)
    throw EngineError::shape_mismatch("expert gate len not divisible by hidden");
  const std::size_t rows = x.size() / hidden;
  // Router logits are rows x n_experts, and each row is routed from its own slice.
  const std::vector<float> logits = wmm(s, m.router, x, n_experts, hidden, kWmmFfn);
  std::vector<MoeRoute> routes;
  routes.reserve(rows);
  for (std::size_t r = 0; r < rows; ++r)
    routes.push_back(moe_topk_route(std::span<const float>(logits.data() + r * n_experts, n_experts),
                                    m.top_k, m.sigmoid_scores));

  // results[r][rank]: that expert's output for row r.
  std::vector<std::vector<std::vector<float>>> results(rows);
  for (std::size_t r = 0; r < rows; ++r)
    results[r].resize(std::min(routes[r].experts.size(), routes[r].weights.size()));

  // Experts are visited in index order. The (row, rank) pairs that chose an expert share one
  // batched product, and an expert no row chose is skipped without touching its weights.
  for (std::size_t e = 0; e < n_experts; ++e) {
    std::vector<std::pair<std::size_t, std::size_t>> users;  // (row, rank)
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t k = 0; k < results[r].size(); ++k)
        if (routes[r].experts[k] == e) users.emplace_back(r, k);
    if (users.empty()) continue;
    const ExpertWeights& E = m.experts[e];
    const std::size_t H = E.gate.len();
    if (H % hidden != 0) throw EngineError::shape_mismatch("expert gate len not divisible by hidden");
    const std::size_t inter = H / hidden;
    // The chosen rows are gathered contiguously, one hidden-wide row per user.
    std::vector<float> xe(users.size() * hidden);
    for (std::size_t u = 0; u < users.size(); ++u)
      std::copy_n(x.begin() + users[u].first * hidden, hidden, xe.begin() + u * hidden);
    const std::vector<float> g = wmm(s, E.gate, xe, inter, hidden, kWmmFfn);
    const std::vector<float> up = wmm(s, E.up, xe, inter, hidden, kWmmFfn);
    // Experts always use the SiLU-gated product, whatever rules.geglu says.
    const std::vector<float> a = swiglu(g, up);
    const std::vector<float> d = wmm(s, E.down, a, hidden, inter, kWmmFfn);
    for (std::size_t u = 0; u < users.size(); ++u)
      results[users[u].first][users[u].second].assign(d.begin() + u * hidden, d.begin() + (u + 1) * hidden);
  }

  std::vector<float> out(x.size(), 0.0f);
  for (std::size_t r = 0; r < rows; ++r) {
    float* o = out.data() + r * hidden;
    // Each row sums in rank order. Example: weights 0.7 and 0.3 give 0.7*d0 + 0.3*d1. A row with
    // an empty route stays all zeros.
    for (std::size_t k = 0; k < results[r].size(); ++k) {
      const float wk = routes[r].weights[k];
      const std::vector<float>& d = results[r][k];
      for (std::size_t j = 0; j < hidden; ++j) o[j] += wk * d[j];
    }
  }
  return out;
}

}  // namespace

std::vector<float> apply_ffn(Session& s, const LayerWeights& layer, std::span<const float> x,
                             std::size_t hidden) {
  if (const auto* d = std::get_if<Dense>(&layer.ffn)) return dense_ffn(s, layer, *d, x, hidden);
  // Anything not Dense is read as Moe, and std::get throws if the layer holds neither.
  return moe_ffn(s, std::get<Moe>(layer.ffn), x, hidden);
}

// Per row of n values, each value is reduced by mean + z*sd (population sd) and clamped at 0. z is
// kZ95 when sparsity is within 0.02 of 0.95; otherwise it is kZ95 times sparsity/0.95, clamped to
// [0, 4] before the multiply. Example: sparsity 0.5 gives z of about 0.866.
std::vector<float> gaussian_topk(std::span<const float> values, std::size_t n, float sparsity) {
  if (n == 0 || values.size() % n != 0)
    throw EngineError::shape_mismatch("gaussian_topk: gate len not divisible by intermediate_size");
  constexpr float kZ95 = 1.6448538f;
  float z;
  if (std::fabs(sparsity - 0.95f) < 0.02f) {
    z = kZ95;
  } else {
    float c = sparsity / 0.95f;
    if (c < 0.0f) c = 0.0f;
    if (c > 4.0f) c = 4.0f;
    z = c * kZ95;
  }
  std::vector<float> out(values.size(), 0.0f);
  const float nf = static_cast<float>(n);
  for (std::size_t r0 = 0; r0 < values.size(); r0 += n) {
    const float* v = values.data() + r0;
    float sum = 0.0f;
    for (std::size_t j = 0; j < n; ++j) sum += v[j];
    const float mean = sum / nf;
    float sq = 0.0f;
    for (std::size_t j = 0; j < n; ++j) {
      const float d = v[j] - mean;
      sq += d * d;
    }
    const float sd = std::sqrt(sq / nf);
    const float threshold = mean + z * sd;
    // Example: row {0,0,0,8} has mean 2 and sd sqrt(48/4), about 3.46. With z 1.645 the threshold
    // is about 7.70, giving outputs {0,0,0,0.30}.
    for (std::size_t j = 0; j < n; ++j) out[r0 + j] = std::max(v[j] - threshold, 0.0f);
  }
  return out;
}

void apply_sigmoid_gate(std::span<float> out, std::span<const float> gate) {
  if (out.size() != gate.size())
    throw EngineError::shape_mismatch("attn output gate len " + std::to_string(gate.size()) +
                                      " != attn out " + std::to_string(out.size()));
  // 1/(exp(-g)+1) is the sigmoid, so a gate of 0 halves the output.
  for (std::size_t j = 0; j < out.size(); ++j) out[j] = out[j] * (1.0f / (std::exp(-gate[j]) + 1.0f));
}

}  // namespace kivo
