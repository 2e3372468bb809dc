// The recurrent token mixers. Each weight product runs once over all rows (a
// batched product gives every element exactly its one-row value); only the
// recurrences walk the rows in order, so a prompt pass and a token-by-token
// pass leave the same state and the same residual stream bit for bit.
#include "session/recurrent.hpp"

#include <cmath>
#include <optional>
#include <string>

#include "kivo/kernel/error.hpp"
#include "kivo/kernel/ops/checks.hpp"
#include "kivo/kernel/ops/dense.hpp"
#include "kivo/kernel/ops/recurrent.hpp"

namespace kivo {
namespace {

constexpr float kEps = 1e-6f;

std::size_t checked_product(std::size_t a, std::size_t b, const char* what) {
  const auto r = detail::checked_mul(a, b);
  if (!r) throw EngineError::shape_mismatch(std::string(what) + " size overflows");
  return *r;
}

std::size_t checked_sum(std::size_t a, std::size_t b, const char* what) {
  const auto r = checked_add(a, b);
  if (!r) throw EngineError::shape_mismatch(std::string(what) + " size overflows");
  return *r;
}

// The mixers are handed rows x hidden activations; anything else is a caller
// fault that must not reach the per-row slicing below.
std::size_t hidden_checked(const Session& s, std::span<const float> n, std::size_t rows,
                           const char* what) {
  const std::size_t hidden = s.config.hidden_size;
  if (hidden == 0) throw EngineError::shape_mismatch("hidden_size is 0");
  const auto want = detail::checked_mul(rows, hidden);
  if (!want || n.size() != *want)
    throw EngineError::shape_mismatch(std::string(what) + " input len " + std::to_string(n.size()) +
                                      " != rows*hidden " + std::to_string(rows) + "*" +
                                      std::to_string(hidden));
  return hidden;
}

std::vector<float>* layer_state(std::vector<std::optional<std::vector<float>>>& states,
                                std::size_t layer) {
  if (layer >= states.size() || !states[layer]) return nullptr;
  return &*states[layer];
}

inline float silu(float v) { return v / (1.0f + std::exp(-v)); }

}  // namespace

void conv_mixer(Session& s, const LayerWeights& w, const Conv& op, std::span<const float> n,
                std::vector<float>& x, std::size_t layer, DecodeState& state, std::size_t rows) {
  const std::size_t hidden = hidden_checked(s, n, rows, "conv mixer");
  if (rows == 0) return;
  const std::size_t three = checked_product(hidden, 3, "conv in_proj");
  const std::vector<float> p = wmm(s, op.in_proj, n, three, hidden, kWmmMixer);

  std::vector<float>* st = layer_state(state.conv_state, layer);
  if (!st) throw EngineError::shape_mismatch("missing conv state");

  std::vector<float> bx(hidden);
  std::vector<float> out(p.size() / 3);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* B = p.data() + r * three;
    const float* C = B + hidden;
    const float* u = C + hidden;
    for (std::size_t j = 0; j < hidden; ++j) bx[j] = B[j] * u[j];
    const std::vector<float> y = short_conv_step(bx, op.kernel, *st, hidden, op.kernel_size);
    float* o = out.data() + r * hidden;
    for (std::size_t j = 0; j < hidden; ++j) o[j] = C[j] * y[j];
  }

  const std::vector<float> y = wmm(s, op.out_proj, out, hidden, hidden, kWmmMixer);
  add_normed_residual(s, x, y, w.post_attn_norm);
}

