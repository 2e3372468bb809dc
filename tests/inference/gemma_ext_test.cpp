// Per-layer embeddings, LAuReL and AltUp on a small hand-built session:
// values against a double-precision reference, the identities the mechanisms
// promise, the error texts, and several rows giving exactly the row-by-row
// result.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kivo/kernel/error.hpp"
#include "session/gemma_ext.hpp"

namespace kivo {
namespace {

// The dimensions are kept tiny so the double-precision references stay cheap. kLayers * kPleDim =
// 8 is also the per-token width of the PLE inputs.
constexpr std::size_t kHidden = 8;
constexpr std::size_t kLayers = 2;
constexpr std::size_t kPleDim = 4;
constexpr std::size_t kRank = 3;
constexpr std::size_t kInter = 16;
// The PLE table holds this many whole rows, so token ids wrap modulo 5.
constexpr std::size_t kPleRows = 5;

// Deterministic values in [-1, 1).
std::vector<float> values(std::size_t n, std::uint32_t seed, float scale = 1.0f) {
  std::vector<float> v(n);
  // The seed is mixed by a multiply and an add first, so consecutive seeds give unrelated
  // sequences.
  std::uint32_t st = seed * 2654435761u + 12345u;
  for (auto& x : v) {
    st = st * 1664525u + 1013904223u;
    // st >> 8 lies in [0, 2^24). Dividing by 2^23 gives [0, 2), and subtracting 1 gives [-1, 1)
    // before scaling.
    x = scale * (static_cast<float>(st >> 8) / 8388608.0f - 1.0f);
  }
  return v;
}

MatWeight mat(std::vector<float> v) {
  // Wraps a copy of v in a shared, immutable buffer and leaves the optional first member empty.
  return MatWeight{std::nullopt, std::make_shared<const AlignedBuffer>(AlignedBuffer::copy_of(v))};
}

// Builds a row-major n x n identity matrix.
std::vector<float> identity(std::size_t n) {
  std::vector<float> v(n * n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) v[i * n + i] = 1.0f;
  return v;
}

// A two-layer Gemma-3n-shaped model: every layer has PLE, LAuReL and AltUp
// weights, plus the model-level PLE table and the stream projections.
Session make_session() {
  Session s;
  s.config.hidden_size = kHidden;
  s.config.num_layers = kLayers;
  s.config.vocab_size = 16;
  // Rules come from the Gemma-3n family name. gemma_norm is then forced on to match the
  // references, which scale layer norms by 1 + w.
  s.rules = model_rules("gemma/gemma-3n-e2b-it", s.config);
  s.rules.gemma_norm = true;
  // The seed increases once per tensor, so every weight gets its own values. The tests compare
  // against references built from these same weights, so the exact values do not matter.
  std::uint32_t seed = 1;
  for (std::size_t i = 0; i < kLayers; ++i) {
    LayerWeights w;
    w.attn_norm = values(kHidden, seed++, 0.2f);
    w.ffn_norm = values(kHidden, seed++, 0.2f);
    w.post_attn_norm = values(kHidden, seed++, 0.2f);
    w.post_ffn_norm = values(kHidden, seed++, 0.2f);
    // The gate is kPleDim x kHidden, the projection is kHidden x kPleDim, and the post-norm has
    // kHidden entries, matching the reference calls in the PLE tests.
    w.ple = LayerPle{mat(values(kPleDim * kHidden, seed++, 0.5f)),
                     mat(values(kHidden * kPleDim, seed++, 0.5f)), values(kHidden, seed++, 0.2f)};
    // These are the 4 x kHidden router, its kHidden-length norm, the 16 x 4 prediction and 4 x 4
    // correction coefficient matrices, and a kHidden-length output scale.
    w.altup = LayerAltUp{mat(values(4 * kHidden, seed++)), values(kHidden, seed++, 0.2f),
                         mat(values(16 * 4, seed++, 0.3f)), mat(values(4 * 4, seed++, 0.3f)),
                         values(kHidden, seed++)};
    // Low-rank branch: left is kRank x kHidden, right is kHidden x kRank, followed by a
    // kHidden-length norm and the rank itself.
    w.laurel = LayerLaurel{mat(values(kRank * kHidden, seed++, 0.5f)),
                           mat(values(kHidden * kRank, seed++, 0.5f)), values(kHidden, seed++, 0.2f),
                           kRank};
    w.op = Attention{};
    w.ffn = Dense{mat(values(kInter * kHidden, seed++, 0.4f)), mat(values(kInter * kHidden, seed++, 0.4f)),
                  mat(values(kHidden * kInter, seed++, 0.4f))};
    s.weights.layers.push_back(std::move(w));
  }
  PleModel ple;
  // One float more than whole rows: the row count rounds down.
  ple.embed = std::make_shared<const AlignedBuffer>(
      AlignedBuffer::copy_of(values(kPleRows * kLayers * kPleDim + 1, seed++)));
  // Maps the 8 hidden values of a token to kLayers * kPleDim = 8 PLE values.
  ple.proj = mat(values(kLayers * kPleDim * kHidden, seed++, 0.5f));
  ple.norm = values(kPleDim, seed++, 0.2f);
  ple.ple_dim = kPleDim;
  s.weights.ple = std::move(ple);
  // Three projections each for expanding and for collapsing streams 1 to 3. Stream 0 is the active
  // stream, which is never projected.
  for (int j = 0; j < 3; ++j) {
    s.weights.altup_projections.push_back(mat(values(kHidden * kHidden, seed++, 0.4f)));
    s.weights.altup_unembed_projections.push_back(mat(values(kHidden * kHidden, seed++, 0.4f)));
  }
  return s;
}

// ---- double-precision references of the building blocks

using Vd = std::vector<double>;

Vd to_d(std::span<const float> v) { return Vd(v.begin(), v.end()); }

// Row-major weight [out_f][in_f], applied to each row of x: y = x * W^T. Rows are x.size() / in_f,
// so a partial trailing row is ignored.
Vd ref_linear(const Vd& x, std::span<const float> w, std::size_t out_f, std::size_t in_f) {
  const std::size_t rows = x.size() / in_f;
  Vd y(rows * out_f, 0.0);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t o = 0; o < out_f; ++o)
      for (std::size_t i = 0; i < in_f; ++i) y[r * out_f + o] += x[r * in_f + i] * w[o * in_f + i];
  return y;
}

// Normalises each group of n = w.size() values, with epsilon 1e-6. With gemma set, the weight
// scales as 1 + w; otherwise as w. For example, n = 4 on a 4-token PLE projection normalises each
// layer slice separately.
Vd ref_rms(const Vd& x, std::span<const float> w, bool gemma) {
  const std::size_t n = w.size();
  Vd y(x.size());
  for (std::size_t r = 0; r < x.size(); r += n) {
    double ss = 0;
    for (std::size_t j = 0; j < n; ++j) ss += x[r + j] * x[r + j];
    const double inv = 1.0 / std::sqrt(ss / static_cast<double>(n) + 1e-6);
    for (std::size_t j = 0; j < n; ++j) y[r + j] = x[r + j] * inv * (gemma ? 1.0 + w[j] : w[j]);
  }
  return y;
}

// The tanh form of GELU, evaluated in double.
double ref_gelu(double x) {
  return 0.5 * x * (1.0 + std::tanh(0.7978845608028654 * (x + 0.044715 * x * x * x)));
}

// A size mismatch returns from this helper only; the calling test continues and is marked failed.
void expect_near_all(std::span<const float> got, const Vd& want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << "element " << i;
}

// Stricter than ==: it tells -0 from 0 and requires identical NaN payloads.
void expect_bits_equal(std::span<const float> a, std::span<const float> b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i)
    EXPECT_EQ(std::bit_cast<std::uint32_t>(a[i]), std::bit_cast<std::uint32_t>(b[i])) << "element " << i;
}

