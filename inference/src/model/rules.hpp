// Everything the engine decides from a model's family, in one place: the
// defaults and refusals of its configuration, and the record of rules a
// session resolves once at build time and its token pass reads (rotary,
// attention scale, norms, activation, soft-cap, the Gemma extras, the chat
// layout). A new family is a table row plus the switches here.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/bundle.hpp"
#include "model/chat.hpp"
#include "model/family.hpp"

namespace kivo {

// How the rotary encoding turns a head.
enum class RopeKind : std::uint8_t {
  Full,          // every pair (i, i + head_dim/2) of the head
  Partial,       // the leading factor*head_dim elements (rounded down to even) as a
                 // head of that width; the rest stay as they are
  Proportional,  // the leading factor*head_dim/2 pairs of the whole head, with the
                 // whole head's frequencies
};

struct RopeRule {
  RopeKind kind = RopeKind::Full;
  float theta = 10000.0f;
  float factor = 1.0f;  // read by Partial and Proportional only

  friend bool operator==(const RopeRule&, const RopeRule&) = default;
};

// What the attention scores are scaled by.
enum class AttnScale : std::uint8_t { InvSqrtHeadDim, One };

// The rules of one kind of attention layer (sliding or full).
struct AttentionRule {
  RopeRule rope;
  // The configured head width; the pass uses it only when it splits the q
  // projection into whole heads.
  std::optional<std::uint64_t> head_dim;
  std::uint64_t window = 0;  // positions a row sees; 0: all of them
  AttnScale scale = AttnScale::InvSqrtHeadDim;

  float scale_for(std::size_t hd) const noexcept {
    return scale == AttnScale::One ? 1.0f : 1.0f / std::sqrt(static_cast<float>(hd));
  }
};

// The per-model switches of the token pass. A default record is a plain
// model: full rotary at base 10000, 1/sqrt(head width), no soft-cap,
// SiLU-gated feed-forward, ChatML.
struct ModelRules {
  std::string_view id;  // the supported-model table's id; empty in a hand-made record
  family::Family family = family::Family::Other;
  AttentionRule sliding;
  AttentionRule full;
  bool unit_v_norm = false;  // values without gains are still RMS-normed (unit gains)
  float embed_scale = 1.0f;  // token embeddings are multiplied by it
  std::optional<float> logit_softcap;
  bool gemma_norm = false;     // RMS norms scale by (1 + gain)
  bool geglu = false;          // GELU-gated feed-forward, else SiLU-gated
  bool altup_streams = false;  // four AltUp streams (when the model has the projections)
  // Gaussian top-k sparsity of the gate activations of the first
  // sparse_layers layers.
  float activation_sparsity = 0.0f;
  std::size_t sparse_layers = 0;
  bool tied_head = false;       // the head is the embedding whatever the bundle says
  bool ple_required = false;    // per-layer embeddings must be present
  bool altup_required = false;  // AltUp projections and per-layer AltUp/LAuReL must be present
  ChatFormat chat;
  bool chat_from_tokenizer = true;  // a tokenizer's chat-family hint overrides chat

  const AttentionRule& attention(bool full_kind) const noexcept { return full_kind ? full : sliding; }
};

// The rules of a supported model, from its configuration once filled
// (effective_rope_theta and fill_family_defaults applied).
ModelRules model_rules(const family::SupportedModel& model, const ModelConfig& filled);
// The same for the table row with exactly this id; throws
// EngineError(UnsupportedFamily) for any other id.
ModelRules model_rules(std::string_view id, const ModelConfig& filled);

// The rotary base to use: a configured value that differs from the default
// 10000 is kept; otherwise Qwen3.5 uses 1e7 and Qwen3 1e6.
float effective_rope_theta(family::Family f, float rope_theta) noexcept;

// Fills in the architecture values a family's bundles may leave out. An
// optional that is absent and one present with 0 are told apart per field:
// some fields take a default for both, others keep an explicit 0. With
// size_layer_lists false the per-layer lists are left as given, for a layer
// count not yet known to be sane.
void fill_family_defaults(ModelConfig& cfg, family::Family f, bool size_layer_lists = true);

// Refuses filled configurations the engine cannot run (Gemma-4 rotary and
// head widths, Qwen3.5/Bonsai without linear-attention layers, MoE without
// experts). Throws EngineError(Unsupported) naming the model's id.
void check_family_config(const ModelConfig& cfg, const family::SupportedModel& model);

// n layers, every sixth (Gemma-3) or fifth (Gemma-4, Gemma-3n) full
// attention, the others sliding.
std::vector<std::string> default_gemma3_layer_types(std::size_t n);
std::vector<std::string> default_gemma4_layer_types(std::size_t n);

}  // namespace kivo
