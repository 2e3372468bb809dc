// Materialisation of the Gemma-3n / Gemma-4 extras: per-layer embeddings
// (the model-level table and projection, and each layer's gate, projection
// and norm), AltUp (router, coefficients, output scale, the stream
// projections) and LAuReL, with their size checks and the refusals of a
// model that needs them but lacks them.
#include "session/gemma_ext_weights.hpp"

#include <string>
#include <utility>

#include "kivo/base/checked.hpp"
#include "kivo/kernel/error.hpp"
#include "session/materialize.hpp"

namespace kivo {
namespace materialize_detail {

namespace tn = tensor_names;

// All three tensors are optional here, and any missing one yields nullopt without an error.
// load_ple_model rejects a layer without a full set once the model-level tensors exist.
std::optional<LayerPle> load_layer_ple(WeightSource& b, std::size_t i) {
  std::optional<MatWeight> gate = opt_mat(b, tn::layer_ple_gate_names(i));
  std::optional<MatWeight> proj = opt_mat(b, tn::layer_ple_proj_names(i));
  std::optional<std::vector<float>> post_norm = opt_vec(b, tn::layer_ple_post_norm_names(i));
  if (!gate || !proj || !post_norm) return std::nullopt;
  return LayerPle{std::move(*gate), std::move(*proj), std::move(*post_norm)};
}

// All or nothing: with none of the five tensors the layer has no AltUp, and any count from one to
// four throws.
std::optional<LayerAltUp> load_layer_altup(WeightSource& b, std::size_t i) {
  std::optional<MatWeight> router = guarded_mat(b, tn::layer_altup_router_names(i));
  std::optional<std::vector<float>> router_norm = opt_vec(b, tn::layer_altup_router_norm_names(i));
  std::optional<MatWeight> pred = guarded_mat(b, tn::layer_altup_prediction_coef_names(i));
  std::optional<MatWeight> corr = guarded_mat(b, tn::layer_altup_correction_coef_names(i));
  std::optional<std::vector<float>> scale = opt_vec(b, tn::layer_altup_correct_scale_names(i));
  const int present = int(router.has_value()) + int(router_norm.has_value()) + int(pred.has_value()) +
                      int(corr.has_value()) + int(scale.has_value());
  if (present == 0) return std::nullopt;
  if (present != 5)
    throw EngineError::format("layer " + num(i) +
                              ": partial Gemma-3n AltUp tensors (need router, norms, pred/corr coefs, "
                              "correct_output_scale)");
  return LayerAltUp{std::move(*router), std::move(*router_norm), std::move(*pred), std::move(*corr),
                    std::move(*scale)};
}

// left decides whether the layer has LAuReL; right or norm without left, or left without both,
// throws as partial.
std::optional<LayerLaurel> load_layer_laurel(WeightSource& b, const Prep& p, std::size_t i) {
  std::optional<MatWeight> left = guarded_mat(b, tn::layer_laurel_left_names(i));
  std::optional<MatWeight> right = guarded_mat(b, tn::layer_laurel_right_names(i));
  std::optional<std::vector<float>> norm = opt_vec(b, tn::layer_laurel_norm_names(i));
  const auto partial = [i] { return EngineError::format("layer " + num(i) + ": partial Gemma-3n Laurel tensors"); };
  if (!left) {
    if (right || norm) throw partial();
    return std::nullopt;
  }
  if (!right || !norm) throw partial();
  if (p.hidden == 0 || left->len() % p.hidden != 0) shape(layer_msg(i) + "laurel left not divisible by hidden");
  // The rank is read from left's length, e.g. 131072 floats with hidden 2048 give rank 64. right
  // must then hold exactly 64 * 2048.
  const std::uint64_t rank = left->len() / p.hidden;
  if (rank == 0 || !len_is(right->len(), checked_mul(rank, p.hidden))) shape(layer_msg(i) + "laurel rank/shape mismatch");
  return LayerLaurel{std::move(*left), std::move(*right), std::move(*norm), static_cast<std::size_t>(rank)};
}

// Load failures of the table and projection are caught and their messages kept for the report.
// With any piece missing, this throws when the rules require PLE and otherwise returns nullopt.
// Each layer's PLE tensors are checked against the model's ple_dim.
std::optional<PleModel> load_ple_model(WeightSource& b, const ModelRules& rules, const Prep& p,
                                       const std::vector<LayerWeights>& layers) {
  std::optional<MatWeight> e, pr;
  std::string e_status = "ok", p_status = "ok";
  try {
    e = b.mat(tn::ple_embed_names(), WeightRole::RowTable);
  } catch (const EngineError& err) {
    e_status = err.display();
  }
  try {
    pr = any_mat(b, tn::ple_proj_names());
  } catch (const EngineError& err) {
    p_status = err.display();
  }
  std::optional<std::vector<float>> n = opt_vec(b, tn::ple_norm_names());

  if (!e || !pr || !n) {
    if (rules.ple_required)
      throw EngineError::format(std::string(rules.id) + ": codebook PLE required (embed_tokens_per_layer=" + e_status +
                                ", per_layer_model_projection=" + p_status +
                                ", per_layer_projection_norm=" + (n ? "ok" : "missing") + ")");
    return std::nullopt;
  }
  // ple_dim is taken from the norm length, so every other PLE size is checked against it.
  const std::uint64_t ple_dim = n->size();
  if (ple_dim == 0) shape("PLE projection norm dim is 0");

  const std::optional<std::uint64_t> packed = checked_mul(p.layers, ple_dim);
  const bool packed_ok = packed && *packed != 0;
  // Example with 30 layers and ple_dim 256: packed is 7680. The table must be a multiple of 7680
  // and the projection exactly 7680 * hidden.
  if (!packed_ok || e->len() % *packed != 0 || !len_is(pr->len(), checked_mul(*packed, p.hidden)))
    shape("PLE shapes: embed " + num(e->len()) + " proj " + num(pr->len()) + " expected packed=" +
          (packed ? num(*packed) : std::string("overflow")) + " hidden=" + num(p.hidden));

  // Each layer's gate and projection are both ple_dim * hidden, one in each direction.
  const std::optional<std::uint64_t> gate_len = checked_mul(ple_dim, p.hidden);
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const auto& lp = layers[i].ple;
    if (!lp)
      throw EngineError::format("PLE model tensors present but layer " + num(i) + " missing gate/proj/norm");
    if (!len_is(lp->gate.len(), gate_len) || !len_is(lp->proj.len(), gate_len))
      shape(layer_msg(i) + "PLE gate/proj shape mismatch (d=" + num(ple_dim) + ", hidden=" + num(p.hidden) + ")");
    if (lp->post_norm.size() != p.hidden)
      shape(layer_msg(i) + "PLE post_norm len " + num(lp->post_norm.size()) + " != hidden " + num(p.hidden));
  }
  // embed_packed starts null and takes the table's first packed block only when the table is
  // packed.
  PleModel model{std::move(e->data), std::move(*pr), std::move(*n), static_cast<std::size_t>(ple_dim), nullptr};
  if (e->is_packed()) model.embed_packed = std::move(e->packed.front());
  return model;
}

// Loads three expand projections and three unembed projections, all six or none, each hidden by
// hidden. Index j of each list serves stream j + 1.
void load_altup_projections(WeightSource& b, const Prep& p, ModelWeights& w) {
  std::vector<std::optional<MatWeight>> proj, unembed;
  for (std::size_t j = 0; j < 3; ++j) {
    proj.push_back(guarded_mat(b, tn::altup_projection_names(j)));
    unembed.push_back(guarded_mat(b, tn::altup_unembed_names(j)));
  }
  std::size_t present = 0;
  for (std::size_t j = 0; j < 3; ++j) present += std::size_t(proj[j].has_value()) + std::size_t(unembed[j].has_value());
  if (present == 0) return;
  if (present != 6) throw EngineError::format("partial Gemma-3n altup_projections / altup_unembed_projections");
  // An overflowing hidden squared makes len_is fail, so every projection is reported as a shape
  // error.
  const std::optional<std::uint64_t> hh = checked_mul(p.hidden, p.hidden);
  for (const auto* set : {&proj, &unembed})
    for (const auto& m : *set)
      if (!len_is(m->len(), hh))
        shape("Gemma-3n altup projection len " + num(m->len()) + " != hidden\u00b2 " + num(p.hidden));
  for (std::size_t j = 0; j < 3; ++j) {
    w.altup_projections.push_back(std::move(*proj[j]));
    w.altup_unembed_projections.push_back(std::move(*unembed[j]));
  }
}

}  // namespace materialize_detail