// Fails if f returns normally. An exception that is not an EngineError escapes this helper.
template <class F>
void expect_engine_error(F&& f, ErrorKind kind, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no error; expected: " << message;
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), kind) << e.what();
    EXPECT_EQ(e.message(), message);
  }
}

// ---- per-layer embeddings

TEST(GemmaExtPle, InputsMatchReferenceAndWrapIdsModuloTableRows) {
  Session s = make_session();
  // 7 % 5 = 2 and 4000000001 % 5 = 1, so these read table rows 2 and 1.
  const std::vector<std::uint32_t> tokens = {3, 7, 4000000001u};  // 7 and 4000000001 wrap (5 rows)
  const std::vector<float> x = values(tokens.size() * kHidden, 99);
  const auto in = compute_ple_inputs(s, tokens, x);
  ASSERT_TRUE(in.has_value());

  const std::size_t P = kLayers * kPleDim;
  // Reference: project each token to P values and divide by sqrt(hidden). Then RMS-normalise each
  // layer's 4-value slice with plain weights. Finally add twice the table row and scale by
  // 1/sqrt(2).
  Vd p = ref_linear(to_d(x), s.weights.ple->proj.span(), P, kHidden);
  for (double& v : p) v /= std::sqrt(static_cast<double>(kHidden));
  p = ref_rms(p, s.weights.ple->norm, false);
  const float* table = s.weights.ple->embed->data();
  Vd want(tokens.size() * P);
  for (std::size_t t = 0; t < tokens.size(); ++t)
    for (std::size_t j = 0; j < P; ++j)
      want[t * P + j] = (p[t * P + j] + 2.0 * table[(tokens[t] % kPleRows) * P + j]) / std::sqrt(2.0);
  expect_near_all(*in, want, 1e-5);
}