void delta_mixer(Session& s, const LayerWeights& w, const LinearAttention& op,
                 std::span<const float> n, std::vector<float>& x, std::size_t layer,
                 DecodeState& state, std::size_t rows) {
  const std::size_t hidden = hidden_checked(s, n, rows, "DeltaNet mixer");
  if (rows == 0) return;
  const std::size_t nv = op.n_v_heads;
  const std::size_t kd = checked_product(op.n_k_heads, op.head_k_dim, "DeltaNet key");
  const std::size_t vd = checked_product(nv, op.head_v_dim, "DeltaNet value");
  const std::size_t conv_dim = checked_sum(checked_product(kd, 2, "DeltaNet conv"), vd, "DeltaNet conv");
  const std::size_t width = checked_sum(conv_dim, vd, "DeltaNet qkvz");
  const std::size_t two_nv = checked_product(nv, 2, "DeltaNet ba");

  const std::vector<float> p = wmm(s, op.qkvz, n, width, hidden, kWmmMixer);

  std::vector<float>* cs = layer_state(state.conv_state, layer);
  if (!cs) throw EngineError::shape_mismatch("missing delta conv state");

  std::vector<float> g, beta;  // rows x nv, filled once the first row has passed the conv
  std::vector<float>* rs = nullptr;
  std::vector<float> o(checked_product(rows, vd, "DeltaNet output"));

  for (std::size_t r = 0; r < rows; ++r) {
    // q, k and v are the leading conv_dim values of the row, already contiguous.
    const std::span<const float> qkv(p.data() + r * width, conv_dim);
    std::vector<float> mixed = short_conv_step(qkv, op.conv1d, *cs, conv_dim, op.conv_kernel);
    for (float& m : mixed) m = silu(m);

    if (r == 0) {
      // After the first row's convolution, as a single step orders it: a
      // failure from here on leaves that row's convolution state advanced and
      // the recurrent state untouched.
      const std::vector<float> ba = wmm(s, op.ba, n, two_nv, hidden, kWmmMixer);
      if (nv != op.n_k_heads)
        throw EngineError::unsupported("DeltaNet GQA (n_v != n_k) not implemented");
      rs = layer_state(state.delta_state, layer);
      if (!rs) throw EngineError::shape_mismatch("missing delta recurrent state");
      if (op.a_log.size() != nv || op.dt_bias.size() != nv)
        throw EngineError::shape_mismatch("DeltaNet a_log/dt_bias len " +
                                          std::to_string(op.a_log.size()) + "/" +
                                          std::to_string(op.dt_bias.size()) + " != n_v_heads " +
                                          std::to_string(nv));
      g.resize(rows * nv);
      beta.resize(rows * nv);
      for (std::size_t rr = 0; rr < rows; ++rr) {
        const float* b = ba.data() + rr * two_nv;
        const float* a = b + nv;
        for (std::size_t h = 0; h < nv; ++h) {
          beta[rr * nv + h] = 1.0f / (1.0f + std::exp(-b[h]));
          const float t = a[h] + op.dt_bias[h];
          const float softplus = t > 20.0f ? t : std::log(1.0f + std::exp(t));
          g[rr * nv + h] = std::exp(-std::exp(op.a_log[h]) * softplus);
        }
      }
    }

    const std::span<const float> m(mixed);
    GatedDeltaArgs args;
    args.q = m.subspan(0, kd);
    args.k = m.subspan(kd, kd);
    args.v = m.subspan(2 * kd, vd);
    args.g = std::span<const float>(g).subspan(r * nv, nv);
    args.beta = std::span<const float>(beta).subspan(r * nv, nv);
    args.state = *rs;
    args.heads = nv;
    args.dk = op.head_k_dim;
    args.dv = op.head_v_dim;
    const std::vector<float> h = gated_delta_step(args);
    std::copy(h.begin(), h.end(), o.begin() + static_cast<std::ptrdiff_t>(r * vd));
  }

  // Every head is normalised with the same gains (always the plain form).
  std::vector<float> gated = rms_norm(o, op.norm, kEps);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* z = p.data() + r * width + conv_dim;
    float* row = gated.data() + r * vd;
    for (std::size_t j = 0; j < vd; ++j) row[j] = row[j] * silu(z[j]);
  }

  const std::vector<float> y = wmm(s, op.out_proj, gated, hidden, vd, kWmmMixer);
  add_normed_residual(s, x, y, w.post_attn_norm);
}

}  // namespace kivo
