// The token pass: embedding, the per-layer skeleton, final norm, output head
// and soft-cap, plus the small session operations every layer uses. The pass
// always works on rows of consecutive positions; a decode step is one row, a
// prompt pass is the whole prompt, and every kernel keeps its per-row
// arithmetic whatever the row count, so the two give identical results.
#include <algorithm>
#include <initializer_list>
#include <cmath>
#include <string>
#include <utility>

#include "kivo/kernel/error.hpp"
#include "session/gemma_ext.hpp"
#include "kivo/kernel/ops/checks.hpp"
#include "kivo/kernel/ops/dense.hpp"
#include "kivo/kernel/ops/hadamard.hpp"
#include "kivo/kernel/ops/packed.hpp"
#include "kivo/kernel/parallel.hpp"
#include "session/recurrent.hpp"
#include "session/session.hpp"

namespace kivo {

namespace {

constexpr float kEps = 1e-6f;

// Only the three named categories add to session timings.
void add_product_time(Session& s, int category, double ms) {
  switch (category) {
    case kWmmMixer: s.timings.attn_ms += ms; break;
    case kWmmFfn: s.timings.ffn_ms += ms; break;
    case kWmmHead: s.timings.lm_head_ms += ms; break;
    default: break;  // AltUp and PLE-model products are not attributed
  }
}

// x (rows x in_f) times a packed matrix: each part's product, its outputs
// placed at the part's rows. Packed matrices never go to the device.
std::vector<float> packed_product(const MatWeight& w, std::span<const float> x, std::size_t out_f,
                                  std::size_t in_f, ScratchPool& pool) {
  // Each part must be in_f wide, and the part heights must sum to out_f. Example: parts of 1024
  // and 512 rows make out_f 1536.
  std::size_t total = 0;
  for (const auto& p : w.packed) {
    if (p->cols != in_f)
      throw EngineError::shape_mismatch("packed matrix width " + std::to_string(p->cols) + " != " +
                                        std::to_string(in_f));
    total += p->rows;
  }
  if (total != out_f)
    throw EngineError::shape_mismatch("packed matrix rows " + std::to_string(total) + " != " +
                                      std::to_string(out_f));
  if (in_f == 0 || x.size() % in_f != 0)
    throw EngineError::shape_mismatch("packed product input " + std::to_string(x.size()) +
                                      " not a multiple of " + std::to_string(in_f));
  // T is the number of input rows; a decode step has T = 1.
  const std::size_t T = x.size() / in_f;
  const auto want = detail::checked_mul(T, out_f);
  if (!want) throw EngineError::shape_mismatch("packed product output overflows");
  // A prompt pass's output goes into a recycled buffer; a split matrix
  // copies its parts into place, which needs every element written, too.
  std::vector<float> y = T > 1 ? pool.take(*want) : std::vector<float>(*want);
  // A single part writes straight into y. Several parts each yield a T x rows block that is copied
  // into its own column range of every output row.
  if (w.packed.size() == 1) {
    packed_linear_into(x, T, *w.packed.front(), y);
    return y;
  }
  std::size_t first = 0;
  for (const auto& p : w.packed) {
    const std::vector<float> part = packed_linear(x, T, *p);
    for (std::size_t t = 0; t < T; ++t)
      std::copy(part.begin() + t * p->rows, part.begin() + (t + 1) * p->rows, y.begin() + t * out_f + first);
    first += p->rows;
  }
  return y;
}

}  // namespace

// Best fit: returns the smallest spare buffer holding at least n floats. Below kMinFloats, or when
// no spare fits, it returns a fresh zeroed vector. A reused buffer keeps its old values, so
// callers must write every element.
std::vector<float> ScratchPool::take(std::size_t n) {
  if (n < kMinFloats) return std::vector<float>(n);
  std::size_t best = spare_.size();
  for (std::size_t i = 0; i < spare_.size(); ++i)
    if (spare_[i].size() >= n && (best == spare_.size() || spare_[i].size() < spare_[best].size())) best = i;
  if (best == spare_.size()) return std::vector<float>(n);
  std::vector<float> v = std::move(spare_[best]);
  spare_.erase(spare_.begin() + static_cast<std::ptrdiff_t>(best));
  v.resize(n);  // shrinking writes nothing
  return v;
}

// Keeps at most eight buffers. When full, a new buffer replaces the smallest spare only if it is
// larger; otherwise it is dropped. Buffers below kMinFloats are freed at once.
void ScratchPool::give(std::vector<float>&& v) {
  constexpr std::size_t kKept = 8;
  if (v.size() < kMinFloats) return;
  if (spare_.size() == kKept) {
    auto smallest = std::min_element(spare_.begin(), spare_.end(),
                                     [](const auto& a, const auto& b) { return a.size() < b.size(); });
    if (smallest->size() >= v.size()) return;
    spare_.erase(smallest);
  }
  spare_.push_back(std::move(v));
}

// Takes one path per call, checked in this order: a multi-row plain product into a pool buffer,
// packed parts, the rotated product, CUDA, then the single-row CPU product. Packed and rotated
// matrices therefore run on the CPU even when use_cuda is set.
std::vector<float> wmm(Session& s, const MatWeight& w, std::span<const float> x, std::size_t out_f,
                       std::size_t in_f, int category) {
  std::optional<Stopwatch> clock;
  if (s.profiling) clock.emplace();
  std::vector<float> y;
  const bool plain = !w.is_packed() && !w.rotation_seed && !s.use_cuda;
  // An input length that does not divide by in_f gives rows 0, which rules out the pool path.
  const std::size_t rows = in_f != 0 && x.size() % in_f == 0 ? x.size() / in_f : 0;
  const auto n = detail::checked_mul(rows, out_f);
  if (plain && rows > 1 && n) {
    // A prompt pass's product into a recycled buffer (same kernel, same values).
    y = s.scratch.take(*n);
    linear_cpu_into(x, w.span(), out_f, in_f, y);
  } else if (w.is_packed()) {
    y = packed_product(w, x, out_f, in_f, s.scratch);
  } else if (w.rotation_seed) {
    y = hdm_linear(x, w.span(), out_f, in_f, true, *w.rotation_seed);
  } else if (s.use_cuda) {
    if (!s.cuda) throw EngineError::unsupported("compute=cuda but CudaContext missing");
    y = s.cuda->linear(x, w.span(), out_f, in_f);
  } else {
    y = linear_cpu(x, w.span(), out_f, in_f);
  }
  // Time is measured only when profiling, and it counts only for the three named categories.
  if (clock) add_product_time(s, category, clock->elapsed_ms());
  return y;
}

std::vector<float> norm(bool gemma, std::span<const float> x, std::span<const float> weight,
                        std::size_t /*n: implied by the weight's length*/) {
  // Both variants use kEps; the gemma flag alone chooses between them.
  return gemma ? rms_norm_gemma(x, weight, kEps) : rms_norm(x, weight, kEps);
}

// With a weight, the delta is normed before it is added to x in place; without one, it is added as
// is.
void add_normed_residual(const Session& s, std::vector<float>& x, std::span<const float> delta,
                         const std::optional<std::vector<float>>& weight) {
  if (x.size() != delta.size()) throw EngineError::shape_mismatch("residual length mismatch");
  if (weight) {
    const std::vector<float> d = norm(s.rules.gemma_norm, delta, *weight, weight->size());
    for (std::size_t j = 0; j < x.size(); ++j) x[j] += d[j];
  } else {
    for (std::size_t j = 0; j < x.size(); ++j) x[j] += delta[j];
  }
}

// Proportional rotation always uses its own kernel. Partial rotation passes rd, which is
// factor*head_dim truncated and rounded down to even: factor 0.25 with head_dim 256 gives 64, and
// 3 becomes 2. The plain rule covers every other kind, and any partial whose product is not in [2,
// head_dim).
void apply_rope(std::span<float> x, std::size_t head_dim, std::size_t position, const RopeRule& rope) {
  if (rope.kind == RopeKind::Proportional) {
    rope_half_proportional(x, head_dim, position, rope.factor, rope.theta);
    return;
  }
  if (rope.kind == RopeKind::Partial) {
    const float scaled = rope.factor * static_cast<float>(head_dim);
    // Integer part; a negative, NaN or absurdly large product rotates the
    // whole head like the plain rule.
    if (scaled >= 2.0f && scaled < static_cast<float>(head_dim)) {
      const std::size_t whole = static_cast<std::size_t>(scaled);
      const std::size_t rd = whole & ~std::size_t{1};
      if (rd < head_dim) {
        rope_half_partial(x, head_dim, rd, position, rope.theta);
        return;
      }
    }
  }
  rope_half(x, head_dim, position, rope.theta);
}

void apply_rope_seq(std::span<float> x, std::size_t rows, std::size_t row_width, std::size_t head_dim,
                    std::size_t start, const RopeRule& rope) {
  const auto want = detail::checked_mul(rows, row_width);
  // The buffer must be exactly rows full rows, since row r is cut at r*row_width.
  if (!want || x.size() != *want) throw EngineError::shape_mismatch("rope seq buffer length mismatch");
  auto rotate = [&](std::size_t lo, std::size_t hi) {
    for (std::size_t r = lo; r < hi; ++r)
      apply_rope(x.subspan(r * row_width, row_width), head_dim, start + r, rope);
  };
  // A prompt's rows on the pool (each row is rotated the same way alone).
  par::for_units(rows, row_width, rotate);
}

// An explicit weight must be one head wide and follows the model's norm rule. Without one,
// unit_v_norm applies the plain rms_norm with all-ones weights even for Gemma norms. Otherwise v
// is returned as an unchanged copy.
std::vector<float> apply_v_norm(const Session& s, std::span<const float> v,
                                const std::optional<std::vector<float>>& weight, std::size_t head_dim) {
  if (weight) {
    if (weight->size() != head_dim)
      throw EngineError::shape_mismatch("v_norm len " + std::to_string(weight->size()) +
                                        " != head_dim " + std::to_string(head_dim));
    return norm(s.rules.gemma_norm, v, *weight, head_dim);
  }
  if (s.rules.unit_v_norm) {
    const std::vector<float> ones(head_dim, 1.0f);
    return rms_norm(v, ones, kEps);
  }
  return std::vector<float>(v.begin(), v.end());
}

// Each input row interleaves, per head, head_dim query values and then head_dim gate values.
// Example: 2 heads of 4 give q0 g0 q1 g1, so 16 floats per row split into 8 query and 8 gate
// floats.
QGate split_interleaved_q_gate(std::span<const float> x, std::size_t rows, std::size_t n_heads,
                               std::size_t head_dim) {
  const auto q_dim = detail::checked_mul(n_heads, head_dim);
  const auto two_q = q_dim ? detail::checked_mul(*q_dim, 2) : std::nullopt;
  // Each product is tried only if the one before it fit, so any overflow ends as nullopt and is
  // refused below.
  const auto want = two_q ? detail::checked_mul(rows, *two_q) : std::nullopt;
  if (!q_dim || *q_dim == 0 || !want || x.size() != *want)
    throw EngineError::shape_mismatch("gated q_proj out " + std::to_string(x.size()) +
                                      " != seq*2*q_dim " + std::to_string(rows) + "*" +
                                      detail::product_text(2, q_dim.value_or(0)));
  QGate r;
  r.q.resize(rows * *q_dim);
  r.gate.resize(rows * *q_dim);
  for (std::size_t row = 0; row < rows; ++row) {
    for (std::size_t h = 0; h < n_heads; ++h) {
      const float* src = x.data() + row * *two_q + h * 2 * head_dim;
      float* q = r.q.data() + row * *q_dim + h * head_dim;
      float* g = r.gate.data() + row * *q_dim + h * head_dim;
      std::copy(src, src + head_dim, q);
      std::copy(src + head_dim, src + 2 * head_dim, g);
    }
  }
  return r;
}

// Every layer gets an empty KV cache. A conv layer gets (kernel_size-1)*hidden zeros; example:
// kernel 4 with hidden 1024 gives 3072. A linear-attention layer gets (conv_kernel-1)*(2*kd+vd)
// conv floats and n_v_heads*head_k_dim*head_v_dim delta floats. A kernel size of 0 gives an empty
// buffer, so kernel-1 never wraps.
DecodeState fresh_decode_state(const Session& s) {
  const std::size_t L = s.weights.layers.size();
  const std::size_t hidden = s.config.hidden_size;
  DecodeState st;
  st.k_cache.resize(L);
  st.v_cache.resize(L);
  st.conv_state.resize(L);
  st.delta_state.resize(L);
  for (std::size_t i = 0; i < L; ++i) {
    const LayerOp& op = s.weights.layers[i].op;
    // Sizes come from the weights, which materialisation checked; the
    // products are still checked so a hand-made record cannot wrap them.
    auto size = [](std::initializer_list<std::size_t> factors) {
      std::size_t r = 1;
      for (std::size_t f : factors) {
        const auto p = detail::checked_mul(r, f);
        if (!p) throw EngineError::shape_mismatch("decode state size overflows");
        r = *p;
      }
      return r;
    };
    if (const auto* c = std::get_if<Conv>(&op)) {
      st.conv_state[i].emplace(c->kernel_size == 0 ? 0 : size({c->kernel_size - 1, hidden}), 0.0f);
    } else if (const auto* d = std::get_if<LinearAttention>(&op)) {
      const std::size_t kd = size({d->n_k_heads, d->head_k_dim});
      const std::size_t vd = size({d->n_v_heads, d->head_v_dim});
      const std::size_t conv_dim = size({kd, 2}) + vd;
      // A sum smaller than one of its terms shows that the addition wrapped.
      if (conv_dim < vd) throw EngineError::shape_mismatch("decode state size overflows");
      st.conv_state[i].emplace(d->conv_kernel == 0 ? 0 : size({d->conv_kernel - 1, conv_dim}), 0.0f);
      st.delta_state[i].emplace(size({d->n_v_heads, d->head_k_dim, d->head_v_dim}), 0.0f);
    }
  }
  return st;
}

// The embedding must be whole rows of hidden, with at least vocab rows. Example: 1000*64 floats
// with hidden 64 allow vocab up to 1000. hidden must be nonzero on entry, and vocab 0 passes
// unless nonempty is set.
void check_embedding_rows(const Session& s, std::uint64_t vocab, std::uint64_t hidden, bool nonempty) {
  const std::size_t len = s.weights.embed.len();
  if ((nonempty && vocab == 0) || len % hidden != 0 || len / hidden < vocab) {
    throw EngineError::shape_mismatch("embedding length " + std::to_string(len) +
                                      " not compatible with vocab=" + std::to_string(vocab) +
                                      " hidden=" + std::to_string(hidden));
  }
}

// Runs every layer over all rows, advances state.position by rows, and returns logits for the last
// row only. Every layer reads its start position from state.position and appends to the state, so
// the state must match exactly the tokens fed before.
std::vector<float> forward_batch(Session& s, DecodeState& state, std::span<const std::uint32_t> tokens) {
  const std::size_t hidden = s.config.hidden_size;
  const std::size_t vocab = s.config.vocab_size;
  const std::size_t rows = tokens.size();
  if (hidden == 0) throw EngineError::shape_mismatch("hidden_size is 0");
  check_embedding_rows(s, vocab, hidden, /*nonempty=*/false);
  // Ids wrap modulo the vocabulary, which must then not be empty.
  if (vocab == 0) throw EngineError::shape_mismatch("vocab_size is 0");
  if (rows == 0) throw EngineError::invalid_param("no tokens to run");
  // The pass's recycled buffers are freed when it ends, however it ends.
  struct ScratchRelease {
    ScratchPool& pool;
    // The destructor runs on return and during unwinding, so no pool buffer outlives the pass.
    ~ScratchRelease() { pool.clear(); }
  } release{s.scratch};

  std::vector<float> x(rows * hidden);
  // A packed table decodes just the rows of these tokens.
  for (std::size_t r = 0; r < rows; ++r)
    table_row(s.weights.embed, tokens[r] % vocab, std::span<float>(x.data() + r * hidden, hidden));
  if (s.rules.embed_scale != 1.0f)
    for (float& v : x) v *= s.rules.embed_scale;

  const PleInputs ple = compute_ple_inputs(s, tokens, x);
  std::optional<Streams> streams;
  // The stream path needs all three projection lists to hold three entries; otherwise the plain
  // residual path runs, even with altup_streams set.
  if (s.rules.altup_streams && s.weights.altup_projections.size() == 3 &&
      s.weights.altup_unembed_projections.size() == 3)
    streams = gemma3n_expand_streams(s, x, hidden);

  for (std::size_t i = 0; i < s.weights.layers.size(); ++i) {
    const LayerWeights& w = s.weights.layers[i];
    Streams preds;
    std::vector<float> lau;
    std::vector<float> n;
    if (streams) {
      preds = altup_predict(s, w, *streams, hidden);
      n = norm(s.rules.gemma_norm, preds[0], w.attn_norm, hidden);
      lau = apply_laurel(s, w, n);
    } else {
      n = norm(s.rules.gemma_norm, x, w.attn_norm, hidden);
    }
    if (const auto* attn = std::get_if<Attention>(&w.op)) {
      std::vector<float> o = attention_rows(s, state, *attn, i, n, rows);
      if (streams) {
        gemma3n_after_attn(s, *streams, preds, lau, o, i, ple);
        // continue skips the rest of this layer's loop body, so the FFN, PLE and layer scalar
        // below are not run here for stream attention layers.
        continue;
      }
      add_normed_residual(s, x, o, w.post_attn_norm);
      s.scratch.give(std::move(o));
    } else if (const auto* conv = std::get_if<Conv>(&w.op)) {
      // These mixers get x itself, and no separate residual step follows them here.
      conv_mixer(s, w, *conv, n, x, i, state, rows);
    } else {
      delta_mixer(s, w, std::get<LinearAttention>(w.op), n, x, i, state, rows);
    }
    // On the stream path n is not returned to the pool.
    if (!streams) s.scratch.give(std::move(n));
    std::vector<float> nf = norm(s.rules.gemma_norm, x, w.ffn_norm, hidden);
    std::vector<float> f = apply_ffn(s, w, nf, hidden);
    s.scratch.give(std::move(nf));
    add_normed_residual(s, x, f, w.post_ffn_norm);
    s.scratch.give(std::move(f));
    apply_ple(s, x, w, i, ple);
    // A scalar within 1e-8 of 1 is skipped, which leaves x bit-for-bit unchanged.
    if (std::fabs(w.layer_scalar - 1.0f) >= 1e-8f)
      for (float& v : x) v *= w.layer_scalar;
  }
  if (streams) x = gemma3n_unembed_streams(s, *streams, hidden);

  // Advanced only after every layer, because each layer's rotation and cache reads start at the
  // old position.
  state.position += rows;

  const std::span<const float> last(x.data() + (rows - 1) * hidden, hidden);
  const std::vector<float> h = norm(s.rules.gemma_norm, last, s.weights.final_norm, hidden);
  const std::size_t head_len = s.weights.lm_head.len();
  if (head_len % hidden != 0)
    throw EngineError::shape_mismatch("lm_head len " + std::to_string(head_len) +
                                      " not divisible by hidden " + std::to_string(hidden));
  // The head's output count comes from its own length, not from config.vocab_size.
  std::vector<float> logits = wmm(s, s.weights.lm_head, h, head_len / hidden, hidden, kWmmHead);
  // Soft-capping applies only when a cap is set and positive.
  if (s.rules.logit_softcap && *s.rules.logit_softcap > 0.0f) {
    softcap_in_place(logits, *s.rules.logit_softcap);
  }
  return logits;
}

std::vector<float> forward_step_with(Session& s, DecodeState& state, std::uint32_t token) {
  return forward_batch(s, state, std::span<const std::uint32_t>(&token, 1));
}

// The decode state is moved into the guard and the session's slot is emptied for the step. The
// guard's destructor puts the state back on return or on throw.
std::vector<float> forward_step(Session& s, std::uint32_t token) {
  if (!s.decode_state)
    throw EngineError::invalid_param("decode state missing; call generate/prefill first");
  // The state leaves the session for the step and comes back whatever happens.
  struct Restore {
    Session& s;
    DecodeState st;
    ~Restore() { s.decode_state = std::move(st); }
  } slot{s, std::move(*s.decode_state)};
  s.decode_state.reset();
  return forward_step_with(s, slot.st, token);
}

}  // namespace kivo