TEST(GemmaExtPle, InputsAbsentWithoutModelAndErrors) {
  Session s = make_session();
  const std::vector<std::uint32_t> one = {1};
  const std::vector<float> x = values(kHidden, 5);
  // hidden + 1 floats for a single token cannot be split into token rows.
  expect_engine_error([&] { compute_ple_inputs(s, one, values(kHidden + 1, 5)); }, ErrorKind::ShapeMismatch,
                      "PLE embed sequence length mismatch");

  PleModel small = *s.weights.ple;
  // 7 floats is less than one 8-float row, so the table has zero rows.
  small.embed = std::make_shared<const AlignedBuffer>(AlignedBuffer::copy_of(values(kLayers * kPleDim - 1, 3)));
  s.weights.ple = small;
  expect_engine_error([&] { compute_ple_inputs(s, one, x); }, ErrorKind::ShapeMismatch, "PLE embed vocab is 0");
  small.ple_dim = 0;  // zero-width rows: no row can be read either
  s.weights.ple = small;
  expect_engine_error([&] { compute_ple_inputs(s, one, x); }, ErrorKind::ShapeMismatch, "PLE embed vocab is 0");

  // Without a model table, the inputs are absent rather than an error.
  s.weights.ple.reset();
  EXPECT_FALSE(compute_ple_inputs(s, one, x).has_value());
  // Layers still carrying PLE weights cannot be used without the model's table.
  const PleInputs fake = std::vector<float>(kLayers * kPleDim, 1.0f);
  expect_engine_error([&] { ple_delta(s, x, s.weights.layers[0], 0, fake); }, ErrorKind::Format,
                      "layer PLE without model PLE");
}

