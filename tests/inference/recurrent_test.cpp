// The short-convolution and Gated DeltaNet mixers on small in-memory layers:
// against a one-row reference written step by step, batched rows against
// row-by-row calls, the hand-checkable cases, and every failure path.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kivo/kernel/error.hpp"
#include "expect_error.hpp"
#include "kivo/kernel/ops/dense.hpp"
#include "kivo/kernel/ops/recurrent.hpp"
#include "session/recurrent.hpp"
#include "session/session.hpp"

namespace kivo {
namespace {

using testing::expect_error;

// Copies v into a shared aligned buffer that backs the weight.
MatWeight mat(const std::vector<float>& v) {
  MatWeight m;
  m.data = std::make_shared<const AlignedBuffer>(AlignedBuffer::copy_of(v));
  return m;
}

// Uniform values in [-scale, scale).
std::vector<float> random_vec(std::mt19937& rng, std::size_t n, float scale = 0.5f) {
  std::uniform_real_distribution<float> d(-scale, scale);
  std::vector<float> v(n);
  for (float& e : v) e = d(rng);
  return v;
}

// Bitwise equality, stricter than ==: it tells -0 from +0. memcmp is skipped for empty vectors,
// whose data() may be null.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// Only hidden_size and the single layer are set; everything else keeps its default.
Session session_with(std::size_t hidden, LayerWeights layer) {
  Session s;
  s.config.hidden_size = hidden;
  s.weights.layers.push_back(std::move(layer));
  return s;
}

// Zero states of the right lengths for layer 0 of s.
DecodeState zero_state(const Session& s) {
  // Slot 0 of each state is sized for layer 0. The conv state holds kernel-1 past rows of its
  // channel width, and the recurrent state holds a dk x dv matrix per value head. Example: hidden
  // 12, two heads, dk 4, dv 3, kernel 4 gives conv_dim 22, a 66-value conv state and a 24-value
  // recurrent state. Kernel size 1 leaves the conv state empty.
  DecodeState st;
  st.conv_state.resize(1);
  st.delta_state.resize(1);
  const std::size_t hidden = s.config.hidden_size;
  const LayerOp& op = s.weights.layers[0].op;
  if (const auto* c = std::get_if<Conv>(&op)) {
    st.conv_state[0].emplace((c->kernel_size - 1) * hidden, 0.0f);
  } else if (const auto* d = std::get_if<LinearAttention>(&op)) {
    const std::size_t conv_dim = 2 * d->n_k_heads * d->head_k_dim + d->n_v_heads * d->head_v_dim;
    st.conv_state[0].emplace((d->conv_kernel - 1) * conv_dim, 0.0f);
    st.delta_state[0].emplace(d->n_v_heads * d->head_k_dim * d->head_v_dim, 0.0f);
  }
  return st;
}

// Dispatches on the op type of layer 0; rows is the number of tokens in n and x.
void run(Session& s, DecodeState& st, std::span<const float> n, std::vector<float>& x, std::size_t rows) {
  const LayerWeights& w = s.weights.layers[0];
  if (const auto* c = std::get_if<Conv>(&w.op))
    conv_mixer(s, w, *c, n, x, 0, st, rows);
  else
    delta_mixer(s, w, std::get<LinearAttention>(w.op), n, x, 0, st, rows);
}

// ---------------------------------------------------------------- references

void add_residual(std::vector<float>& x, const std::vector<float>& o,
                  const std::optional<std::vector<float>>& post) {
  // The optional post-mixer norm scales the mixer output before it is added to the residual.
  const std::vector<float> d = post ? rms_norm(o, *post, 1e-6f) : o;
  for (std::size_t j = 0; j < x.size(); ++j) x[j] += d[j];
}

// One token through a short-convolution layer, step by step.
void conv_reference(const LayerWeights& w, std::size_t H, std::span<const float> n, std::vector<float>& x,
                    std::vector<float>& state) {
  const Conv& c = std::get<Conv>(w.op);
  // in_proj gives 3H values: B in [0, H), C in [H, 2H) and u in [2H, 3H). The convolution runs on
  // B * u, and C gates its output.
  const std::vector<float> p = linear_cpu(n, c.in_proj.span(), 3 * H, H);
  std::vector<float> bx(H);
  for (std::size_t j = 0; j < H; ++j) bx[j] = p[j] * p[2 * H + j];
  // short_conv_step also advances state to include this token.
  const std::vector<float> y = short_conv_step(bx, c.kernel, state, H, c.kernel_size);
  std::vector<float> out(H);
  for (std::size_t j = 0; j < H; ++j) out[j] = p[H + j] * y[j];
  add_residual(x, linear_cpu(out, c.out_proj.span(), H, H), w.post_attn_norm);
}

// One token through a Gated DeltaNet layer, step by step.
void delta_reference(const LayerWeights& w, std::size_t H, std::span<const float> n, std::vector<float>& x,
                     std::vector<float>& conv_state, std::vector<float>& rec_state) {
  const LinearAttention& d = std::get<LinearAttention>(w.op);
  const std::size_t kd = d.n_k_heads * d.head_k_dim, vd = d.n_v_heads * d.head_v_dim;
  const std::size_t conv_dim = 2 * kd + vd;
  // The first conv_dim outputs are q, k and v, which go through the convolution; the last vd are
  // the z gate values.
  const std::vector<float> p = linear_cpu(n, d.qkvz.span(), 2 * (kd + vd), H);
  const std::vector<float> mixed_in(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(conv_dim));
  std::vector<float> mixed = short_conv_step(mixed_in, d.conv1d, conv_state, conv_dim, d.conv_kernel);
  // SiLU on every convolved channel.
  for (float& m : mixed) m = m / (1.0f + std::exp(-m));
  // ba gives n_v_heads b values, then n_v_heads a values.
  const std::vector<float> r = linear_cpu(n, d.ba.span(), 2 * d.n_v_heads, H);
  std::vector<float> beta(d.n_v_heads), g(d.n_v_heads);
  for (std::size_t h = 0; h < d.n_v_heads; ++h) {
    beta[h] = 1.0f / (1.0f + std::exp(-r[h]));
    const float t = r[d.n_v_heads + h] + d.dt_bias[h];
    // Softplus, with the identity used above 20 so exp(t) is not evaluated for large t. Example: t
    // = 30 gives sp = 30. The decay is g = exp(-exp(a_log) * sp).
    const float sp = t > 20.0f ? t : std::log(1.0f + std::exp(t));
    g[h] = std::exp(-std::exp(d.a_log[h]) * sp);
  }
  GatedDeltaArgs a;
  a.q = std::span<const float>(mixed).subspan(0, kd);
  a.k = std::span<const float>(mixed).subspan(kd, kd);
  a.v = std::span<const float>(mixed).subspan(2 * kd, vd);
  a.g = g;
  a.beta = beta;
  a.state = rec_state;
  a.heads = d.n_v_heads;
  a.dk = d.head_k_dim;
  a.dv = d.head_v_dim;
  // The recurrent output is RMS-normalised with d.norm, then multiplied elementwise by SiLU(z).
  std::vector<float> o = rms_norm(gated_delta_step(a), d.norm, 1e-6f);
  for (std::size_t j = 0; j < vd; ++j) {
    const float z = p[conv_dim + j];
    o[j] = o[j] * (z / (1.0f + std::exp(-z)));
  }
  add_residual(x, linear_cpu(o, d.out_proj.span(), H, vd), w.post_attn_norm);
}

// ---------------------------------------------------------------- layers

LayerWeights conv_layer(std::mt19937& rng, std::size_t H, std::size_t K, bool post_norm) {
  // in_proj is 3H x H, out_proj H x H, and the kernel holds K taps per channel.
  Conv c;
  c.in_proj = mat(random_vec(rng, 3 * H * H));
  c.out_proj = mat(random_vec(rng, H * H));
  c.kernel = random_vec(rng, H * K);
  c.kernel_size = K;
  LayerWeights w;
  w.op = std::move(c);
  // Post-norm weights get a wider range so that the norm visibly changes the output.
  if (post_norm) w.post_attn_norm = random_vec(rng, H, 1.5f);
  return w;
}

LayerWeights delta_layer(std::mt19937& rng, std::size_t H, std::size_t heads, std::size_t dk, std::size_t dv,
                         std::size_t K, bool post_norm) {
  LinearAttention d;
  // Key and value head counts are kept equal because the mixer refuses unequal ones (see the GQA
  // test).
  d.n_k_heads = d.n_v_heads = heads;
  d.head_k_dim = dk;
  d.head_v_dim = dv;
  d.conv_kernel = K;
  const std::size_t kd = heads * dk, vd = heads * dv;
  d.qkvz = mat(random_vec(rng, 2 * (kd + vd) * H));
  // A wider range for ba pushes beta and the decay further from their midpoints.
  d.ba = mat(random_vec(rng, 2 * heads * H, 2.0f));
  d.conv1d = random_vec(rng, (2 * kd + vd) * K);
  d.out_proj = mat(random_vec(rng, H * vd));
  d.norm = random_vec(rng, dv, 1.5f);
  d.a_log = random_vec(rng, heads);
  d.dt_bias = random_vec(rng, heads);
  LayerWeights w;
  w.op = std::move(d);
  if (post_norm) w.post_attn_norm = random_vec(rng, H, 1.5f);
  return w;
}

// delta picks the Gated DeltaNet layer over the short convolution; kernel is the convolution
// width; post_norm adds a post-mixer norm.
struct MixerCase {
  const char* name;
  bool delta;
  std::size_t kernel;
  bool post_norm;
};

class MixerAgainstReference : public ::testing::TestWithParam<MixerCase> {};

// Several tokens one at a time match the step-by-step reference bit for bit
// (states and residual stream), and one batched call over the same tokens
// ends in exactly the same place.
TEST_P(MixerAgainstReference, TokenByTokenAndBatchedMatchReference) {
  const MixerCase c = GetParam();
  // Hidden size 12 and six tokens.
  constexpr std::size_t H = 12, T = 6;
  std::mt19937 rng(1234);
  Session s = session_with(H, c.delta ? delta_layer(rng, H, 2, 4, 3, c.kernel, c.post_norm)
                                      : conv_layer(rng, H, c.kernel, c.post_norm));
  const std::vector<float> n = random_vec(rng, T * H, 2.0f);
  const std::vector<float> x0 = random_vec(rng, T * H);

  DecodeState ref = zero_state(s);
  std::vector<float> x_ref = x0;
  for (std::size_t t = 0; t < T; ++t) {
    // Each token's residual row is copied out, updated and copied back, so only that row changes.
    std::vector<float> xr(x_ref.begin() + t * H, x_ref.begin() + (t + 1) * H);
    const std::span<const float> nr(n.data() + t * H, H);
    if (c.delta)
      delta_reference(s.weights.layers[0], H, nr, xr, *ref.conv_state[0], *ref.delta_state[0]);
    else
      conv_reference(s.weights.layers[0], H, nr, xr, *ref.conv_state[0]);
    std::copy(xr.begin(), xr.end(), x_ref.begin() + t * H);
  }

  DecodeState step = zero_state(s);
  std::vector<float> x_step = x0;
  for (std::size_t t = 0; t < T; ++t) {
    std::vector<float> xr(x_step.begin() + t * H, x_step.begin() + (t + 1) * H);
    run(s, step, std::span<const float>(n.data() + t * H, H), xr, 1);
    std::copy(xr.begin(), xr.end(), x_step.begin() + t * H);
  }
  EXPECT_TRUE(same_bits(x_step, x_ref));
  EXPECT_TRUE(same_bits(*step.conv_state[0], *ref.conv_state[0]));
  if (c.delta) {
    EXPECT_TRUE(same_bits(*step.delta_state[0], *ref.delta_state[0]));
  }

  // Batched: the first two tokens alone, then the remaining four at once.
  DecodeState batch = zero_state(s);
  std::vector<float> xa(x0.begin(), x0.begin() + 2 * H), xb(x0.begin() + 2 * H, x0.end());
  // Two rows and then four exercise the multi-row path and also show that state carries over
  // correctly between calls.
  run(s, batch, std::span<const float>(n.data(), 2 * H), xa, 2);
  run(s, batch, std::span<const float>(n.data() + 2 * H, 4 * H), xb, 4);
  xa.insert(xa.end(), xb.begin(), xb.end());
  EXPECT_TRUE(same_bits(xa, x_ref));
  EXPECT_TRUE(same_bits(*batch.conv_state[0], *ref.conv_state[0]));
  if (c.delta) {
    EXPECT_TRUE(same_bits(*batch.delta_state[0], *ref.delta_state[0]));
  }

  // The residual really moved: the layer is not a no-op in this setup.
  EXPECT_FALSE(same_bits(x_ref, x0));
}

// Each case is named after its name field.
INSTANTIATE_TEST_SUITE_P(Mixers, MixerAgainstReference,
                         ::testing::Values(MixerCase{"conv_k3", false, 3, false},
                                           MixerCase{"conv_k3_post_norm", false, 3, true},
                                           MixerCase{"conv_k1", false, 1, false},
                                           MixerCase{"delta_k4", true, 4, false},
                                           MixerCase{"delta_k4_post_norm", true, 4, true},
                                           MixerCase{"delta_k1", true, 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- hand-checked cases

// A two-channel conv layer whose in_proj reads B, C and u straight off the
// input channels (B = n, C = 2n, u = n) and whose out_proj is the identity;
// small integers keep every product exact.
Session exact_conv(std::size_t K, std::vector<float> kernel) {
  Conv c;
  // Row-major 6 x 2: rows 0 and 1 pass n through as B, rows 2 and 3 double it as C, rows 4 and 5
  // pass it through as u.
  c.in_proj = mat({1, 0, 0, 1, 2, 0, 0, 2, 1, 0, 0, 1});
  c.out_proj = mat({1, 0, 0, 1});
  c.kernel = std::move(kernel);
  c.kernel_size = K;
  LayerWeights w;
  w.op = std::move(c);
  return session_with(2, std::move(w));
}

TEST(ConvMixer, KernelSizeOneIsGatedPointwiseProduct) {
  // Kernel size 1 keeps no history, so each output uses only the current token.
  Session s = exact_conv(1, {3, -1});
  DecodeState st = zero_state(s);
  ASSERT_TRUE(st.conv_state[0]->empty());
  const std::vector<float> n = {2, 3};
  std::vector<float> x = {10, 20};
  run(s, st, n, x, 1);
  // C * (B * u * kernel): channel 0: 4 * (2*2*3) = 48; channel 1: 6 * (3*3*-1) = -54.
  EXPECT_EQ(x, (std::vector<float>{58, -34}));
}

TEST(ConvMixer, SecondStepSeesPreviousGatedInputInNewestTap) {
  // Taps per channel: oldest, previous, current.
  Session s = exact_conv(3, {100, 10, 1, 200, 20, 2});
  DecodeState st = zero_state(s);
  std::vector<float> x = {0, 0};
  run(s, st, std::vector<float>{1, 2}, x, 1);  // bx = {1, 4}
  // The state keeps the last two bx values per channel, oldest first: channel 0 holds {0, 1},
  // channel 1 holds {0, 4}.
  EXPECT_EQ(*st.conv_state[0], (std::vector<float>{0, 1, 0, 4}));
  // y = bx * w_cur = {1, 8}; out = C * y = {2*1, 4*8}
  EXPECT_EQ(x, (std::vector<float>{2, 32}));

  x = {0, 0};
  run(s, st, std::vector<float>{3, 1}, x, 1);  // bx = {9, 1}
  EXPECT_EQ(*st.conv_state[0], (std::vector<float>{1, 9, 4, 1}));
  // y0 = 100*0 + 10*1 + 1*9 = 19, y1 = 200*0 + 20*4 + 2*1 = 82; out = {6*19, 2*82}
  EXPECT_EQ(x, (std::vector<float>{114, 164}));
}

// One head, dk = dv = 2, hidden 4, conv_kernel 1 with unit taps; ba reads b
// and a off the input (b = n[0], a = n[1]), and the state may be preset.
struct DeltaRig {
  Session s;
  DecodeState st;
};

DeltaRig delta_rig(std::vector<float> qkvz, float dt_bias) {
  // a_log 0 makes exp(a_log) = 1. Kernel size 1 with unit taps leaves q, k and v unchanged except
  // for the SiLU, and the unit norm weights add no scaling.
  LinearAttention d;
  d.n_k_heads = d.n_v_heads = 1;
  d.head_k_dim = d.head_v_dim = 2;
  d.conv_kernel = 1;
  d.qkvz = mat(qkvz);  // 8 outputs x 4 inputs
  d.ba = mat({1, 0, 0, 0, 0, 1, 0, 0});
  d.conv1d = std::vector<float>(6, 1.0f);
  // Passes the two mixer outputs to x[0] and x[1]; x[2] and x[3] get zero.
  d.out_proj = mat({1, 0, 0, 1, 0, 0, 0, 0});  // 4 outputs x 2 inputs
  d.norm = {1, 1};
  d.a_log = {0};
  d.dt_bias = {dt_bias};
  LayerWeights w;
  w.op = std::move(d);
  DeltaRig r{session_with(4, std::move(w)), {}};
  r.st = zero_state(r.s);
  return r;
}

// q = n[2], k = n[3] in both key slots, v = n[2], n[3]; z = n[2], n[3].
std::vector<float> plain_qkvz() {
  return {0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 1,
          0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 1};
}

TEST(DeltaMixer, ZeroBWritesWithHalfStrength) {
  // n = {0, 0, 1.5, 2.5}: b = 0 gives beta = sigmoid(0) = 0.5, and the state starts at zero, so
  // the decay has nothing to act on.
  DeltaRig r = delta_rig(plain_qkvz(), 0.0f);
  std::vector<float> x(4, 0.0f);
  run(r.s, r.st, std::vector<float>{0, 0, 1.5f, 2.5f}, x, 1);
  auto silu = [](float v) { return v / (1.0f + std::exp(-v)); };
  const float kk = silu(2.5f), v0 = silu(1.5f), v1 = silu(2.5f);
  // k is L2-normalised with 1e-6 inside the square root; both key entries are equal, so both state
  // rows come out the same.
  const float khat = kk / std::sqrt((kk * kk + kk * kk) + 1e-6f);  // both key entries are kk
  // Zero state: the write is (v - 0) * beta * k-hat with beta = 0.5.
  const std::vector<float> want = {(v0 * 0.5f) * khat, (v1 * 0.5f) * khat, (v0 * 0.5f) * khat,
                                   (v1 * 0.5f) * khat};
  EXPECT_TRUE(same_bits(*r.st.delta_state[0], want));
}

TEST(DeltaMixer, SoftplusSwitchesToIdentityAboveTwenty) {
  // b = -200 makes beta exactly 0, so the step only decays the preset state:
  // every element becomes g = exp(-exp(a_log) * softplus(a + dt_bias)).
  struct Case {
    float t;
    float softplus;
  };
  // Cases on either side of the switch at 20, including negative and zero arguments.
  const Case cases[] = {
      {30.0f, 30.0f},
      {25.0f, 25.0f},
      {-30.0f, std::log(1.0f + std::exp(-30.0f))},
      {0.0f, std::log(1.0f + std::exp(0.0f))},
      {-2.0f, std::log(1.0f + std::exp(-2.0f))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    DeltaRig r = delta_rig(plain_qkvz(), 0.0f);
    std::fill(r.st.delta_state[0]->begin(), r.st.delta_state[0]->end(), 1.0f);
    std::vector<float> x(4, 0.0f);
    run(r.s, r.st, std::vector<float>{-200.0f, c.t, 1.0f, 1.0f}, x, 1);
    // exp(0) is exp(a_log) for a_log = 0.
    const float g = std::exp(-std::exp(0.0f) * c.softplus);
    EXPECT_TRUE(same_bits(*r.st.delta_state[0], std::vector<float>(4, g)));
  }
  // dt_bias is added to a before the switch: a = 10, dt_bias = 20 is the identity branch.
  DeltaRig r = delta_rig(plain_qkvz(), 20.0f);
  std::fill(r.st.delta_state[0]->begin(), r.st.delta_state[0]->end(), 1.0f);
  std::vector<float> x(4, 0.0f);
  run(r.s, r.st, std::vector<float>{-200.0f, 10.0f, 1.0f, 1.0f}, x, 1);
  // a + dt_bias = 30 > 20, so softplus is 30 and g = exp(-30).
  EXPECT_EQ((*r.st.delta_state[0])[0], std::exp(-30.0f));
}

TEST(DeltaMixer, ZGateZeroesOutputElementwise) {
  // z read from n[0]: z = 0 everywhere zeroes the layer output exactly, even
  // after the post-mixer norm; a non-zero z on one element lets only that one through.
  std::vector<float> qkvz = plain_qkvz();
  // Entries 24 to 31 are rows 6 and 7, the z rows; clearing them and then setting entry 24 makes
  // z0 = n[0] and z1 = 0.
  for (std::size_t j = 24; j < 32; ++j) qkvz[j] = 0.0f;
  qkvz[24] = 1.0f;  // z0 = n[0], z1 = 0
  DeltaRig r = delta_rig(qkvz, 0.0f);
  r.s.weights.layers[0].post_attn_norm = std::vector<float>{1, 1, 1, 1};
  const std::vector<float> x0 = {0.25f, -1.0f, 3.0f, 7.0f};

  std::vector<float> x = x0;
  // SiLU(0) = 0 zeroes the gated output, out_proj of zero is zero, and the norm of a zero vector
  // stays zero, so x comes back unchanged.
  run(r.s, r.st, std::vector<float>{0.0f, 0.0f, 1.5f, 2.5f}, x, 1);
  EXPECT_TRUE(same_bits(x, x0));
  EXPECT_NE((*r.st.delta_state[0])[0], 0.0f);  // the state was still written

  x = x0;
  run(r.s, r.st, std::vector<float>{1.0f, 0.0f, 1.5f, 2.5f}, x, 1);
  EXPECT_NE(x[0], x0[0]);
  EXPECT_EQ(x[1], x0[1]);  // out_proj row 1 reads the gated-off element
  EXPECT_EQ(x[2], x0[2]);
  EXPECT_EQ(x[3], x0[3]);
}

// ---------------------------------------------------------------- failures

TEST(DeltaMixer, KeyValueHeadMismatchFailsBeforeRecurrentStateIsTouched) {
  // One row and three rows cover both the single-step and the batched path.
  for (std::size_t rows : {1u, 3u}) {
    SCOPED_TRACE(rows);
    std::mt19937 rng(7);
    LayerWeights w = delta_layer(rng, 8, 2, 2, 2, 3, false);
    auto& d = std::get<LinearAttention>(w.op);
    d.n_k_heads = 1;
    // kd stays 4 (two heads of 2 become one head of 4), so every projection length still matches
    // and only the head-count check can fail.
    d.head_k_dim = 4;  // same key width, fewer key heads
    Session s = session_with(8, std::move(w));
    DecodeState st = zero_state(s);
    std::fill(st.delta_state[0]->begin(), st.delta_state[0]->end(), 0.5f);
    const std::vector<float> delta_before = *st.delta_state[0];
    const std::vector<float> n = random_vec(rng, rows * 8, 2.0f);
    std::vector<float> x = random_vec(rng, rows * 8);
    const std::vector<float> x_before = x;

    const EngineError e = expect_error([&] { run(s, st, n, x, rows); });
    EXPECT_EQ(e.kind(), ErrorKind::Unsupported);
    EXPECT_EQ(e.message(), "DeltaNet GQA (n_v != n_k) not implemented");
    EXPECT_TRUE(same_bits(*st.delta_state[0], delta_before));
    EXPECT_TRUE(same_bits(x, x_before));
    // As in a single step, exactly the first row's convolution has happened.
    const auto& dd = std::get<LinearAttention>(s.weights.layers[0].op);
    // 2 * kd + vd with kd = 4 and vd = 2 * 2 = 4; qkvz produces 2 * (4 + 4) = 16 outputs.
    const std::size_t conv_dim = 2 * 4 + 4;
    std::vector<float> conv_want((dd.conv_kernel - 1) * conv_dim, 0.0f);
    const std::vector<float> p = linear_cpu(std::span<const float>(n.data(), 8), dd.qkvz.span(), 16, 8);
    // Builds the expected conv state by convolving row 0's projection alone into a zero state.
    short_conv_step(std::span<const float>(p.data(), conv_dim), dd.conv1d, conv_want, conv_dim,
                    dd.conv_kernel);
    EXPECT_TRUE(same_bits(*st.conv_state[0], conv_want));
  }
}

TEST(RecurrentMixers, MissingStatesAreShapeMismatches) {
  std::mt19937 rng(3);
  Session conv = session_with(4, conv_layer(rng, 4, 3, false));
  Session delta = session_with(4, delta_layer(rng, 4, 1, 2, 2, 2, false));
  struct Case {
    const char* name;
    Session* s;
    std::function<void(DecodeState&)> damage;
    const char* text;
  };
  const Case cases[] = {
      {"conv", &conv, [](DecodeState& st) { st.conv_state[0].reset(); }, "missing conv state"},
      {"conv_no_layers", &conv, [](DecodeState& st) { st = DecodeState{}; }, "missing conv state"},
      {"delta_conv", &delta, [](DecodeState& st) { st.conv_state[0].reset(); }, "missing delta conv state"},
      {"delta_rec", &delta, [](DecodeState& st) { st.delta_state[0].reset(); },
       "missing delta recurrent state"},
      {"delta_rec_short_vector", &delta, [](DecodeState& st) { st.delta_state.clear(); },
       "missing delta recurrent state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeState st = zero_state(*c.s);
    c.damage(st);
    std::vector<float> x(4, 1.0f);
    const EngineError e = expect_error([&] { run(*c.s, st, std::vector<float>(4, 0.5f), x, 1); });
    EXPECT_EQ(e.kind(), ErrorKind::ShapeMismatch);
    EXPECT_EQ(e.message(), c.text);
  }
}

// Wrong lengths anywhere (states, weights, inputs) give a ShapeMismatch,
// never an out-of-bounds access (the sanitizer build runs these too).
TEST(RecurrentMixers, WrongLengthsAreShapeMismatches) {
  struct Case {
    const char* name;
    bool delta;
    std::function<void(LayerWeights&, DecodeState&)> damage;
    // Two rows of hidden 6; the two input-rows cases override this with 18 and 7 values.
    std::size_t n_len = 2 * 6;  // two rows of hidden 6
  };
  auto conv_op = [](LayerWeights& w) -> Conv& { return std::get<Conv>(w.op); };
  auto delta_op = [](LayerWeights& w) -> LinearAttention& { return std::get<LinearAttention>(w.op); };
  // Wrong weight lengths: conv in_proj 72 instead of 3 * 36 = 108, out_proj 30 instead of 36, post
  // norm 5 instead of 6; delta qkvz 18 instead of 2 * (4 + 6) * 6 = 120, ba 6 instead of 24,
  // out_proj 7 instead of 36.
  const Case cases[] = {
      {"conv_state_short", false, [](LayerWeights&, DecodeState& st) { st.conv_state[0]->pop_back(); }},
      {"conv_state_long", false, [](LayerWeights&, DecodeState& st) { st.conv_state[0]->push_back(0); }},
      {"conv_kernel_short", false, [&](LayerWeights& w, DecodeState&) { conv_op(w).kernel.pop_back(); }},
      {"conv_kernel_size_0", false, [&](LayerWeights& w, DecodeState&) { conv_op(w).kernel_size = 0; }},
      {"conv_in_proj", false,
       [&](LayerWeights& w, DecodeState&) { conv_op(w).in_proj = mat(std::vector<float>(6 * 6 * 2)); }},
      {"conv_out_proj", false,
       [&](LayerWeights& w, DecodeState&) { conv_op(w).out_proj = mat(std::vector<float>(6 * 5)); }},
      {"conv_post_norm", false,
       [](LayerWeights& w, DecodeState&) { w.post_attn_norm = std::vector<float>(5, 1.0f); }},
      {"conv_input_rows", false, [](LayerWeights&, DecodeState&) {}, 3 * 6},
      {"delta_conv_state", true, [](LayerWeights&, DecodeState& st) { st.conv_state[0]->pop_back(); }},
      {"delta_rec_state", true, [](LayerWeights&, DecodeState& st) { st.delta_state[0]->pop_back(); }},
      {"delta_conv1d", true, [&](LayerWeights& w, DecodeState&) { delta_op(w).conv1d.pop_back(); }},
      {"delta_qkvz", true,
       [&](LayerWeights& w, DecodeState&) { delta_op(w).qkvz = mat(std::vector<float>(6 * 3)); }},
      {"delta_ba", true, [&](LayerWeights& w, DecodeState&) { delta_op(w).ba = mat(std::vector<float>(6)); }},
      {"delta_a_log", true, [&](LayerWeights& w, DecodeState&) { delta_op(w).a_log.pop_back(); }},
      {"delta_dt_bias", true, [&](LayerWeights& w, DecodeState&) { delta_op(w).dt_bias.clear(); }},
      {"delta_norm_empty", true, [&](LayerWeights& w, DecodeState&) { delta_op(w).norm.clear(); }},
      {"delta_out_proj", true,
       [&](LayerWeights& w, DecodeState&) { delta_op(w).out_proj = mat(std::vector<float>(7)); }},
      {"delta_zero_heads", true,
       [&](LayerWeights& w, DecodeState&) { delta_op(w).n_k_heads = delta_op(w).n_v_heads = 0; }},
      {"delta_huge_heads", true,
       [&](LayerWeights& w, DecodeState&) {
         // 2^40 heads times 2^30 key width is 2^70, which does not fit in size_t; the product must
         // be rejected as a shape error.
         delta_op(w).n_k_heads = delta_op(w).n_v_heads = std::size_t{1} << 40;
         delta_op(w).head_k_dim = std::size_t{1} << 30;
       }},
      {"delta_input_rows", true, [](LayerWeights&, DecodeState&) {}, 6 + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(11);
    // The delta layer has hidden 6, two heads, dk 2, dv 3 and kernel 3; the conv layer has kernel
    // 3.
    Session s = session_with(6, c.delta ? delta_layer(rng, 6, 2, 2, 3, 3, false) : conv_layer(rng, 6, 3, false));
    DecodeState st = zero_state(s);
    c.damage(s.weights.layers[0], st);
    std::vector<float> x(2 * 6, 1.0f);
    const std::vector<float> n(c.n_len, 0.5f);
    const EngineError e = expect_error([&] { run(s, st, n, x, 2); });
    EXPECT_EQ(e.kind(), ErrorKind::ShapeMismatch) << e.message();
  }
}

}  // namespace
}  // namespace kivo
