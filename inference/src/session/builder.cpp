// Session construction: model id, backend, bundle, family defaults and
// refusals, tokenizer, materialised weights, optional CUDA upload, and the
// family switches the forward pass reads on every token.
#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "session/builder_detail.hpp"
#include "kivo/base/ascii.hpp"
#include "kivo/kernel/error.hpp"
#include "model/family.hpp"
#include "session/session.hpp"
#include "kivo/base/utf8.hpp"

namespace kivo {
namespace {

bool absent_or_zero(const std::optional<std::uint64_t>& v) { return !v || *v == 0; }

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

bool has_layer_types_of_length(const ModelConfig& cfg) {
  return cfg.layer_types && cfg.layer_types->size() == cfg.num_layers;
}

std::vector<std::string> layer_pattern(std::size_t n, std::size_t full_every) {
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t j = 0; j < n; ++j)
    out.emplace_back((j + 1) % full_every == 0 ? "full_attention" : "sliding_attention");
  return out;
}

}  // namespace

std::vector<std::string> default_gemma3_layer_types(std::size_t n) { return layer_pattern(n, 6); }
std::vector<std::string> default_gemma4_layer_types(std::size_t n) { return layer_pattern(n, 5); }

namespace builder_detail {

void fill_family_defaults(ModelConfig& cfg, std::string_view fam, bool size_layer_lists) {
  auto needs_layer_types = [&] { return size_layer_lists && !has_layer_types_of_length(cfg); };
  if (family::is_gemma4(fam)) {
    if (needs_layer_types()) cfg.layer_types = default_gemma4_layer_types(cfg.num_layers);
    if (absent_or_zero(cfg.sliding_window)) cfg.sliding_window = 512;
    // An explicit factor, 0 included, is kept so that the check below can refuse it.
    if (!cfg.partial_rotary_factor) cfg.partial_rotary_factor = 0.25f;
    if (cfg.hidden_size < 1024) {
      if (absent_or_zero(cfg.head_dim) && cfg.num_attention_heads != 0)
        cfg.head_dim = cfg.hidden_size / cfg.num_attention_heads;
      if (absent_or_zero(cfg.global_head_dim)) cfg.global_head_dim = cfg.head_dim;
    } else {
      if (absent_or_zero(cfg.head_dim)) cfg.head_dim = 256;
      if (absent_or_zero(cfg.global_head_dim)) cfg.global_head_dim = 512;
      if (!cfg.num_kv_shared_layers) cfg.num_kv_shared_layers = 20;
    }
  }
  if (family::is_gemma3_text(fam)) {
    if (needs_layer_types()) cfg.layer_types = default_gemma3_layer_types(cfg.num_layers);
    if (absent_or_zero(cfg.sliding_window)) cfg.sliding_window = 512;
    if (!cfg.hidden_act || cfg.hidden_act->empty()) cfg.hidden_act = "gelu_pytorch_tanh";
  }
  if (family::is_gemma3n(fam)) {
    // Gemma-3n shares Gemma-4's layout: every fifth layer is full attention.
    if (needs_layer_types()) cfg.layer_types = default_gemma4_layer_types(cfg.num_layers);
    if (absent_or_zero(cfg.sliding_window)) cfg.sliding_window = 512;
    if (!cfg.hidden_act || cfg.hidden_act->empty()) cfg.hidden_act = "gelu_pytorch_tanh";
    if (cfg.hidden_size >= 1024) {
      if (absent_or_zero(cfg.head_dim)) cfg.head_dim = 256;
      if (!cfg.num_kv_shared_layers)
        cfg.num_kv_shared_layers = cfg.num_layers - std::min<std::uint64_t>(cfg.num_layers, 20);
    }
  }
  if (family::is_qwen35(fam)) {
    if (!cfg.partial_rotary_factor) cfg.partial_rotary_factor = 0.25f;
  }
}

void check_family_config(const ModelConfig& cfg, std::string_view fam, bool moe) {
  const std::string id(fam);
  if (family::is_gemma4(fam)) {
    auto refuse = [&](const char* field) {
      throw EngineError::unsupported(id + ": model." + field +
                                     " required after Gemma-4 architecture fill (re-quantize with "
                                     "current model config_from_hf)");
    };
    const float f = cfg.partial_rotary_factor.value_or(0.0f);
    if (!(f > 0.0f && f <= 1.0f)) refuse("partial_rotary_factor");  // NaN refused too
    if (absent_or_zero(cfg.head_dim)) refuse("head_dim");
  }
  if (family::is_qwen35(fam) || family::is_bonsai(fam)) {
    bool linear = false;
    if (cfg.layer_types) {
      for (const auto& t : *cfg.layer_types) {
        const std::string lower = ascii_lower(t);
        if (contains(lower, "linear_attention") || contains(lower, "delta")) {
          linear = true;
          break;
        }
      }
    }
    if (!linear) {
      throw EngineError::unsupported(id +
                                     ": requires model.layer_types with Gated DeltaNet / "
                                     "linear_attention (dense-only bundles are unsupported until "
                                     "DeltaNet lands)");
    }
  }
  if (moe && absent_or_zero(cfg.num_experts)) {
    throw EngineError::unsupported(id + ": MoE family requires model.num_experts > 0 in bundle config");
  }
}

}  // namespace builder_detail