TEST(GemmaExtPle, DeltaMatchesReferenceAndApplyAddsIt) {
  Session s = make_session();
  const std::vector<std::uint32_t> tokens = {2, 9};
  const std::vector<float> x = values(tokens.size() * kHidden, 42);
  const auto in = compute_ple_inputs(s, tokens, x);
  const std::size_t layer = 1;
  const LayerWeights& w = s.weights.layers[layer];
  const auto d = ple_delta(s, x, w, layer, in);
  ASSERT_TRUE(d.has_value());

  const Vd g = ref_linear(to_d(x), w.ple->gate.span(), kPleDim, kHidden);
  Vd m(g.size());
  for (std::size_t t = 0; t < tokens.size(); ++t)
    for (std::size_t j = 0; j < kPleDim; ++j)
      m[t * kPleDim + j] = ref_gelu(g[t * kPleDim + j]) * (*in)[t * kLayers * kPleDim + layer * kPleDim + j];
  const Vd want = ref_rms(ref_linear(m, w.ple->proj.span(), kHidden, kPleDim), w.ple->post_norm, true);
  expect_near_all(*d, want, 1e-5);

  std::vector<float> y = x;
  apply_ple(s, y, w, layer, in);
  // Exact equality: apply_ple must add the delta element by element in float, with nothing else
  // changed.
  for (std::size_t j = 0; j < y.size(); ++j) EXPECT_EQ(y[j], x[j] + (*d)[j]);

  // No inputs, or a layer without PLE weights: nothing to add.
  EXPECT_FALSE(ple_delta(s, x, w, layer, std::nullopt).has_value());
  LayerWeights bare = w;
  bare.ple.reset();
  EXPECT_FALSE(ple_delta(s, x, bare, layer, in).has_value());
  // Inputs built for other rows than x, or a layer beyond them, are refused
  // instead of read out of range.
  const std::vector<float> one_row(x.begin(), x.begin() + kHidden);
  // x has one row while the inputs cover two tokens.
  EXPECT_THROW(ple_delta(s, one_row, w, layer, in), EngineError);
  // kLayers = 2 lies beyond the valid layer indices 0 and 1.
  EXPECT_THROW(ple_delta(s, x, w, kLayers, in), EngineError);
}

// ---- LAuReL

TEST(GemmaExtLaurel, AddsNormedLowRankBranch) {
  Session s = make_session();
  const LayerWeights& w = s.weights.layers[0];
  const std::vector<float> n = values(kHidden, 7);
  const std::vector<float> out = apply_laurel(s, w, n);
  const Vd t = ref_linear(to_d(n), w.laurel->left.span(), kRank, kHidden);
  const Vd v = ref_rms(ref_linear(t, w.laurel->right.span(), kHidden, kRank), w.laurel->norm, true);
  Vd want(kHidden);
  // The output is the input n plus the normalised low-rank branch, not the branch alone.
  for (std::size_t j = 0; j < kHidden; ++j) want[j] = n[j] + v[j];
  expect_near_all(out, want, 1e-5);

  LayerWeights bare = w;
  bare.laurel.reset();
  // A missing LAuReL weight is a format error, not a shape error.
  expect_engine_error([&] { apply_laurel(s, bare, n); }, ErrorKind::Format, "Gemma-3n layer missing Laurel");
}

// ---- magnitude matching and stream expansion

TEST(GemmaExtAltUp, MagnitudeMatchRescalesEachRowAndKeepsZeros) {
  // Row 0: y = 2 * reference; row 1: y all zero (floor keeps it zero).
  const std::vector<float> ref = {1, -2, 3, 0.5f, 4, 0, -1, 2};
  const std::vector<float> y = {2, -4, 6, 1, 0, 0, 0, 0};
  // Row 0: y = 2 * ref, so rescaling to ref's magnitude gives ref back. Row 1 is all zero and must
  // stay zero rather than becoming NaN.
  const std::vector<float> out = match_token_magnitude(y, ref, 4);
  for (std::size_t j = 0; j < 4; ++j) EXPECT_NEAR(out[j], ref[j], 1e-6);
  for (std::size_t j = 4; j < 8; ++j) EXPECT_EQ(out[j], 0.0f);

  // The three cases are: y twice as long as ref; hidden 0; and 6 floats, which is not a multiple
  // of hidden 4.
  for (const auto& [ylen, rlen, hidden] : std::vector<std::tuple<std::size_t, std::size_t, std::size_t>>{
           {8, 4, 4}, {8, 8, 0}, {6, 6, 4}}) {
    SCOPED_TRACE(std::to_string(ylen) + "/" + std::to_string(rlen) + "/" + std::to_string(hidden));
    expect_engine_error([&] { match_token_magnitude(values(ylen, 1), values(rlen, 2), hidden); },
                        ErrorKind::ShapeMismatch, "Gemma-3n magnitude match length mismatch");
  }
}

