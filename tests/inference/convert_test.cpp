// Checkpoint conversion: each fixture model written as the published
// checkpoint of its family (field names, tensor names, extra towers) and
// converted back must run exactly like the fixture; quantised conversions
// decode within the error they report; the family, configuration and name
// mappings on their own; and bad input leaves nothing behind.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "format/bundle.hpp"
#include "kivo/kernel/error.hpp"
#include "hf_checkpoint.hpp"
#include "convert/hf_convert.hpp"
#include "session/session.hpp"
#include "model/tensor_names.hpp"
#include "test_paths.hpp"

namespace kivo {
namespace {

using nlohmann::json;
using testing::fixtures_dir;
using testing::TempDir;
namespace fs = std::filesystem;
namespace cv = convert;

// A CPU-only session; build consumes the builder.
Session open_session(const fs::path& dir) {
  SessionBuilder b;
  b.path = dir;
  b.compute = ComputeMode::Cpu;
  return std::move(b).build();
}

// Feeds the prompt one token at a time from a fresh state and returns the logits after the last
// token, or an empty vector for an empty prompt.
std::vector<float> run(Session& s, const std::vector<std::uint32_t>& prompt) {
  DecodeState st = fresh_decode_state(s);
  std::vector<float> logits;
  for (std::uint32_t id : prompt) logits = forward_step_with(s, st, id);
  return logits;
}

// Greedy continuation of n tokens (lowest id on ties) from a fresh state.
std::vector<std::uint32_t> greedy(Session& s, const std::vector<std::uint32_t>& prompt, std::size_t n,
                                  std::vector<float>* last_prompt_logits = nullptr) {
  DecodeState st = fresh_decode_state(s);
  std::vector<float> logits;
  for (std::uint32_t id : prompt) logits = forward_step_with(s, st, id);
  if (last_prompt_logits) *last_prompt_logits = logits;
  std::vector<std::uint32_t> out;
  for (std::size_t t = 0; t < n; ++t) {
    // Starting at id 0 with a strict `>` keeps the lowest id on ties, as the function's contract
    // requires.
    std::uint32_t best = 0;
    for (std::uint32_t j = 1; j < logits.size(); ++j)
      if (logits[j] > logits[best]) best = j;
    out.push_back(best);
    logits = forward_step_with(s, st, best);
  }
  return out;
}

json expected_for(const std::string& bundle) {
  std::ifstream in(fixtures_dir() / "models" / "expected" / (bundle + ".json"));
  return json::parse(in);
}

// Names are sorted so two listings compare equal regardless of directory order.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> v;
  for (const auto& e : fs::directory_iterator(dir)) v.push_back(e.path().filename());
  std::sort(v.begin(), v.end());
  return v;
}

cv::ConvertOptions with_quant(cv::Quant q) {
  cv::ConvertOptions o;
  o.quant = q;
  return o;
}

class ConvertFixture : public ::testing::TestWithParam<const char*> {};

// The checkpoint written from the fixture's tensors (F32, under the published
// names and fields), converted to f32 under the fixture's directory name: the
// generated ids are the reference's and the logits those of the fixture
// bundle itself, bit for bit.
TEST_P(ConvertFixture, F32RoundTripRunsExactlyLikeTheFixture) {
  KIVO_REQUIRE_FIXTURES();
  const std::string name = GetParam();
  const fs::path fixture = fixtures_dir() / "models" / name;
  TempDir tmp;
  testing::HfWriteOptions w;
  // The gemma-3n fixture is written as 3 shards, so its conversion also reads a shard index.
  w.shards = name.rfind("gemma-3n", 0) == 0 ? 3 : 1;  // the largest one also goes through an index
  // Named as the published checkpoint is, which tells apart models of one family.
  const fs::path hf = tmp / name.substr(0, name.size() - 5);
  testing::write_hf_checkpoint(testing::read_fixture_bundle(fixture), name, hf, w);

  // The output takes the fixture's directory name, and the engine derives the model id from that
  // name.
  const cv::ConvertReport r = cv::convert_checkpoint(hf, tmp / name, with_quant(cv::Quant::F32));
  const json expected = expected_for(name);
  EXPECT_EQ(r.model.model_id, expected["model_id"].get<std::string>());
  ASSERT_TRUE(r.load_id.has_value());
  EXPECT_EQ(*r.load_id, r.model.model_id);
  // An f32 conversion is lossless, so each tensor reports zero error.
  for (const auto& t : r.tensors) EXPECT_EQ(t.rel_rms, 0.0) << t.name;
  for (const auto& s : r.skipped) EXPECT_FALSE(s.reason.empty()) << s.name;

  Session want = open_session(fixture);
  Session got = open_session(tmp / name);
  for (const auto& c : expected["cases"]) {
    const auto prompt = c["prompt"].get<std::vector<std::uint32_t>>();
    std::vector<float> logits_got;
    // The logits after the last prompt token come from the same pass that generates the ids.
    const auto ids = greedy(got, prompt, c["generated"].size(), &logits_got);
    EXPECT_EQ(ids, c["generated"].get<std::vector<std::uint32_t>>()) << c["name"];
    const std::vector<float> logits_want = run(want, prompt);
    ASSERT_EQ(logits_got.size(), logits_want.size());
    // memcmp demands identical bits, so even -0 versus +0 or differing NaN payloads would fail.
    EXPECT_EQ(std::memcmp(logits_got.data(), logits_want.data(), logits_got.size() * sizeof(float)), 0)
        << c["name"] << ": logits differ from the fixture bundle's";
  }
}

// q4: every tensor decodes (through the loader) to within the error the
// report gives for it, and the report's error is the real one.
TEST_P(ConvertFixture, Q4DecodesWithinTheReportedError) {
  KIVO_REQUIRE_FIXTURES();
  const std::string name = GetParam();
  const testing::FixtureBundle fx = testing::read_fixture_bundle(fixtures_dir() / "models" / name);
  TempDir tmp;
  testing::write_hf_checkpoint(fx, name, tmp / "hf");
  const std::string out = name.substr(0, name.size() - 5) + "_q4_tiny";
  const cv::ConvertReport r = cv::convert_checkpoint(tmp / "hf", tmp / out, with_quant(cv::Quant::Q4));
  // Exactly one warning is expected, and it must mention the tokenizer.
  EXPECT_TRUE(r.warnings.size() == 1 && r.warnings[0].find("tokenizer") != std::string::npos)
      << ::testing::PrintToString(r.warnings);

  std::map<std::string, const std::vector<float>*> source;
  // Keyed by checkpoint tensor name, so each report entry is checked against its own source. at()
  // throws if a report names a source that is not there.
  for (const auto& t : fx.tensors) source[testing::hf_tensor_name(name, t.name)] = &t.values;
  const Bundle b = load_bundle(tmp / out);
  std::size_t quantised = 0;
  for (const auto& t : r.tensors) {
    const auto* orig = source.at(t.source);
    const LoadedWeight w = b.weight_loaded(t.name);
    ASSERT_EQ(w.data.size(), orig->size()) << t.name;
    double err = 0, ref = 0;
    for (std::size_t i = 0; i < orig->size(); ++i) {
      const double d = double(w.data.data()[i]) - (*orig)[i];
      err += d * d;
      ref += double((*orig)[i]) * (*orig)[i];
    }
    // An all-zero tensor has ref 0, and its error is taken as 0 instead of dividing by zero.
    const double rel = ref > 0 ? std::sqrt(err / ref) : 0;
    // The tolerance grows with the error. For a reported 0.05 it is 1e-6 + 5e-6 = 6e-6.
    EXPECT_NEAR(rel, t.rel_rms, 1e-6 + 1e-4 * t.rel_rms) << t.name;
    // Vector-class tensors stay 32-bit and decode exactly; every other class is stored at 4 bits
    // and must stay below 0.2 relative error.
    if (t.cls == cv::TensorClass::Vector) {
      EXPECT_EQ(t.bits, 32u) << t.name << " is small and must stay exact";
      EXPECT_EQ(rel, 0.0) << t.name;
    } else {
      EXPECT_EQ(t.bits, 4u) << t.name;
      EXPECT_LT(t.rel_rms, 0.2) << t.name;
      ++quantised;
    }
  }
  // At least one tensor must really have been quantised, or the checks above prove nothing.
  EXPECT_GT(quantised, 0u);
  // And it runs.
  Session s = open_session(tmp / out);
  // A short prompt of three ids must yield two generated tokens on the q4 bundle.
  EXPECT_EQ(greedy(s, {72, 101, 108}, 2).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Models, ConvertFixture, ::testing::ValuesIn(testing::kFixtureModels),
                         [](const auto& info) { return testing::test_name_of(info.param); });

// BF16 and F16 tensors (and F32 ones) in one sharded checkpoint convert to
// exactly the values those dtypes hold; embeddings kept as f16 on request.
TEST(Convert, HalfPrecisionCheckpointsKeepTheirValues) {
  KIVO_REQUIRE_FIXTURES();
  const std::string name = "qwen3-0.6b_tiny";
  testing::FixtureBundle fx = testing::read_fixture_bundle(fixtures_dir() / "models" / name);
  TempDir tmp;
  // Each dtype gets its own two-shard checkpoint and its own output directory.
  for (auto d : {testing::StDtype::BF16, testing::StDtype::F16}) {
    const fs::path hf = tmp / (std::string("hf-") + testing::st_dtype_name(d));
    testing::HfWriteOptions w;
    w.dtype = d;
    w.shards = 2;
    testing::write_hf_checkpoint(fx, name, hf, w);
    const fs::path out = tmp / (std::string("qwen3-0.6b-") + testing::st_dtype_name(d));
    cv::convert_checkpoint(hf, out, with_quant(cv::Quant::F32));
    const Bundle b = load_bundle(out);
    for (const auto& t : fx.tensors) {
      const LoadedWeight lw = b.weight_loaded(t.name);
      ASSERT_EQ(lw.data.size(), t.values.size());
      for (std::size_t i = 0; i < t.values.size(); ++i)
        ASSERT_EQ(lw.data.data()[i], testing::stored_value(t.values[i], d)) << t.name << "[" << i << "]";
    }
  }
  // --keep-embeddings f16 on a quantised conversion: the table is raw f16.
  cv::ConvertOptions o = with_quant(cv::Quant::Q8);
  o.keep_embeddings_f16 = true;
  const auto r = cv::convert_checkpoint(tmp / "hf-BF16", tmp / "qwen3-0.6b_q8", o);
  for (const auto& t : r.tensors) {
    if (t.cls == cv::TensorClass::Embedding) {
      EXPECT_EQ(t.bits, 16u) << t.name;
    }
  }
  const Bundle b = load_bundle(tmp / "qwen3-0.6b_q8");
  const LoadedWeight e = b.weight_loaded("model.embed_tokens.weight");
  // The checkpoint already holds BF16 values, so the expected value is the first fixture tensor
  // rounded to BF16 and then to F16.
  EXPECT_EQ(e.data.data()[5], testing::stored_value(testing::stored_value(fx.tensors[0].values[5], testing::StDtype::BF16),
                                                    testing::StDtype::F16));
}

TEST(Convert, DetectsTheModelFromTheCheckpoint) {
  struct Case {
    json config;
    std::string dir;
    std::optional<std::string> model_id;
    std::string want;
  };
  // Rows cover an id taken from the directory name, including a hub cache path, a size fallback
  // when the name says none, a name read from config fields, and an explicit id that overrides an
  // unknown architecture.
  const std::vector<Case> cases = {
      {{{"architectures", {"Qwen3ForCausalLM"}}}, "/x/Qwen3-1.7B", {}, "qwen/qwen3-1.7b"},
      {{{"architectures", {"Qwen3ForCausalLM"}}}, "/x/snapshot", {}, "qwen/qwen3-0.6b"},
      {{{"model_type", "qwen3"}}, "/hub/models--Qwen--Qwen3-1.7B/snapshots/abc123", {}, "qwen/qwen3-1.7b"},
      {{{"architectures", {"Qwen3_5ForConditionalGeneration"}}}, "/x/y", {}, "qwen/qwen3.5-0.8b"},
      {{{"model_type", "gemma3n"}, {"_name_or_path", "google/gemma-3n-E4B-it"}}, "/x/y", {}, "gemma/gemma-3n-e4b-it"},
      {{{"model_type", "unknown"}, {"text_config", {{"model_type", "gemma4_text"}}}}, "/x/y", {}, "gemma/gemma-4-e2b-it"},
      {{{"architectures", {"Gemma3ForCausalLM"}}}, "/x/gemma-3-270m-it", {}, "gemma/gemma-3-270m-it"},
      {{{"architectures", {"Lfm2ForCausalLM"}}}, "/x/LFM2.5-1.2B-Instruct", {}, "lfm/lfm2.5-1.2b-instruct"},
      {{{"architectures", {"Lfm2MoeForCausalLM"}}}, "/x/y", {}, "lfm/lfm2-8b-a1b"},
      // A Qwen3 name does not pull an LFM2 checkpoint into the wrong family.
      {{{"architectures", {"Lfm2ForCausalLM"}}}, "/x/Qwen3-1.7B", {}, "lfm/lfm2-350m"},
      {{{"architectures", {"Whatever"}}}, "/x/y", std::string("lfm/lfm2-1.2b"), "lfm/lfm2-1.2b"},
  };
  for (const auto& c : cases) EXPECT_EQ(cv::detect_model(c.config, c.dir, c.model_id).model_id, c.want) << c.config;

  try {
    // Llama is not a supported family. The error names the architecture and points to --model-id.
    cv::detect_model({{"architectures", {"LlamaForCausalLM"}}, {"model_type", "llama"}}, "/x", {});
    FAIL() << "an unknown family was accepted";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::UnsupportedFamily);
    EXPECT_NE(e.message().find("LlamaForCausalLM"), std::string::npos) << e.message();
    EXPECT_NE(e.message().find("--model-id"), std::string::npos) << e.message();
  }
  try {
    // An explicit id is taken as given and must match the table exactly, so this capitalised one
    // is refused and echoed back.
    cv::detect_model({{"model_type", "qwen3"}}, "/x", std::string("Qwen/Qwen3-0.6B"));
    FAIL() << "an id outside the table was accepted";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::UnsupportedFamily);
    EXPECT_EQ(e.message(), "Qwen/Qwen3-0.6B");
  }
}

