// Session operations on hand-built models: the output gate, Gaussian top-k,
// rotary rules, the q/gate split, expert routing against a plain composition,
// and the failures of the token pass.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "kivo/kernel/error.hpp"
#include "kivo/kernel/ops/dense.hpp"
#include "kivo/kernel/ops/recurrent.hpp"
#include "session/session.hpp"

namespace kivo {
namespace {

MatWeight mat(const std::vector<float>& v) {
  return MatWeight{std::nullopt, std::make_shared<const AlignedBuffer>(AlignedBuffer::copy_of(v))};
}

std::vector<float> seq(std::size_t n, float a, float b) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(a * static_cast<float>(i) + b);
  return v;
}

template <class Fn>
void expect_error(Fn&& fn, ErrorKind kind, const std::string& text) {
  try {
    fn();
    ADD_FAILURE() << "no error, expected " << text;
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), kind) << e.display();
    EXPECT_EQ(e.message(), text);
  }
}

TEST(SessionOps, SigmoidGate) {
  std::vector<float> out{2.0f, -4.0f, 1.0f};
  apply_sigmoid_gate(out, std::vector<float>{0.0f, 0.0f, 0.0f});
  EXPECT_EQ(out, (std::vector<float>{1.0f, -2.0f, 0.5f}));
  expect_error([&] { apply_sigmoid_gate(out, std::vector<float>{0.0f}); }, ErrorKind::ShapeMismatch,
               "attn output gate len 1 != attn out 3");
}

TEST(SessionOps, GaussianTopK) {
  // Row {0,0,0,4}: mean 1, population deviation sqrt(3).
  const std::vector<float> row{0, 0, 0, 4};
  struct Case {
    float sparsity;
    float z;
  } cases[] = {{0.95f, 1.6448538f}, {0.96f, 1.6448538f}, {0.5f, (0.5f / 0.95f) * 1.6448538f},
               {5.0f, 4.0f * 1.6448538f}, {-1.0f, 0.0f}};
  for (const auto& c : cases) {
    const auto out = gaussian_topk(row, 4, c.sparsity);
    const float thr = 1.0f + c.z * std::sqrt(3.0f);
    for (int j = 0; j < 3; ++j) EXPECT_EQ(out[j], std::max(0.0f - thr, 0.0f)) << c.sparsity;
    EXPECT_FLOAT_EQ(out[3], std::max(4.0f - thr, 0.0f)) << c.sparsity;
  }
  // Equal values: every value sits on the threshold. Two rows: each by its own statistics.
  EXPECT_EQ(gaussian_topk(std::vector<float>(6, 3.5f), 3, 0.95f), std::vector<float>(6, 0.0f));
  const auto two = gaussian_topk(std::vector<float>{0, 0, 0, 4, 10, 10, 10, 10}, 4, 0.95f);
  EXPECT_GT(two[3], 0.0f);
  EXPECT_EQ(two[4], 0.0f);
  expect_error([] { gaussian_topk(std::vector<float>(5), 2, 0.95f); }, ErrorKind::ShapeMismatch,
               "gaussian_topk: gate len not divisible by intermediate_size");
}

TEST(SessionOps, SplitInterleavedQGate) {
  // Two rows, two heads of width 2: per head [q q g g].
  std::vector<float> x(16);
  for (int i = 0; i < 16; ++i) x[i] = static_cast<float>(i);
  const QGate r = split_interleaved_q_gate(x, 2, 2, 2);
  EXPECT_EQ(r.q, (std::vector<float>{0, 1, 4, 5, 8, 9, 12, 13}));
  EXPECT_EQ(r.gate, (std::vector<float>{2, 3, 6, 7, 10, 11, 14, 15}));
  expect_error([&] { split_interleaved_q_gate(x, 3, 2, 2); }, ErrorKind::ShapeMismatch,
               "gated q_proj out 16 != seq*2*q_dim 3*8");
}