TEST(GemmaExtAltUp, ExpandKeepsActiveStreamAndMatchesMagnitudes) {
  Session s = make_session();
  const std::vector<float> x = values(kHidden, 11);
  const Streams st = gemma3n_expand_streams(s, x, kHidden);
  ASSERT_EQ(st.size(), 4u);
  // Stream 0 is x itself, bit for bit.
  expect_bits_equal(st[0], x);
  double rx = 0;
  for (float v : x) rx += double(v) * v;
  for (std::size_t j = 1; j < 4; ++j) {
    // Direction of the projection, magnitude of x.
    const Vd y = ref_linear(to_d(x), s.weights.altup_projections[j - 1].span(), kHidden, kHidden);
    double ry = 0;
    for (double v : y) ry += v * v;
    Vd want(kHidden);
    // Each other stream keeps the direction of its projection but is scaled by sqrt(rx / ry), so
    // its sum of squares equals x's.
    for (std::size_t p = 0; p < kHidden; ++p) want[p] = y[p] * std::sqrt(rx / ry);
    expect_near_all(st[j], want, 1e-5);
  }
}

// ---- prediction and correction

TEST(GemmaExtAltUp, PredictWithZeroCoefsKeepsEveryStream) {
  Session s = make_session();
  LayerWeights& w = s.weights.layers[0];
  // 16 x 4 zero coefficients make every mixing weight zero, so each prediction must equal its own
  // stream.
  w.altup->prediction_coefs = mat(std::vector<float>(64, 0.0f));
  const Streams st = {values(kHidden, 1), values(kHidden, 2), values(kHidden, 3), values(kHidden, 4)};
  const Streams pred = altup_predict(s, w, st, kHidden);
  ASSERT_EQ(pred.size(), 4u);
  for (std::size_t j = 0; j < 4; ++j) expect_bits_equal(pred[j], st[j]);
}

TEST(GemmaExtAltUp, PredictMixesStreamsWithRoutedCoefficients) {
  Session s = make_session();
  const LayerWeights& w = s.weights.layers[1];
  const Streams st = {values(kHidden, 1), values(kHidden, 2), values(kHidden, 3), values(kHidden, 4)};
  const Streams pred = altup_predict(s, w, st, kHidden);

  // The router takes a Gemma-style RMS of stream 0 and divides it by hidden. It then applies a 4 x
  // hidden matrix and tanh, giving 4 values.
  Vd r = ref_rms(to_d(st[0]), w.altup->router_norm, true);
  for (double& v : r) v /= kHidden;
  Vd m = ref_linear(r, w.altup->router.span(), 4, kHidden);
  for (double& v : m) v = std::tanh(v);
  // c holds a 4 x 4 mixing matrix. Prediction j is stream j plus the sum over k of c[4j + k] *
  // stream k.
  const Vd c = ref_linear(m, w.altup->prediction_coefs.span(), 16, 4);
  for (std::size_t j = 0; j < 4; ++j) {
    Vd want(kHidden);
    for (std::size_t p = 0; p < kHidden; ++p) {
      want[p] = st[j][p];
      for (std::size_t k = 0; k < 4; ++k) want[p] += st[k][p] * c[4 * j + k];
    }
    expect_near_all(pred[j], want, 1e-5);
  }
}

