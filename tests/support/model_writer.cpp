/*
 * Builds a complete small model into a BundleWriter. Widths and counts come from the writer's
 * model record, and ModelShape overrides some of them. Raw f32 tensors are added in a fixed order:
 * embedding, final norm, optional head, optional per-layer-embedding and AltUp globals, then for
 * each layer its norms, a mixer chosen from layer_types, a dense or expert feed-forward block, and
 * optional PLE and AltUp tensors. Every tensor draws from one pseudo-random sequence seeded by
 * shape.seed, so the contents of each tensor depend on the order of the add calls.
 */
#include "model_writer.hpp"

#include <cctype>
#include <string>
#include <vector>

namespace kivo::testing {
namespace {

// Falls back when the key is absent, holds a non-integer, or holds a negative number; for example
// {"num_layers": -2} and {"num_layers": 2.5} both yield fallback.
std::uint64_t field(const nlohmann::json& m, const char* key, std::uint64_t fallback) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0) return fallback;
  return it->get<std::uint64_t>();
}

std::string lower(std::string s) {
  // The cast to unsigned char keeps bytes above 127 from reaching std::tolower as negative values,
  // which would be undefined.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Small values of both signs from a fixed linear congruential sequence, so
// that a forward pass over the model stays finite and repeatable.
class Values {
 public:
  // The starting state is seed times a constant plus one, modulo 2^32; seed 0 starts from state 1.
  explicit Values(std::uint32_t seed) : state_(seed * 2654435761u + 1) {}
  std::vector<float> next(std::uint64_t n, float scale = 0.1f, float offset = 0.0f) {
    std::vector<float> v(n);
    for (auto& x : v) {
      state_ = state_ * 1664525u + 1013904223u;
      // The top 24 bits of the state (0 to 16777215) divided by 2^23 lie in [0, 2), and
      // subtracting 1 gives [-1, 1). Each value therefore lies in [offset - scale, offset +
      // scale), which is [-0.1, 0.1) by default.
      x = offset + scale * (static_cast<float>(state_ >> 8) / 8388608.0f - 1.0f);
    }
    return v;
  }

 private:
  std::uint32_t state_;
};

}  // namespace

