// kivo make-example DIR: writes a small, complete Qwen3-shaped bundle with
// deterministic weights, so the tool can be tried without downloading a model.
// Projection matrices are 4-bit group codebooks stored Hadamard-rotated, as
// real bundles are; norms and the embedding table are raw f16. The
// directory's last component names the model (e.g. .../qwen3-0.6b_q4_tiny).
#include <cmath>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "bundle_writer.hpp"
#include "commands.hpp"

namespace kivo::cli {

namespace {

// SplitMix64: a fixed sequence, so every example bundle is byte-identical.
struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [-scale, scale).
  float uniform(float scale) {
    const double u = static_cast<double>(next() >> 11) * 0x1.0p-53;
    return static_cast<float>((2.0 * u - 1.0) * scale);
  }
};

std::vector<float> random_matrix(Rng& rng, std::size_t rows, std::size_t cols) {
  std::vector<float> v(rows * cols);
  const float scale = 1.0f / std::sqrt(static_cast<float>(cols));
  for (auto& x : v) x = rng.uniform(scale);
  return v;
}

}  // namespace

int cmd_make_example(const Args& args) {
  if (args.size() != 1 || args[0].empty() || args[0][0] == '-') {
    std::cerr << "usage: kivo make-example DIR   (e.g. /tmp/kivo/qwen3-0.6b_q4_tiny)\n";
    return 2;
  }
  const std::uint64_t hidden = 64, layers = 2, heads = 4, kv_heads = 2, head_dim = 16,
                      inter = 128, vocab = 256;
  testing::BundleWriter w;
  w.config()["quantization"] = "q4_group";
  w.model() = {{"hidden_size", hidden},
               {"num_layers", layers},
               {"num_attention_heads", heads},
               {"num_kv_heads", kv_heads},
               {"intermediate_size", inter},
               {"vocab_size", vocab},
               {"context_length", 256},
               {"rope_theta", 1000000.0},
               {"head_dim", head_dim},
               {"tie_word_embeddings", true}};
  Rng rng{0x6b69766f};  // "kivo"
  std::int64_t seed = 1;
  auto matrix = [&](const std::string& name, std::uint64_t out_f, std::uint64_t in_f) {
    testing::CodebookForm form;
    form.bits = 4;
    form.group_size = 32;
    form.rotate = true;
    form.seed = seed++;
    w.add_codebook(name, form, out_f, in_f, random_matrix(rng, out_f, in_f));
  };
  auto ones = [&](const std::string& name, std::uint64_t n) {
    w.add_raw_f16(name, {n}, std::vector<float>(n, 1.0f));
  };
  w.add_raw_f16("model.embed_tokens.weight", {vocab, hidden}, random_matrix(rng, vocab, hidden));
  for (std::uint64_t i = 0; i < layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    matrix(p + "self_attn.q_proj.weight", heads * head_dim, hidden);
    matrix(p + "self_attn.k_proj.weight", kv_heads * head_dim, hidden);
    matrix(p + "self_attn.v_proj.weight", kv_heads * head_dim, hidden);
    matrix(p + "self_attn.o_proj.weight", hidden, heads * head_dim);
    ones(p + "self_attn.q_norm.weight", head_dim);
    ones(p + "self_attn.k_norm.weight", head_dim);
    ones(p + "input_layernorm.weight", hidden);
    ones(p + "post_attention_layernorm.weight", hidden);
    matrix(p + "mlp.gate_proj.weight", inter, hidden);
    matrix(p + "mlp.up_proj.weight", inter, hidden);
    matrix(p + "mlp.down_proj.weight", hidden, inter);
  }
  ones("model.norm.weight", hidden);
  w.write(args[0]);
  std::cerr << "wrote example bundle to " << args[0] << "\n";
  return 0;
}

}  // namespace kivo::cli