void require_gemma4_ple(const ModelWeights& weights, std::uint64_t hidden_size, std::string_view fam) {
  if (!(family::is_gemma4(fam) || family::is_gemma3n(fam)) || hidden_size < 1024 || weights.ple) return;
  throw EngineError::format(std::string(fam) +
                            ": codebook PLE required for Gemma-4 / Gemma-3n E2B/E4B "
                            "(embed_tokens_per_layer + per_layer_model_projection + "
                            "per_layer_projection_norm); refusing silent no-op");
}

void require_gemma3n_altup(const ModelWeights& weights, std::uint64_t hidden_size, std::string_view fam) {
  if (!family::is_gemma3n(fam) || hidden_size < 1024) return;
  if (weights.altup_projections.size() != 3 || weights.altup_unembed_projections.size() != 3) {
    throw EngineError::format(std::string(fam) +
                              ": Gemma-3n AltUp projections required (altup_projections + "
                              "altup_unembed_projections); refusing silent no-op");
  }
  for (std::size_t i = 0; i < weights.layers.size(); ++i) {
    const LayerWeights& l = weights.layers[i];
    if (!l.altup || !l.laurel) {
      throw EngineError::format(std::string(fam) + ": Gemma-3n layer " + std::to_string(i) +
                                " missing AltUp/Laurel weights");
    }
  }
}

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
  const std::string_view fam = row->id;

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
  cfg.rope_theta = family::effective_rope_theta(fam, cfg.rope_theta);

  // Every layer needs tensors of its own, so a layer count beyond the table
  // can never load. Such a count must not size the default layer lists or
  // the layer vector; it is refused once the configuration checks, which do
  // not depend on it, have had their say.
  const bool layers_fit = cfg.num_layers <= bundle.tensors.size();
  builder_detail::fill_family_defaults(cfg, fam, layers_fit);
  builder_detail::check_family_config(cfg, fam, row->moe);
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

  Stopwatch materialize_clock;
  ModelWeights weights = materialize_with_config(bundle, fam, cfg, mode);
  // Decoded weights own their data now; the packed and widened copies in the
  // tensor table would only double the resident size.
  bundle.tensors = TensorTable{};
  require_gemma4_ple(weights, cfg.hidden_size, fam);
  require_gemma3n_altup(weights, cfg.hidden_size, fam);
  load_profile_set_materialize(materialize_clock.elapsed_ms());

  std::optional<CudaContext> cuda;
  if (selection.use_cuda) {
    Stopwatch upload_clock;
    cuda.emplace(CudaContext::create());
    upload_weights(*cuda, weights);
    load_profile_set_cuda_upload(upload_clock.elapsed_ms());
  }

  const bool gemma = family::is_gemma(fam);
  const bool gemma4 = family::is_gemma4(fam);
  const bool gemma3n = family::is_gemma3n(fam);

  Session s;
  s.bundle = std::move(bundle);
  s.weights = std::move(weights);
  s.tokenizer = std::move(tokenizer);
  s.backend = std::move(selection.backend);
  s.cuda = std::move(cuda);
  if (profile) s.profile = make_engine_profile(s.backend);
  if (gemma4 || gemma3n) s.logit_softcap = 30.0f;
  s.family = fam;
  s.embed_scale = gemma ? std::sqrt(static_cast<float>(cfg.hidden_size)) : 1.0f;
  s.gemma_norm = (gemma && !gemma4 && !gemma3n) || family::is_qwen35(fam);
  s.family_gemma4 = gemma4;
  s.family_gemma3n = gemma3n;
  s.use_geglu = contains(ascii_lower(cfg.hidden_act.value_or("")), "gelu") || gemma;
  s.use_cuda = selection.use_cuda;
  s.profiling = profile;
  s.weights_mode = mode;
  s.config = std::move(cfg);
  return s;
}

}  // namespace kivo