TEST(Convert, MapsTheCheckpointConfiguration) {
  const json base = {{"hidden_size", 64},      {"num_hidden_layers", 4}, {"num_attention_heads", 4},
                     {"intermediate_size", 96}, {"vocab_size", 300},      {"max_position_embeddings", 128}};
  // Plain fields, with the defaults a checkpoint may leave out.
  {
    json c = base;
    c["rope_theta"] = 5e5;
    c["sliding_window"] = 4096;
    // With use_sliding_window false, the window of 4096 is dropped entirely.
    c["use_sliding_window"] = false;  // switched off: no window
    // The alternate keys tie_embedding and conv_L_cache map to tie_word_embeddings and
    // conv_l_cache.
    c["tie_embedding"] = true;
    c["conv_L_cache"] = 3;
    // Full-attention indices {1, 3} over 4 layers give conv, full, conv, full.
    c["full_attn_idxs"] = {1, 3};
    const json m = cv::map_model_config(c, family::Family::Lfm2);
    EXPECT_EQ(m["num_layers"], 4);
    EXPECT_EQ(m["num_kv_heads"], 4);  // absent: one kv head per query head
    EXPECT_EQ(m["context_length"], 128);
    EXPECT_EQ(m["rope_theta"], 5e5);
    EXPECT_FALSE(m.contains("sliding_window"));
    EXPECT_EQ(m["tie_word_embeddings"], true);
    EXPECT_EQ(m["conv_l_cache"], 3);
    EXPECT_EQ(m["layer_types"], json({"conv", "full_attention", "conv", "full_attention"}));
  }
  // Nested text_config wins over the top level; rotary parameters per layer kind.
  {
    // Fields are read from text_config, so the top-level hidden_size of 1 is ignored.
    // tie_word_embeddings, present only at the top level, is still used.
    json c = {{"model_type", "gemma4"}, {"hidden_size", 1}, {"tie_word_embeddings", true}, {"text_config", base}};
    // The per-layer list {96, 96, 192, 192} maps to the single value 96.
    c["text_config"]["intermediate_size"] = {96, 96, 192, 192};
    c["text_config"]["hidden_activation"] = "gelu_pytorch_tanh";
    c["text_config"]["rope_parameters"] = {{"full_attention", {{"rope_theta", 1e6}, {"partial_rotary_factor", 0.25}}},
                                           {"sliding_attention", {{"rope_theta", 1e4}}}};
    const json m = cv::map_model_config(c, family::Family::Gemma4);
    EXPECT_EQ(m["hidden_size"], 64);
    EXPECT_EQ(m["intermediate_size"], 96);
    EXPECT_EQ(m["hidden_act"], "gelu_pytorch_tanh");
    // rope_theta and partial_rotary_factor come from the full_attention entry, not the sliding
    // one's 1e4.
    EXPECT_EQ(m["rope_theta"], 1e6);
    EXPECT_EQ(m["partial_rotary_factor"], 0.25);
    EXPECT_EQ(m["tie_word_embeddings"], true);
  }
  // A stated pattern instead of a list.
  {
    json c = base;
    c["full_attention_interval"] = 2;
    EXPECT_EQ(cv::map_model_config(c, family::Family::Qwen35)["layer_types"],
              json({"linear_attention", "full_attention", "linear_attention", "full_attention"}));
    c.erase("full_attention_interval");
    c["sliding_window_pattern"] = 2;
    EXPECT_EQ(cv::map_model_config(c, family::Family::Gemma3)["layer_types"],
              json({"sliding_attention", "full_attention", "sliding_attention", "full_attention"}));
  }
  // Missing and mistyped fields name the file and the field.
  struct Bad {
    std::string drop, key;
    json value;
    std::string want;
  };
  // Each row removes a field or sets it to a bad value. The error must be Format, carry the given
  // path "/ckpt/config.json", and name the field.
  for (const Bad& b : std::vector<Bad>{{"num_hidden_layers", "", nullptr, "missing required field \"num_hidden_layers\""},
                                       {"vocab_size", "", nullptr, "missing required field \"vocab_size\""},
                                       {"", "hidden_size", -64, "field \"hidden_size\" must be a non-negative integer"},
                                       {"", "num_attention_heads", 4.5, "\"num_attention_heads\" must be a non-negative"},
                                       {"", "tie_word_embeddings", "yes", "\"tie_word_embeddings\" must be true or false"},
                                       {"", "layer_types", {1, 2}, "\"layer_types\" must be an array of strings"}}) {
    json c = base;
    if (!b.drop.empty()) c.erase(b.drop);
    if (!b.key.empty()) c[b.key] = b.value;
    try {
      cv::map_model_config(c, family::Family::Qwen3, "/ckpt/config.json");
      ADD_FAILURE() << "accepted: " << c;
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Format);
      EXPECT_NE(e.message().find("/ckpt/config.json: "), std::string::npos) << e.message();
      EXPECT_NE(e.message().find(b.want), std::string::npos) << e.message();
    }
  }
}

