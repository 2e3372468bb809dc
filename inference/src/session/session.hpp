// The inference session: the in-memory model (weights materialised from a
// bundle), the per-sequence decode state and the operations of one token pass.
// Every operation takes rows of activations (rows x width, row-major); the
// token step is the one-row case and the prompt pass runs all rows at once, so
// the two share every line of arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kivo/kernel/aligned.hpp"
#include "format/bundle.hpp"
#include "kivo/kernel/cuda_rt.hpp"
#include "kivo/kernel/compute.hpp"
#include "profile.hpp"
#include "model/tokenizer.hpp"

namespace kivo {

// ---------------------------------------------------------------- weights

// A codebook matrix kept in its stored form (kernel/src/ops/packed.hpp).
struct PackedMatrix;
using SharedPacked = std::shared_ptr<const PackedMatrix>;

// How the session holds its codebook matrices. F32 decodes every one at load
// (the default); Packed keeps them in their stored codebook form and
// multiplies them there; Auto picks F32 when the decoded model fits in the
// memory available, else Packed.
enum class WeightsMode : std::uint8_t { F32, Packed, Auto };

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

// Entry i of layer_types lower-cased, or "full_attention".
std::string layer_type_str(const ModelConfig& config, std::size_t i);

// First loadable candidate, wrapped; Format "missing tensor (tried a, b)"
// when none exists.
MatWeight any_mat(const Bundle& bundle, std::span<const std::string> names);
std::vector<float> any_vec(const Bundle& bundle, std::span<const std::string> names);

ModelWeights materialize_with_config(const Bundle& bundle, std::string_view family,
                                     const ModelConfig& config);
// The same with a choice of form (F32 or Packed; Auto is resolved before).
// Packed keeps every codebook matrix packed, except a token embedding stored
// rotated (its rows are only readable decoded). In both forms the per-layer
// embedding table stays packed when it is an unrotated codebook. A codebook
// entry that was packed gives its packed indices back to the table, so the
// bundle is consumed: it cannot be materialised a second time.
ModelWeights materialize_with_config(Bundle& bundle, std::string_view family, const ModelConfig& config,
                                     WeightsMode mode);

// ---------------------------------------------------------------- weight forms

std::string_view weights_mode_str(WeightsMode m) noexcept;  // "f32" / "packed" / "auto"
std::optional<WeightsMode> parse_weights_mode(std::string_view text) noexcept;
// KIVO_WEIGHTS; F32 when unset or empty. Throws InvalidParam for any other text.
WeightsMode weights_mode_from_env();
// MemAvailable, lowered to the room left under a cgroup memory limit.
std::optional<std::uint64_t> available_memory_bytes();
// Auto becomes F32 when decoded_bytes plus a margin fits in available (or
// when available is unknown), else Packed; F32 and Packed stay as asked.
WeightsMode resolve_weights_mode(WeightsMode requested, std::uint64_t decoded_bytes,
                                 std::optional<std::uint64_t> available);
// Bytes the bundle's tensors take once materialised in F32 mode (the
// per-layer embedding table, kept packed there too, at its stored size).
std::uint64_t decoded_weight_bytes(const Bundle& bundle);
// Whether materialisation in mode (F32 or Packed) keeps this table entry
// packed (a codebook it can pack: every one in Packed mode but a rotated
// token embedding; in F32 mode only an unrotated per-layer embedding table).
bool planned_packed(const std::string& name, const TensorData& entry, WeightsMode mode);

// Every matrix of the model once per place it is used (a tied head twice).
void for_each_matrix(const ModelWeights& w, const std::function<void(const MatWeight&)>& fn);

struct WeightFormSummary {
  std::size_t f32_matrices = 0;
  std::uint64_t f32_bytes = 0;
  std::size_t packed_matrices = 0;
  std::uint64_t packed_bytes = 0;
};
// Matrices and lookup tables by form, a shared object counted once.
WeightFormSummary summarize_weight_forms(const ModelWeights& w);

// ---------------------------------------------------------------- state

struct AttnKindHash {
  std::size_t operator()(AttnKind k) const noexcept { return static_cast<std::size_t>(k); }
};

struct DecodeState {
  std::vector<std::vector<float>> k_cache;  // per layer: positions x kv_dim
  std::vector<std::vector<float>> v_cache;  // per layer: positions x kv_dim
  std::unordered_map<AttnKind, std::size_t, AttnKindHash> kv_producers;
  std::vector<std::optional<std::vector<float>>> conv_state;   // per layer (recurrent mixers)
  std::vector<std::optional<std::vector<float>>> delta_state;  // per layer (DeltaNet)
  std::size_t position = 0;
};

// ---------------------------------------------------------------- session

// Buffers of a prompt pass's products handed from one product to the next,
// so a long prompt does not fault in and zero fresh pages for each of them.
// Only large buffers are kept, and only during one pass (emptied at its end).
class ScratchPool {
 public:
  static constexpr std::size_t kMinFloats = std::size_t{1} << 15;
  // n floats with unspecified contents: the caller overwrites every one.
  std::vector<float> take(std::size_t n);
  // Keeps v for a later take when it is large; frees it otherwise.
  void give(std::vector<float>&& v);
  void clear() noexcept { spare_.clear(); }

