// Materialisation from small written bundles: which record each layer gets,
// which buffers are shared, and the exact error for each kind of misfit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>

#include <nlohmann/json.hpp>

#include "bundle_writer.hpp"
#include "model/family.hpp"
#include "session/session.hpp"
#include "model/tensor_names.hpp"
#include "test_paths.hpp"

namespace kivo {
namespace {

using testing::BundleWriter;
using testing::CodebookForm;
using testing::TempDir;
using testing::WrittenCodebook;
using json = nlohmann::json;

// Checks how materialize_with_config turns a loaded bundle into a ModelWeights record: which layer
// op and feed-forward record each layer gets, which buffers are shared between records, and the
// exact error text for each kind of misfit. The helpers build a Tensors map of named f32 vectors
// and a JSON model config. Written writes them through BundleWriter into a fresh subdirectory,
// reloads them with load_bundle and materialises them with model_rules for a family id. Each case
// starts from a valid base model, and the test edits the map or config before materialising, so
// one change decides the outcome. The last tests use on-disk fixture bundles and codebook-encoded
// tensors to check decoding and rotation handling.
constexpr std::size_t H = 8;  // hidden size of the written models
// Embedding size is kVocab*H = 4*8 = 32 values, so the embedding has kVocab rows of width H.
constexpr std::size_t kVocab = 4;

// Tensor name -> raw f32 values; tests edit the map before writing.
using Tensors = std::map<std::string, std::vector<float>>;

// Distinct values per tensor, so a swapped or misordered tensor shows.
std::vector<float> fill(std::size_t n, float base = 0.0f) {
  // The static salt is shared by every call in the process and goes up by one on each call, so no
  // two fills start at the same value. With base 0, the third call gives 3.0, 3.001, 3.002 and so
  // on. Values depend on call order across tests, so tests compare results with the map's contents
  // rather than with literals.
  static float salt = 0.0f;
  salt += 1.0f;
  std::vector<float> v(n);
  for (std::size_t j = 0; j < n; ++j) v[j] = base + salt + 0.001f * static_cast<float>(j);
  return v;
}

// For example, L(2, "mlp.up_proj.weight") gives "model.layers.2.mlp.up_proj.weight", the name form
// that every per-layer helper writes.
std::string L(std::size_t i, const std::string& suffix) { return "model.layers." + std::to_string(i) + "." + suffix; }

// Adds the two H-length norms that every layer in these tests needs.
void add_norms(Tensors& t, std::size_t i) {
  t[L(i, "input_layernorm.weight")] = fill(H);
  t[L(i, "post_attention_layernorm.weight")] = fill(H);
}
// All three matrices hold inter*H values. The default 16 matches intermediate_size in base_model.
// down_proj has the same element count, H*inter.
void add_dense(Tensors& t, std::size_t i, std::size_t inter = 16) {
  t[L(i, "mlp.gate_proj.weight")] = fill(inter * H);
  t[L(i, "mlp.up_proj.weight")] = fill(inter * H);
  t[L(i, "mlp.down_proj.weight")] = fill(inter * H);
}
// q_proj gets q_out rows and o_proj gets o_in rows, each of width H. k and v get 4 rows each only
// when kv is true. Calling it again on a layer overwrites these entries with new sizes, which the
// attention-width test relies on.
void add_attention(Tensors& t, std::size_t i, std::size_t q_out = H, std::size_t o_in = H, bool kv = true) {
  t[L(i, "self_attn.q_proj.weight")] = fill(q_out * H);
  t[L(i, "self_attn.o_proj.weight")] = fill(o_in * H);
  if (kv) {
    t[L(i, "self_attn.k_proj.weight")] = fill(4 * H);
    t[L(i, "self_attn.v_proj.weight")] = fill(4 * H);
  }
}
// Sizes follow the ratios the conv error texts check: in_proj is 3*H*H, out_proj is H*H, and the
// conv weight is kernel*H.
void add_conv(Tensors& t, std::size_t i, std::size_t kernel = 3) {
  t[L(i, "conv.in_proj.weight")] = fill(3 * H * H);
  t[L(i, "conv.out_proj.weight")] = fill(H * H);
  t[L(i, "conv.conv.weight")] = fill(kernel * H);
}
// n_v heads of width head_v (d = n_v*head_v), split qkv/z and b/a tensors.
void add_deltanet(Tensors& t, std::size_t i, std::size_t n_v = 2, std::size_t head_v = 2, std::size_t kernel = 4) {
  // With the defaults n_v=2 and head_v=2, d is 4. qkv has 12 rows (96 values), z has 4, b and a
  // have 2 each, conv1d has 3*4*4 = 48 values, and conv_dim is 12, as the error texts expect.
  const std::size_t d = n_v * head_v;
  t[L(i, "linear_attn.in_proj_qkv.weight")] = fill(3 * d * H);
  t[L(i, "linear_attn.in_proj_z.weight")] = fill(d * H);
  t[L(i, "linear_attn.in_proj_b.weight")] = fill(n_v * H);
  t[L(i, "linear_attn.in_proj_a.weight")] = fill(n_v * H);
  t[L(i, "linear_attn.conv1d.weight")] = fill(3 * d * kernel);
  t[L(i, "linear_attn.out_proj.weight")] = fill(d * H);
  t[L(i, "linear_attn.A_log")] = fill(n_v);
  t[L(i, "linear_attn.dt_bias")] = fill(n_v);
}
// Adds the embedding (kVocab*H) and the H-length final norm that every complete model needs.
void add_model_level(Tensors& t) {
  t["model.embed_tokens.weight"] = fill(kVocab * H);
  t["model.norm.weight"] = fill(H);
}
// Per-layer embeddings (ple_dim 2), AltUp and LAuReL (rank 2) for layer i.
void add_gemma_layer_extras(Tensors& t, std::size_t i) {
  // The gate and projection each have 2 rows of width H (ple dim 2). The LAuReL left and right
  // matrices each have 2*H values, which gives rank 2.
  t[L(i, "per_layer_input_gate.weight")] = fill(2 * H);
  t[L(i, "per_layer_projection.weight")] = fill(2 * H);
  t[L(i, "post_per_layer_input_norm.weight")] = fill(H);
  t[L(i, "altup.modality_router.weight")] = fill(4 * H);
  t[L(i, "altup.router_norm.weight")] = fill(H);
  t[L(i, "altup.prediction_coefs.weight")] = fill(4 * 16);
  t[L(i, "altup.correction_coefs.weight")] = fill(4 * 4);
  t[L(i, "altup.correct_output_scale")] = fill(H);
  t[L(i, "laurel.linear_left.weight")] = fill(2 * H);
  t[L(i, "laurel.linear_right.weight")] = fill(2 * H);
  t[L(i, "laurel.post_laurel_norm.weight")] = fill(H);
}
void add_gemma_model_extras(Tensors& t, std::size_t layers) {
  // For one layer, the per-layer embedding has 4*1*2 = 8 values and the model projection has 1*2*8
  // = 16 values. The "PLE model sizes" case changes the latter to 24.
  t["model.embed_tokens_per_layer.weight"] = fill(kVocab * layers * 2);
  t["model.per_layer_model_projection.weight"] = fill(layers * 2 * H);
  t["model.per_layer_projection_norm.weight"] = fill(2);
  // Three AltUp and three unembed projections, each H*H. Removing any one of them makes the set
  // partial.
  for (int j = 0; j < 3; ++j) {
    t["model.altup_projections." + std::to_string(j) + ".weight"] = fill(H * H);
    t["model.altup_unembed_projections." + std::to_string(j) + ".weight"] = fill(H * H);
  }
}

json base_model(std::size_t layers) {
  // Minimal config: 2 attention heads over hidden 8 and intermediate 16. Tests add keys such as
  // layer_types, head_dim or num_experts on top of it.
  return json{{"hidden_size", H},        {"num_layers", layers},   {"num_attention_heads", 2},
              {"num_kv_heads", 1},       {"intermediate_size", 16}, {"vocab_size", kVocab},
              {"context_length", 64}};
}

// Holds a model under construction (tensor map plus config) and turns it into a Bundle,
// ModelWeights or error text on demand. Every load writes to a new numbered subdirectory of one
// TempDir owned by the object, so repeated loads after edits never overwrite an earlier bundle.
class Written {
 public:
  Tensors t;
  // Defaults to a one-layer config. Multi-layer tests replace it with base_model(n).
  json model = base_model(1);