// Every checkpoint name the converter renames lands on a name the engine
// looks up for that weight; the names it drops are the ones it must drop.
TEST(Convert, MapsTensorNamesToNamesTheEngineLooksUp) {
  namespace tn = tensor_names;
  const auto has = [](const tn::Candidates& c, const std::string& n) {
    return std::find(c.begin(), c.end(), n) != c.end();
  };
  struct Case {
    family::Family family;
    std::string from;
    tn::Candidates engine;  // where the result must be found
  };
  // Each row pairs a checkpoint name with the candidates the engine tries for that weight. The
  // converted name need only be one of them.
  const std::vector<Case> cases = {
      {family::Family::Lfm2, "model.layers.3.self_attn.out_proj.weight", tn::attn_o_names(3)},
      {family::Family::Lfm2, "model.layers.3.self_attn.q_layernorm.weight", tn::attn_q_norm_names(3)},
      {family::Family::Lfm2, "model.layers.3.self_attn.k_layernorm.weight", tn::attn_k_norm_names(3)},
      {family::Family::Lfm2, "model.layers.0.conv.in_proj.weight", tn::conv_in_proj_names(0)},
      {family::Family::Lfm2, "model.layers.0.conv.conv.weight", tn::conv_kernel_names(0)},
      {family::Family::Lfm2, "model.layers.0.operator_norm.weight", tn::attn_norm_names(0)},
      {family::Family::Lfm2, "model.layers.0.feed_forward.w2.weight", tn::ffn_down_names(0)},
      {family::Family::Lfm2Moe, "model.layers.2.feed_forward.experts.7.w1.weight", tn::moe_expert_gate_names(2, 7)},
      {family::Family::Lfm2Moe, "model.layers.2.feed_forward.experts.7.w3.weight", tn::moe_expert_up_names(2, 7)},
      {family::Family::Lfm2Moe, "model.layers.12.feed_forward.experts.31.w2.weight", tn::moe_expert_down_names(12, 31)},
      {family::Family::Lfm2Moe, "model.layers.2.feed_forward.gate.weight", tn::moe_router_names(2)},
      {family::Family::Lfm2, "model.embedding_norm.weight", {"model.norm.weight"}},
      {family::Family::Lfm2, "model.language_model.embedding_norm.weight", {"model.language_model.norm.weight"}},
      {family::Family::Qwen35, "model.language_model.layers.0.linear_attn.in_proj_qkv.weight",
       tn::linear_attn_names(0, "in_proj_qkv.weight")},
      {family::Family::Gemma3n, "model.language_model.layers.1.altup.correct_output_scale",
       tn::layer_altup_correct_scale_names(1)},
      {family::Family::Gemma4, "model.language_model.layers.5.layer_scalar", tn::layer_scalar_names(5)},
      {family::Family::Qwen3, "model.layers.9.mlp.gate_proj.weight", tn::ffn_gate_names(9)},
  };
  for (const auto& c : cases) {
    // nullopt means the tensor is dropped, so every renamed case must return a value.
    const auto got = cv::map_tensor_name(c.from, c.family);
    ASSERT_TRUE(got.has_value()) << c.from;
    EXPECT_TRUE(has(c.engine, *got)) << c.from << " -> " << *got;
  }
  // Expert biases, vision and audio towers, the vision embedding, multi-token-prediction layers
  // and rotary inverse frequencies are dropped, each with a reason.
  for (const auto& [family, name] : std::vector<std::pair<family::Family, std::string>>{
           {family::Family::Lfm2Moe, "model.layers.2.feed_forward.expert_bias"},
           {family::Family::Gemma3n, "model.vision_tower.timm_model.blocks.0.0.conv_exp.weight"},
           {family::Family::Gemma3n, "model.audio_tower.conformer.0.ffw_layer_start.ffw_layer_1.weight"},
           {family::Family::Gemma3n, "model.embed_vision.embedding.weight"},
           {family::Family::Qwen35, "model.visual.blocks.0.attn.qkv.weight"},
           {family::Family::Qwen35, "mtp.layers.0.mlp.gate_proj.weight"},
           {family::Family::Qwen3, "model.layers.0.self_attn.rotary_emb.inv_freq"},
       }) {
    std::string why;
    EXPECT_FALSE(cv::map_tensor_name(name, family, &why).has_value()) << name;
    EXPECT_FALSE(why.empty()) << name;
  }
  // Outside LFM2 an out_proj is not renamed (Qwen3.5's linear attention has one).
  EXPECT_EQ(cv::map_tensor_name("model.language_model.layers.0.linear_attn.out_proj.weight", family::Family::Qwen35),
            "model.language_model.layers.0.linear_attn.out_proj.weight");

  using C = cv::TensorClass;
  // Embeddings are recognised by name and 2-D weights count as projections, including lm_head.
  // Norms, 3-D conv kernels, in_proj_b and router gates count as Vector, which a Q4 conversion
  // keeps exact.
  EXPECT_EQ(cv::classify_tensor("model.embed_tokens.weight", {512, 64}), C::Embedding);
  EXPECT_EQ(cv::classify_tensor("model.language_model.embed_tokens_per_layer.weight", {512, 7680}), C::Embedding);
  EXPECT_EQ(cv::classify_tensor("model.layers.0.mlp.up_proj.weight", {256, 128}), C::Projection);
  EXPECT_EQ(cv::classify_tensor("lm_head.weight", {512, 128}), C::Projection);
  EXPECT_EQ(cv::classify_tensor("model.layers.0.input_layernorm.weight", {128}), C::Vector);
  EXPECT_EQ(cv::classify_tensor("model.layers.0.conv.conv.weight", {128, 1, 3}), C::Vector);
  EXPECT_EQ(cv::classify_tensor("model.layers.0.linear_attn.in_proj_b.weight", {16, 2048}), C::Vector);
  EXPECT_EQ(cv::classify_tensor("model.layers.2.feed_forward.gate.weight", {64, 2048}), C::Vector);
  EXPECT_EQ(cv::classify_tensor("model.layers.2.mlp.gate.weight", {128, 2048}), C::Vector);
}

