// Gemma-3n / Gemma-4 extensions: per-layer embeddings, LAuReL and AltUp.
// The arithmetic order of every loop below is part of the result (the
// reference outputs follow the same order in single precision), so sums run
// left to right and nothing is regrouped.
#include "session/gemma_ext.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "kivo/base/checked.hpp"
#include "kivo/kernel/error.hpp"
#include "kivo/kernel/ops/dense.hpp"
#include "kivo/kernel/ops/exp.hpp"

namespace kivo {
namespace {

// The square root of one half in single precision; multiplying a sum of two vectors by it scales
// that sum by 1/sqrt(2), both when PLE inputs are mixed with table rows and when the residual is
// merged with the LAuReL output.
constexpr float kInvSqrt2 = 0.70710677f;
// Epsilon for the RMS norm of the projected PLE inputs only; the other norms here go through
// norm() with the model's gemma_norm rule.
constexpr float kEps = 1e-6f;

std::size_t hidden_of(const Session& s) { return static_cast<std::size_t>(s.config.hidden_size); }

// a * b, or nullopt when the product does not fit.
const LayerAltUp& require_altup(const LayerWeights& layer) {
  // Throws a format error when the layer has no AltUp weights, so altup_predict and altup_correct
  // can take the reference without checking again.
  if (!layer.altup) throw EngineError::format("Gemma-3n layer missing AltUp");
  return *layer.altup;
}

// Streams and predictions are indexed element by element against each other;
// unequal lengths would read past the shorter one.
void require_same_lengths(const Streams& v, std::size_t len) {
  // An empty Streams passes vacuously, so callers check the stream count themselves before calling
  // this.
  for (const auto& x : v)
    if (x.size() != len)
      throw EngineError::shape_mismatch("Gemma-3n stream len " + std::to_string(x.size()) +
                                        " != " + std::to_string(len));
}

}  // namespace

// Returns nullopt when the model carries no PLE table, and ple_delta then does nothing. Otherwise
// it builds one row of P = layers * ple_dim floats per token. Each row is x projected, scaled by
// 1/sqrt(hidden) and RMS-normed, then mixed with that token's table row scaled by sqrt(ple_dim).
PleInputs compute_ple_inputs(Session& s, std::span<const std::uint32_t> tokens,
                             std::span<const float> x) {
  if (!s.weights.ple) return std::nullopt;
  const PleModel& ple = *s.weights.ple;
  const std::size_t hidden = hidden_of(s);
  // x must hold exactly one hidden row per token; an overflowing product is reported as the same
  // mismatch.
  const auto want = checked_mul(tokens.size(), hidden);
  if (!want || x.size() != *want)
    throw EngineError::shape_mismatch("PLE embed sequence length mismatch");

  const std::size_t table_len = ple.table_len();
  const auto packed = checked_mul(s.weights.layers.size(), ple.ple_dim);
  // A zero-width row would leave the row count undefined: no row exists.
  if (!packed || *packed == 0 || table_len < *packed)
    throw EngineError::shape_mismatch("PLE embed vocab is 0");
  const std::size_t P = *packed;
  // Row count of the table, e.g. table_len 768000 with P 7680 gives V 100; the loader requires
  // table_len to be a whole multiple of P.
  const std::size_t V = table_len / P;
  const auto total = checked_mul(tokens.size(), P);
  if (!total) throw EngineError::shape_mismatch("PLE embed sequence length mismatch");

  // Projects each hidden row of x to P outputs, so p holds tokens * P floats before the length
  // check below.
  std::vector<float> p = wmm(s, ple.proj, x, P, hidden, kWmmUncounted);
  const float inv_sqrt_hidden = 1.0f / std::sqrt(static_cast<float>(hidden));
  for (float& v : p) v *= inv_sqrt_hidden;
  p = rms_norm(p, ple.norm, kEps);
  if (p.size() != *total) throw EngineError::shape_mismatch("PLE embed sequence length mismatch");

  const float emb_scale = std::sqrt(static_cast<float>(ple.ple_dim));
  // A packed table decodes only the rows of these tokens.
  std::vector<float> buf(P);
  for (std::size_t t = 0; t < tokens.size(); ++t) {
    // Token ids past the table wrap by modulo, e.g. with V 100 token 250 reads row 50; ple.row
    // fills buf with the P floats of that row.
    ple.row(tokens[t] % V, buf);
    const float* row = buf.data();
    float* out = p.data() + t * P;
    // Example with ple_dim 256: emb_scale is 16, so out[j] becomes (proj + 16 * table) * 0.7071.
    for (std::size_t j = 0; j < P; ++j) out[j] = (out[j] + emb_scale * row[j]) * kInvSqrt2;
  }
  return p;
}

// Returns nullopt when either the inputs or this layer's PLE weights are absent. Otherwise it
// gates x down to ple_dim per row and multiplies the GELU(tanh) of the gate by layer i's slice of
// the inputs. The product is projected back to hidden and put through the layer's post norm.
std::optional<std::vector<float>> ple_delta(Session& s, std::span<const float> x,
                                            const LayerWeights& layer, std::size_t i,
                                            const PleInputs& inputs) {
  if (!inputs || !layer.ple) return std::nullopt;
  if (!s.weights.ple) throw EngineError::format("layer PLE without model PLE");
  const std::size_t hidden = hidden_of(s);
  const std::size_t ple_dim = s.weights.ple->ple_dim;
  const std::size_t num_layers = s.weights.layers.size();

  std::vector<float> g = wmm(s, layer.ple->gate, x, ple_dim, hidden, kWmmFfn);
  // The inputs were built for the same rows; anything else would read
  // another token's (or no token's) slice.
  const std::size_t rows = ple_dim == 0 ? 0 : g.size() / ple_dim;
  const auto P = checked_mul(num_layers, ple_dim);
  // A null P skips the second product and leaves need empty, which the check below reports as a
  // mismatch.
  const auto need = P ? checked_mul(rows, *P) : std::nullopt;
  if (i >= num_layers || !need || inputs->size() != *need)
    throw EngineError::shape_mismatch("PLE inputs len " + std::to_string(inputs->size()) +
                                      " do not hold layer " + std::to_string(i) + " of " +
                                      std::to_string(rows) + " rows");

  std::vector<float> m(g.size());
  for (std::size_t t = 0; t < rows; ++t) {
    // Row t starts at t * P and layer i's slice at i * ple_dim inside it, e.g. 30 layers and
    // ple_dim 256 give P 7680, so row 2 of layer 5 starts at 2 * 7680 + 5 * 256 = 16640.
    const float* in = inputs->data() + t * *P + i * ple_dim;
    for (std::size_t j = 0; j < ple_dim; ++j) {
      const std::size_t k = t * ple_dim + j;
      m[k] = gelu_pytorch_tanh(g[k]) * in[j];
    }
  }
  std::vector<float> y = wmm(s, layer.ple->proj, m, hidden, ple_dim, kWmmFfn);
  // The gemma_norm rule from the session decides how post_norm is applied to each hidden row.
  return norm(s.rules.gemma_norm, y, layer.ple->post_norm, hidden);
}

void apply_ple(Session& s, std::vector<float>& x, const LayerWeights& layer, std::size_t i,
               const PleInputs& inputs) {
  const auto d = ple_delta(s, x, layer, i, inputs);
  if (!d) return;
  // Adds only over the shorter of the two vectors; a longer x keeps its tail unchanged.
  const std::size_t n = std::min(x.size(), d->size());
  for (std::size_t j = 0; j < n; ++j) x[j] += (*d)[j];
}

// Throws when the layer lacks LAuReL. Otherwise it runs n through a rank-sized bottleneck, left
// (hidden to rank) then right (rank back to hidden), norms the result and adds it onto a copy of
// n.
std::vector<float> apply_laurel(Session& s, const LayerWeights& layer, std::span<const float> n) {
  if (!layer.laurel) throw EngineError::format("Gemma-3n layer missing Laurel");
  const LayerLaurel& l = *layer.laurel;
  const std::size_t hidden = hidden_of(s);
  const std::vector<float> t = wmm(s, l.left, n, l.rank, hidden, kWmmFfn);
  const std::vector<float> u = wmm(s, l.right, t, hidden, l.rank, kWmmFfn);
  const std::vector<float> v = norm(s.rules.gemma_norm, u, l.norm, hidden);
  std::vector<float> out(n.begin(), n.end());
  const std::size_t len = std::min(out.size(), v.size());
  for (std::size_t j = 0; j < len; ++j) out[j] += v[j];
  return out;
}

// Stream 0 is x unchanged, and each AltUp projection adds one stream rescaled to x's per-row
// magnitude. With the three projections that require_gemma3n_altup demands, this gives the four
// streams altup_predict needs.
Streams gemma3n_expand_streams(Session& s, std::span<const float> x, std::size_t hidden) {
  Streams streams;
  streams.reserve(1 + s.weights.altup_projections.size());
  streams.emplace_back(x.begin(), x.end());
  for (const MatWeight& proj : s.weights.altup_projections) {
    const std::vector<float> y = wmm(s, proj, x, hidden, hidden, kWmmUncounted);
    streams.push_back(match_token_magnitude(y, x, hidden));
  }
  return streams;
}

// Scales each hidden-wide row of y so that its RMS equals the RMS of the same row of reference.
// Example with hidden 2, y (3,4) and reference (1,1): ms_y is 12.5 and ms_r is 1, so c is about
// 0.283 and out is about (0.849, 1.131), whose mean square is 1.
std::vector<float> match_token_magnitude(std::span<const float> y, std::span<const float> reference,
                                         std::size_t hidden) {
  if (y.size() != reference.size() || hidden == 0 || y.size() % hidden != 0)
    throw EngineError::shape_mismatch("Gemma-3n magnitude match length mismatch");
  const float h = static_cast<float>(hidden);
  std::vector<float> out(y.size());
  for (std::size_t r = 0; r < y.size(); r += hidden) {
    float sy = 0.0f, sr = 0.0f;
    for (std::size_t j = 0; j < hidden; ++j) sy += y[r + j] * y[r + j];
    for (std::size_t j = 0; j < hidden; ++j) sr += reference[r + j] * reference[r + j];
    const float ms_y = sy / h;
    const float ms_r = sr / h;
    // The floor keeps an all-zero row at zero instead of dividing by zero.
    const float c = std::sqrt(ms_r) / std::sqrt(std::max(ms_y, 1e-5f));
    for (std::size_t j = 0; j < hidden; ++j) out[r + j] = y[r + j] * c;
  }
  return out;
}

// Norms x with router_norm, scales it by 1/hidden and routes each row to 4 values. Tanh keeps each
// value in (-1, 1), and predict and correct turn these values into their coefficients.
std::vector<float> altup_modalities(Session& s, const LayerAltUp& altup, std::span<const float> x,
                                    std::size_t hidden) {
  if (altup.router_norm.size() != hidden)
    throw EngineError::shape_mismatch("Gemma-3n altup.router_norm dim mismatch");
  std::vector<float> r = norm(s.rules.gemma_norm, x, altup.router_norm, hidden);
  const float inv_hidden = 1.0f / static_cast<float>(hidden);
  for (float& v : r) v *= inv_hidden;
  std::vector<float> m = wmm(s, altup.router, r, 4, hidden, kWmmUncounted);
  for (float& v : m) v = detail::tanh_f32(v);
  return m;
}

Streams altup_predict(Session& s, const LayerWeights& layer, const Streams& streams,
                      std::size_t hidden) {
  const LayerAltUp& altup = require_altup(layer);
  if (streams.size() != 4) throw EngineError::format("Gemma-3n predict expects 4 streams");
  const std::size_t len = streams[0].size();
  require_same_lengths(streams, len);

  const std::vector<float> m = altup_modalities(s, altup, streams[0], hidden);
  // Maps each row's 4 modalities to 16 coefficients, one weight for each pair of output stream and
  // source stream.
  const std::vector<float> c = wmm(s, altup.prediction_coefs, m, 16, 4, kWmmUncounted);
  const std::size_t rows = len / hidden;  // hidden > 0: the router norm matched it
  if (c.size() != rows * 16)
    throw EngineError::shape_mismatch("Gemma-3n altup prediction coefs len mismatch");

  const float* s0 = streams[0].data();
  const float* s1 = streams[1].data();
  const float* s2 = streams[2].data();
  const float* s3 = streams[3].data();
  Streams pred(4, std::vector<float>(len));
  for (std::size_t r = 0; r < rows; ++r) {
    // Row r's 16 coefficients start at c + 16r; stream j reads cr[4j..4j+3], e.g. stream 2 uses
    // cr[8..11].
    const float* cr = c.data() + r * 16;
    for (std::size_t j = 0; j < 4; ++j) {
      const float* sj = streams[j].data();
      const float* cj = cr + 4 * j;
      float* out = pred[j].data();
      for (std::size_t p = r * hidden; p < (r + 1) * hidden; ++p) {
        // Each prediction starts from its own stream and adds every stream, itself included,
        // weighted by its coefficients.
        float v = sj[p];
        v += s0[p] * cj[0];
        v += s1[p] * cj[1];
        v += s2[p] * cj[2];
        v += s3[p] * cj[3];
        out[p] = v;
      }
    }
  }
  return pred;
}

// activated is the layer's processed stream 0. Each prediction moves toward it by a per-row
// coefficient times the difference between activated and prediction 0.
Streams altup_correct(Session& s, const LayerWeights& layer, const Streams& predictions,
                      std::span<const float> activated, std::size_t hidden) {
  const LayerAltUp& altup = require_altup(layer);
  // One correction coefficient per prediction.
  if (predictions.size() != 4) throw EngineError::format("Gemma-3n correct expects 4 predictions");
  require_same_lengths(predictions, activated.size());

  std::vector<float> k = altup_modalities(s, altup, activated, hidden);
  k = wmm(s, altup.correction_coefs, k, 4, 4, kWmmUncounted);
  // The +1 makes a zero coefficient pass the full difference, so corrected stream 0 then equals
  // activated exactly.
  for (float& v : k) v += 1.0f;
  const std::size_t rows = activated.size() / hidden;
  if (k.size() != rows * 4)
    throw EngineError::shape_mismatch("Gemma-3n altup correction coefs len mismatch");

  const float* p0 = predictions[0].data();
  Streams corrected;
  corrected.reserve(4);
  for (std::size_t j = 0; j < 4; ++j) {
    std::vector<float> c = predictions[j];
    for (std::size_t r = 0; r < rows; ++r) {
      // Coefficients are laid out four per row, so row r, stream j reads index r * 4 + j.
      const float kj = k[r * 4 + j];
      for (std::size_t p = r * hidden; p < (r + 1) * hidden; ++p) c[p] += kj * (activated[p] - p0[p]);
    }
    corrected.push_back(std::move(c));
  }
  return corrected;
}

// Does nothing without AltUp. A one-element scale multiplies every value, and a hidden-long scale
// multiplies each column of every row.
void scale_altup_active(const LayerWeights& layer, std::vector<float>& x, std::size_t hidden) {
  if (!layer.altup) return;
  const std::vector<float>& sc = layer.altup->correct_output_scale;
  if (sc.size() == 1) {
    for (float& v : x) v *= sc[0];
    return;
  }
  if (sc.size() != hidden)
    throw EngineError::shape_mismatch("altup.correct_output_scale len " + std::to_string(sc.size()) +
                                      " != hidden " + std::to_string(hidden));
  // This also rejects hidden 0 when the scale is empty, since the loop below would not advance.
  if (hidden == 0 || x.size() % hidden != 0)
    throw EngineError::shape_mismatch("altup active stream len " + std::to_string(x.size()) +
                                      " not a multiple of hidden " + std::to_string(hidden));
  for (std::size_t r = 0; r < x.size(); r += hidden)
    for (std::size_t j = 0; j < hidden; ++j) x[r + j] *= sc[j];
}

// Works on one layer after attention. Stream 0's prediction takes the normed attention output, is
// merged with LAuReL and runs through the FFN residual. The result corrects all four predictions,
// which replace streams. The PLE delta, computed from a scaled copy of the new stream 0, is then
// added to streams 1 to 3.
void gemma3n_after_attn(Session& s, Streams& streams, const Streams& predictions,
                        std::span<const float> lau, std::span<const float> attn_out,
                        std::size_t layer, const PleInputs& ple_inputs) {
  if (layer >= s.weights.layers.size())
    throw EngineError::shape_mismatch("layer index " + std::to_string(layer) + " out of range (" +
                                      std::to_string(s.weights.layers.size()) + " layers)");
  const LayerWeights& w = s.weights.layers[layer];
  if (predictions.size() != 4) throw EngineError::format("Gemma-3n correct expects 4 predictions");
  const std::size_t hidden = hidden_of(s);

  std::vector<float> g = predictions[0];
  add_normed_residual(s, g, attn_out, w.post_attn_norm);
  // Only the first g.size() LAuReL values are read; a longer lau is allowed.
  if (lau.size() < g.size())
    throw EngineError::shape_mismatch("LAuReL output len " + std::to_string(lau.size()) +
                                      " shorter than residual " + std::to_string(g.size()));
  for (std::size_t j = 0; j < g.size(); ++j) g[j] = (g[j] + lau[j]) * kInvSqrt2;

  const std::vector<float> f = apply_ffn(s, w, norm(s.rules.gemma_norm, g, w.ffn_norm, hidden), hidden);
  add_normed_residual(s, g, f, w.post_ffn_norm);

  // The layer's final residual g is the activated stream that drives the correction.
  streams = altup_correct(s, w, predictions, g, hidden);

  // Scaling a copy leaves streams[0] unscaled; the scaled copy only feeds the PLE gate.
  std::vector<float> a = streams[0];
  scale_altup_active(w, a, hidden);
  const auto d = ple_delta(s, a, w, layer, ple_inputs);
  if (!d) return;
  // The per-layer embedding feeds the alternate streams only.
  for (std::size_t k = 1; k < 4; ++k) {
    const std::size_t n = std::min(streams[k].size(), d->size());
    for (std::size_t j = 0; j < n; ++j) streams[k][j] += (*d)[j];
  }
}

// Averages stream 0 with up to three other streams, each projected back and magnitude-matched to
// stream 0. The divisor stays 0.25 whatever the number of projections.
std::vector<float> gemma3n_unembed_streams(Session& s, const Streams& streams, std::size_t hidden) {
  if (streams.size() != 4) throw EngineError::format("Gemma-3n unembed expects 4 AltUp streams");
  std::vector<float> acc = streams[0];
  // At most three projections are used, so streams[j + 1] never goes past index 3.
  const std::size_t n = std::min<std::size_t>(3, s.weights.altup_unembed_projections.size());
  for (std::size_t j = 0; j < n; ++j) {
    std::vector<float> u =
        wmm(s, s.weights.altup_unembed_projections[j], streams[j + 1], hidden, hidden, kWmmUncounted);
    u = match_token_magnitude(u, streams[0], hidden);
    // match_token_magnitude returns a vector as long as streams[0], so u covers every index of
    // acc.
    for (std::size_t p = 0; p < acc.size(); ++p) acc[p] += u[p];
  }
  for (float& v : acc) v *= 0.25f;
  return acc;
}

}  // namespace kivo
