// The attention mixer: head width, the model's rotary rule, scale and window
// for the layer's kind, key/value production or reuse of an earlier layer's
// caches, and the optional output gate. Rows are consecutive positions; row r
// sees exactly the cache a one-token step at its position would see.
#include <string>

#include "kivo/kernel/error.hpp"
#include "kivo/kernel/ops/checks.hpp"
#include "kivo/kernel/ops/dense.hpp"
#include "kivo/kernel/parallel.hpp"
#include "session/session.hpp"
#include "kivo/kernel/ops/attention.hpp"

namespace kivo {

// Returns rows*hidden outputs for the normed input n. Queries are projected, optionally split from
// their gate and normed, then rotated from state.position. A layer with its own k and v appends
// rotated keys and values to its cache and becomes the producer for its kind; any other layer
// reads the latest producer's cache. The result goes through o. state.position is not advanced
// here; forward_batch does that after every layer.
std::vector<float> attention_rows(Session& s, DecodeState& state, const Attention& op, std::size_t layer,
                                  std::span<const float> n, std::size_t rows) {
  const ModelConfig& c = s.config;
  const std::size_t hidden = c.hidden_size;
  const std::size_t n_heads = c.num_attention_heads;
  const std::size_t n_kv = c.num_kv_heads;
  const std::size_t pos = state.position;
  // The rule depends only on whether the layer is full attention; every other kind gets the same
  // non-full rule.
  const AttentionRule& rule = s.rules.attention(op.kind == AttnKind::Full);

  if (hidden == 0 || op.q.len() % hidden != 0)
    throw EngineError::shape_mismatch("attn q proj weight not divisible by hidden_size");
  const std::size_t q_out = op.q.len() / hidden;
  // A gated projection holds a query and a gate per head, so the query is half its width.
  const std::size_t q_dim = op.gated ? q_out / 2 : q_out;
  if (n_heads == 0 || q_dim % n_heads != 0)
    throw EngineError::shape_mismatch("q_dim not divisible by num_attention_heads");

  // A configured width is used only when it really splits the projection.
  const std::optional<std::uint64_t>& configured = rule.head_dim;
  // Example: q_dim 2048 over 8 heads gives a head width of 256.
  std::size_t hd = q_dim / n_heads;
  if (configured && *configured != 0) {
    const auto w = detail::checked_mul(*configured, n_heads);
    if (w && *w == q_dim) hd = *configured;
  }
  // o maps q_dim back to hidden, so its length must be exactly q_dim*hidden. The checked product
  // keeps an overflow from passing as a match.
  const auto o_want = detail::checked_mul(q_dim, hidden);
  if (!o_want || op.o.len() != *o_want)
    throw EngineError::shape_mismatch("attn output proj weight shape mismatch (wo_len=" +
                                      std::to_string(op.o.len()) + " hidden=" + std::to_string(hidden) +
                                      " q_dim=" + std::to_string(q_dim) + ")");

  std::vector<float> qv = wmm(s, op.q, n, q_out, hidden, kWmmMixer);
  std::vector<float> gate;
  if (op.gated) {
    QGate split = split_interleaved_q_gate(qv, rows, n_heads, hd);
    qv = std::move(split.q);
    gate = std::move(split.gate);
  }
  if (op.q_norm) {
    if (op.q_norm->size() != hd)
      throw EngineError::shape_mismatch("q_norm len " + std::to_string(op.q_norm->size()) +
                                        " != head_dim " + std::to_string(hd));
    std::vector<float> normed = norm(s.rules.gemma_norm, qv, *op.q_norm, hd);
    // The unnormed buffer goes back to the pool so later products can reuse it.
    s.scratch.give(std::move(qv));
    qv = std::move(normed);
  }
  // Row r is rotated at position pos + r.
  apply_rope_seq(qv, rows, q_dim, hd, pos, rule.rope);

  std::size_t src = layer;
  std::size_t kv_dim = 0;
  // A layer missing k or v reuses the cache of the most recent producer of the same kind. Its
  // width is head_dim * n_kv, since there is no projection to measure.
  if (!op.k || !op.v) {
    const auto it = state.kv_producers.find(op.kind);
    if (it == state.kv_producers.end())
      throw EngineError::format("KV-consumer layer " + std::to_string(layer) + " has no producer of kind " +
                                std::string(attn_kind_str(op.kind)));
    src = it->second;
    const auto d = detail::checked_mul(hd, n_kv);
    if (!d) throw EngineError::shape_mismatch("attention q shape");
    kv_dim = *d;
  } else {
    if (op.k->len() % hidden != 0 || op.v->len() % hidden != 0)
      throw EngineError::shape_mismatch("attn kv proj weight not divisible by hidden_size");
    const std::size_t k_out = op.k->len() / hidden;
    const std::size_t v_out = op.v->len() / hidden;
    const auto want = detail::checked_mul(hd, n_kv);
    if (!want || k_out != *want || v_out != *want)
      throw EngineError::shape_mismatch("kv dims " + std::to_string(k_out) + "/" + std::to_string(v_out) +
                                        " != n_kv*head_dim " + detail::product_text(hd, n_kv));
    std::vector<float> kn = wmm(s, *op.k, n, k_out, hidden, kWmmMixer);
    std::vector<float> vn = wmm(s, *op.v, n, v_out, hidden, kWmmMixer);
    if (op.k_norm) {
      if (op.k_norm->size() != hd)
        throw EngineError::shape_mismatch("k_norm len " + std::to_string(op.k_norm->size()) +
                                          " != head_dim " + std::to_string(hd));
      std::vector<float> normed = norm(s.rules.gemma_norm, kn, *op.k_norm, hd);
      s.scratch.give(std::move(kn));
      kn = std::move(normed);
    }
    // Only keys are rotated; values get the optional per-head norm instead.
    apply_rope_seq(kn, rows, k_out, hd, pos, rule.rope);
    vn = apply_v_norm(s, vn, op.v_norm, hd);
    auto& kc = state.k_cache[layer];
    auto& vc = state.v_cache[layer];
    // Appending before attending means this layer's own queries, and any later consumer in the
    // same pass, already see this pass's rows.
    kc.insert(kc.end(), kn.begin(), kn.end());
    vc.insert(vc.end(), vn.begin(), vn.end());
    s.scratch.give(std::move(kn));
    s.scratch.give(std::move(vn));
    // Later layers of this kind read from this one until another producer of the kind replaces the
    // entry.
    state.kv_producers[op.kind] = layer;
    kv_dim = v_out;
  }

  // Row r sees the producer's cache up to its own position. The producer has
  // already stored every row of this pass, so its stride is its length over
  // the positions it holds.
  const std::vector<float>& kc = state.k_cache[src];
  const std::vector<float>& vc = state.v_cache[src];
  const std::size_t held = pos + rows;
  // Example: pos 10 and rows 4 with a 14*512-float cache give a stride of 512 floats per position.
  const std::size_t k_stride = held ? kc.size() / held : 0;
  const std::size_t v_stride = held ? vc.size() / held : 0;
  const std::size_t window = rule.window;
  const bool sliding = window != 0;
  const float scale = rule.scale_for(hd);

  std::vector<float> a;
  auto attend = [&](std::size_t r) {
    // A single row attends to every stored position. In a multi-row pass, row r sees pos + r + 1
    // positions, so no row sees a later one.
    const std::size_t seen = (rows == 1) ? kc.size() / (k_stride ? k_stride : 1) : pos + r + 1;
    std::span<const float> k_all(kc.data(), rows == 1 ? kc.size() : seen * k_stride);
    std::span<const float> v_all(vc.data(), rows == 1 ? vc.size() : seen * v_stride);
    const KvView view = kv_sliding_view(k_all, v_all, kv_dim, sliding, window);
    std::vector<float> out = attention_with_scale(std::span<const float>(qv.data() + r * q_dim, q_dim),
                                                  view.k, view.v, n_heads, n_kv, scale, hd);
    // Each row writes only its own q_dim slice of a, so rows can run on the pool without sharing
    // output.
    std::copy(out.begin(), out.end(), a.begin() + r * q_dim);
  };
  if (rows == 1) {
    a.resize(q_dim);
    attend(0);
  } else if (k_stride == kv_dim && v_stride == kv_dim) {
    // The producer's cache holds exactly these heads: the prompt kernel runs
    // blocks of rows at once, with each row's result unchanged.
    a = s.scratch.take(rows * q_dim);
    attention_prompt_with_scale_into(qv, std::span<const float>(kc.data(), held * kv_dim),
                                     std::span<const float>(vc.data(), held * kv_dim), n_heads, n_kv,
                                     scale, hd, pos, sliding, window, a);
  } else {
    // When the stride differs from kv_dim, each row runs the single-row path on the pool instead
    // of the prompt kernel.
    a.resize(rows * q_dim);
    par::for_each(0, rows, attend);
  }

  s.scratch.give(std::move(qv));
  // The gate scales the attention output by the sigmoid of each gate element, before the output
  // projection.
  if (op.gated) apply_sigmoid_gate(a, gate);
  std::vector<float> out = wmm(s, op.o, a, hidden, q_dim, kWmmMixer);
  s.scratch.give(std::move(a));
  return out;
}

}  // namespace kivo
