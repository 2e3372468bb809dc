// The inference session: the in-memory model (weights materialised from a
// bundle), the model's rules resolved once at build time, the per-sequence
// decode state and the operations of one token pass. Every operation takes
// rows of activations (rows x width, row-major); the token step is the
// one-row case and the prompt pass runs all rows at once, so the two share
// every line of arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "format/bundle.hpp"
#include "kivo/kernel/compute.hpp"
#include "kivo/kernel/cuda_rt.hpp"
#include "model/rules.hpp"
#include "model/tokenizer.hpp"
#include "profile.hpp"
#include "session/materialize.hpp"
#include "session/state.hpp"
#include "session/weight_forms.hpp"
#include "session/weights.hpp"

namespace kivo {

// ---------------------------------------------------------------- session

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
  std::string_view family;  // the model id (the supported-model table's own copy)
  ModelRules rules;         // everything the token pass decides by the model
  SessionTimings timings;
  ScratchPool scratch;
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
// Every head of x (head_dim wide) rotated for position by the rule.
void apply_rope(std::span<float> x, std::size_t head_dim, std::size_t position, const RopeRule& rope);
// Row r of rows (each row_width wide) rotated for position start + r.
void apply_rope_seq(std::span<float> x, std::size_t rows, std::size_t row_width, std::size_t head_dim,
                    std::size_t start, const RopeRule& rope);
std::vector<float> apply_v_norm(const Session& s, std::span<const float> v,
                                const std::optional<std::vector<float>>& weight, std::size_t head_dim);
struct QGate {
  std::vector<float> q;
  std::vector<float> gate;
};
QGate split_interleaved_q_gate(std::span<const float> x, std::size_t rows, std::size_t n_heads,
                               std::size_t head_dim);

DecodeState fresh_decode_state(const Session& s);

// Throws ShapeMismatch "embedding length L not compatible with vocab=V
// hidden=H" unless the token embedding holds at least vocab whole rows of
// hidden (> 0) floats, or when vocab is 0 and nonempty is asked.
void check_embedding_rows(const Session& s, std::uint64_t vocab, std::uint64_t hidden, bool nonempty);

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
