/*
 * Derives the per-model switches of the token pass from a supported model's family and
 * configuration, and fills in and checks that configuration first. The header expects the
 * configuration to be filled before model_rules reads it: effective_rope_theta and
 * fill_family_defaults first. check_family_config's message says it runs after that fill.
 * model_rules then only copies or combines fields, using value_or where a field may still be
 * absent.
 */
#include "model/rules.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "kivo/base/ascii.hpp"
#include "kivo/kernel/error.hpp"

namespace kivo {
namespace {

using family::Family;

// An absent optional and an explicit 0 count the same, so every field tested through this takes
// its default, or is refused, in both cases.
bool absent_or_zero(const std::optional<std::uint64_t>& v) { return !v || *v == 0; }

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

bool is_gemma(Family f) { return f == Family::Gemma3 || f == Family::Gemma3n || f == Family::Gemma4; }

// A list of the wrong length counts as missing, so fill_family_defaults replaces it when sizing is
// allowed.
bool has_layer_types_of_length(const ModelConfig& cfg) {
  return cfg.layer_types && cfg.layer_types->size() == cfg.num_layers;
}

// Layer j (from 0) is full attention when j + 1 is a multiple of full_every. For n = 6 and
// full_every = 5 that gives four sliding layers, one full at index 4, then one sliding. Callers
// pass only 6 or 5, so the modulo never sees 0.
std::vector<std::string> layer_pattern(std::size_t n, std::size_t full_every) {
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t j = 0; j < n; ++j)
    out.emplace_back((j + 1) % full_every == 0 ? "full_attention" : "sliding_attention");
  return out;
}

// Rotary rules of (sliding, full) layers.
std::pair<RopeRule, RopeRule> rope_rules(Family f, const ModelConfig& c) {
  // Gemma sliding layers rotate the whole head at base 10000, whatever rope_theta the bundle
  // states.
  const RopeRule local{RopeKind::Full, 10000.0f, 1.0f};
  switch (f) {
    case Family::Gemma4: {
      // Full layers rotate a proportion of each head at a fixed base.
      const float p = c.partial_rotary_factor.value_or(1.0f);
      // A factor strictly between 0 and 1 picks Proportional, e.g. 0.25 at base 1e6. A factor of
      // 1, or anything outside that range, gives Full. The full base ignores rope_theta.
      return {local, {(p > 0.0f && p < 1.0f) ? RopeKind::Proportional : RopeKind::Full, 1000000.0f, p}};
    }
    case Family::Gemma3:
    case Family::Gemma3n: {
      // A base within 0.5 of 10000 is read as the unstated default, and full layers move to 1e6;
      // any other base is kept. For example, 10000.2 becomes 1e6 while 500000 stays.
      const float theta = std::fabs(c.rope_theta - 10000.0f) < 0.5f ? 1000000.0f : c.rope_theta;
      return {local, {RopeKind::Full, theta, 1.0f}};
    }
    case Family::Qwen35: {
      const float p = c.partial_rotary_factor.value_or(0.25f);
      const RopeRule r{(p > 0.0f && p < 1.0f) ? RopeKind::Partial : RopeKind::Full, c.rope_theta, p};
      return {r, r};
    }
    default: break;
  }
  const RopeRule r{RopeKind::Full, c.rope_theta, 1.0f};
  return {r, r};
}

ChatFormat chat_format(Family f) {
  switch (f) {
    case Family::Gemma4: return {ChatLayout::Gemma4, false};
    case Family::Gemma3:
    case Family::Gemma3n: return {ChatLayout::Gemma, false};
    case Family::Qwen3:
    case Family::Qwen35: return {ChatLayout::ChatMl, true};
    default: break;
  }
  return {ChatLayout::ChatMl, false};
}

}  // namespace

ModelRules model_rules(const family::SupportedModel& model, const ModelConfig& c) {
  const Family f = model.family;
  const bool gemma = is_gemma(f);
  // Gemma-4 and Gemma-3n: unscaled attention over unit-normed values, soft-capped logits.
  const bool gemma_ext = f == Family::Gemma4 || f == Family::Gemma3n;
  const bool wide = c.hidden_size >= 1024;

  ModelRules r;
  r.id = model.id;
  r.family = f;
  const auto [sliding_rope, full_rope] = rope_rules(f, c);
  r.sliding.rope = sliding_rope;
  r.full.rope = full_rope;
  r.sliding.head_dim = c.head_dim;
  // Models with two widths give full layers their own.
  r.full.head_dim = c.global_head_dim ? c.global_head_dim : c.head_dim;
  // A window of 0 means a row sees every position, so an absent sliding_window leaves sliding
  // layers unbounded.
  r.sliding.window = c.sliding_window.value_or(0);
  r.sliding.scale = r.full.scale = gemma_ext ? AttnScale::One : AttnScale::InvSqrtHeadDim;
  r.unit_v_norm = gemma_ext;
  // Gemma embeddings are scaled by sqrt(hidden_size), about 45.25 for 2048.
  r.embed_scale = gemma ? std::sqrt(static_cast<float>(c.hidden_size)) : 1.0f;
  if (gemma_ext) r.logit_softcap = 30.0f;
  r.gemma_norm = f == Family::Gemma3 || f == Family::Qwen35;
  // Matched case-insensitively, so "gelu_pytorch_tanh" picks GELU. Gemma families pick it even
  // with no hidden_act. Any other family with an absent hidden_act gets SiLU.
  r.geglu = contains(ascii_lower(c.hidden_act.value_or("")), "gelu") || gemma;
  r.altup_streams = f == Family::Gemma3n;
  // Gemma-3n keeps only the strongest gate activations in its first ten layers.
  if (f == Family::Gemma3n && c.num_layers > 29) {
    r.activation_sparsity = 0.95f;
    r.sparse_layers = 10;
  }
  r.tied_head = gemma_ext || f == Family::Qwen3;
  r.ple_required = gemma_ext && wide;
  r.altup_required = f == Family::Gemma3n && wide;
  r.chat = chat_format(f);
  // Gemma-4 bundles may carry an older Gemma tokenizer; the model's own layout wins there.
  r.chat_from_tokenizer = f != Family::Gemma4;
  return r;
}