// Faults in the input or the target: a clear error, and neither the output
// directory nor a temporary one left behind.
TEST(Convert, BadInputLeavesNothingBehind) {
  KIVO_REQUIRE_FIXTURES();
  const std::string name = "qwen3-0.6b_tiny";
  const auto fx = testing::read_fixture_bundle(fixtures_dir() / "models" / name);
  TempDir tmp;
  testing::write_hf_checkpoint(fx, name, tmp / "hf");
  // The parent `out` exists and is empty, and after each failure it must still be empty.
  fs::create_directory(tmp / "out");
  const auto before = entries(tmp / "out");

  struct Case {
    std::string what;
    std::function<void(const fs::path&)> damage;
    ErrorKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"truncated weights",
       [](const fs::path& d) { fs::resize_file(d / "model.safetensors", fs::file_size(d / "model.safetensors") - 100); },
       ErrorKind::Format, "model.safetensors: tensor"},
      {"missing field",
       [](const fs::path& d) {
         std::ifstream in(d / "config.json");
         json c = json::parse(in);
         c.erase("max_position_embeddings");
         testing::write_file(d / "config.json", c.dump());
       },
       ErrorKind::Format, "config.json: missing required field \"max_position_embeddings\""},
      {"no config", [](const fs::path& d) { fs::remove(d / "config.json"); }, ErrorKind::Format, "missing config.json"},
      {"integer tensor",
       [](const fs::path& d) {
         // A 2-element I64 tensor takes 16 bytes; the integer dtype is refused as Unsupported.
         testing::write_file(d / "extra.safetensors",
                             testing::safetensors_bytes(R"({"position_ids":{"dtype":"I64","shape":[2],"data_offsets":[0,16]}})",
                                                        std::string(16, '\0')));
       },
       ErrorKind::Unsupported, "extra.safetensors: tensor \"position_ids\" has dtype I64"},
      {"not a number",
       [](const fs::path& d) {
         std::vector<float> v(64 * 64, 0.5f);
         // A single NaN among the 4096 values of a 64×64 weight is refused, and the message names
         // the file and the tensor.
         v[100] = std::nanf("");
         testing::write_safetensors(d / "extra.safetensors", {{"model.layers.0.mlp.extra.weight", {64, 64}, v}});
       },
       ErrorKind::InvalidParam, "extra.safetensors: tensor \"model.layers.0.mlp.extra.weight\": "},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so one case's damage does not carry into the next.
    fs::remove_all(tmp / "bad");
    fs::copy(tmp / "hf", tmp / "bad");
    c.damage(tmp / "bad");
    try {
      cv::convert_checkpoint(tmp / "bad", tmp / "out" / "qwen3-0.6b", with_quant(cv::Quant::Q4));
      ADD_FAILURE() << c.what << ": converted";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.what << ": " << e.display();
      EXPECT_NE(e.message().find(c.text), std::string::npos) << c.what << ": " << e.display();
    }
    EXPECT_EQ(entries(tmp / "out"), before) << c.what;
  }

  // An existing output directory is never touched, empty or not.
  fs::create_directory(tmp / "out" / "qwen3-0.6b");
  testing::write_file(tmp / "out" / "qwen3-0.6b" / "keep", "x");
  try {
    cv::convert_checkpoint(tmp / "hf", tmp / "out" / "qwen3-0.6b", with_quant(cv::Quant::F32));
    ADD_FAILURE() << "wrote into an existing directory";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Io);
    EXPECT_NE(e.message().find("already exists"), std::string::npos) << e.message();
  }
  EXPECT_EQ(entries(tmp / "out" / "qwen3-0.6b"), std::vector<fs::path>{"keep"});
}