TEST(SessionOps, RotaryKinds) {
  // Partial with factor 0.25 on width 256 rotates the first 64 of each head only.
  std::vector<float> x(512, 1.0f);
  apply_rope(x, 256, 7, {RopeKind::Partial, 10000.0f, 0.25f});
  std::vector<float> want(512, 1.0f);
  rope_half_partial(want, 256, 64, 7, 10000.0f);
  EXPECT_EQ(x, want);
  for (std::size_t h = 0; h < 2; ++h)
    for (std::size_t d = 64; d < 256; ++d) ASSERT_EQ(x[h * 256 + d], 1.0f);
  // Partial whose rotary width rounds below 2 or reaches the head: plain rotation.
  for (float f : {0.001f, 1.0f, -3.0f, NAN}) {
    std::vector<float> a(8, 1.0f), b(8, 1.0f);
    apply_rope(a, 8, 3, {RopeKind::Partial, 500.0f, f});
    rope_half(b, 8, 3, 500.0f);
    EXPECT_EQ(a, b) << f;
  }
  // Proportional is the kernel's proportional rotation; Full ignores the factor.
  for (const RopeKind kind : {RopeKind::Proportional, RopeKind::Full}) {
    std::vector<float> a = seq(16, 0.3f, 0.1f), b = a;
    apply_rope(a, 8, 3, {kind, 500.0f, 0.5f});
    if (kind == RopeKind::Proportional) rope_half_proportional(b, 8, 3, 0.5f, 500.0f);
    else rope_half(b, 8, 3, 500.0f);
    EXPECT_EQ(a, b);
  }
  // A sequence rotates row r at start + r, also when a prompt's worth of
  // rows is split over the pool (64 rows of 1024).
  for (const std::size_t n_rows : {std::size_t{3}, std::size_t{64}}) {
    const std::size_t width = n_rows == 3 ? 8 : 1024;
    std::vector<float> rows = seq(n_rows * width, 0.3f, 0.1f), one = rows;
    apply_rope_seq(rows, n_rows, width, 4, 5, RopeRule{});
    for (std::size_t r = 0; r < n_rows; ++r) {
      std::span<float> row(one.data() + r * width, width);
      apply_rope(row, 4, 5 + r, RopeRule{});
    }
    EXPECT_EQ(rows, one) << n_rows;
  }
  std::vector<float> rows = seq(3 * 8, 0.3f, 0.1f);
  expect_error([&] { apply_rope_seq(rows, 2, 8, 4, 0, RopeRule{}); }, ErrorKind::ShapeMismatch,
               "rope seq buffer length mismatch");
}

// A one-layer attention model of width 8 built in memory.
Session tiny_session(bool with_kv) {
  Session s;
  s.family = "qwen/qwen3-0.6b";
  s.config.hidden_size = 8;
  s.config.num_layers = 1;
  s.config.num_attention_heads = 2;
  s.config.num_kv_heads = 1;
  s.config.vocab_size = 5;
  s.config.rope_theta = 10000.0f;
  s.rules = model_rules(s.family, s.config);
  s.weights.embed = mat(seq(5 * 8, 0.7f, 0.2f));
  s.weights.lm_head = s.weights.embed;
  s.weights.final_norm = std::vector<float>(8, 1.0f);
  LayerWeights w;
  w.attn_norm = std::vector<float>(8, 1.0f);
  w.ffn_norm = std::vector<float>(8, 1.0f);
  Attention a;
  a.q = mat(seq(8 * 8, 0.11f, 0.0f));
  if (with_kv) {
    a.k = mat(seq(4 * 8, 0.13f, 0.5f));
    a.v = mat(seq(4 * 8, 0.17f, 0.9f));
  }
  a.o = mat(seq(8 * 8, 0.19f, 0.3f));
  w.op = a;
  w.ffn = Dense{mat(seq(16 * 8, 0.23f, 0.0f)), mat(seq(16 * 8, 0.29f, 0.0f)), mat(seq(8 * 16, 0.31f, 0.0f))};
  s.weights.layers.push_back(std::move(w));
  return s;
}

