// Session construction: model id, backend, bundle, family defaults and
// refusals, tokenizer, materialised weights, optional CUDA upload, and the
// model's rules the token pass reads.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "kivo/base/utf8.hpp"
#include "kivo/kernel/error.hpp"
#include "model/family.hpp"
#include "model/rules.hpp"
#include "session/session.hpp"

namespace kivo {

void upload_weights(CudaContext& context, const ModelWeights& weights) {
  // Every matrix in the model's own order; packed ones stay on the host (their
  // product runs on the CPU), and the per-layer table goes up right before
  // its projection.
  const PleModel* ple = weights.ple ? &*weights.ple : nullptr;
  for_each_matrix(weights, [&](const MatWeight& m) {
    if (ple && &m == &ple->proj && ple->embed) context.upload(ple->embed->span());
    if (!m.is_packed()) context.upload(m.span());
  });
}

Session SessionBuilder::build() && {
  if (!path) throw EngineError::invalid_param("model path required");
  const std::filesystem::path dir = std::move(*path);

  std::string id = std::move(model_id);
  if (!model_id_fixed && !utf8::validate(dir.native())) {
    if (auto inferred = family::infer_family_path(dir)) id = std::string(*inferred);
  }
  const family::SupportedModel* row = family::find_model(id);
  if (row == nullptr) throw EngineError::unsupported_family(id);

  ComputeSelection selection = resolve_compute(compute);
  // The form of the codebook matrices: asked by the caller, else KIVO_WEIGHTS
  // (read before anything heavy, so a bad value fails at once).
  const WeightsMode requested = this->weights ? *this->weights : weights_mode_from_env();

  load_profile_begin(profile);
  Stopwatch bundle_clock;
  Bundle bundle = load_bundle(dir);
  load_profile_set_bundle(bundle_clock.elapsed_ms());
  // The tensor table holds its own copies of every range, so the mapping of
  // weight.bin is not needed past this point; dropping it lowers the peak.
  bundle.weight_map.reset();

  ModelConfig cfg = bundle.model;
  cfg.rope_theta = effective_rope_theta(row->family, cfg.rope_theta);

  // Every layer needs tensors of its own, so a layer count beyond the table
  // can never load. Such a count must not size the default layer lists or
  // the layer vector; it is refused once the configuration checks, which do
  // not depend on it, have had their say.
  const bool layers_fit = cfg.num_layers <= bundle.tensors.size();
  fill_family_defaults(cfg, row->family, layers_fit);
  check_family_config(cfg, *row);
  if (!layers_fit) {
    throw EngineError::format("model.num_layers " + std::to_string(cfg.num_layers) + " exceeds the " +
                              std::to_string(bundle.tensors.size()) + " tensors of the bundle");
  }

  std::optional<BundleTokenizer> tokenizer = BundleTokenizer::try_load(dir);

  // Auto weighs the decoded size against the memory left after the bundle.
  const WeightsMode mode =
      requested == WeightsMode::Auto
          ? resolve_weights_mode(requested, decoded_weight_bytes(bundle), available_memory_bytes())
          : requested;

  // Everything the pass decides by the model, once, from the filled configuration.
  ModelRules rules = model_rules(*row, cfg);

  Stopwatch materialize_clock;
  ModelWeights weights = materialize_with_config(bundle, rules, cfg, mode);
  // Decoded weights own their data now; the packed and widened copies in the
  // tensor table would only double the resident size.
  bundle.tensors = TensorTable{};
  require_gemma4_ple(weights, rules);
  require_gemma3n_altup(weights, rules);
  load_profile_set_materialize(materialize_clock.elapsed_ms());

  std::optional<CudaContext> cuda;
  if (selection.use_cuda) {
    Stopwatch upload_clock;
    cuda.emplace(CudaContext::create());
    upload_weights(*cuda, weights);
    load_profile_set_cuda_upload(upload_clock.elapsed_ms());
  }

  Session s;
  s.bundle = std::move(bundle);
  s.weights = std::move(weights);
  s.tokenizer = std::move(tokenizer);
  s.backend = std::move(selection.backend);
  s.cuda = std::move(cuda);
  if (profile) s.profile = make_engine_profile(s.backend);
  s.family = row->id;
  s.rules = std::move(rules);
  s.use_cuda = selection.use_cuda;
  s.profiling = profile;
  s.weights_mode = mode;
  s.config = std::move(cfg);
  return s;
}

}  // namespace kivo
