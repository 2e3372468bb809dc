// Session construction: model id, refusals, family defaults and switches,
// the memory the session keeps, load figures, fixture bundles, and the
// weight upload on the CUDA backend (through the test double).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "format/bundle.hpp"
#include "bundle_writer.hpp"
#include "kivo/kernel/compute.hpp"
#include "kivo/kernel/error.hpp"
#include "expect_error.hpp"
#include "model/family.hpp"
#include "model_writer.hpp"
#include "profile.hpp"
#include "model/rules.hpp"
#include "session/session.hpp"
#include "test_paths.hpp"

#ifdef KIVO_CUDA_DOUBLE_DIR
#include "../kernel/cuda_rerun.hpp"
#endif

namespace kivo {
namespace {

using nlohmann::json;
using testing::BundleWriter;
using testing::ModelShape;
using testing::TempDir;
using testing::expect_error;

Session build_at(const std::filesystem::path& dir, ComputeMode compute = ComputeMode::Cpu,
                 bool profile = false) {
  SessionBuilder b = SessionBuilder::create();
  b.path = dir;
  b.compute = compute;
  b.profile = profile;
  return std::move(b).build();
}

// A complete small model for the record edits given, written under dir.
std::filesystem::path write_model(const std::filesystem::path& dir, const json& model_edits = {},
                                  const ModelShape& shape = {}) {
  BundleWriter w;
  for (auto& [k, v] : model_edits.items()) {  // null: remove the field
    if (v.is_null()) w.model().erase(k);
    else w.model()[k] = v;
  }
  testing::add_model_tensors(w, shape);
  w.write(dir);
  return dir;
}

TEST(SessionBuilder, DefaultsAndAMissingPath) {
  SessionBuilder b = SessionBuilder::create();
  EXPECT_EQ(b.model_id, "gemma/gemma-4-e2b-it");
  EXPECT_FALSE(b.path);
  EXPECT_FALSE(b.model_id_fixed);
  EXPECT_FALSE(b.profile);
  EXPECT_EQ(b.compute, ComputeMode::Auto);

  // Refused before anything is read: not even the load profile is touched.
  load_profile_begin(true);
  load_profile_set_bundle(42.0);
  const EngineError e = expect_error([&] { (void)std::move(b).build(); });
  EXPECT_EQ(e.kind(), ErrorKind::InvalidParam);
  EXPECT_EQ(e.message(), "model path required");
  EXPECT_EQ(load_profile_take().bundle_ms, 42.0);
}

TEST(SessionBuilder, ModelIdFromTheDirectoryName) {
  TempDir tmp;
  struct Case {
    std::filesystem::path dir;
    std::optional<std::string> fixed_id;
    std::string family;
  };
  const std::filesystem::path bad_utf8 = tmp / "\xff";
  std::filesystem::create_directories(bad_utf8);
  const std::vector<Case> cases = {
      {tmp / "lfm2-1.2b_q4", std::nullopt, "lfm/lfm2-1.2b"},
      {tmp / "qwen3-0.6b_tiny", std::nullopt, "qwen/qwen3-0.6b"},
      {tmp / "my-model", std::nullopt, "gemma/gemma-4-e2b-it"},
      // A path that is not UTF-8 is not matched, however its last name reads.
      {bad_utf8 / "qwen3-0.6b", std::nullopt, "gemma/gemma-4-e2b-it"},
      {tmp / "lfm2-350m", std::string("qwen/qwen3-0.6b"), "qwen/qwen3-0.6b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir.string());
    write_model(c.dir);
    SessionBuilder b = SessionBuilder::create();
    b.path = c.dir;
    b.compute = ComputeMode::Cpu;
    if (c.fixed_id) {
      b.model_id = *c.fixed_id;
      b.model_id_fixed = true;
    }
    const Session s = std::move(b).build();
    EXPECT_EQ(s.family, c.family);
    // The session refers to the table's own copy of the id.
    ASSERT_NE(family::find_model(c.family), nullptr);
    EXPECT_EQ(s.family.data(), family::find_model(c.family)->id.data());
  }
}

TEST(SessionBuilder, RefusalsCarryKindAndText) {
  TempDir tmp;
  const std::string deltanet =
      ": requires model.layer_types with Gated DeltaNet / linear_attention (dense-only bundles "
      "are unsupported until DeltaNet lands)";
  const std::string gemma4_fill =
      " required after Gemma-4 architecture fill (re-quantize with current model config_from_hf)";
  const std::string moe = ": MoE family requires model.num_experts > 0 in bundle config";

  struct Case {
    const char* what;
    std::string dir_name;
    json model;  // record edits; null removes a field
    std::optional<std::string> fixed_id;
    ErrorKind kind;
    std::string message;
  };
  // Records without layers: every refusal here comes before materialisation.
  const json none = {{"num_layers", 0}};
  auto with = [&](json extra) {
    json m = none;
    m.update(extra);
    return m;
  };
  const std::vector<Case> cases = {
      {"id not in the table (exact bytes)", "x", none, std::string("Qwen/Qwen3-0.6B"),
       ErrorKind::UnsupportedFamily, "Qwen/Qwen3-0.6B"},
      {"gemma-4 rotary factor 0", "gemma-4-e2b-it", with({{"partial_rotary_factor", 0.0}}), {},
       ErrorKind::Unsupported, "gemma/gemma-4-e2b-it: model.partial_rotary_factor" + gemma4_fill},
      {"gemma-4 rotary factor above 1", "gemma-4-e4b-it", with({{"partial_rotary_factor", 1.01}}), {},
       ErrorKind::Unsupported, "gemma/gemma-4-e4b-it: model.partial_rotary_factor" + gemma4_fill},
      {"gemma-4 narrow, no heads", "gemma-4-e2b-it",
       with({{"hidden_size", 640}, {"num_attention_heads", 0}}), {}, ErrorKind::Unsupported,
       "gemma/gemma-4-e2b-it: model.head_dim" + gemma4_fill},
      {"gemma-4 narrow, head width divides to 0", "gemma-4-e2b-it",
       with({{"hidden_size", 2}, {"num_attention_heads", 4}}), {}, ErrorKind::Unsupported,
       "gemma/gemma-4-e2b-it: model.head_dim" + gemma4_fill},
      {"qwen3.5 without layer_types", "qwen3.5-0.8b", none, {}, ErrorKind::Unsupported,
       "qwen/qwen3.5-0.8b" + deltanet},
      {"qwen3.5 all full attention", "qwen3.5-2b",
       with({{"layer_types", {"full_attention", "FULL_attention"}}}), {}, ErrorKind::Unsupported,
       "qwen/qwen3.5-2b" + deltanet},
      {"bonsai dense", "bonsai-27b", with({{"layer_types", {"attention"}}}), {},
       ErrorKind::Unsupported, "bonsai/bonsai-27b" + deltanet},
      {"MoE without num_experts", "lfm2-8b-a1b", none, {}, ErrorKind::Unsupported,
       "lfm/lfm2-8b-a1b" + moe},
      {"MoE with 0 experts", "lfm2-8b-a1b", with({{"num_experts", 0}}), {}, ErrorKind::Unsupported,
       "lfm/lfm2-8b-a1b" + moe},
      {"second MoE row", "inkling-small", none, {}, ErrorKind::Unsupported,
       "inkling/inkling-small" + moe},
      {"more layers than tensors", "qwen3-0.6b", with({{"num_layers", 1000000000000ull}}), {},
       ErrorKind::Format, "model.num_layers 1000000000000 exceeds the 0 tensors of the bundle"},
      // An absurd count sizes no default layer list, and the checks that do
      // not depend on it still come first.
      {"gemma-3 with more layers than tensors", "gemma-3-1b-it", with({{"num_layers", 1ull << 60}}), {},
       ErrorKind::Format, "model.num_layers 1152921504606846976 exceeds the 0 tensors of the bundle"},
      {"gemma-4 refusal before the layer count", "gemma-4-e2b-it",
       with({{"num_layers", 1ull << 60}, {"partial_rotary_factor", 0.0}}), {}, ErrorKind::Unsupported,
       "gemma/gemma-4-e2b-it: model.partial_rotary_factor" + gemma4_fill},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BundleWriter w;
    w.model().update(c.model);
    for (auto& [k, v] : c.model.items())
      if (v.is_null()) w.model().erase(k);
    const auto dir = tmp / c.dir_name;
    std::filesystem::remove_all(dir);
    w.write(dir);
    SessionBuilder b = SessionBuilder::create();
    b.path = dir;
    b.compute = ComputeMode::Cpu;
    if (c.fixed_id) {
      b.model_id = *c.fixed_id;
      b.model_id_fixed = true;
    }
    const EngineError e = expect_error([&] { (void)std::move(b).build(); });
    EXPECT_EQ(e.kind(), c.kind) << e.display();
    EXPECT_EQ(e.message(), c.message);
  }
}

TEST(SessionBuilder, FailuresOfTheStepsItCalls) {
  TempDir tmp;
  // Bundle loading: the loader's own error.
  std::filesystem::create_directories(tmp / "qwen3-0.6b");
  EngineError e = expect_error([&] { (void)build_at(tmp / "qwen3-0.6b"); });
  EXPECT_EQ(e.display(), "format: missing config.json in " + (tmp / "qwen3-0.6b").string());

  // The tokenizer: a broken tokenizer.json ends the build with its load error.
  const auto tok_dir = write_model(tmp / "qwen3-1.7b");
  testing::write_file(tok_dir / "tokenizer.json", "{not json");
  const EngineError tok = expect_error([&] { (void)BundleTokenizer::try_load(tok_dir); });
  e = expect_error([&] { (void)build_at(tok_dir); });
  EXPECT_EQ(e.kind(), tok.kind());
  EXPECT_EQ(e.display(), tok.display());

  // Materialisation: a missing required tensor.
  BundleWriter w;
  w.model()["num_layers"] = 2;
  testing::add_model_tensors(w);
  w.config()["tensors"].erase("blk.1.attn_q.weight");
  w.write(tmp / "lfm2-350m");
  e = expect_error([&] { (void)build_at(tmp / "lfm2-350m"); });
  EXPECT_EQ(e.kind(), ErrorKind::Format);
  EXPECT_THAT(e.message(), ::testing::StartsWith("missing tensor (tried blk.1.attn_q.weight, "));
}

// The filled record, as JSON so that a case states only the fields it expects.
json filled(std::string_view family, const json& model) {
  BundleWriter w;
  w.model() = model;
  TempDir tmp;
  w.write(tmp.path());
  ModelConfig cfg = load_bundle(tmp.path()).model;
  fill_family_defaults(cfg, family::family_of_id(family));
  return model_config_to_json(cfg);
}

std::vector<std::string> full_at(std::size_t n, std::set<std::size_t> full) {
  std::vector<std::string> v(n, "sliding_attention");
  for (std::size_t i : full) v[i] = "full_attention";
  return v;
}

TEST(SessionBuilder, FamilyDefaultsFillOnlyWhatIsMissing) {
  const json base = {{"hidden_size", 640}, {"num_layers", 6},       {"num_attention_heads", 4},
                     {"num_kv_heads", 1},  {"intermediate_size", 8}, {"vocab_size", 8},
                     {"context_length", 8}};
  auto rec = [&](json edits) {
    json m = base;
    if (edits.is_object()) m.update(edits);
    return m;
  };
  struct Case {
    const char* what;
    std::string family;
    json model;
    json expect;  // fields of the result; null: the field is absent
  };
  const std::vector<Case> cases = {
      {"gemma-4 wide, everything absent", "gemma/gemma-4-e2b-it",
       rec({{"hidden_size", 1536}, {"num_layers", 35}}),
       {{"layer_types", full_at(35, {4, 9, 14, 19, 24, 29, 34})},
        {"sliding_window", 512},
        {"partial_rotary_factor", 0.25},
        {"head_dim", 256},
        {"global_head_dim", 512},
        {"num_kv_shared_layers", 20}}},
      {"gemma-4 wide, zeros and explicit values", "gemma/gemma-4-e4b-it",
       rec({{"hidden_size", 2560},
            {"num_layers", 5},
            {"head_dim", 0},
            {"global_head_dim", 0},
            {"sliding_window", 0},
            {"num_kv_shared_layers", 0},
            {"partial_rotary_factor", 0.0},
            {"layer_types", {"full_attention", "full_attention", "full_attention", "full_attention",
                             "full_attention"}}}),
       {{"head_dim", 256},
        {"global_head_dim", 512},
        {"sliding_window", 512},
        {"num_kv_shared_layers", 0},
        {"partial_rotary_factor", 0.0},
        {"layer_types", std::vector<std::string>(5, "full_attention")}}},
      {"gemma-4 narrow", "gemma/gemma-4-e2b-it", rec({}),
       {{"head_dim", 160}, {"global_head_dim", 160}, {"num_kv_shared_layers", nullptr},
        {"layer_types", full_at(6, {4})}}},
      {"gemma-4 narrow keeps a given head width, wrong-length list replaced", "gemma/gemma-4-e2b-it",
       rec({{"head_dim", 32}, {"sliding_window", 8}, {"layer_types", {"full_attention"}}}),
       {{"head_dim", 32}, {"global_head_dim", 32}, {"sliding_window", 8},
        {"layer_types", full_at(6, {4})}}},
      {"gemma-4 narrow without heads", "gemma/gemma-4-e2b-it", rec({{"num_attention_heads", 0}}),
       {{"head_dim", nullptr}, {"global_head_dim", nullptr}}},
      {"gemma-3 text", "gemma/gemma-3-1b-it", rec({{"num_layers", 26}}),
       {{"layer_types", full_at(26, {5, 11, 17, 23})},
        {"sliding_window", 512},
        {"hidden_act", "gelu_pytorch_tanh"},
        {"head_dim", nullptr},
        {"partial_rotary_factor", nullptr}}},
      {"gemma-3 keeps its activation, fills an empty one", "gemma/gemma-3-270m-it",
       rec({{"hidden_act", ""}}), {{"hidden_act", "gelu_pytorch_tanh"}}},
      {"gemma-3 keeps a given activation", "gemma/gemma-3-270m-it", rec({{"hidden_act", "silu"}}),
       {{"hidden_act", "silu"}}},
      {"gemma-3n wide, 30 layers", "gemma/gemma-3n-e2b-it",
       rec({{"hidden_size", 2048}, {"num_layers", 30}}),
       {{"num_kv_shared_layers", 10},
        {"head_dim", 256},
        {"global_head_dim", nullptr},
        {"sliding_window", 512},
        {"hidden_act", "gelu_pytorch_tanh"},
        {"layer_types", full_at(30, {4, 9, 14, 19, 24, 29})}}},
      {"gemma-3n wide, 18 layers", "gemma/gemma-3n-e4b-it",
       rec({{"hidden_size", 2048}, {"num_layers", 18}}), {{"num_kv_shared_layers", 0}}},
      {"gemma-3n wide keeps an explicit 0 shared", "gemma/gemma-3n-e2b-it",
       rec({{"hidden_size", 2048}, {"num_layers", 30}, {"num_kv_shared_layers", 0}}),
       {{"num_kv_shared_layers", 0}}},
      {"gemma-3n narrow", "gemma/gemma-3n-e2b-it", rec({{"num_layers", 30}}),
       {{"num_kv_shared_layers", nullptr}, {"head_dim", nullptr}}},
      {"qwen3.5 rotary factor", "qwen/qwen3.5-0.8b", rec({}),
       {{"partial_rotary_factor", 0.25}, {"layer_types", nullptr}}},
      {"qwen3.5 keeps a given factor", "qwen/qwen3.5-2b", rec({{"partial_rotary_factor", 0.5}}),
       {{"partial_rotary_factor", 0.5}}},
      {"other families untouched", "lfm/lfm2-350m", rec({}),
       {{"layer_types", nullptr}, {"sliding_window", nullptr}, {"hidden_act", nullptr},
        {"partial_rotary_factor", nullptr}, {"head_dim", nullptr}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const json got = filled(c.family, c.model);
    for (auto& [k, v] : c.expect.items()) {
      if (v.is_null()) EXPECT_FALSE(got.contains(k)) << k << " = " << got[k];
      else EXPECT_EQ(got.value(k, json()), v) << k;
    }
  }
}

TEST(SessionBuilder, Gemma4RotaryFactorInterval) {
  ModelConfig cfg;
  cfg.head_dim = 64;
  for (float f : {1.0f, 0.5f, 1e-6f}) {
    cfg.partial_rotary_factor = f;
    EXPECT_NO_THROW(check_family_config(cfg, *family::find_model("gemma/gemma-4-e2b-it"))) << f;
  }
  for (float f : {0.0f, -0.25f, 1.0001f, std::nanf("")}) {
    cfg.partial_rotary_factor = f;
    const EngineError e =
        expect_error([&] { check_family_config(cfg, *family::find_model("gemma/gemma-4-e2b-it")); });
    EXPECT_THAT(e.message(), ::testing::HasSubstr("model.partial_rotary_factor required")) << f;
  }
}

TEST(SessionBuilder, BuildAppliesTheDefaults) {
  TempDir tmp;
  // A wide Gemma-4 record with every optional field left out; tensors one
  // wide where the width is free, so the bundle stays small.
  const auto dir = write_model(tmp / "gemma-4-e2b-it_q4",
                               {{"hidden_size", 1536}, {"num_layers", 35}, {"num_attention_heads", 8}},
                               ModelShape{.q_dim = 1, .kv_dim = 1, .ffn_dim = 1, .ple_dim = 1});
  const Session s = build_at(dir);
  const ModelConfig& c = s.config;
  ASSERT_TRUE(c.layer_types);
  EXPECT_EQ(*c.layer_types, full_at(35, {4, 9, 14, 19, 24, 29, 34}));
  EXPECT_EQ(c.sliding_window, 512u);
  EXPECT_EQ(c.partial_rotary_factor, 0.25f);
  EXPECT_EQ(c.head_dim, 256u);
  EXPECT_EQ(c.global_head_dim, 512u);
  EXPECT_EQ(c.num_kv_shared_layers, 20u);
  EXPECT_EQ(s.weights.layers.size(), 35u);
  // The bundle's own record stays as written.
  EXPECT_FALSE(s.bundle.model.layer_types);

  // Qwen rotary base: absent (the record's default) becomes the family's; a given one stays.
  struct Rope {
    std::optional<double> given;
    float expect;
  };
  for (const Rope r : {Rope{std::nullopt, 1000000.0f}, Rope{5000.0, 5000.0f}}) {
    const auto q = tmp / (r.given ? "qwen3-0.6b_given" : "qwen3-0.6b");
    write_model(q, r.given ? json{{"rope_theta", *r.given}} : json::object());
    EXPECT_EQ(build_at(q).config.rope_theta, r.expect);
  }
}

TEST(SessionBuilder, FamilySwitches) {
  TempDir tmp;
  struct Case {
    std::string dir;
    json model;
    float embed_scale;
    bool gemma_norm;
    std::optional<float> softcap;
    bool gemma4, gemma3n, geglu;
  };
  const float sqrt8 = std::sqrt(8.0f);
  const std::vector<Case> cases = {
      {"gemma-3-1b-it", {}, sqrt8, true, std::nullopt, false, false, true},
      {"gemma-4-e2b-it", {}, sqrt8, false, 30.0f, true, false, true},
      {"gemma-3n-e2b-it", {}, sqrt8, false, 30.0f, false, true, true},
      {"qwen3.5-0.8b", {{"layer_types", {"linear_attention"}}}, 1.0f, true, std::nullopt, false, false,
       false},
      {"qwen3-0.6b", {{"hidden_act", "silu"}}, 1.0f, false, std::nullopt, false, false, false},
      {"lfm2-350m", {{"hidden_act", "silu"}, {"layer_types", {"conv"}}}, 1.0f, false, std::nullopt,
       false, false, false},
      {"lfm2-700m", {{"hidden_act", "GELU_tanh"}}, 1.0f, false, std::nullopt, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    const Session s = build_at(write_model(tmp / c.dir, c.model));
    EXPECT_EQ(s.rules.id.data(), s.family.data());
    EXPECT_EQ(s.rules.embed_scale, c.embed_scale);
    EXPECT_EQ(s.rules.gemma_norm, c.gemma_norm);
    EXPECT_EQ(s.rules.logit_softcap, c.softcap);
    EXPECT_EQ(s.rules.family == family::Family::Gemma4, c.gemma4);
    EXPECT_EQ(s.rules.family == family::Family::Gemma3n, c.gemma3n);
    EXPECT_EQ(s.rules.altup_streams, c.gemma3n);
    EXPECT_EQ(s.rules.unit_v_norm, c.gemma4 || c.gemma3n);
    EXPECT_EQ(s.rules.full.scale == AttnScale::One, c.gemma4 || c.gemma3n);
    EXPECT_EQ(s.rules.geglu, c.geglu);
    EXPECT_FALSE(s.use_cuda);
    EXPECT_FALSE(s.cuda);
    EXPECT_EQ(s.backend, cpu_backend_description());
    EXPECT_FALSE(s.decode_state);
    EXPECT_FALSE(s.profile);
    EXPECT_FALSE(s.profiling);
    EXPECT_EQ(s.timings.decode_ms + s.timings.prefill_ms + s.timings.attn_ms + s.timings.ffn_ms +
                  s.timings.lm_head_ms,
              0.0);
  }
}

TEST(SessionBuilder, KeepsNeitherTheTensorTableNorTheMapping) {
  TempDir tmp;
  const auto dir = write_model(tmp / "qwen3-0.6b", {{"num_layers", 2}});
  testing::write_file(
      dir / "tokenizer.json",
      R"({"added_tokens": [], "normalizer": null, "pre_tokenizer": null, "decoder": null,
          "model": {"type": "BPE", "unk_token": "<unk>", "vocab": {"a": 0, "<unk>": 1}, "merges": []}})");
  const Session s = build_at(dir);
  EXPECT_TRUE(s.bundle.tensors.empty());
  EXPECT_FALSE(s.bundle.weight_map);
  EXPECT_EQ(s.bundle.root, dir);
  EXPECT_EQ(s.bundle.model.num_layers, 2u);
  EXPECT_EQ(s.weights.layers.size(), 2u);
  EXPECT_EQ(s.weights.embed.len(), 32u * 8u);
  EXPECT_TRUE(s.tokenizer);

  // Without a tokenizer.json the session simply has none.
  EXPECT_FALSE(build_at(write_model(tmp / "qwen3-1.7b")).tokenizer);
}

TEST(SessionBuilder, LoadFiguresAndProfile) {
  TempDir tmp;
  const auto dir = write_model(tmp / "qwen3-0.6b");

  const Session off = build_at(dir, ComputeMode::Cpu, false);
  const LoadProfile first = load_profile_take();
  EXPECT_FALSE(off.profile);
  EXPECT_GT(first.bundle_ms, 0.0);
  EXPECT_GT(first.materialize_ms, 0.0);
  EXPECT_EQ(first.dequant_ms, 0.0);
  EXPECT_EQ(first.unrotate_ms, 0.0);
  EXPECT_EQ(first.cuda_upload_ms, 0.0);

  const Session on = build_at(dir, ComputeMode::Cpu, true);
  ASSERT_TRUE(on.profile);
  EXPECT_TRUE(on.profiling);
  EXPECT_FALSE(on.profile->decode);
  EXPECT_EQ(on.profile->backend, on.backend);
  const LoadProfile now = load_profile_take();
  EXPECT_EQ(on.profile->load.bundle_ms, now.bundle_ms);
  EXPECT_EQ(on.profile->load.materialize_ms, now.materialize_ms);
  EXPECT_EQ(on.profile->load.cuda_upload_ms, 0.0);
  EXPECT_TRUE(load_profile_on());

  // A failing build keeps what it recorded before the failure.
  const auto broken = tmp / "lfm2-8b-a1b";
  write_model(broken);
  EXPECT_EQ(expect_error([&] { (void)build_at(broken); }).kind(), ErrorKind::Unsupported);
  const LoadProfile failed = load_profile_take();
  EXPECT_GT(failed.bundle_ms, 0.0);
  EXPECT_EQ(failed.materialize_ms, 0.0);
  EXPECT_FALSE(load_profile_on());
}

// Weights with the extension records the two checks look at.
ModelWeights gemma_weights(std::size_t layers, bool ple, std::size_t projections, bool altup,
                           bool laurel, std::size_t bare_layer = SIZE_MAX) {
  auto mat = [] { return MatWeight{std::nullopt, std::make_shared<const AlignedBuffer>(4)}; };
  ModelWeights w;
  if (ple) w.ple = PleModel{std::make_shared<const AlignedBuffer>(4), mat(), {1.0f}, 1};
  for (std::size_t j = 0; j < projections; ++j) {
    w.altup_projections.push_back(mat());
    w.altup_unembed_projections.push_back(mat());
  }
  for (std::size_t i = 0; i < layers; ++i) {
    LayerWeights l;
    l.op = Attention{};
    l.ffn = Dense{};
    if (altup && i != bare_layer) l.altup = LayerAltUp{};
    if (laurel && i != bare_layer) l.laurel = LayerLaurel{};
    w.layers.push_back(std::move(l));
  }
  return w;
}

TEST(SessionBuilder, Gemma3nAndGemma4ExtensionChecks) {
  const std::string ple_text =
      ": codebook PLE required for Gemma-4 / Gemma-3n E2B/E4B (embed_tokens_per_layer + "
      "per_layer_model_projection + per_layer_projection_norm); refusing silent no-op";
  const std::string altup_text =
      ": Gemma-3n AltUp projections required (altup_projections + altup_unembed_projections); "
      "refusing silent no-op";
  struct Case {
    const char* what;
    std::string family;
    std::uint64_t hidden;
    ModelWeights weights;
    std::string error;  // empty: both checks pass
  };
  std::vector<Case> cases;
  cases.push_back({"gemma-4 wide without PLE", "gemma/gemma-4-e2b-it", 1024, gemma_weights(2, false, 0, false, false),
                   "gemma/gemma-4-e2b-it" + ple_text});
  cases.push_back({"gemma-4 narrow without PLE", "gemma/gemma-4-e2b-it", 1023, gemma_weights(2, false, 0, false, false), ""});
  cases.push_back({"gemma-4 wide with PLE", "gemma/gemma-4-e4b-it", 1536, gemma_weights(2, true, 0, false, false), ""});
  cases.push_back({"gemma-3n wide without PLE", "gemma/gemma-3n-e2b-it", 2048, gemma_weights(2, false, 3, true, true),
                   "gemma/gemma-3n-e2b-it" + ple_text});
  cases.push_back({"gemma-3n complete", "gemma/gemma-3n-e4b-it", 2048, gemma_weights(3, true, 3, true, true), ""});
  cases.push_back({"gemma-3n without projections", "gemma/gemma-3n-e2b-it", 2048, gemma_weights(2, true, 0, true, true),
                   "gemma/gemma-3n-e2b-it" + altup_text});
  cases.push_back({"gemma-3n with two projections", "gemma/gemma-3n-e2b-it", 2048, gemma_weights(2, true, 2, true, true),
                   "gemma/gemma-3n-e2b-it" + altup_text});
  cases.push_back({"gemma-3n layer 1 bare", "gemma/gemma-3n-e2b-it", 2048, gemma_weights(3, true, 3, true, true, 1),
                   "gemma/gemma-3n-e2b-it: Gemma-3n layer 1 missing AltUp/Laurel weights"});
  cases.push_back({"gemma-3n without LAuReL", "gemma/gemma-3n-e2b-it", 2048, gemma_weights(2, true, 3, true, false),
                   "gemma/gemma-3n-e2b-it: Gemma-3n layer 0 missing AltUp/Laurel weights"});
  cases.push_back({"gemma-3n narrow, nothing", "gemma/gemma-3n-e2b-it", 512, gemma_weights(2, false, 0, false, false), ""});
  cases.push_back({"gemma-4 needs no AltUp", "gemma/gemma-4-e2b-it", 2048, gemma_weights(2, true, 0, false, false), ""});
  cases.push_back({"other family", "gemma/gemma-3-1b-it", 4096, gemma_weights(1, false, 0, false, false), ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModelConfig cfg;
    cfg.hidden_size = c.hidden;
    const ModelRules rules = model_rules(c.family, cfg);
    auto both = [&] {
      require_gemma4_ple(c.weights, rules);
      require_gemma3n_altup(c.weights, rules);
    };
    if (c.error.empty()) {
      EXPECT_NO_THROW(both());
    } else {
      const EngineError e = expect_error(both);
      EXPECT_EQ(e.kind(), ErrorKind::Format);
      EXPECT_EQ(e.message(), c.error);
    }
  }

  // Through a build: a wide Gemma-3n bundle with per-layer embeddings but no AltUp.
  TempDir tmp;
  const auto dir = write_model(tmp / "gemma-3n-e2b-it", {{"hidden_size", 1024}, {"num_layers", 2}},
                               ModelShape{.q_dim = 1, .kv_dim = 1, .ffn_dim = 1, .ple_dim = 1});
  const EngineError e = expect_error([&] { (void)build_at(dir); });
  EXPECT_EQ(e.display(), "format: gemma/gemma-3n-e2b-it" + altup_text);
}

TEST(SessionBuilder, DefaultLayerPatterns) {
  EXPECT_TRUE(default_gemma3_layer_types(0).empty());
  EXPECT_EQ(default_gemma3_layer_types(12), full_at(12, {5, 11}));
  EXPECT_EQ(default_gemma4_layer_types(10), full_at(10, {4, 9}));
  EXPECT_EQ(default_gemma4_layer_types(4), full_at(4, {}));
}

TEST(SessionBuilder, EveryFixtureModelBuilds) {
  KIVO_REQUIRE_FIXTURES();
  const auto models = testing::fixtures_dir() / "models";
  std::size_t built = 0;
  for (const auto& entry : std::filesystem::directory_iterator(models)) {
    if (!std::filesystem::is_regular_file(entry.path() / "config.json")) continue;
    SCOPED_TRACE(entry.path().filename().string());
    const auto expected_id = family::infer_family_path(entry.path());
    ASSERT_TRUE(expected_id);
    try {
      const Session s = build_at(entry.path());
      EXPECT_EQ(s.family, *expected_id);
      EXPECT_EQ(s.weights.layers.size(), s.config.num_layers);
      EXPECT_FALSE(s.tokenizer);
      ++built;
    } catch (const EngineError& e) {
      ADD_FAILURE() << e.display();
    }
  }
  EXPECT_EQ(built, 7u);
}

#ifdef KIVO_CUDA_DOUBLE_DIR

using testing::cuda::double_dir;
using testing::cuda::in_child;
using testing::cuda::rerun_in_child;

TEST(SessionBuilderCuda, UploadsEveryDistinctMatrixOnce) {
  if (!in_child()) return rerun_in_child({double_dir()});
  testing::cuda::Double d;
  TempDir tmp;
  // Conv, attention and MoE layers; the head is tied to the embedding.
  const auto dir = write_model(tmp / "lfm2-8b-a1b",
                               {{"num_layers", 2}, {"layer_types", {"conv", "full_attention"}}, {"num_experts", 3}},
                               ModelShape{.ffn_dim = 4});
  const Session s = build_at(dir, ComputeMode::Cuda);
  EXPECT_TRUE(s.use_cuda);
  EXPECT_THAT(s.backend, ::testing::StartsWith("cuda "));
  ASSERT_TRUE(s.cuda);
  // embed (= head) + conv in/out + q, k, v, o + per layer a router and 3 x 3 expert matrices.
  EXPECT_EQ(s.cuda->cached_buffers(), 1u + 2u + 4u + 2u * (1u + 3u * 3u));
  EXPECT_EQ(d.rt().live, static_cast<long>(s.cuda->cached_buffers()));
  EXPECT_GT(load_profile_take().cuda_upload_ms, 0.0);

  // Untied head and a Gemma-3n model with every extension: still one buffer per matrix.
  const auto g = write_model(tmp / "gemma-3n-e2b-it", {{"num_layers", 2}},
                             ModelShape{.ple_dim = 2, .altup = true, .untied_head = true});
  const Session gs = build_at(g, ComputeMode::Cuda);
  // The family ties the head: embed, PLE table and projection, 6 projections;
  // per layer q, k, v, o, PLE gate and proj, AltUp router, prediction and
  // correction, LAuReL left and right, gate, up, down.
  EXPECT_EQ(gs.cuda->cached_buffers(), 1u + 2u + 6u + 2u * 14u);
  EXPECT_EQ(d.rt().bad_copies, 0);
}

TEST(SessionBuilderCuda, ProbeFailureEndsTheBuild) {
  if (!in_child()) return rerun_in_child({double_dir()});
  testing::cuda::Double d;
  d.devices(0, 0);
  TempDir tmp;
  const auto dir = write_model(tmp / "qwen3-0.6b");
  const EngineError probe = expect_error([] { (void)resolve_compute(ComputeMode::Cuda); });
  const EngineError e = expect_error([&] { (void)build_at(dir, ComputeMode::Cuda); });
  EXPECT_EQ(e.kind(), ErrorKind::Unsupported);
  EXPECT_EQ(e.display(), probe.display());
  // Auto falls back to the CPU silently.
  const Session s = build_at(dir, ComputeMode::Auto);
  EXPECT_FALSE(s.use_cuda);
  EXPECT_EQ(s.backend, cpu_backend_description());
}

TEST(SessionBuilderCuda, UploadFailureEndsTheBuildAndFreesTheDevice) {
  if (!in_child()) return rerun_in_child({double_dir()});
  testing::cuda::Double d;
  TempDir tmp;
  const auto dir = write_model(tmp / "qwen3-0.6b", {{"num_layers", 2}});
  d.fail("cudaMemcpy", 3, 2);  // the third weight copy fails
  const EngineError e = expect_error([&] { (void)build_at(dir, ComputeMode::Cuda); });
  EXPECT_EQ(e.kind(), ErrorKind::Unsupported);
  const auto rt = d.rt();
  EXPECT_EQ(rt.h2d, 2);  // nothing was copied after the failure
  EXPECT_EQ(rt.live, 0);
  EXPECT_EQ(rt.bad_frees, 0);
}

TEST(SessionBuilderCuda, GivesTheCpuLogits) {
  KIVO_REQUIRE_FIXTURES();
  if (!in_child()) return rerun_in_child({double_dir()});
  testing::cuda::Double d;
  const auto dir = testing::fixtures_dir() / "models" / "qwen3-0.6b_tiny";
  Session cpu = build_at(dir, ComputeMode::Cpu);
  Session gpu = build_at(dir, ComputeMode::Cuda);
  ASSERT_TRUE(gpu.use_cuda);
  const long uploaded = d.rt().h2d;
  DecodeState cs = fresh_decode_state(cpu);
  DecodeState gs = fresh_decode_state(gpu);
  for (std::uint32_t token : {72u, 101u, 108u, 300u, 7u}) {
    SCOPED_TRACE(token);
    const std::vector<float> want = forward_step_with(cpu, cs, token);
    const std::vector<float> got = forward_step_with(gpu, gs, token);
    ASSERT_EQ(got.size(), want.size());
    float scale = 1.0f;
    for (float v : want) scale = std::max(scale, std::fabs(v));
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-5f * scale) << i;
  }
  // Every product ran on the device, and no weight was copied again.
  EXPECT_GT(d.blas().sgemm_calls, 0);
  EXPECT_EQ(d.blas().bad_sgemm, 0);
  EXPECT_EQ(d.rt().h2d - uploaded, d.rt().d2h);  // per product: x in, y out
}

#endif  // KIVO_CUDA_DOUBLE_DIR

}  // namespace
}  // namespace kivo