TEST(SessionOps, TokenPassFailures) {
  Session s = tiny_session(true);
  expect_error([&] { forward_step(s, 1); }, ErrorKind::InvalidParam,
               "decode state missing; call generate/prefill first");
  EXPECT_FALSE(s.decode_state.has_value());

  Session consumer = tiny_session(false);
  DecodeState st = fresh_decode_state(consumer);
  expect_error([&] { forward_step_with(consumer, st, 1); }, ErrorKind::Format,
               "KV-consumer layer 0 has no producer of kind Full");

  s.use_cuda = true;
  st = fresh_decode_state(s);
  expect_error([&] { forward_step_with(s, st, 1); }, ErrorKind::Unsupported,
               "compute=cuda but CudaContext missing");
  s.use_cuda = false;

  std::get<Dense>(s.weights.layers[0].ffn).down = mat(seq(8 * 15, 0.1f, 0.0f));
  st = fresh_decode_state(s);
  expect_error([&] { forward_step_with(s, st, 1); }, ErrorKind::ShapeMismatch, "dense FFN weight shape mismatch");
  // A failed step does not advance the position.
  EXPECT_EQ(st.position, 0u);
}

TEST(SessionOps, StepWrapsIdsAndKeepsStateInSession) {
  Session s = tiny_session(true);
  s.decode_state = fresh_decode_state(s);
  const auto a = forward_step(s, 5);  // id == vocab wraps to row 0
  ASSERT_TRUE(s.decode_state.has_value());
  EXPECT_EQ(s.decode_state->position, 1u);
  EXPECT_EQ(s.decode_state->k_cache[0].size(), 4u);
  DecodeState st = fresh_decode_state(s);
  EXPECT_EQ(forward_step_with(s, st, 0), a);
}

// Experts against a plain composition of the kernels, one row at a time, and
// several rows in one call equal to the rows one by one.
TEST(SessionOps, ExpertsMatchPlainComposition) {
  const std::size_t hidden = 8, n_exp = 4;
  Session s;
  s.config.hidden_size = hidden;
  Moe m;
  m.router = mat(seq(n_exp * hidden, 0.37f, 0.4f));
  m.top_k = 2;
  for (std::size_t e = 0; e < n_exp; ++e) {
    const std::size_t inter = 4 + 2 * e;  // every expert its own width
    m.experts.push_back({mat(seq(inter * hidden, 0.1f + 0.05f * e, 0.0f)),
                         mat(seq(inter * hidden, 0.2f + 0.03f * e, 1.0f)),
                         mat(seq(hidden * inter, 0.3f + 0.07f * e, 2.0f))});
  }
  LayerWeights layer;
  layer.ffn = m;
  const std::size_t rows = 5;
  const std::vector<float> x = seq(rows * hidden, 0.9f, 0.0f);
  const std::vector<float> all = apply_ffn(s, layer, x, hidden);
  for (std::size_t r = 0; r < rows; ++r) {
    std::span<const float> xr(x.data() + r * hidden, hidden);
    const auto logits = linear_cpu(xr, m.router.span(), n_exp, hidden);
    const MoeRoute route = moe_topk_route(logits, 2, false);
    std::vector<float> want(hidden, 0.0f);
    for (std::size_t k = 0; k < route.experts.size(); ++k) {
      const ExpertWeights& E = m.experts[route.experts[k]];
      const std::size_t inter = E.gate.len() / hidden;
      const auto g = linear_cpu(xr, E.gate.span(), inter, hidden);
      const auto u = linear_cpu(xr, E.up.span(), inter, hidden);
      const auto d = linear_cpu(swiglu(g, u), E.down.span(), hidden, inter);
      for (std::size_t j = 0; j < hidden; ++j) want[j] += route.weights[k] * d[j];
    }
    const auto one = apply_ffn(s, layer, xr, hidden);
    EXPECT_EQ(one, want) << "row " << r;
    EXPECT_EQ(std::vector<float>(all.begin() + r * hidden, all.begin() + (r + 1) * hidden), want) << "row " << r;
  }
}

}  // namespace
}  // namespace kivo