TEST(GemmaExtAltUp, CorrectWithZeroCoefsAddsTheInnovationToEveryPrediction) {
  Session s = make_session();
  LayerWeights& w = s.weights.layers[0];
  // Zero correction coefficients leave a per-stream factor of 0 + 1 = 1, so every stream gets the
  // whole innovation act - pred[0] = delta.
  w.altup->correction_coefs = mat(std::vector<float>(16, 0.0f));
  // Dyadic values keep activated - predictions[0] exact.
  const Streams pred = {{1, 2, 3, 4, 5, 6, 7, 8}, {0.5f, 0, 0, 0, 0, 0, 0, -1}, {8, 7, 6, 5, 4, 3, 2, 1}, {0, 0, 0, 0, 1, 1, 1, 1}};
  const std::vector<float> delta = {0.25f, -0.5f, 1, 2, 0, -3, 0.125f, 4};
  std::vector<float> act(kHidden);
  for (std::size_t p = 0; p < kHidden; ++p) act[p] = pred[0][p] + delta[p];
  const Streams cor = altup_correct(s, w, pred, act, kHidden);
  ASSERT_EQ(cor.size(), 4u);
  for (std::size_t j = 0; j < 4; ++j)
    for (std::size_t p = 0; p < kHidden; ++p) EXPECT_EQ(cor[j][p], pred[j][p] + delta[p]) << j << "," << p;
}

TEST(GemmaExtAltUp, CorrectScalesInnovationPerStream) {
  Session s = make_session();
  const LayerWeights& w = s.weights.layers[1];
  const Streams pred = {values(kHidden, 5), values(kHidden, 6), values(kHidden, 7), values(kHidden, 8)};
  const std::vector<float> act = values(kHidden, 9);
  const Streams cor = altup_correct(s, w, pred, act, kHidden);

  // Unlike prediction, the correction router reads the activated output, not stream 0.
  Vd r = ref_rms(to_d(act), w.altup->router_norm, true);
  for (double& v : r) v /= kHidden;
  Vd m = ref_linear(r, w.altup->router.span(), 4, kHidden);
  for (double& v : m) v = std::tanh(v);
  const Vd k = ref_linear(m, w.altup->correction_coefs.span(), 4, 4);
  for (std::size_t j = 0; j < 4; ++j) {
    Vd want(kHidden);
    // Stream j gets (k[j] + 1) times the innovation.
    for (std::size_t p = 0; p < kHidden; ++p) want[p] = pred[j][p] + (k[j] + 1.0) * (act[p] - pred[0][p]);
    expect_near_all(cor[j], want, 1e-5);
  }
}

TEST(GemmaExtAltUp, ScaleActiveByOneValueOrPerElement) {
  Session s = make_session();
  LayerWeights& w = s.weights.layers[0];
  const std::vector<float> x = values(2 * kHidden, 3);

  // A single value scales every element of both rows.
  w.altup->correct_output_scale = {0.5f};
  std::vector<float> a = x;
  scale_altup_active(w, a, kHidden);
  for (std::size_t p = 0; p < a.size(); ++p) EXPECT_EQ(a[p], x[p] * 0.5f);

  // A hidden-length scale applies per column, repeating for each row via p % hidden.
  w.altup->correct_output_scale = values(kHidden, 4);
  a = x;
  scale_altup_active(w, a, kHidden);
  for (std::size_t p = 0; p < a.size(); ++p) EXPECT_EQ(a[p], x[p] * w.altup->correct_output_scale[p % kHidden]);

  // Three values match neither length 1 nor hidden, so the call is refused.
  w.altup->correct_output_scale = values(3, 4);
  expect_engine_error([&] { scale_altup_active(w, a, kHidden); }, ErrorKind::ShapeMismatch,
                      "altup.correct_output_scale len 3 != hidden 8");

  LayerWeights bare = w;
  bare.altup.reset();
  a = x;
  // Without AltUp weights the activations are left untouched.
  scale_altup_active(bare, a, kHidden);
  expect_bits_equal(a, x);
}

