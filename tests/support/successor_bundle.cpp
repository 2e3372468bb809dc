/*
 * Builds a one-layer model whose hidden size equals vocab. Every attention and feed-forward
 * projection is zero, so the embedding row passes through the layer. The head is a 0/1 matrix that
 * links each token to its successors. edit runs after all tensors and the record are in place and
 * before anything is written, so it can replace either.
 */
#include "successor_bundle.hpp"

#include <string>

#include "bundle_writer.hpp"

namespace kivo::testing {

void SuccessorBundle::write(const std::filesystem::path& dir,
                            const std::function<void(BundleWriter&)>& edit) const {
  const std::uint64_t v = vocab;
  // The zero projections are kHeadDim x v or v x kHeadDim; both have 4*v entries, so one zero
  // vector serves for all of them.
  constexpr std::uint64_t kHeadDim = 4;  // attention and feed-forward widths: all zero weights
  BundleWriter w;
  w.model() = {{"hidden_size", v},      {"num_layers", 1},         {"num_attention_heads", 1},
               {"num_kv_heads", 1},     {"head_dim", kHeadDim},     {"intermediate_size", kHeadDim},
               {"vocab_size", v},       {"context_length", 256},    {"tie_word_embeddings", false}};

  std::vector<float> identity(v * v, 0.0f);
  for (std::uint64_t i = 0; i < v; ++i) identity[i * v + i] = 1.0f;
  std::vector<float> head(v * v, 0.0f);
  std::vector<bool> has_edge(v, false);
  for (auto [from, to] : edges) {
    // Head row `to` picks hidden component `from`; for example with v 16 the edge (3, 5) sets
    // head[5*16+3], so token 3 scores token 5.
    head[static_cast<std::uint64_t>(to) * v + from] = 1.0f;
    has_edge[from] = true;
  }
  // Every token with no edge gets a 1 in the fallback row, so its top score goes to fallback.
  for (std::uint64_t i = 0; i < v; ++i)
    if (!has_edge[i]) head[static_cast<std::uint64_t>(fallback) * v + i] = 1.0f;

  const std::vector<float> ones(v, 1.0f);
  const std::vector<float> zeros_in(kHeadDim * v, 0.0f);
  const std::string l = "model.layers.0.";
  w.add_raw_f32("model.embed_tokens.weight", {v, v}, embedding.empty() ? identity : embedding);
  w.add_raw_f32(l + "input_layernorm.weight", {v}, ones);
  for (const char* p : {"q_proj", "k_proj", "v_proj"})
    w.add_raw_f32(l + "self_attn." + p + ".weight", {kHeadDim, v}, zeros_in);
  w.add_raw_f32(l + "self_attn.o_proj.weight", {v, kHeadDim}, zeros_in);
  w.add_raw_f32(l + "post_attention_layernorm.weight", {v}, ones);
  w.add_raw_f32(l + "mlp.gate_proj.weight", {kHeadDim, v}, zeros_in);
  w.add_raw_f32(l + "mlp.up_proj.weight", {kHeadDim, v}, zeros_in);
  w.add_raw_f32(l + "mlp.down_proj.weight", {v, kHeadDim}, zeros_in);
  w.add_raw_f32("model.norm.weight", {v}, ones);
  w.add_raw_f32("lm_head.weight", {v, v}, head);
  if (edit) edit(w);
  w.write(dir);
}

}  // namespace kivo::testing
