// The in-memory model: one weight matrix in either of its forms, and the
// records of the layers and of the whole model the token pass reads. Filled
// by materialisation (session/materialize.hpp); nothing in them is looked up
// by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "format/bundle.hpp"
#include "kivo/kernel/aligned.hpp"

namespace kivo {

// A codebook matrix kept in its stored form (kivo/kernel/ops/packed.hpp).
struct PackedMatrix;
using SharedPacked = std::shared_ptr<const PackedMatrix>;

// One weight matrix as the product consumes it. No shape is stored: a matrix
// of out_f x in_f is out_f * in_f floats, the in_f weights of output j
// contiguous; callers derive out_f from the length and the width they know.
// It is held either decoded (data) or packed (packed: row blocks in order,
// more than one only for a concatenation of packed matrices; data is empty).
struct MatWeight {
  std::optional<std::uint64_t> rotation_seed;  // present: data is still Hadamard-rotated
  SharedWeights data;                          // out_f * in_f floats, shared (tied heads, reused kv)
  std::vector<SharedPacked> packed{};          // the packed form, shared the same way

  static MatWeight from_loaded(LoadedWeight&& w);
  static MatWeight from_packed(SharedPacked p);
  // Rows of b appended after the rows of a; a new unrotated matrix. Two
  // packed matrices stay packed (their parts side by side); a packed and a
  // decoded one give a decoded matrix.
  static MatWeight concat_out(const MatWeight& a, const MatWeight& b);

  bool is_packed() const noexcept { return !packed.empty(); }
  // Elements (out_f * in_f) in either form.
  std::size_t len() const noexcept;
  // Bytes held in memory for this matrix (its shared buffers, not divided).
  std::size_t resident_bytes() const noexcept;
  // A decoded copy of the elements in either form (a packed matrix only when
  // none of its parts is stored rotated: Unsupported otherwise).
  AlignedBuffer decoded() const;
  // The decoded elements; empty for a packed matrix.
  std::span<const float> span() const noexcept {
    return data ? data->span() : std::span<const float>{};
  }
};

// Row `row` of a table of rows `out.size()` wide, from either form; a packed
// table decodes just that row. Throws ShapeMismatch when the row is outside
// the table, Unsupported for a packed table stored rotated (its rows mix).
void table_row(const MatWeight& table, std::size_t row, std::span<float> out);

enum class AttnKind : std::uint8_t { Sliding = 0, Full = 1 };
std::string_view attn_kind_str(AttnKind k) noexcept;  // "Sliding" / "Full"

// Gated DeltaNet linear attention.
struct LinearAttention {
  MatWeight qkvz;               // hidden -> 2*(key_dim + value_dim): q, k, v, z
  MatWeight ba;                 // hidden -> 2*n_v_heads: b rows, then a rows
  std::vector<float> conv1d;    // conv_dim x conv_kernel depthwise taps (conv_dim = 2*kd + vd)
  MatWeight out_proj;           // value_dim -> hidden
  std::vector<float> norm;      // head_v_dim gains of the output norm
  std::vector<float> a_log;     // n_v_heads
  std::vector<float> dt_bias;   // n_v_heads
  std::size_t conv_kernel = 0;
  std::size_t n_k_heads = 0;
  std::size_t n_v_heads = 0;
  std::size_t head_k_dim = 0;
  std::size_t head_v_dim = 0;
};

struct Attention {
  MatWeight q;                          // hidden -> q_dim (or 2*q_dim when gated: per head q then gate)
  std::optional<MatWeight> k;           // hidden -> n_kv*hd; absent in a kv-consumer layer
  std::optional<MatWeight> v;           // hidden -> n_kv*hd; absent with k
  MatWeight o;                          // q_dim -> hidden
  std::optional<std::vector<float>> q_norm;  // hd gains
  std::optional<std::vector<float>> k_norm;  // hd gains
  std::optional<std::vector<float>> v_norm;  // hd gains
  AttnKind kind = AttnKind::Full;
  bool gated = false;
};

// LFM2 short convolution.
struct Conv {
  MatWeight in_proj;          // hidden -> 3*hidden: B, C, u
  MatWeight out_proj;         // hidden -> hidden
  std::vector<float> kernel;  // hidden x kernel_size taps
  std::size_t kernel_size = 0;
};

using LayerOp = std::variant<LinearAttention, Attention, Conv>;

struct ExpertWeights {
  MatWeight gate;  // hidden -> inter_e
  MatWeight up;    // hidden -> inter_e
  MatWeight down;  // inter_e -> hidden
};

struct Dense {
  MatWeight gate;  // hidden -> inter
  MatWeight up;    // hidden -> inter
  MatWeight down;  // inter -> hidden
};

struct Moe {
  MatWeight router;                    // hidden -> n_experts
  std::vector<ExpertWeights> experts;  // n_experts, expert order
  std::size_t top_k = 1;
  bool sigmoid_scores = false;
};

using FfnWeights = std::variant<Dense, Moe>;

struct LayerPle {
  MatWeight gate;                // hidden -> ple_dim
  MatWeight proj;                // ple_dim -> hidden
  std::vector<float> post_norm;  // hidden
};

struct LayerAltUp {
  MatWeight router;                         // hidden -> 4
  std::vector<float> router_norm;           // hidden
  MatWeight prediction_coefs;               // 4 -> 16
  MatWeight correction_coefs;               // 4 -> 4
  std::vector<float> correct_output_scale;  // hidden, or 1
};

struct LayerLaurel {
  MatWeight left;           // hidden -> rank
  MatWeight right;          // rank -> hidden
  std::vector<float> norm;  // hidden
  std::size_t rank = 0;
};

struct LayerWeights {
  std::vector<float> attn_norm;                     // hidden: before the mixer
  std::vector<float> ffn_norm;                      // hidden: before the feed-forward
  std::optional<std::vector<float>> post_attn_norm; // hidden: on the mixer output
  std::optional<std::vector<float>> post_ffn_norm;  // hidden: on the feed-forward output
  std::optional<LayerPle> ple;
  std::optional<LayerAltUp> altup;
  std::optional<LayerLaurel> laurel;
  LayerOp op;
  FfnWeights ffn;
  float activation_sparsity = 0.0f;  // 0: off
  float layer_scalar = 1.0f;         // 1: none
};

struct PleModel {
  SharedWeights embed;      // vocab rows x (num_layers * ple_dim); empty when embed_packed
  MatWeight proj;           // hidden -> num_layers * ple_dim
  std::vector<float> norm;  // ple_dim
  std::size_t ple_dim = 0;
  // The same table kept packed: it is only ever read one row per token, so
  // an unrotated codebook table stays in its stored form and each row is
  // decoded when a token needs it.
  SharedPacked embed_packed{};

  std::size_t table_len() const noexcept;  // elements of the table in either form
  // Row r (out.size() wide) of the table. Throws ShapeMismatch out of range.
  void row(std::size_t r, std::span<float> out) const;
};

struct ModelWeights {
  MatWeight embed;                      // vocab rows x hidden
  std::vector<LayerWeights> layers;     // num_layers, layer order
  std::vector<float> final_norm;        // hidden
  MatWeight lm_head;                    // vocab rows x hidden; may share embed's buffer
  std::optional<MatWeight> mm_projector;
  std::optional<MatWeight> action_head;
  std::optional<PleModel> ple;
  std::vector<MatWeight> altup_projections;         // empty or 3 of hidden x hidden
  std::vector<MatWeight> altup_unembed_projections; // empty or 3 of hidden x hidden
};

}  // namespace kivo