TEST(GemmaExtAltUp, Errors) {
  Session s = make_session();
  const Streams four = {values(kHidden, 1), values(kHidden, 2), values(kHidden, 3), values(kHidden, 4)};
  const Streams three(four.begin(), four.begin() + 3);
  LayerWeights bare = s.weights.layers[0];
  bare.altup.reset();
  LayerWeights short_norm = s.weights.layers[0];
  // The router norm becomes 7 long against hidden 8.
  short_norm.altup->router_norm.pop_back();
  Streams ragged = four;
  // Stream 2 is one float short, so the streams are ragged.
  ragged[2].pop_back();

  struct Case {
    const char* name;
    std::function<void()> run;
    ErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"predict without altup", [&] { altup_predict(s, bare, four, kHidden); }, ErrorKind::Format,
       "Gemma-3n layer missing AltUp"},
      {"predict with 3 streams", [&] { altup_predict(s, s.weights.layers[0], three, kHidden); },
       ErrorKind::Format, "Gemma-3n predict expects 4 streams"},
      {"correct without altup", [&] { altup_correct(s, bare, four, four[0], kHidden); }, ErrorKind::Format,
       "Gemma-3n layer missing AltUp"},
      {"router norm length", [&] { altup_modalities(s, *short_norm.altup, four[0], kHidden); },
       ErrorKind::ShapeMismatch, "Gemma-3n altup.router_norm dim mismatch"},
      {"unembed with 3 streams", [&] { gemma3n_unembed_streams(s, three, kHidden); }, ErrorKind::Format,
       "Gemma-3n unembed expects 4 AltUp streams"},
      {"ragged streams", [&] { altup_predict(s, s.weights.layers[0], ragged, kHidden); },
       ErrorKind::ShapeMismatch, "Gemma-3n stream len 7 != 8"},
      {"short LAuReL output",
       [&] {
         Streams st = four;
         // A 7-float LAuReL output against an 8-float residual.
         gemma3n_after_attn(s, st, four, values(kHidden - 1, 1), values(kHidden, 2), 0, std::nullopt);
       },
       ErrorKind::ShapeMismatch, "LAuReL output len 7 shorter than residual 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_engine_error(c.run, c.kind, c.message);
  }
}

// ---- end of layer and collapse

TEST(GemmaExtAltUp, UnembedOfIdenticalStreamsThroughIdentitiesIsTheStream) {
  Session s = make_session();
  // With identity projections and four identical copies of x, the collapse must return x bit for
  // bit. x has two rows, so the rows are handled separately.
  for (auto& u : s.weights.altup_unembed_projections) u = mat(identity(kHidden));
  const std::vector<float> x = values(2 * kHidden, 17);
  const std::vector<float> out = gemma3n_unembed_streams(s, Streams(4, x), kHidden);
  expect_bits_equal(out, x);
}

TEST(GemmaExtAltUp, PleCorrectionReachesAlternateStreamsOnly) {
  Session s = make_session();
  const std::vector<std::uint32_t> tokens = {6};
  const std::vector<float> x = values(kHidden, 23);
  const auto ple = compute_ple_inputs(s, tokens, x);
  const Streams st = gemma3n_expand_streams(s, x, kHidden);
  const std::size_t layer = 1;
  const Streams pred = altup_predict(s, s.weights.layers[layer], st, kHidden);
  const std::vector<float> lau = values(kHidden, 24);
  const std::vector<float> o = values(kHidden, 25);

  Streams with = st, without = st;
  gemma3n_after_attn(s, with, pred, lau, o, layer, ple);
  gemma3n_after_attn(s, without, pred, lau, o, layer, std::nullopt);
  // The active stream is untouched by the PLE correction.
  expect_bits_equal(with[0], without[0]);

  // The delta is computed from the active stream after it is scaled by correct_output_scale. It is
  // then added to streams 1 to 3 only.
  std::vector<float> a = without[0];
  scale_altup_active(s.weights.layers[layer], a, kHidden);
  const auto d = ple_delta(s, a, s.weights.layers[layer], layer, ple);
  ASSERT_TRUE(d.has_value());
  for (std::size_t j = 1; j < 4; ++j)
    for (std::size_t p = 0; p < kHidden; ++p) EXPECT_EQ(with[j][p], without[j][p] + (*d)[p]);
}

