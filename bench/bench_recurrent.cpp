// The recurrent mixers on real layer shapes (random plain-float weights):
// an LFM2-350M short-convolution layer (hidden 1024, kernel 3) and a
// Qwen3.5-0.8B Gated DeltaNet layer (hidden 1024, 16 heads of 128/128,
// conv kernel 4).
//  - *Products: the layer's weight products alone through wmm, the floor a
//    mixer cannot beat; *Mixer / *Products is the cost of the recurrence and
//    the glue around the products;
//  - *Mixer/rows: one call over rows positions (prompt pass) against
//    *RowByRow/rows, the same positions one call each.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "session/recurrent.hpp"
#include "session/session.hpp"

namespace {

using namespace kivo;

// Both layers share this width: every product, input row and output row below is sized by it.
constexpr std::size_t kHidden = 1024;

// Fills an aligned buffer with uniform values in [-0.05, 0.05) and hands it to the weight through
// a shared pointer to const; only the data field is set.
MatWeight random_mat(std::mt19937& rng, std::size_t n) {
  std::uniform_real_distribution<float> d(-0.05f, 0.05f);
  AlignedBuffer b(n);
  for (float& v : b.span()) v = d(rng);
  MatWeight m;
  m.data = std::make_shared<const AlignedBuffer>(std::move(b));
  return m;
}

std::vector<float> random_vec(std::mt19937& rng, std::size_t n, float scale) {
  std::uniform_real_distribution<float> d(-scale, scale);
  std::vector<float> v(n);
  for (float& e : v) e = d(rng);
  return v;
}

// Builds a one-layer session from a fixed seed, so every run sees the same weights: a Gated
// DeltaNet layer when delta is set, otherwise a short-convolution layer.
Session make_session(bool delta) {
  std::mt19937 rng(42);
  Session s;
  s.config.hidden_size = kHidden;
  LayerWeights w;
  if (delta) {
    LinearAttention d;
    d.n_k_heads = d.n_v_heads = 16;
    d.head_k_dim = d.head_v_dim = 128;
    d.conv_kernel = 4;
    // With 16 heads of 128, kd = vd = 2048, so qkvz has 2 * (2048 + 2048) = 8192 rows of kHidden,
    // ba has one row pair per head (32 rows), and conv1d holds 2 * 2048 + 2048 = 6144 channels of
    // kernel 4.
    const std::size_t kd = 16 * 128, vd = 16 * 128;
    d.qkvz = random_mat(rng, 2 * (kd + vd) * kHidden);
    d.ba = random_mat(rng, 2 * 16 * kHidden);
    d.conv1d = random_vec(rng, (2 * kd + vd) * 4, 0.5f);
    d.out_proj = random_mat(rng, kHidden * vd);
    d.norm = random_vec(rng, 128, 1.0f);
    d.a_log = random_vec(rng, 16, 1.0f);
    d.dt_bias = random_vec(rng, 16, 1.0f);
    w.op = std::move(d);
  } else {
    Conv c;
    // Three kHidden-row blocks of the input projection, 3072 rows in all, matching the 3 * kHidden
    // output that products() asks wmm for.
    c.in_proj = random_mat(rng, 3 * kHidden * kHidden);
    c.out_proj = random_mat(rng, kHidden * kHidden);
    c.kernel = random_vec(rng, kHidden * 3, 0.5f);
    c.kernel_size = 3;
    w.op = std::move(c);
  }
  w.post_attn_norm = random_vec(rng, kHidden, 1.0f);
  s.weights.layers.push_back(std::move(w));
  return s;
}

// Both sessions are function-local statics built on the first call, whichever is asked for, and
// then shared by every benchmark and repetition.
Session& session(bool delta) {
  static Session conv = make_session(false);
  static Session dn = make_session(true);
  return delta ? dn : conv;
}

// The layer's variant picks the mixer; layer index 0 is the only layer make_session adds.
void run_mixer(Session& s, DecodeState& st, std::span<const float> n, std::vector<float>& x,
               std::size_t rows) {
  const LayerWeights& w = s.weights.layers[0];
  if (const auto* c = std::get_if<Conv>(&w.op))
    conv_mixer(s, w, *c, n, x, 0, st, rows);
  else
    delta_mixer(s, w, std::get<LinearAttention>(w.op), n, x, 0, st, rows);
}

// Row count is n.size() / kHidden, e.g. 64 * 1024 values give 64 rows.
void products(Session& s, std::span<const float> n) {
  const LayerOp& op = s.weights.layers[0].op;
  if (const auto* c = std::get_if<Conv>(&op)) {
    auto p = wmm(s, c->in_proj, n, 3 * kHidden, kHidden, kWmmMixer);
    auto o = wmm(s, c->out_proj, n, kHidden, kHidden, kWmmMixer);
    benchmark::DoNotOptimize(p.data());
    benchmark::DoNotOptimize(o.data());
  } else {
    const auto& d = std::get<LinearAttention>(op);
    const std::size_t vd = d.n_v_heads * d.head_v_dim;
    auto p = wmm(s, d.qkvz, n, d.qkvz.len() / kHidden, kHidden, kWmmMixer);
    auto r = wmm(s, d.ba, n, d.ba.len() / kHidden, kHidden, kWmmMixer);
    // The output projection is fed a constant 0.25 input of rows * vd values (64 * 2048 for 64
    // rows), since no mixer output is computed here.
    const std::vector<float> o_in(n.size() / kHidden * vd, 0.25f);
    auto y = wmm(s, d.out_proj, o_in, kHidden, vd, kWmmMixer);
    benchmark::DoNotOptimize(p.data());
    benchmark::DoNotOptimize(r.data());
    benchmark::DoNotOptimize(y.data());
  }
}

// Items are positions, so items per second compares directly with BM_Mixer and BM_RowByRow at the
// same row count.
void BM_Products(benchmark::State& state, bool delta) {
  Session& s = session(delta);
  const std::size_t rows = static_cast<std::size_t>(state.range(0));
  std::mt19937 rng(1);
  const std::vector<float> n = random_vec(rng, rows * kHidden, 1.0f);
  for (auto _ : state) products(s, n);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}

void BM_Mixer(benchmark::State& state, bool delta) {
  Session& s = session(delta);
  const std::size_t rows = static_cast<std::size_t>(state.range(0));
  std::mt19937 rng(1);
  const std::vector<float> n = random_vec(rng, rows * kHidden, 1.0f);
  // The decode state is made once before the loop and is not reset, so each iteration continues
  // from the state the previous one left.
  DecodeState st = fresh_decode_state(s);
  std::vector<float> x(rows * kHidden, 0.0f);
  for (auto _ : state) run_mixer(s, st, n, x, rows);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}

void BM_RowByRow(benchmark::State& state, bool delta) {
  Session& s = session(delta);
  const std::size_t rows = static_cast<std::size_t>(state.range(0));
  std::mt19937 rng(1);
  const std::vector<float> n = random_vec(rng, rows * kHidden, 1.0f);
  DecodeState st = fresh_decode_state(s);
  // Only one row of output is needed, since each call covers a single position.
  std::vector<float> x(kHidden, 0.0f);
  for (auto _ : state)
    for (std::size_t r = 0; r < rows; ++r)
      run_mixer(s, st, std::span<const float>(n.data() + r * kHidden, kHidden), x, 1);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}

BENCHMARK_CAPTURE(BM_Products, Conv, false)->Arg(1)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Mixer, Conv, false)->Arg(1)->Arg(64)->Unit(benchmark::kMicrosecond);
// Row-by-row runs only at 64, since at 1 it is the same single call as the mixer at 1.
BENCHMARK_CAPTURE(BM_RowByRow, Conv, false)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Products, Delta, true)->Arg(1)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Mixer, Delta, true)->Arg(1)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RowByRow, Delta, true)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