void add_model_tensors(BundleWriter& w, const ModelShape& shape) {
  const nlohmann::json& m = w.model();
  const std::uint64_t hidden = field(m, "hidden_size", 0);
  const std::uint64_t layers = field(m, "num_layers", 0);
  const std::uint64_t heads = field(m, "num_attention_heads", 1);
  const std::uint64_t kv_heads = field(m, "num_kv_heads", 1);
  const std::uint64_t vocab = field(m, "vocab_size", 1);
  // Without a head_dim field the width is hidden / heads, or hidden when heads is 0, which avoids
  // a division by zero; for example hidden 64 and 4 heads give 16.
  const std::uint64_t head_dim = field(m, "head_dim", heads ? hidden / heads : hidden);
  const std::uint64_t q_dim = shape.q_dim ? shape.q_dim : heads * head_dim;
  const std::uint64_t kv_dim = shape.kv_dim ? shape.kv_dim : kv_heads * head_dim;
  const std::uint64_t ffn = shape.ffn_dim ? shape.ffn_dim : field(m, "intermediate_size", 1);
  const std::uint64_t experts = field(m, "num_experts", 0);
  const std::uint64_t conv_k = field(m, "conv_l_cache", 3);
  Values val(shape.seed);

  // Matrices are out_f rows by in_f columns, filled row-major with values in [-0.1, 0.1).
  auto mat = [&](const std::string& name, std::uint64_t out_f, std::uint64_t in_f) {
    w.add_raw_f32(name, {out_f, in_f}, val.next(out_f * in_f));
  };
  // Vectors lie within 0.05 of offset, so norms default to weights near 1. A_log and dt_bias pass
  // offset 0 instead.
  auto vec = [&](const std::string& name, std::uint64_t n, float offset = 1.0f) {
    w.add_raw_f32(name, {n}, val.next(n, 0.05f, offset));
  };

  mat("token_embd.weight", vocab, hidden);
  vec("output_norm.weight", hidden);
  // The embedding is always written; a separate output head is written only when untied_head is
  // set.
  if (shape.untied_head) mat("output.weight", vocab, hidden);

  if (shape.ple_dim) {
    // Each layer gets its own ple_dim slice of one packed table; for example 4 layers with ple_dim
    // 8 give 32 columns per vocabulary row.
    const std::uint64_t packed = layers * shape.ple_dim;
    mat("model.embed_tokens_per_layer.weight", vocab, packed);
    mat("model.per_layer_model_projection.weight", packed, hidden);
    vec("model.per_layer_projection_norm.weight", shape.ple_dim);
  }
  if (shape.altup) {
    for (int j = 0; j < 3; ++j) mat("altup_proj." + std::to_string(j) + ".weight", hidden, hidden);
    for (int j = 0; j < 3; ++j) mat("altup_unembed." + std::to_string(j) + ".weight", hidden, hidden);
  }

  // layer_types counts only when it is an array. Layers past its end, and entries that are not
  // strings, keep the default full_attention.
  const nlohmann::json* types = m.contains("layer_types") && m["layer_types"].is_array()
                                    ? &m["layer_types"]
                                    : nullptr;
  for (std::uint64_t i = 0; i < layers; ++i) {
    const std::string p = "blk." + std::to_string(i) + ".";
    std::string type = "full_attention";
    // Lowercasing lets "Conv" or "DELTA" match the substring tests below.
    if (types && i < types->size() && (*types)[i].is_string()) type = lower((*types)[i].get<std::string>());

    vec(p + "attn_norm.weight", hidden);
    vec(p + "ffn_norm.weight", hidden);
    // Matching is by substring and conv is tested first, so a type containing both "conv" and
    // "delta" gets a convolution. The kernel tensor is hidden x 1 x conv_l_cache, which is 3 when
    // the record omits it.
    if (type.find("conv") != std::string::npos) {
      mat(p + "conv_in.weight", 3 * hidden, hidden);
      mat(p + "conv_out.weight", hidden, hidden);
      w.add_raw_f32(p + "conv_kernel.weight", {hidden, 1, conv_k}, val.next(hidden * conv_k));
    } else if (type.find("linear_attention") != std::string::npos ||
               type.find("delta") != std::string::npos) {
      // For example hidden 32 with 4 heads gives head_v 8 and d 32, so in_proj_qkvz is 128x32 and
      // conv1d is {96, 1, 4}.
      const std::uint64_t n_v = heads ? heads : 1;
      const std::uint64_t head_v = shape.linear_head ? shape.linear_head : hidden / n_v;
      const std::uint64_t d = n_v * head_v;
      const std::uint64_t kernel = 4;
      mat(p + "linear_attn.in_proj_qkvz.weight", 4 * d, hidden);
      mat(p + "linear_attn.in_proj_ba.weight", 2 * n_v, hidden);
      w.add_raw_f32(p + "linear_attn.conv1d.weight", {3 * d, 1, kernel}, val.next(3 * d * kernel));
      mat(p + "linear_attn.out_proj.weight", hidden, d);
      vec(p + "linear_attn.A_log", n_v, 0.0f);
      vec(p + "linear_attn.dt_bias", n_v, 0.0f);
      vec(p + "linear_attn.norm.weight", head_v);
    } else {
      mat(p + "attn_q.weight", q_dim, hidden);
      mat(p + "attn_k.weight", kv_dim, hidden);
      mat(p + "attn_v.weight", kv_dim, hidden);
      mat(p + "attn_output.weight", hidden, q_dim);
    }

    // A nonzero num_experts replaces the dense block with a router of experts x hidden and three
    // matrices per expert, all using the same ffn width.
    if (experts) {
      mat(p + "ffn_gate_inp.weight", experts, hidden);
      for (std::uint64_t e = 0; e < experts; ++e) {
        const std::string x = std::to_string(e);
        mat(p + "ffn_gate." + x + ".weight", ffn, hidden);
        mat(p + "ffn_up." + x + ".weight", ffn, hidden);
        mat(p + "ffn_down." + x + ".weight", hidden, ffn);
      }
    } else {
      mat(p + "ffn_gate.weight", ffn, hidden);
      mat(p + "ffn_up.weight", ffn, hidden);
      mat(p + "ffn_down.weight", hidden, ffn);
    }

    if (shape.ple_dim) {
      mat(p + "ple_gate.weight", shape.ple_dim, hidden);
      mat(p + "ple_proj.weight", hidden, shape.ple_dim);
      vec(p + "ple_post_norm.weight", hidden);
    }
    // The per-layer AltUp and LAuReL shapes are fixed (4 routes, a 16x4 predictor, rank-1 LAuReL)
    // and depend only on hidden.
    if (shape.altup) {
      mat(p + "altup_router.weight", 4, hidden);
      vec(p + "altup_router_norm.weight", hidden);
      mat(p + "altup_pred.weight", 16, 4);
      mat(p + "altup_corr.weight", 4, 4);
      vec(p + "altup_correct_scale", hidden);
      mat(p + "laurel_left.weight", 1, hidden);
      mat(p + "laurel_right.weight", hidden, 1);
      vec(p + "laurel_norm.weight", hidden);
    }
  }
}

}  // namespace kivo::testing