// Throws only when the rules require PLE and none was loaded.
void require_gemma4_ple(const ModelWeights& weights, const ModelRules& rules) {
  if (!rules.ple_required || weights.ple) return;
  throw EngineError::format(std::string(rules.id) +
                            ": codebook PLE required for Gemma-4 / Gemma-3n E2B/E4B "
                            "(embed_tokens_per_layer + per_layer_model_projection + "
                            "per_layer_projection_norm); refusing silent no-op");
}

// When the rules require AltUp, this demands three projections of each kind and AltUp plus LAuReL
// on every layer. Those are what the expand, predict, correct and LAuReL steps dereference or
// throw on.
void require_gemma3n_altup(const ModelWeights& weights, const ModelRules& rules) {
  if (!rules.altup_required) return;
  if (weights.altup_projections.size() != 3 || weights.altup_unembed_projections.size() != 3) {
    throw EngineError::format(std::string(rules.id) +
                              ": Gemma-3n AltUp projections required (altup_projections + "
                              "altup_unembed_projections); refusing silent no-op");
  }
  for (std::size_t i = 0; i < weights.layers.size(); ++i) {
    const LayerWeights& l = weights.layers[i];
    if (!l.altup || !l.laurel) {
      throw EngineError::format(std::string(rules.id) + ": Gemma-3n layer " + std::to_string(i) +
                                " missing AltUp/Laurel weights");
    }
  }
}

}  // namespace kivo