// ---- several rows at once

std::vector<float> row_of(const std::vector<float>& v, std::size_t r, std::size_t width) {
  // Copies row r, whose elements are [r * width, (r + 1) * width).
  return std::vector<float>(v.begin() + r * width, v.begin() + (r + 1) * width);
}

// Bit equality per row shows the batched path neither mixes rows nor changes the order of
// arithmetic.
TEST(GemmaExtRows, EveryOperationOnSeveralRowsEqualsRowByRow) {
  Session s = make_session();
  const std::vector<std::uint32_t> tokens = {1, 12, 4};
  const std::size_t R = tokens.size();
  const std::vector<float> x = values(R * kHidden, 31);
  const std::size_t layer = 1;
  const LayerWeights& w = s.weights.layers[layer];

  // The batched pass, start to end of one layer.
  const auto ple = compute_ple_inputs(s, tokens, x);
  const Streams st = gemma3n_expand_streams(s, x, kHidden);
  const Streams pred = altup_predict(s, w, st, kHidden);
  const std::vector<float> lau = apply_laurel(s, w, pred[0]);
  const std::vector<float> o = values(R * kHidden, 32);
  Streams after = st;
  gemma3n_after_attn(s, after, pred, lau, o, layer, ple);
  const std::vector<float> out = gemma3n_unembed_streams(s, after, kHidden);
  std::vector<float> plain = x;
  apply_ple(s, plain, w, layer, ple);

  const std::size_t P = kLayers * kPleDim;
  for (std::size_t r = 0; r < R; ++r) {
    SCOPED_TRACE("row " + std::to_string(r));
    const std::vector<float> xr = row_of(x, r, kHidden);
    // Each row is recomputed alone with its single token, then compared against the matching slice
    // of the batched result.
    const auto ple_r = compute_ple_inputs(s, std::span(tokens).subspan(r, 1), xr);
    expect_bits_equal(*ple_r, row_of(*ple, r, P));
    const Streams st_r = gemma3n_expand_streams(s, xr, kHidden);
    for (std::size_t j = 0; j < 4; ++j) expect_bits_equal(st_r[j], row_of(st[j], r, kHidden));
    const Streams pred_r = altup_predict(s, w, st_r, kHidden);
    for (std::size_t j = 0; j < 4; ++j) expect_bits_equal(pred_r[j], row_of(pred[j], r, kHidden));
    const std::vector<float> lau_r = apply_laurel(s, w, pred_r[0]);
    expect_bits_equal(lau_r, row_of(lau, r, kHidden));
    Streams after_r = st_r;
    gemma3n_after_attn(s, after_r, pred_r, lau_r, row_of(o, r, kHidden), layer, ple_r);
    for (std::size_t j = 0; j < 4; ++j) expect_bits_equal(after_r[j], row_of(after[j], r, kHidden));
    expect_bits_equal(gemma3n_unembed_streams(s, after_r, kHidden), row_of(out, r, kHidden));
    std::vector<float> plain_r = xr;
    apply_ple(s, plain_r, w, layer, ple_r);
    expect_bits_equal(plain_r, row_of(plain, r, kHidden));
  }
}

}  // namespace
}  // namespace kivo