  Bundle load() {
    BundleWriter w;
    w.model() = model;
    // Every tensor is written as a flat 1-D f32 tensor of its length. Row counts are therefore
    // never stored, and materialisation must derive them from lengths and hidden_size.
    for (const auto& [name, values] : t) w.add_raw_f32(name, {values.size()}, values);
    // n_++ gives b0, b1, ... so each call writes to a fresh directory.
    const auto dir = *tmp_ / ("b" + std::to_string(n_++));
    w.write(dir);
    return load_bundle(dir);
  }
  ModelWeights materialize(std::string_view family = "qwen/qwen3.5-0.8b") {
    Bundle b = load();
    // The rules come from the family id together with the loaded config, so the same tensors can
    // materialise differently under different families.
    return materialize_with_config(b, model_rules(family, b.model), b.model);
  }
  // "" on success, else the error's display text.
  std::string error(std::string_view family = "qwen/qwen3.5-0.8b") {
    // Only EngineError is turned into text. Any other exception escapes and fails the calling
    // test.
    try {
      materialize(family);
      return "";
    } catch (const EngineError& e) {
      return e.display();
    }
  }

 private:
  std::unique_ptr<TempDir> tmp_ = std::make_unique<TempDir>();
  int n_ = 0;
};

// One attention layer with a dense feed-forward block: the smallest complete model.
Written attention_model() {
  Written m;
  add_norms(m.t, 0);
  add_attention(m.t, 0);
  add_dense(m.t, 0);
  add_model_level(m.t);
  return m;
}

// Copies the matrix's span into a vector so it can be compared with the Tensors map entries.
std::vector<float> values(const MatWeight& w) { return {w.span().begin(), w.span().end()}; }
template <class T>
const T& op_of(const ModelWeights& w, std::size_t i) {
  // at() throws for a missing layer and std::get throws if the layer holds a different op, so a
  // wrong op type fails the test instead of reading the wrong record.
  return std::get<T>(w.layers.at(i).op);
}

// ---------------------------------------------------------------- small pieces

TEST(MatWeightTest, FromLoadedKeepsTheDecodedBufferAndConcatAppendsRows) {
  // The data pointer is kept so the test can show that from_loaded takes over this very buffer.
  AlignedBuffer buf = AlignedBuffer::copy_of(std::vector<float>{1, 2, 3, 4});
  const float* storage = buf.data();
  const MatWeight a = MatWeight::from_loaded(LoadedWeight{7u, std::move(buf)});
  EXPECT_EQ(a.data->data(), storage);  // moved, not copied
  EXPECT_EQ(a.rotation_seed, 7u);

  const MatWeight b = MatWeight::from_loaded(LoadedWeight{std::nullopt, AlignedBuffer::copy_of(std::vector<float>{5, 6})});
  // concat_out puts b's values after a's. The result has no rotation seed even though a carried
  // seed 7.
  const MatWeight c = MatWeight::concat_out(a, b);
  EXPECT_EQ(values(c), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_FALSE(c.rotation_seed.has_value());
  EXPECT_EQ(values(a), (std::vector<float>{1, 2, 3, 4}));  // inputs untouched
  // Two empty matrices concatenate to an empty one rather than throwing.
  EXPECT_EQ(MatWeight::concat_out(MatWeight{}, MatWeight{}).len(), 0u);
}

TEST(MaterializeNames, LayerTypeTextAndKindText) {
  ModelConfig c;
  // With no layer_types, every index reads as full_attention.
  EXPECT_EQ(layer_type_str(c, 0), "full_attention");
  c.layer_types = std::vector<std::string>{"Sliding_Attention", "CONV"};
  // Entries are lowercased, so "Sliding_Attention" and "CONV" match the lowercase names.
  EXPECT_EQ(layer_type_str(c, 0), "sliding_attention");
  EXPECT_EQ(layer_type_str(c, 1), "conv");
  // Index 2 is past the two listed types and falls back to full_attention.
  EXPECT_EQ(layer_type_str(c, 2), "full_attention");
  EXPECT_EQ(attn_kind_str(AttnKind::Sliding), "Sliding");
  EXPECT_EQ(attn_kind_str(AttnKind::Full), "Full");
}

TEST(MaterializeLookup, FirstExistingCandidateOrTheTriedList) {
  Written m;
  m.t["b"] = {1, 2};
  m.t["c"] = {3};
  const Bundle b = m.load();
  const std::vector<std::string> names{"a", "b", "c"};
  // Candidates are tried in order: "a" is absent, so "b" wins even though "c" also exists.
  EXPECT_EQ(values(any_mat(b, names)), (std::vector<float>{1, 2}));
  EXPECT_EQ(any_vec(b, std::vector<std::string>{"a", "c"}), std::vector<float>{3});
  try {
    // When no candidate exists, the error kind is Format and the message lists every tried name,
    // comma-separated, in the order given.
    any_vec(b, std::vector<std::string>{"x", "y", "z"});
    FAIL() << "expected an error";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Format);
    EXPECT_EQ(e.message(), "missing tensor (tried x, y, z)");
  }
}

// ---------------------------------------------------------------- errors

struct ErrorCase {
  // base builds a valid model, edit applies the single misfit to its tensors or config, and
  // expected is the full display text ("kind: message", with nested errors in parentheses).
  const char* name;
  std::function<Written()> base;
  std::function<void(Tensors&, json&)> edit;
  std::string expected;  // display text
  std::string family = "qwen/qwen3.5-0.8b";
};

// The default kernel 3 matches the default kernel in the "8*3" error text.
Written conv_model(std::size_t kernel = 3) {
  Written m;
  m.model["layer_types"] = {"conv"};
  add_norms(m.t, 0);
  add_conv(m.t, 0, kernel);
  add_dense(m.t, 0);
  add_model_level(m.t);
  return m;
}
Written delta_model() {
  Written m;
  m.model["layer_types"] = {"linear_attention"};
  add_norms(m.t, 0);
  add_deltanet(m.t, 0);
  add_dense(m.t, 0);
  add_model_level(m.t);
  return m;
}
Written gemma_model() {
  // A one-layer attention model plus every Gemma-3n extra. It only materialises without error
  // under kG3n rules if all extras are consistent.
  Written m = attention_model();
  add_gemma_layer_extras(m.t, 0);
  add_gemma_model_extras(m.t, 1);
  return m;
}

const std::string kG3n = "gemma/gemma-3n-e2b-it";

TEST(MaterializeErrors, EachMisfitGivesItsKindAndText) {
  // erase builds an edit that removes one tensor. resize replaces, or adds, one tensor with n
  // fresh values. The "linear norm" case relies on adding, because delta_model writes no
  // linear_attn.norm.weight.
  const auto erase = [](std::string name) { return [name](Tensors& t, json&) { t.erase(name); }; };
  const auto resize = [](std::string name, std::size_t n) {
    return [name, n](Tensors& t, json&) { t[name] = fill(n); };
  };
  // Worked sizes behind the texts: "hidden 0" leaves q at 64 values against hidden 0. "q three
  // times o" gives q 192 values (24 rows) against o's 64. "ba width" makes a one row, so b's 2
  // rows plus 1 give 3 instead of 4. "qkvz width" makes z two rows, so 12+2 gives 14. The last
  // case shows the embedding is looked up only after the layers.
  const std::vector<ErrorCase> cases{
      {"no key projection and none earlier", attention_model, erase(L(0, "self_attn.k_proj.weight")),
       "format: missing k_proj for layer 0 and no prior KV to share (format: missing tensor (tried "
       "blk.0.attn_k.weight, model.layers.0.self_attn.k_proj.weight, "
       "model.language_model.layers.0.self_attn.k_proj.weight, language_model.model.layers.0.self_attn.k_proj.weight, "
       "model.model.layers.0.self_attn.k_proj.weight))"},
      {"no value projection", attention_model, erase(L(0, "self_attn.v_proj.weight")),
       "format: missing v_proj for layer 0 and no prior KV to share (format: missing tensor (tried "
       "blk.0.attn_v.weight, model.layers.0.self_attn.v_proj.weight, "
       "model.language_model.layers.0.self_attn.v_proj.weight, language_model.model.layers.0.self_attn.v_proj.weight, "
       "model.model.layers.0.self_attn.v_proj.weight))"},
      {"required norm missing", attention_model, erase(L(0, "input_layernorm.weight")),
       "format: missing tensor (tried blk.0.attn_norm.weight, model.layers.0.input_layernorm.weight, "
       "model.language_model.layers.0.input_layernorm.weight, language_model.model.layers.0.input_layernorm.weight, "
       "model.model.layers.0.input_layernorm.weight, model.layers.0.operator_norm.weight, "
       "model.language_model.layers.0.operator_norm.weight, language_model.model.layers.0.operator_norm.weight, "
       "model.model.layers.0.operator_norm.weight)"},
      {"q not divisible", attention_model, resize(L(0, "self_attn.q_proj.weight"), 60),
       "shape mismatch: attn q proj weight not divisible by hidden_size (len=60 hidden=8)"},
      {"hidden 0", attention_model, [](Tensors&, json& m) { m["hidden_size"] = 0; },
       "shape mismatch: attn q proj weight not divisible by hidden_size (len=64 hidden=0)"},
      {"o not divisible", attention_model, resize(L(0, "self_attn.o_proj.weight"), 63),
       "shape mismatch: attn output proj weight not divisible by hidden_size (len=63 hidden=8)"},
      {"q three times o", attention_model, resize(L(0, "self_attn.q_proj.weight"), 3 * H * H),
       "shape mismatch: attn output proj weight shape mismatch (wo_len=64 hidden=8 q_out=24)"},
      {"conv kernel not divisible", [] { return conv_model(); }, resize(L(0, "conv.conv.weight"), 20),
       "shape mismatch: layer 0 conv kernel len 20 not divisible by hidden 8"},
      {"conv kernel empty, default size", [] { return conv_model(); }, resize(L(0, "conv.conv.weight"), 0),
       "shape mismatch: layer 0 conv kernel len 0 != hidden*kernel 8*3"},
      {"conv kernel empty, configured size", [] { return conv_model(); },
       [](Tensors& t, json& m) {
         // With an empty kernel tensor, the expected length comes from conv_l_cache, giving 8*5
         // instead of the default 8*3.
         t[L(0, "conv.conv.weight")] = {};
         m["conv_l_cache"] = 5;
       },
       "shape mismatch: layer 0 conv kernel len 0 != hidden*kernel 8*5"},
      {"conv in_proj", [] { return conv_model(); }, resize(L(0, "conv.in_proj.weight"), 2 * H * H),
       "shape mismatch: layer 0 conv in_proj len 128 != 3*hidden*hidden"},
      {"conv out_proj", [] { return conv_model(); }, resize(L(0, "conv.out_proj.weight"), 8),
       "shape mismatch: layer 0 conv out_proj len 8 != hidden*hidden"},
      {"conv with hidden 0", [] { return conv_model(); }, [](Tensors&, json& m) { m["hidden_size"] = 0; },
       "shape mismatch: layer 0 conv needs hidden_size > 0 (kernel len 24)"},
      {"A_log vs dt_bias", delta_model, resize(L(0, "linear_attn.dt_bias"), 3),
       "shape mismatch: layer 0 A_log/dt_bias head mismatch"},
      {"ba not divisible", delta_model, resize(L(0, "linear_attn.in_proj_a.weight"), 3),
       "shape mismatch: linear in_proj_ba not divisible by hidden"},
      {"ba width", delta_model, resize(L(0, "linear_attn.in_proj_a.weight"), H),
       "shape mismatch: layer 0 in_proj_ba out 3 != 2*n_v_heads 4"},
      {"qkvz not divisible", delta_model, resize(L(0, "linear_attn.in_proj_z.weight"), 3),
       "shape mismatch: linear in_proj_qkvz not divisible by hidden"},
      {"qkvz width", delta_model, resize(L(0, "linear_attn.in_proj_z.weight"), 2 * H),
       "shape mismatch: layer 0 qkvz out 14 not divisible by 4"},
      {"head split", delta_model,
       [](Tensors& t, json&) {  // d = 3 over 2 heads
         // qkv with 9 rows and z with 3 rows sum to 12, which passes the divisibility check that
         // "qkvz width" fails. The error therefore comes from the head split itself.
         t[L(0, "linear_attn.in_proj_qkv.weight")] = fill(9 * H);
         t[L(0, "linear_attn.in_proj_z.weight")] = fill(3 * H);
       },
       "shape mismatch: layer 0 cannot infer DeltaNet head dims"},
      {"qkvz empty", delta_model,
       [](Tensors& t, json&) {
         // Zero rows divide evenly by everything, so the failure appears only at the derived
         // conv_dim of 0.
         t[L(0, "linear_attn.in_proj_qkv.weight")] = {};
         t[L(0, "linear_attn.in_proj_z.weight")] = {};
       },
       "shape mismatch: layer 0 qkvz out 0 leaves DeltaNet conv_dim 0"},
      {"DeltaNet with hidden 0", delta_model, [](Tensors&, json& m) { m["hidden_size"] = 0; },
       "shape mismatch: layer 0 linear attention needs hidden_size > 0"},
      {"conv1d", delta_model, resize(L(0, "linear_attn.conv1d.weight"), 13),
       "shape mismatch: layer 0 conv1d len 13 not divisible by conv_dim 12"},
      {"conv1d empty", delta_model, resize(L(0, "linear_attn.conv1d.weight"), 0),
       "shape mismatch: layer 0 conv1d len 0 gives no kernel taps (conv_dim 12)"},
      {"linear out_proj", delta_model, resize(L(0, "linear_attn.out_proj.weight"), 8),
       "shape mismatch: layer 0 linear out_proj len 8 != hidden*value_dim"},
      {"linear norm", delta_model, resize(L(0, "linear_attn.norm.weight"), 3),
       "shape mismatch: layer 0 linear_attn.norm len 3 != head_v 2"},
      {"router", attention_model,
       [](Tensors& t, json& m) {
         // With num_experts set, the router is checked: 3*H = 24 values against 2*8 = 16.
         m["num_experts"] = 2;
         t[L(0, "mlp.gate.weight")] = fill(3 * H);
       },
       "shape mismatch: layer 0 MoE router len 24 != num_experts*hidden 2*8"},
      {"partial AltUp", gemma_model, erase(L(0, "altup.correct_output_scale")),
       "format: layer 0: partial Gemma-3n AltUp tensors (need router, norms, pred/corr coefs, correct_output_scale)",
       kG3n},
      {"partial LAuReL", gemma_model, erase(L(0, "laurel.post_laurel_norm.weight")),
       "format: layer 0: partial Gemma-3n Laurel tensors", kG3n},
      {"LAuReL without left", gemma_model, erase(L(0, "laurel.linear_left.weight")),
       "format: layer 0: partial Gemma-3n Laurel tensors", kG3n},
      {"LAuReL left", gemma_model, resize(L(0, "laurel.linear_left.weight"), 12),
       "shape mismatch: layer 0 laurel left not divisible by hidden", kG3n},
      {"LAuReL rank", gemma_model, resize(L(0, "laurel.linear_right.weight"), 3 * H),
       "shape mismatch: layer 0 laurel rank/shape mismatch", kG3n},
      {"PLE norm empty", gemma_model, resize("model.per_layer_projection_norm.weight", 0),
       "shape mismatch: PLE projection norm dim is 0", kG3n},
      {"PLE model sizes", gemma_model, resize("model.per_layer_model_projection.weight", 3 * H),
       "shape mismatch: PLE shapes: embed 8 proj 24 expected packed=2 hidden=8", kG3n},
      {"layer without PLE", gemma_model, erase(L(0, "post_per_layer_input_norm.weight")),
       "format: PLE model tensors present but layer 0 missing gate/proj/norm", kG3n},
      {"layer PLE matrices", gemma_model, resize(L(0, "per_layer_projection.weight"), 3 * H),
       "shape mismatch: layer 0 PLE gate/proj shape mismatch (d=2, hidden=8)", kG3n},
      {"layer PLE norm", gemma_model, resize(L(0, "post_per_layer_input_norm.weight"), 3),
       "shape mismatch: layer 0 PLE post_norm len 3 != hidden 8", kG3n},
      {"AltUp projection size", gemma_model, resize("model.altup_unembed_projections.1.weight", 9),
       "shape mismatch: Gemma-3n altup projection len 9 != hidden\u00b2 8", kG3n},
      {"partial AltUp projections", gemma_model, erase("model.altup_projections.2.weight"),
       "format: partial Gemma-3n altup_projections / altup_unembed_projections", kG3n},
      {"embedding missing, reported after the layers", attention_model,
       [](Tensors& t, json&) { t.erase("model.embed_tokens.weight"); },
       "format: missing tensor (tried token_embd.weight, model.language_model.embed_tokens.weight, "
       "language_model.model.embed_tokens.weight, model.embed_tokens.weight, model.model.embed_tokens.weight)"},
  };
  for (const auto& c : cases) {
    // Names the case in any failure output, because every case runs inside one test.
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh base, so an edit never leaks into the next case.
    Written m = c.base();
    c.edit(m.t, m.model);
    EXPECT_EQ(m.error(c.family), c.expected);
  }
  // Every base model is itself valid.
  for (auto base : {attention_model, delta_model, gemma_model}) EXPECT_EQ(base().error(kG3n), "");
  EXPECT_EQ(conv_model().error(), "");
}

TEST(MaterializeErrors, FirstFailureInLayerOrderWins) {
  // Plants four misfits to show the reporting order: layers in index order, within a layer the
  // mixer before the feed-forward, and model-level tensors last.
  Written m;
  m.model = base_model(2);
  for (std::size_t i = 0; i < 2; ++i) {
    add_norms(m.t, i);
    add_attention(m.t, i);
    add_dense(m.t, i);
  }
  add_model_level(m.t);
  m.t.erase("model.norm.weight");                            // model level: reported last
  // Five values do not divide by hidden 8, but layer 1 comes after layer 0, so this is not the one
  // reported.
  m.t[L(1, "self_attn.q_proj.weight")] = fill(5);            // layer 1
  m.t.erase(L(0, "mlp.down_proj.weight"));                   // layer 0, feed-forward
  m.t[L(0, "self_attn.o_proj.weight")] = fill(3);            // layer 0, mixer: first
  EXPECT_EQ(m.error(), "shape mismatch: attn output proj weight not divisible by hidden_size (len=3 hidden=8)");
}

// A codebook tensor whose rotation fails when it is decoded: the tensor
// exists, so it must not pass for missing.
void add_undecodable(BundleWriter& w, const std::string& name) {
  // Writes a 4xH codebook tensor with group size 4, then replaces its hadamard config entry with
  // the listed blocks and marks it applied.
  std::vector<float> m(4 * H, 0.5f);
  CodebookForm form;
  form.group_size = 4;
  w.add_codebook(name, form, 4, H, m);
  w.config()["tensors"][name]["hadamard"] = {{"applied", true},
                                             {"blocks", {{{"start", 0}, {"size", 3}}, {{"start", 3}, {"size", 1}}}}};
}

TEST(MaterializeErrors, AnUndecodableTensorIsNeverTakenForMissing) {
  // Each name sits behind a fallback path: a layer-1 k_proj could be shared from layer 0, and the
  // AltUp router and LAuReL left matrix are part of partial-set checks. A decoding failure must
  // not be routed into any of these as "missing".
  for (const std::string& broken : {L(1, "self_attn.k_proj.weight"), L(0, "altup.modality_router.weight"),
                                   L(0, "laurel.linear_left.weight")}) {
    SCOPED_TRACE(broken);
    Written m = gemma_model();
    // Widens the Gemma model to two layers so that layer 1 exists and has an earlier layer to
    // share KV from.
    m.model = base_model(2);
    add_norms(m.t, 1);
    add_attention(m.t, 1);
    add_dense(m.t, 1);
    add_gemma_layer_extras(m.t, 1);
    add_gemma_model_extras(m.t, 2);
    // The raw copy is removed so that the only tensor under this name is the undecodable codebook.
    m.t.erase(broken);
    BundleWriter w;
    w.model() = m.model;
    for (const auto& [name, v] : m.t) w.add_raw_f32(name, {v.size()}, v);
    add_undecodable(w, broken);
    TempDir tmp;
    w.write(tmp / "b");
    const Bundle b = load_bundle(tmp / "b");
    // Confirms the tensor itself fails to decode, so the next check is about how materialisation
    // classifies that failure.
    EXPECT_THROW(b.weight_loaded(broken), EngineError);
    try {
      materialize_with_config(b, model_rules(kG3n, b.model), b.model);
      FAIL() << "expected the decoding error";
    } catch (const EngineError& e) {
      // Any kind other than Format shows that the decode error was passed through rather than
      // treated as a missing tensor.
      EXPECT_NE(e.kind(), ErrorKind::Format) << e.display();
    }
  }
}

// ---------------------------------------------------------------- layer records

TEST(MaterializeLayers, LayerTypesPickTheMixer) {
  Written m;
  m.model = base_model(3);
  // "Full_Attention" is mixed-case on purpose: the type match ignores case.
  m.model["layer_types"] = {"conv", "Full_Attention", "linear_attention"};
  for (std::size_t i = 0; i < 3; ++i) {
    add_norms(m.t, i);
    add_dense(m.t, i);
  }
  // Kernel 4 differs from the default 3, so the check below proves the size is taken from the
  // tensor's length.
  add_conv(m.t, 0, 4);
  add_attention(m.t, 1);
  add_deltanet(m.t, 2);
  add_model_level(m.t);
  const ModelWeights w = m.materialize();
  ASSERT_EQ(w.layers.size(), 3u);
  const Conv& conv = op_of<Conv>(w, 0);
  EXPECT_EQ(conv.kernel_size, 4u);  // from the tensor, not from conv_l_cache
  EXPECT_EQ(conv.kernel, m.t[L(0, "conv.conv.weight")]);
  EXPECT_EQ(op_of<Attention>(w, 1).kind, AttnKind::Full);
  EXPECT_TRUE(std::holds_alternative<LinearAttention>(w.layers[2].op));

  // Without layer_types every layer is full attention.
  Written plain = attention_model();
  const ModelWeights p = plain.materialize();
  EXPECT_EQ(op_of<Attention>(p, 0).kind, AttnKind::Full);
  // Without extra q rows, the attention is not gated.
  EXPECT_FALSE(op_of<Attention>(p, 0).gated);
}

TEST(MaterializeLayers, NormsWithAndWithoutAPreFeedForwardNorm) {
  Written m = attention_model();
  // Copies of the written norms are kept to compare against the record after materialising.
  const auto input = m.t[L(0, "input_layernorm.weight")];
  const auto post_attn = m.t[L(0, "post_attention_layernorm.weight")];
  const ModelWeights a = m.materialize();
  EXPECT_EQ(a.layers[0].attn_norm, input);
  // Without a pre-feed-forward norm, neither post_attn_norm nor post_ffn_norm is set.
  EXPECT_EQ(a.layers[0].ffn_norm, post_attn);  // the only feed-forward-side norm
  EXPECT_FALSE(a.layers[0].post_attn_norm);
  EXPECT_FALSE(a.layers[0].post_ffn_norm);

  // The assignment returns the map entry, so pre holds a copy of exactly the values that get
  // written.
  const auto pre = m.t[L(0, "pre_feedforward_layernorm.weight")] = fill(H);
  const auto post_ffn = m.t[L(0, "post_feedforward_layernorm.weight")] = fill(H);
  const ModelWeights b = m.materialize();
  EXPECT_EQ(b.layers[0].ffn_norm, pre);
  // Once a pre-feed-forward norm exists, the post-attention norm moves from ffn_norm to
  // post_attn_norm.
  EXPECT_EQ(b.layers[0].post_attn_norm, post_attn);
  EXPECT_EQ(b.layers[0].post_ffn_norm, post_ffn);
}

TEST(MaterializeLayers, GatedQueryAndHeadWidthDecideTheAttentionRecord) {
  struct Case {
    // q_out and o_in are the row counts passed to add_attention. head_dim and global_head_dim are
    // left out of the config when nullopt.
    std::size_t q_out, o_in;
    std::optional<std::uint64_t> head_dim, global_head_dim;
    const char* layer_type;
    AttnKind kind;
    bool gated;
  };
  // 2 heads: q_dim 8 gives width 4, q_dim 4 width 2.
  const std::vector<Case> cases{
      {8, 8, 2, 4, "sliding_attention", AttnKind::Full, false},     // global width wins over the type
      {4, 4, 2, 4, "full_attention", AttnKind::Sliding, false},     // local width wins over the type
      {16, 8, 2, 4, "sliding_attention", AttnKind::Full, true},     // gated: q_dim is o_in
      {6, 6, 2, 4, "full_attention", AttnKind::Full, false},        // width 3 matches neither
      {6, 6, 2, 4, "sliding_attention", AttnKind::Sliding, false},  // so the type decides
      {8, 8, 4, 4, "sliding_attention", AttnKind::Sliding, false},  // equal widths: type alone
      {8, 8, std::nullopt, 4, "sliding_attention", AttnKind::Sliding, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.q_out << "/" << c.o_in << " " << c.layer_type);
    Written m = attention_model();
    // Overwrites the layer's q and o (and its k and v) with this case's sizes.
    add_attention(m.t, 0, c.q_out, c.o_in);
    m.model["layer_types"] = {c.layer_type};
    // Only present values are written, so the last case runs without head_dim.
    if (c.head_dim) m.model["head_dim"] = *c.head_dim;
    if (c.global_head_dim) m.model["global_head_dim"] = *c.global_head_dim;
    const ModelWeights w = m.materialize();
    EXPECT_EQ(op_of<Attention>(w, 0).kind, c.kind);
    EXPECT_EQ(op_of<Attention>(w, 0).gated, c.gated);
  }
}

// Builds an n-layer model where every layer has norms, attention with k and v, and a dense
// feed-forward block.
Written attention_stack(std::size_t layers) {
  Written m;
  m.model = base_model(layers);
  for (std::size_t i = 0; i < layers; ++i) {
    add_norms(m.t, i);
    add_attention(m.t, i);
    add_dense(m.t, i);
  }
  add_model_level(m.t);
  return m;
}

TEST(MaterializeLayers, MissingKeyValueProjectionsReuseTheLatestEarlierOnes) {
  Written m = attention_stack(4);
  // Layers 1 and 3 lose both k and v, so each must borrow from the nearest earlier layer that has
  // them: 0 and 2 respectively.
  for (std::size_t i : {1, 3}) {
    m.t.erase(L(i, "self_attn.k_proj.weight"));
    m.t.erase(L(i, "self_attn.v_proj.weight"));
  }
  const ModelWeights w = m.materialize();
  // Comparing buffer pointers rather than values proves the projections are shared, not copied.
  const auto k = [&](std::size_t i) { return op_of<Attention>(w, i).k->data.get(); };
  const auto v = [&](std::size_t i) { return op_of<Attention>(w, i).v->data.get(); };
  EXPECT_EQ(k(1), k(0));
  EXPECT_EQ(v(1), v(0));
  EXPECT_NE(k(2), k(0));
  EXPECT_EQ(k(3), k(2));
  EXPECT_EQ(v(3), v(2));
  // k and v of the same layer are separate buffers, so sharing happens per projection.
  EXPECT_NE(k(2), v(2));
}

TEST(MaterializeLayers, SharedCacheLayersHaveNoKeyValueProjections) {
  struct Case {
    std::uint64_t layers, shared;
    std::size_t first_consumer;
  };
  // first_consumer is layers minus shared, floored at zero: 10-4 gives 6, 12 shared of 10 gives 0,
  // and 0 shared gives 10, so no layer is a consumer.
  for (const Case c : {Case{10, 4, 6}, Case{10, 12, 0}, Case{10, 0, 10}}) {
    SCOPED_TRACE(c.shared);
    Written m = attention_stack(c.layers);  // every layer has k and v tensors
    m.model["num_kv_shared_layers"] = c.shared;
    const ModelWeights w = m.materialize();
    for (std::size_t i = 0; i < c.layers; ++i) {
      const Attention& a = op_of<Attention>(w, i);
      EXPECT_EQ(a.k.has_value(), i < c.first_consumer) << i;
      EXPECT_EQ(a.v.has_value(), i < c.first_consumer) << i;
    }
  }
  // A consumer's projections are not even looked up.
  Written m = attention_stack(2);
  m.model["num_kv_shared_layers"] = 2;
  m.t.erase(L(0, "self_attn.k_proj.weight"));
  EXPECT_EQ(m.error(), "");
}

TEST(MaterializeLayers, DeltaNetFusesSplitProjectionsInOrder) {
  Written m = delta_model();
  const auto& t = m.t;
  // Builds the expected fused matrix by putting tensor b's rows after tensor a's.
  const auto cat = [&](const char* a, const char* b) {
    std::vector<float> v = t.at(L(0, a));
    const auto& w = t.at(L(0, b));
    v.insert(v.end(), w.begin(), w.end());
    return v;
  };
  // The expected order is qkv rows then z rows, and b rows then a rows.
  const auto qkvz = cat("linear_attn.in_proj_qkv.weight", "linear_attn.in_proj_z.weight");
  const auto ba = cat("linear_attn.in_proj_b.weight", "linear_attn.in_proj_a.weight");
  const ModelWeights w = m.materialize();
  const LinearAttention& la = op_of<LinearAttention>(w, 0);
  EXPECT_EQ(values(la.qkvz), qkvz);
  EXPECT_EQ(values(la.ba), ba);
  EXPECT_EQ(la.conv1d, t.at(L(0, "linear_attn.conv1d.weight")));
  EXPECT_EQ(la.norm, std::vector<float>(2, 1.0f));  // no norm tensor: ones
  // conv_kernel is derived from the conv1d length: 48 / conv_dim 12 = 4.
  EXPECT_EQ(la.conv_kernel, 4u);
  EXPECT_EQ(la.n_k_heads, 2u);
  EXPECT_EQ(la.n_v_heads, 2u);
  EXPECT_EQ(la.head_k_dim, 2u);
  EXPECT_EQ(la.head_v_dim, 2u);

  // Fused tensors win over split ones; the fp32 copies of A_log and dt_bias count.
  Written f = delta_model();
  // Fused tensors with 16 and 4 rows sit beside the split ones. The result must hold the fused
  // values.
  f.t[L(0, "linear_attn.in_proj_qkvz.weight")] = fill(16 * H);
  f.t[L(0, "linear_attn.in_proj_ba.weight")] = fill(4 * H);
  // Moves A_log to its _fp32_params name, so only that copy can supply a_log.
  f.t[L(0, "linear_attn._fp32_params.A_log")] = f.t[L(0, "linear_attn.A_log")];
  f.t.erase(L(0, "linear_attn.A_log"));
  // out_norm has head_v = 2 values and takes the place of the default ones.
  f.t[L(0, "linear_attn.out_norm.weight")] = fill(2);
  const ModelWeights fw = f.materialize();
  const LinearAttention& fl = op_of<LinearAttention>(fw, 0);
  EXPECT_EQ(values(fl.qkvz), f.t[L(0, "linear_attn.in_proj_qkvz.weight")]);
  EXPECT_EQ(values(fl.ba), f.t[L(0, "linear_attn.in_proj_ba.weight")]);
  EXPECT_EQ(fl.a_log, f.t[L(0, "linear_attn._fp32_params.A_log")]);
  EXPECT_EQ(fl.norm, f.t[L(0, "linear_attn.out_norm.weight")]);
}

TEST(MaterializeLayers, ExpertsWhereARouterExistsDenseElsewhere) {
  struct Case {
    std::optional<std::uint64_t> per_tok;
    bool layer_types;
    std::size_t top_k;
    bool sigmoid;
  };
  // Expected top_k is 1 when num_experts_per_tok is absent or 0, and otherwise the configured
  // value, even 3 with only 2 experts. In this table, sigmoid_scores is expected only for the case
  // that sets layer_types.
  for (const Case c : {Case{std::nullopt, false, 1, false}, Case{0, true, 1, true}, Case{3, false, 3, false}}) {
    Written m = attention_stack(2);
    m.model["num_experts"] = 2;
    if (c.per_tok) m.model["num_experts_per_tok"] = *c.per_tok;
    if (c.layer_types) m.model["layer_types"] = {"full_attention", "full_attention"};
    // The router has 2*H values, which matches num_experts*hidden, so only layer 0 gets experts.
    m.t[L(0, "mlp.gate.weight")] = fill(2 * H);
    for (int e = 0; e < 2; ++e)
      for (const char* p : {"gate_proj", "up_proj", "down_proj"})
        m.t[L(0, "mlp.experts." + std::to_string(e) + "." + p + ".weight")] = fill(16 * H);
    const ModelWeights w = m.materialize();
    const Moe& moe = std::get<Moe>(w.layers[0].ffn);
    ASSERT_EQ(moe.experts.size(), 2u);
    EXPECT_EQ(values(moe.experts[1].up), m.t[L(0, "mlp.experts.1.up_proj.weight")]);
    EXPECT_EQ(values(moe.router), m.t[L(0, "mlp.gate.weight")]);
    EXPECT_EQ(moe.top_k, c.top_k);
    EXPECT_EQ(moe.sigmoid_scores, c.sigmoid);
    // Layer 1 has no router tensor, so it stays dense despite num_experts.
    EXPECT_TRUE(std::holds_alternative<Dense>(w.layers[1].ffn));
  }
  // Without num_experts a router tensor is ignored.
  Written m = attention_model();
  // A 3-value router would fail the size check if experts were enabled. Without num_experts it is
  // never checked.
  m.t[L(0, "mlp.gate.weight")] = fill(3);
  EXPECT_TRUE(std::holds_alternative<Dense>(m.materialize().layers[0].ffn));
}

TEST(MaterializeLayers, LayerScalarIsTheFirstFiniteValue) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Expected results: {NaN, 0.5} gives 0.5 because NaN is skipped; {inf} and {-inf, NaN} have no
  // finite value and give 1.0; empty and absent also give 1.0; {2, 3} takes the first, 2.0.
  const std::vector<std::pair<std::optional<std::vector<float>>, float>> cases{
      {std::vector<float>{nan, 0.5f}, 0.5f}, {std::vector<float>{inf}, 1.0f},
      {std::vector<float>{-inf, nan}, 1.0f}, {std::vector<float>{}, 1.0f},
      {std::vector<float>{2.0f, 3.0f}, 2.0f}, {std::nullopt, 1.0f}};
  for (const auto& [tensor, expected] : cases) {
    Written m = attention_model();
    if (tensor) m.t[L(0, "layer_scalar")] = *tensor;
    EXPECT_EQ(m.materialize().layers[0].layer_scalar, expected);
  }
}

TEST(MaterializeLayers, GemmaThreeNSparsityCoversTheFirstTenOfThirtyLayers) {
  struct Case {
    std::size_t layers;
    std::string family;
    std::size_t sparse;
  };
  // Sparsity 0.95 applies to the first 10 layers only for the two Gemma-3n ids with 30 layers.
  // With 29 layers, or under the Gemma-4 id, every layer gets 0.
  for (const Case& c : {Case{30, kG3n, 10}, Case{29, kG3n, 0}, Case{30, "gemma/gemma-3n-e4b-it", 10},
                        Case{30, "gemma/gemma-4-e2b-it", 0}}) {
    SCOPED_TRACE(c.family + " " + std::to_string(c.layers));
    Written m = attention_stack(c.layers);
    const ModelWeights w = m.materialize(c.family);
    for (std::size_t i = 0; i < c.layers; ++i)
      EXPECT_EQ(w.layers[i].activation_sparsity, i < c.sparse ? 0.95f : 0.0f) << i;
  }
}

TEST(MaterializeLayers, GemmaExtrasAreLoaded) {
  Written m = gemma_model();
  const ModelWeights w = m.materialize(kG3n);
  const LayerWeights& l = w.layers[0];
  ASSERT_TRUE(l.ple && l.altup && l.laurel);
  EXPECT_EQ(values(l.ple->gate), m.t[L(0, "per_layer_input_gate.weight")]);
  EXPECT_EQ(values(l.altup->prediction_coefs), m.t[L(0, "altup.prediction_coefs.weight")]);
  EXPECT_EQ(l.altup->correct_output_scale, m.t[L(0, "altup.correct_output_scale")]);
  // Rank 2 is derived from the LAuReL left length: 2*H / H.
  EXPECT_EQ(l.laurel->rank, 2u);
  ASSERT_TRUE(w.ple);
  EXPECT_EQ(w.ple->ple_dim, 2u);
  EXPECT_EQ(std::vector<float>(w.ple->embed->span().begin(), w.ple->embed->span().end()),
            m.t["model.embed_tokens_per_layer.weight"]);
  ASSERT_EQ(w.altup_projections.size(), 3u);
  ASSERT_EQ(w.altup_unembed_projections.size(), 3u);
  EXPECT_EQ(values(w.altup_unembed_projections[2]), m.t["model.altup_unembed_projections.2.weight"]);

  // Without any of them the records stay empty.
  const ModelWeights plain = attention_model().materialize(kG3n);
  EXPECT_FALSE(plain.layers[0].ple || plain.layers[0].altup || plain.layers[0].laurel || plain.ple);
  EXPECT_TRUE(plain.altup_projections.empty() && plain.altup_unembed_projections.empty());
}

// ---------------------------------------------------------------- model level

TEST(MaterializeModel, OutputHeadTiesByFamilyAndConfig) {
  struct Case {
    std::string family;
    std::optional<bool> tie;
    // The head tensor is expected only for untied qwen3.5 and lfm2. Every other row expects the
    // embedding's buffer to be shared.
    const char* head;  // tensor the head holds; nullptr: the embedding's own buffer
  };
  const std::vector<Case> cases{
      {"qwen/qwen3-1.7b", false, nullptr},  // Qwen3 always ties
      {"qwen/qwen3.5-2b", false, "output.weight"},
      {"qwen/qwen3.5-2b", true, nullptr},
      {"qwen/qwen3.5-2b", std::nullopt, nullptr},
      {"lfm/lfm2-350m", false, "output.weight"},
      {"gemma/gemma-4-e2b-it", false, nullptr},
      {kG3n, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family);
    Written m = attention_model();
    if (c.tie) m.model["tie_word_embeddings"] = *c.tie;
    // Both candidate head tensors exist. Where a separate head is expected, it is output.weight,
    // so that name is chosen over lm_head.weight.
    m.t["output.weight"] = fill(kVocab * H);
    m.t["lm_head.weight"] = fill(kVocab * H);
    const ModelWeights w = m.materialize(c.family);
    if (c.head) {
      EXPECT_NE(w.lm_head.data.get(), w.embed.data.get());
      EXPECT_EQ(values(w.lm_head), m.t[c.head]);
    } else {
      EXPECT_EQ(w.lm_head.data.get(), w.embed.data.get());
    }
  }
  // An untied head without a head tensor falls back to the embedding names,
  // loaded as a matrix of its own.
  Written m = attention_model();
  m.model["tie_word_embeddings"] = false;
  // With only lm_head.weight present, it becomes the untied head.
  m.t["lm_head.weight"] = fill(kVocab * H);
  EXPECT_EQ(values(m.materialize("qwen/qwen3.5-2b").lm_head), m.t["lm_head.weight"]);
  m.t.erase("lm_head.weight");
  // With no head tensor, the embedding is loaded again as a separate buffer: different pointer,
  // same values.
  const ModelWeights w = m.materialize("qwen/qwen3.5-2b");
  EXPECT_NE(w.lm_head.data.get(), w.embed.data.get());
  EXPECT_EQ(values(w.lm_head), values(w.embed));
}

TEST(MaterializeModel, LargeGemmaWithoutPerLayerEmbeddingsIsRefused) {
  // No layers: the model-level checks run on their own.
  Written m;
  // Zero layers means the error can only come from the model-level PLE checks. The hidden size of
  // 2048 puts the model in the range where PLE is required.
  m.model = base_model(0);
  m.model["hidden_size"] = 2048;
  add_model_level(m.t);
  EXPECT_EQ(m.error(kG3n),
            "format: gemma/gemma-3n-e2b-it: codebook PLE required (embed_tokens_per_layer=format: missing tensor "
            "(tried model.language_model.embed_tokens_per_layer.weight, "
            "language_model.model.embed_tokens_per_layer.weight, model.embed_tokens_per_layer.weight), "
            "per_layer_model_projection=format: missing tensor (tried model.per_layer_model_projection.weight, "
            "model.language_model.per_layer_model_projection.weight, "
            "language_model.model.per_layer_model_projection.weight), per_layer_projection_norm=missing)");
  // After these additions, only the model projection is still missing, and the message reports the
  // other two parts as ok.
  m.t["model.per_layer_projection_norm.weight"] = fill(2);
  m.t["model.embed_tokens_per_layer.weight"] = fill(8);
  EXPECT_EQ(m.error("gemma/gemma-4-e2b-it"),
            "format: gemma/gemma-4-e2b-it: codebook PLE required (embed_tokens_per_layer=ok, "
            "per_layer_model_projection=format: missing tensor (tried model.per_layer_model_projection.weight, "
            "model.language_model.per_layer_model_projection.weight, "
            "language_model.model.per_layer_model_projection.weight), per_layer_projection_norm=ok)");
  // Smaller models, and other families, simply go without.
  EXPECT_EQ(m.error("gemma/gemma-3-1b-it"), "");
  // At hidden 512 the same gemma-3n rules accept the model and simply leave PLE empty.
  m.model["hidden_size"] = 512;
  EXPECT_FALSE(m.materialize(kG3n).ple);
}

TEST(MaterializeModel, OptionalProjectorHeads) {
  Written m = attention_model();
  ModelWeights w = m.materialize();
  // Both heads are optional: absent tensors give empty records, not errors.
  EXPECT_FALSE(w.mm_projector || w.action_head);
  // Odd lengths show that these heads are loaded whatever their length.
  m.t["multi_modal_projector.linear.weight"] = fill(6);
  m.t["policy.action_out.weight"] = fill(5);
  w = m.materialize();
  ASSERT_TRUE(w.mm_projector && w.action_head);
  EXPECT_EQ(values(*w.mm_projector), m.t["multi_modal_projector.linear.weight"]);
  EXPECT_EQ(values(*w.action_head), m.t["policy.action_out.weight"]);
}

// ---------------------------------------------------------------- real bundles

TEST(MaterializeFixtures, EveryTinyModelMaterialises) {
  KIVO_REQUIRE_FIXTURES();
  std::size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(testing::fixtures_dir() / "models")) {
    const auto dir = entry.path();
    // Only directories whose names end in "_tiny" count toward seen.
    if (!entry.is_directory() || !dir.filename().string().ends_with("_tiny")) continue;
    SCOPED_TRACE(dir.filename().string());
    ++seen;
    // The family comes from the bundle path, and the check below requires that one was found.
    const auto family = family::infer_family_path(dir);
    ASSERT_TRUE(family.has_value());
    const Bundle b = load_bundle(dir);
    const ModelConfig& c = b.model;
    ModelWeights w;
    ASSERT_NO_THROW(w = materialize_with_config(b, model_rules(*family, c), c));
    ASSERT_EQ(w.layers.size(), c.num_layers);
    const std::uint64_t shared = c.num_kv_shared_layers.value_or(0);
    for (std::size_t i = 0; i < w.layers.size(); ++i) {
      const std::string t = layer_type_str(c, i);
      const LayerOp& op = w.layers[i].op;
      if (t.find("conv") != std::string::npos) {
        ASSERT_TRUE(std::holds_alternative<Conv>(op)) << i;
        // A conv layer's kernel size must match conv_l_cache, or 3 when that key is absent.
        EXPECT_EQ(std::get<Conv>(op).kernel_size, c.conv_l_cache.value_or(3));
      } else if (t.find("linear_attention") != std::string::npos) {
        ASSERT_TRUE(std::holds_alternative<LinearAttention>(op)) << i;
      } else {
        ASSERT_TRUE(std::holds_alternative<Attention>(op)) << i;
        const Attention& a = std::get<Attention>(op);
        EXPECT_EQ(a.kind, t.find("sliding") != std::string::npos ? AttnKind::Sliding : AttnKind::Full) << i;
        // k exists only for layers before the shared tail: layer i keeps its projections exactly
        // when i + shared < num_layers.
        EXPECT_EQ(a.k.has_value(), i + shared < c.num_layers) << i;
      }
      EXPECT_EQ(w.layers[i].attn_norm.size(), c.hidden_size);
    }
    EXPECT_EQ(w.final_norm.size(), c.hidden_size);
    EXPECT_EQ(w.lm_head.data.get(), w.embed.data.get());  // every fixture ties its head
    EXPECT_EQ(w.embed.len(), c.vocab_size * c.hidden_size);

    const std::string_view id = *family;
    const family::Family f = family::family_of_id(id);
    // A PLE record is expected exactly for Gemma-3n and Gemma-4 fixtures, while AltUp projections
    // are expected for Gemma-3n only.
    const bool gemma_ext = f == family::Family::Gemma3n || f == family::Family::Gemma4;
    EXPECT_EQ(w.ple.has_value(), gemma_ext);
    EXPECT_EQ(!w.altup_projections.empty(), f == family::Family::Gemma3n);
    if (f == family::Family::Gemma3n) {
      for (std::size_t i = 0; i < w.layers.size(); ++i) {
        EXPECT_TRUE(w.layers[i].altup && w.layers[i].laurel) << i;
        EXPECT_EQ(w.layers[i].activation_sparsity, i < 10 ? 0.95f : 0.0f) << i;
      }
    }
    if (f == family::Family::Gemma4) {
      const auto scaled = std::count_if(w.layers.begin(), w.layers.end(),
                                        [](const LayerWeights& l) { return l.layer_scalar != 1.0f; });
      // At least one Gemma-4 layer must carry a scalar other than the 1.0 default, which shows the
      // tensor was read.
      EXPECT_GT(scaled, 0);
    }
    if (id == "lfm/lfm2-8b-a1b") {
      // In this fixture, layer 0 is dense and every later layer is MoE with 8 experts and top-2
      // routing.
      EXPECT_TRUE(std::holds_alternative<Dense>(w.layers[0].ffn));
      for (std::size_t i = 1; i < w.layers.size(); ++i) {
        ASSERT_TRUE(std::holds_alternative<Moe>(w.layers[i].ffn)) << i;
        EXPECT_EQ(std::get<Moe>(w.layers[i].ffn).experts.size(), 8u);
        EXPECT_EQ(std::get<Moe>(w.layers[i].ffn).top_k, 2u);
      }
    }
    if (f == family::Family::Qwen35) {
      // Layer 1 must be an attention layer: std::get throws otherwise, and its query must be
      // gated.
      EXPECT_TRUE(std::get<Attention>(w.layers[1].op).gated);
    }
  }
  // Exactly seven tiny fixtures are expected, so a missing or extra directory fails the test.
  EXPECT_EQ(seen, 7u);
}