// Throws before any rule is built when the id is not an exact table row, e.g. a differently cased
// id.
ModelRules model_rules(std::string_view id, const ModelConfig& filled) {
  const family::SupportedModel* row = family::find_model(id);
  if (row == nullptr) throw EngineError::unsupported_family(std::string(id));
  return model_rules(*row, filled);
}

// At the default 10000, Qwen3 gets 1e6 and Qwen3.5 gets 1e7. Other families keep 10000, and
// model_rules moves Gemma-3 and Gemma-3n full layers to 1e6 on its own.
float effective_rope_theta(Family f, float rope_theta) noexcept {
  // A bundle that states its own base keeps it (NaN included: it is not the default).
  if (!(std::fabs(rope_theta - 10000.0f) < 0.5f)) return rope_theta;
  if (f == Family::Qwen35) return 10000000.0f;
  if (f == Family::Qwen3) return 1000000.0f;
  return rope_theta;
}

std::vector<std::string> default_gemma3_layer_types(std::size_t n) { return layer_pattern(n, 6); }
std::vector<std::string> default_gemma4_layer_types(std::size_t n) { return layer_pattern(n, 5); }

void fill_family_defaults(ModelConfig& cfg, Family f, bool size_layer_lists) {
  auto needs_layer_types = [&] { return size_layer_lists && !has_layer_types_of_length(cfg); };
  switch (f) {
    case Family::Gemma4:
      if (needs_layer_types()) cfg.layer_types = default_gemma4_layer_types(cfg.num_layers);
      if (absent_or_zero(cfg.sliding_window)) cfg.sliding_window = 512;
      // An explicit factor, 0 included, is kept so that the check below can refuse it.
      if (!cfg.partial_rotary_factor) cfg.partial_rotary_factor = 0.25f;
      // Small Gemma-4 derives head_dim as hidden_size / num_attention_heads, e.g. 512 / 8 = 64,
      // and copies it to global_head_dim. With 0 heads both stay unset, and check_family_config
      // refuses head_dim.
      if (cfg.hidden_size < 1024) {
        if (absent_or_zero(cfg.head_dim) && cfg.num_attention_heads != 0)
          cfg.head_dim = cfg.hidden_size / cfg.num_attention_heads;
        if (absent_or_zero(cfg.global_head_dim)) cfg.global_head_dim = cfg.head_dim;
      } else {
        if (absent_or_zero(cfg.head_dim)) cfg.head_dim = 256;
        if (absent_or_zero(cfg.global_head_dim)) cfg.global_head_dim = 512;
        if (!cfg.num_kv_shared_layers) cfg.num_kv_shared_layers = 20;
      }
      break;
    case Family::Gemma3:
      if (needs_layer_types()) cfg.layer_types = default_gemma3_layer_types(cfg.num_layers);
      if (absent_or_zero(cfg.sliding_window)) cfg.sliding_window = 512;
      if (!cfg.hidden_act || cfg.hidden_act->empty()) cfg.hidden_act = "gelu_pytorch_tanh";
      break;
    case Family::Gemma3n:
      // Gemma-3n shares Gemma-4's layout: every fifth layer is full attention.
      if (needs_layer_types()) cfg.layer_types = default_gemma4_layer_types(cfg.num_layers);
      if (absent_or_zero(cfg.sliding_window)) cfg.sliding_window = 512;
      if (!cfg.hidden_act || cfg.hidden_act->empty()) cfg.hidden_act = "gelu_pytorch_tanh";
      if (cfg.hidden_size >= 1024) {
        if (absent_or_zero(cfg.head_dim)) cfg.head_dim = 256;
        if (!cfg.num_kv_shared_layers)
          cfg.num_kv_shared_layers = cfg.num_layers - std::min<std::uint64_t>(cfg.num_layers, 20);
      }
      break;
    case Family::Qwen35:
      if (!cfg.partial_rotary_factor) cfg.partial_rotary_factor = 0.25f;
      break;
    default: break;
  }
}

void check_family_config(const ModelConfig& cfg, const family::SupportedModel& model) {
  const std::string id(model.id);
  const Family f = model.family;
  if (f == Family::Gemma4) {
    auto refuse = [&](const char* field) {
      throw EngineError::unsupported(id + ": model." + field +
                                     " required after Gemma-4 architecture fill (re-quantize with "
                                     "current model config_from_hf)");
    };
    const float p = cfg.partial_rotary_factor.value_or(0.0f);
    // Accepts (0, 1]. An absent factor reads as 0, and an explicit 0 kept by the fill is refused
    // here.
    if (!(p > 0.0f && p <= 1.0f)) refuse("partial_rotary_factor");  // NaN refused too
    if (absent_or_zero(cfg.head_dim)) refuse("head_dim");
  }
  if (f == Family::Qwen35 || f == Family::Bonsai) {
    bool linear = false;
    if (cfg.layer_types) {
      for (const auto& t : *cfg.layer_types) {
        const std::string lower = ascii_lower(t);
        // One layer type naming linear_attention or delta, in any case, is enough; an absent list
        // is refused.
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
  if (model.moe && absent_or_zero(cfg.num_experts)) {
    throw EngineError::unsupported(id + ": MoE family requires model.num_experts > 0 in bundle config");
  }
}

}  // namespace kivo