 private:
  std::vector<std::vector<float>> spare_;
};

class Session {
 public:
  Bundle bundle;
  ModelWeights weights;
  ModelConfig config;
  std::optional<BundleTokenizer> tokenizer;
  std::optional<DecodeState> decode_state;
  std::string backend;
  std::optional<CudaContext> cuda;
  std::optional<EngineProfile> profile;
  std::optional<float> logit_softcap;
  std::string_view family;  // the supported-model table's own copy
  SessionTimings timings;
  ScratchPool scratch;
  float embed_scale = 1.0f;
  bool gemma_norm = false;
  bool family_gemma4 = false;
  bool family_gemma3n = false;
  bool use_geglu = false;
  bool use_cuda = false;
  bool profiling = false;
  WeightsMode weights_mode = WeightsMode::F32;  // the form chosen at load (never Auto)

  Session() = default;
  Session(Session&&) = default;
  Session& operator=(Session&&) = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
};

struct SessionBuilder {
  std::string model_id = "gemma/gemma-4-e2b-it";
  std::optional<std::filesystem::path> path;
  bool model_id_fixed = false;
  bool profile = false;
  ComputeMode compute = ComputeMode::Auto;
  // Form of the codebook matrices; absent: KIVO_WEIGHTS decides.
  std::optional<WeightsMode> weights;

  static SessionBuilder create() { return SessionBuilder{}; }
  // Consumes the builder. Throws EngineError.
  Session build() &&;
};

std::vector<std::string> default_gemma3_layer_types(std::size_t n);
std::vector<std::string> default_gemma4_layer_types(std::size_t n);
void require_gemma4_ple(const ModelWeights& weights, std::uint64_t hidden_size, std::string_view family);
void require_gemma3n_altup(const ModelWeights& weights, std::uint64_t hidden_size, std::string_view family);
void upload_weights(CudaContext& context, const ModelWeights& weights);

// ---------------------------------------------------------------- token pass

// Product categories for the profiling counters.
enum WmmCategory : int { kWmmMixer = 0, kWmmFfn = 1, kWmmHead = 2, kWmmUncounted = 3 };

// x (rows x in_f) times w (out_f x in_f) -> rows x out_f, through the rotated,
// CUDA or CPU product.
std::vector<float> wmm(Session& s, const MatWeight& w, std::span<const float> x, std::size_t out_f,
                       std::size_t in_f, int category);

// rms_norm_gemma when gemma, else rms_norm; eps 1e-6; every row of n elements.
std::vector<float> norm(bool gemma, std::span<const float> x, std::span<const float> weight,
                        std::size_t n);
// x += delta, or x += norm(delta) with a weight (rows of len(weight)).
void add_normed_residual(const Session& s, std::vector<float>& x, std::span<const float> delta,
                         const std::optional<std::vector<float>>& weight);
void apply_rope(std::span<float> x, std::size_t head_dim, std::size_t position, int kind, float base,
                float factor);
void apply_rope_seq(std::span<float> x, std::size_t rows, std::size_t row_width, std::size_t head_dim,
                    std::size_t start, int kind, float base, float factor);
std::vector<float> apply_v_norm(const Session& s, std::span<const float> v,
                                const std::optional<std::vector<float>>& weight, std::size_t head_dim);
struct QGate {
  std::vector<float> q;
  std::vector<float> gate;
};
QGate split_interleaved_q_gate(std::span<const float> x, std::size_t rows, std::size_t n_heads,
                               std::size_t head_dim);

DecodeState fresh_decode_state(const Session& s);

// The token pass over the session's decode state (moved out and back).
std::vector<float> forward_step(Session& s, std::uint32_t token);
std::vector<float> forward_step_with(Session& s, DecodeState& state, std::uint32_t token);
// Several consecutive tokens in one pass: each weight product runs once for
// all rows; recurrences and routing run row by row in order. Logits of the
// last row; the state ends as after one forward_step_with per token.
std::vector<float> forward_batch(Session& s, DecodeState& state, std::span<const std::uint32_t> tokens);

// Attention mixer over rows consecutive positions starting at state.position.
// n: normed input (rows x hidden). Returns the output projection (rows x hidden).
std::vector<float> attention_rows(Session& s, DecodeState& state, const Attention& op,
                                  std::size_t layer, std::span<const float> n, std::size_t rows);

// ---------------------------------------------------------------- feed-forward

std::vector<float> apply_ffn(Session& s, const LayerWeights& layer, std::span<const float> x,
                             std::size_t hidden);
std::vector<float> gaussian_topk(std::span<const float> values, std::size_t n, float sparsity);
void apply_sigmoid_gate(std::span<float> out, std::span<const float> gate);

}  // namespace kivo