// ---------------------------------------------------------------- codebooks

TEST(MaterializeCodebooks, RotatedFourBitQwen3ShapedBundle) {
  // Qwen3-like shapes: 4 query heads of width 16 over hidden 64, and 2 KV heads, so k and v have
  // 32 rows.
  constexpr std::uint64_t hidden = 64, heads = 4, hd = 16, kv = 2, inter = 128, vocab = 96, layers = 2;
  BundleWriter w;
  w.config()["hadamard_seed"] = 4242;
  w.model() = {{"hidden_size", hidden},   {"num_layers", layers},  {"num_attention_heads", heads},
               {"num_kv_heads", kv},      {"head_dim", hd},        {"intermediate_size", inter},
               {"vocab_size", vocab},     {"context_length", 128}, {"tie_word_embeddings", true}};
  // The fixed seed keeps the random matrices, and therefore the decoded comparison, the same on
  // every run.
  std::mt19937 rng(7);
  std::normal_distribution<float> dist(0.0f, 0.05f);
  std::map<std::string, WrittenCodebook> written;
  // Each matrix is drawn from N(0, 0.05), encoded with group size 32 and rotation, and its
  // WrittenCodebook is kept under its name for the comparison below.
  const auto cb = [&](const std::string& name, std::uint64_t rows, std::uint64_t cols) {
    std::vector<float> m(rows * cols);
    for (float& x : m) x = dist(rng);
    CodebookForm form;
    form.group_size = 32;
    form.rotate = true;
    written[name] = w.add_codebook(name, form, rows, cols, m);
  };
  // Norms stay raw f32 ones and are not encoded.
  const auto raw = [&](const std::string& name, std::uint64_t n) {
    const std::vector<float> v(n, 1.0f);
    w.add_raw_f32(name, {n}, v);
  };
  for (std::size_t i = 0; i < layers; ++i) {
    cb(L(i, "self_attn.q_proj.weight"), heads * hd, hidden);
    cb(L(i, "self_attn.k_proj.weight"), kv * hd, hidden);
    cb(L(i, "self_attn.v_proj.weight"), kv * hd, hidden);
    cb(L(i, "self_attn.o_proj.weight"), hidden, heads * hd);
    cb(L(i, "mlp.gate_proj.weight"), inter, hidden);
    cb(L(i, "mlp.up_proj.weight"), inter, hidden);
    cb(L(i, "mlp.down_proj.weight"), hidden, inter);
    raw(L(i, "input_layernorm.weight"), hidden);
    raw(L(i, "post_attention_layernorm.weight"), hidden);
    // q_norm and k_norm are per-head vectors of length hd.
    raw(L(i, "self_attn.q_norm.weight"), hd);
    raw(L(i, "self_attn.k_norm.weight"), hd);
  }
  cb("model.embed_tokens.weight", vocab, hidden);
  raw("model.norm.weight", hidden);
  TempDir tmp;
  w.write(tmp / "qwen3-0.6b_q4");
  const Bundle b = load_bundle(tmp / "qwen3-0.6b_q4");
  const ModelWeights mw = materialize_with_config(b, model_rules("qwen/qwen3-0.6b", b.model), b.model);

  const auto check = [&](const MatWeight& m, const std::string& name) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(m.rotation_seed.has_value());  // un-rotated while loading
    // The writer's expected values are what a correct decode and un-rotation must reproduce.
    const auto& expected = written.at(name).expected;
    ASSERT_EQ(m.len(), expected.size());
    double worst = 0;
    // The largest absolute element difference must stay below 1e-5.
    for (std::size_t j = 0; j < expected.size(); ++j) worst = std::max(worst, std::abs(m.span()[j] - expected[j]));
    EXPECT_LT(worst, 1e-5);
  };
  for (std::size_t i = 0; i < layers; ++i) {
    const Attention& a = op_of<Attention>(mw, i);
    check(a.q, L(i, "self_attn.q_proj.weight"));
    check(*a.k, L(i, "self_attn.k_proj.weight"));
    check(*a.v, L(i, "self_attn.v_proj.weight"));
    check(a.o, L(i, "self_attn.o_proj.weight"));
    EXPECT_EQ(a.kind, AttnKind::Full);
    EXPECT_FALSE(a.gated);
    EXPECT_EQ(a.q_norm->size(), hd);
    const Dense& d = std::get<Dense>(mw.layers[i].ffn);
    check(d.gate, L(i, "mlp.gate_proj.weight"));
    check(d.up, L(i, "mlp.up_proj.weight"));
    check(d.down, L(i, "mlp.down_proj.weight"));
  }
  check(mw.embed, "model.embed_tokens.weight");
  // tie_word_embeddings is true, so the head shares the embedding's decoded buffer.
  EXPECT_EQ(mw.lm_head.data.get(), mw.embed.data.get());
}

}  // namespace
}  // namespace kivo