// The engine takes the model id from the directory name; the report says
// what it will take and warns when that is not the checkpoint's family.
TEST(Convert, SaysWhichModelTheOutputNameLoadsAs) {
  KIVO_REQUIRE_FIXTURES();
  const std::string name = "qwen3-0.6b_tiny";
  const auto fx = testing::read_fixture_bundle(fixtures_dir() / "models" / name);
  TempDir tmp;
  testing::write_hf_checkpoint(fx, name, tmp / "hf");
  const auto warnings_about_name = [](const cv::ConvertReport& r) {
    std::vector<std::string> w;
    for (const auto& x : r.warnings)
      if (x.find("tokenizer") == std::string::npos) w.push_back(x);
    return w;
  };
  // Same family at another size: it loads as qwen/qwen3-1.7b, with no warning.
  auto r = cv::convert_checkpoint(tmp / "hf", tmp / "qwen3-1.7b_q4", with_quant(cv::Quant::Q4));
  EXPECT_EQ(r.load_id, "qwen/qwen3-1.7b");
  EXPECT_TRUE(warnings_about_name(r).empty());  // same family

  // A Gemma name would load as another family, so the one warning suggests the name the checkpoint
  // would load under.
  r = cv::convert_checkpoint(tmp / "hf", tmp / "gemma-3-1b-it_q4", with_quant(cv::Quant::Q4));
  EXPECT_EQ(r.load_id, "gemma/gemma-3-1b-it");
  ASSERT_EQ(warnings_about_name(r).size(), 1u);
  EXPECT_NE(warnings_about_name(r)[0].find("qwen3-0.6b_q4"), std::string::npos) << warnings_about_name(r)[0];

  // A name the engine cannot map gives no load id, and the warning names the detected model.
  r = cv::convert_checkpoint(tmp / "hf", tmp / "my-model", with_quant(cv::Quant::F32));
  EXPECT_FALSE(r.load_id.has_value());
  ASSERT_EQ(warnings_about_name(r).size(), 1u);
  EXPECT_NE(warnings_about_name(r)[0].find("\"qwen3-0.6b\""), std::string::npos) << warnings_about_name(r)[0];

  // A tokenizer beside the checkpoint goes into the bundle.
  fs::copy_file(fixtures_dir() / "tokenizers" / "qwen3" / "tokenizer.json", tmp / "hf" / "tokenizer.json");
  r = cv::convert_checkpoint(tmp / "hf", tmp / "qwen3-0.6b", with_quant(cv::Quant::F32));
  EXPECT_TRUE(r.tokenizer_copied);
  EXPECT_TRUE(fs::is_regular_file(tmp / "qwen3-0.6b" / "tokenizer.json"));
  EXPECT_TRUE(r.warnings.empty()) << ::testing::PrintToString(r.warnings);
}

}  // namespace
}  // namespace kivo
