// Codebook matrices held packed in the session: the KIVO_WEIGHTS choice, the
// packed product against the kernel's scalar twin, rows of packed lookup
// tables decoded on demand bit for bit, and greedy decoding in packed mode
// against f32 mode on 4-bit conversions of the fixture models.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "format/bundle.hpp"
#include "bundle_writer.hpp"
#include "kivo/kernel/error.hpp"
#include "kivo/kernel/ops/packed.hpp"
#include "session/generate.hpp"
#include "session/session.hpp"
#include "test_paths.hpp"

namespace kivo {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// ---------------------------------------------------------------- selection

// Sets KIVO_WEIGHTS for one scope and restores what was there.
class EnvWeights {
 public:
  explicit EnvWeights(const char* value) {
    if (const char* old = std::getenv("KIVO_WEIGHTS")) old_ = old;
    if (value) ::setenv("KIVO_WEIGHTS", value, 1);
    else ::unsetenv("KIVO_WEIGHTS");
  }
  ~EnvWeights() {
    if (old_) ::setenv("KIVO_WEIGHTS", old_->c_str(), 1);
    else ::unsetenv("KIVO_WEIGHTS");
  }

 private:
  std::optional<std::string> old_;
};

TEST(WeightsMode, EnvironmentValues) {
  struct Case {
    const char* value;
    std::optional<WeightsMode> want;  // nullopt: refused
  };
  const Case cases[] = {{nullptr, WeightsMode::F32},       {"", WeightsMode::F32},
                        {"f32", WeightsMode::F32},         {"packed", WeightsMode::Packed},
                        {"auto", WeightsMode::Auto},       {"PACKED", std::nullopt},
                        {"fp32", std::nullopt},            {" f32", std::nullopt},
                        {"packed\n", std::nullopt},        {"q4", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? std::string("'") + c.value + "'" : std::string("unset"));
    EnvWeights env(c.value);
    if (c.want) {
      EXPECT_EQ(weights_mode_from_env(), *c.want);
    } else {
      try {
        weights_mode_from_env();
        ADD_FAILURE() << "accepted";
      } catch (const EngineError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::InvalidParam);
        EXPECT_NE(e.message().find("KIVO_WEIGHTS must be f32, packed or auto"), std::string::npos) << e.message();
      }
    }
  }
  for (WeightsMode m : {WeightsMode::F32, WeightsMode::Packed, WeightsMode::Auto})
    EXPECT_EQ(parse_weights_mode(weights_mode_str(m)), m);
}

TEST(WeightsMode, BadEnvironmentFailsTheBuildBeforeTheBundleIsRead) {
  EnvWeights env("fast");
  SessionBuilder b = SessionBuilder::create();
  b.path = "/nonexistent/qwen3-0.6b";
  try {
    std::move(b).build();
    ADD_FAILURE() << "built";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidParam) << e.display();
  }
  // A choice made by the caller wins over the environment.
  SessionBuilder c = SessionBuilder::create();
  c.path = "/nonexistent/qwen3-0.6b";
  c.weights = WeightsMode::F32;
  try {
    std::move(c).build();
    ADD_FAILURE() << "built";
  } catch (const EngineError& e) {
    EXPECT_NE(e.kind(), ErrorKind::InvalidParam) << e.display();
  }
}

TEST(WeightsMode, AutoKeepsF32OnlyWhenTheDecodedModelFitsWithAMargin) {
  const std::uint64_t gib = std::uint64_t{1} << 30;
  EXPECT_EQ(resolve_weights_mode(WeightsMode::Auto, 2 * gib, 20 * gib), WeightsMode::F32);
  EXPECT_EQ(resolve_weights_mode(WeightsMode::Auto, 33 * gib, 22 * gib), WeightsMode::Packed);
  // The margin: 8 GiB of weights need 8 + 1 + 1 GiB.
  EXPECT_EQ(resolve_weights_mode(WeightsMode::Auto, 8 * gib, 10 * gib), WeightsMode::F32);
  EXPECT_EQ(resolve_weights_mode(WeightsMode::Auto, 8 * gib, 10 * gib - 1), WeightsMode::Packed);
  EXPECT_EQ(resolve_weights_mode(WeightsMode::Auto, UINT64_MAX, UINT64_MAX), WeightsMode::Packed);
  EXPECT_EQ(resolve_weights_mode(WeightsMode::Auto, 33 * gib, std::nullopt), WeightsMode::F32);
  EXPECT_EQ(resolve_weights_mode(WeightsMode::Packed, 1, 20 * gib), WeightsMode::Packed);
  EXPECT_EQ(resolve_weights_mode(WeightsMode::F32, 33 * gib, 1), WeightsMode::F32);
  EXPECT_TRUE(available_memory_bytes().has_value());
}

// ---------------------------------------------------------------- q4 copies

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

bool is_row_table(const std::string& name) {
  return name.find("embed_tokens") != std::string::npos;  // token and per-layer embedding tables
}

// A 4-bit copy of an f32 fixture model, as a converter writes one: every
// matrix a rotated group codebook, embedding tables unrotated codebooks
// (read by row), vectors and 3-D kernels raw f32.
fs::path write_q4_copy(const std::string& fixture, const fs::path& into, const std::string& keep_raw = "") {
  const fs::path src = testing::fixtures_dir() / "models" / fixture;
  const nlohmann::json cfg = nlohmann::json::parse(slurp(src / "config.json"));
  const Bundle b = load_bundle(src);
  testing::BundleWriter w;
  w.model() = cfg["model"];
  w.config()["hadamard_seed"] = 20240611;
  std::vector<std::string> names;
  for (const auto& [name, entry] : b.tensors) names.push_back(name);
  std::sort(names.begin(), names.end());  // the same bytes on every run
  for (const std::string& name : names) {
    const auto& raw = std::get<RawTensor>(b.tensors.at(name));
    const bool raw_by_request = !keep_raw.empty() && name.find(keep_raw) != std::string::npos;
    if (raw.shape.size() == 2 && raw.shape[0] >= 2 && raw.shape[1] >= 2 && !raw_by_request) {
      testing::CodebookForm form;
      form.bits = 4;
      form.group_size = 32;
      form.rotate = !is_row_table(name);
      form.seed = 7;
      w.add_codebook(name, form, raw.shape[0], raw.shape[1], raw.data);
    } else {
      w.add_raw_f32(name, raw.shape, raw.data);
    }
  }
  std::string dir = fixture;
  dir.insert(dir.rfind("_tiny"), "_q4");
  w.write(into / dir);
  return into / dir;
}

// The copy of a fixture, written once per test run.
fs::path q4_copy(const std::string& fixture) {
  static TempDir dir;
  static std::map<std::string, fs::path> made;
  auto it = made.find(fixture);
  if (it == made.end()) it = made.emplace(fixture, write_q4_copy(fixture, dir.path())).first;
  return it->second;
}

Session build(const fs::path& dir, WeightsMode mode) {
  SessionBuilder b = SessionBuilder::create();
  b.path = dir;
  b.weights = mode;
  return std::move(b).build();
}

// ---------------------------------------------------------------- product

// The session's product on packed weights is the kernel's scalar twin, bit
// for bit, also for a matrix made of two packed halves (DeltaNet's qkv and z
// stored apart) and for several rows at once.
TEST(PackedWeights, ProductEqualsTheScalarTwinBitForBit) {
  KIVO_REQUIRE_FIXTURES();
  Session s = build(q4_copy("qwen3.5-0.8b_tiny"), WeightsMode::Packed);
  const std::size_t hidden = s.config.hidden_size;
  std::vector<const MatWeight*> mats;
  for (const LayerWeights& l : s.weights.layers) {
    if (const auto* d = std::get_if<LinearAttention>(&l.op)) mats.push_back(&d->qkvz);
    if (const auto* d = std::get_if<Dense>(&l.ffn)) mats.push_back(&d->up);
  }
  ASSERT_GE(mats.size(), 2u);
  EXPECT_EQ(mats.front()->packed.size(), 2u);  // qkv and z kept as two packed parts
  for (const MatWeight* m : mats) {
    ASSERT_TRUE(m->is_packed());
    const std::size_t out_f = m->len() / hidden;
    for (std::size_t T : {1u, 5u}) {
      std::vector<float> x(T * hidden);
      for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.37f * static_cast<float>(i) + 0.1f);
      const std::vector<float> got = wmm(s, *m, x, out_f, hidden, kWmmUncounted);
      std::vector<float> want(T * out_f);
      std::size_t first = 0;
      for (const auto& part : m->packed) {
        const std::vector<float> r = packed_linear_reference(x, T, *part);
        for (std::size_t t = 0; t < T; ++t)
          std::copy(r.begin() + t * part->rows, r.begin() + (t + 1) * part->rows, want.begin() + t * out_f + first);
        first += part->rows;
      }
      ASSERT_EQ(got.size(), want.size());
      EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0) << "T=" << T;
    }
  }
  EXPECT_THROW(wmm(s, *mats.front(), std::vector<float>(hidden + 1), mats.front()->len() / hidden, hidden,
                   kWmmUncounted),
               EngineError);
}

// A concatenation of a codebook half and a raw half cannot stay packed: both
// halves are decoded and joined exactly as in f32 mode.
TEST(PackedWeights, MixedHalvesOfAConcatenationAreJoinedDecoded) {
  KIVO_REQUIRE_FIXTURES();
  TempDir tmp;
  const fs::path dir = write_q4_copy("qwen3.5-0.8b_tiny", tmp.path(), "in_proj_z");
  Session p = build(dir, WeightsMode::Packed);
  Session f = build(dir, WeightsMode::F32);
  std::size_t checked = 0;
  for (std::size_t i = 0; i < p.weights.layers.size(); ++i) {
    const auto* lp = std::get_if<LinearAttention>(&p.weights.layers[i].op);
    if (!lp) continue;
    const auto& lf = std::get<LinearAttention>(f.weights.layers[i].op);
    EXPECT_FALSE(lp->qkvz.is_packed());
    EXPECT_TRUE(lp->ba.is_packed() && lp->out_proj.is_packed());
    EXPECT_EQ(std::memcmp(lp->qkvz.span().data(), lf.qkvz.span().data(), lf.qkvz.len() * sizeof(float)), 0);
    ++checked;
  }
  EXPECT_GT(checked, 0u);
}

// ---------------------------------------------------------------- rows

bool same_bits(std::span<const float> a, std::span<const float> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// In f32 mode the per-layer embedding table (an unrotated codebook, only
// ever read by row) stays packed; its rows, and everything computed from
// them, are exactly what the decoded table gives.
TEST(PackedWeights, PerLayerTableRowsOnDemandAreBitIdentical) {
  KIVO_REQUIRE_FIXTURES();
  const fs::path dir = q4_copy("gemma-3n-e2b-it_tiny");
  Session s = build(dir, WeightsMode::F32);
  ASSERT_TRUE(s.weights.ple.has_value());
  ASSERT_TRUE(s.weights.ple->embed_packed);
  EXPECT_FALSE(s.weights.ple->embed);
  EXPECT_EQ(summarize_weight_forms(s.weights).packed_matrices, 1u);  // the table alone

  const Bundle b = load_bundle(dir);
  const LoadedWeight table = b.weight_loaded("model.language_model.embed_tokens_per_layer.weight");
  const std::size_t P = s.weights.layers.size() * s.weights.ple->ple_dim;
  ASSERT_EQ(table.data.size(), s.weights.ple->table_len());
  std::vector<float> row(P);
  for (std::size_t r = 0; r < table.data.size() / P; ++r) {
    s.weights.ple->row(r, row);
    ASSERT_TRUE(same_bits(row, table.data.span().subspan(r * P, P))) << "row " << r;
  }
  EXPECT_THROW(s.weights.ple->row(table.data.size() / P, row), EngineError);

  const std::vector<std::uint32_t> prompt{72, 101, 108, 108, 111, 300, 7};
  auto run = [&](Session& sess) {
    DecodeState st = fresh_decode_state(sess);
    std::vector<float> out = forward_batch(sess, st, prompt);
    for (std::uint32_t t : {5u, 260u, 42u}) {
      const std::vector<float> l = forward_step_with(sess, st, t);
      out.insert(out.end(), l.begin(), l.end());
    }
    return out;
  };
  const std::vector<float> on_demand = run(s);
  s.weights.ple->embed = std::make_shared<const AlignedBuffer>(AlignedBuffer::copy_of(table.data.span()));
  s.weights.ple->embed_packed.reset();
  EXPECT_TRUE(same_bits(on_demand, run(s)));
}

// In packed mode an unrotated token embedding is packed too: lookups decode
// one row, the tied head multiplies it packed, and the text embedding is the
// f32 mode's bit for bit. A rotated table stays decoded (its rows mix).
TEST(PackedWeights, TokenEmbeddingRowsOnDemandAndRotatedTablesDecoded) {
  KIVO_REQUIRE_FIXTURES();
  const fs::path dir = q4_copy("qwen3-0.6b_tiny");
  Session packed = build(dir, WeightsMode::Packed);
  Session f32 = build(dir, WeightsMode::F32);
  ASSERT_TRUE(packed.weights.embed.is_packed());
  EXPECT_EQ(packed.weights.lm_head.packed, packed.weights.embed.packed);  // one shared object
  const std::size_t hidden = packed.config.hidden_size;
  std::vector<float> a(hidden);
  for (std::size_t r = 0; r < packed.config.vocab_size; ++r) {
    table_row(packed.weights.embed, r, a);
    ASSERT_TRUE(same_bits(a, f32.weights.embed.span().subspan(r * hidden, hidden))) << "row " << r;
  }
  EXPECT_THROW(table_row(packed.weights.embed, packed.config.vocab_size, a), EngineError);
  for (const char* text : {"hello", "The quick brown fox"})
    EXPECT_TRUE(same_bits(embed_text(packed, text), embed_text(f32, text))) << text;

  // The fixture bundle stores its embedding rotated: decoded in packed mode
  // as well, and the head tied to it shares that buffer.
  const Session rotated = build(testing::fixtures_dir() / "bundles" / "qwen3-0.6b_q4_tiny", WeightsMode::Packed);
  EXPECT_FALSE(rotated.weights.embed.is_packed());
  EXPECT_EQ(rotated.weights.lm_head.data, rotated.weights.embed.data);
  const WeightFormSummary sum = summarize_weight_forms(rotated.weights);
  EXPECT_EQ(sum.f32_matrices, 1u);
  EXPECT_EQ(sum.f32_bytes, rotated.weights.embed.len() * sizeof(float));
  EXPECT_EQ(sum.packed_matrices, 3u * 7u);
}

// Packing gives each entry's packed bytes back to the table at once, and the
// plan the tools report matches what materialisation did.
TEST(PackedWeights, PackedEntriesReleaseTheirTableCopyAndMatchThePlan) {
  KIVO_REQUIRE_FIXTURES();
  const fs::path dir = q4_copy("lfm2-8b-a1b_tiny");
  for (WeightsMode mode : {WeightsMode::Packed, WeightsMode::F32}) {
    Bundle b = load_bundle(dir);
    const Bundle plan = load_bundle(dir);
    const ModelWeights w = materialize_with_config(b, model_rules("lfm/lfm2-8b-a1b", b.model), b.model, mode);
    std::size_t packed = 0;
    for (const auto& [name, entry] : plan.tensors) {
      const bool planned = planned_packed(name, entry, mode);
      packed += planned;
      if (const auto* cb = std::get_if<CodebookTensor>(&b.tensors.at(name))) {
        EXPECT_EQ(cb->packed_indices.empty(), planned) << name;
      }
    }
    const WeightFormSummary sum = summarize_weight_forms(w);
    EXPECT_EQ(sum.packed_matrices, packed);
    EXPECT_EQ(mode == WeightsMode::F32 ? sum.packed_matrices : sum.f32_matrices, 0u);
  }
}

// ---------------------------------------------------------------- decoding

std::uint32_t top(std::span<const float> l) { return argmax_logit(l); }

float margin(std::span<const float> l) {
  float a = -INFINITY, b = -INFINITY;
  for (float v : l) {
    if (v > a) b = a, a = v;
    else if (v > b) b = v;
  }
  return a - b;
}

// Greedy decoding in packed mode follows f32 mode wherever f32's choice is
// clear: the two differ only in rounding (the product runs in the rotated
// basis), so steps are compared while f32's margin stands above a rounding
// allowance, and the logits stay within a small relative distance.
TEST(PackedWeights, GreedyIdsFollowF32ModeOnQ4Models) {
  KIVO_REQUIRE_FIXTURES();
  const std::vector<std::vector<std::uint32_t>> prompts{
      {72, 101, 108, 108, 111}, {65}, {84, 104, 101, 32, 113, 117, 105, 99, 107}, {300, 301, 5, 260, 511, 42, 7}};
  std::size_t compared = 0, agreed = 0;
  float worst = 0;  // largest logit difference relative to the largest logit
  for (const char* model : testing::kFixtureModels) {
    SCOPED_TRACE(model);
    const fs::path dir = q4_copy(model);
    Session f = build(dir, WeightsMode::F32);
    Session p = build(dir, WeightsMode::Packed);
    EXPECT_GT(summarize_weight_forms(p.weights).packed_matrices, 0u);
    for (const auto& prompt : prompts) {
      DecodeState sf = fresh_decode_state(f), sp = fresh_decode_state(p);
      std::vector<float> lf = forward_batch(f, sf, prompt), lp = forward_batch(p, sp, prompt);
      for (int step = 0; step < 8; ++step) {
        float scale = 0, diff = 0;
        for (std::size_t i = 0; i < lf.size(); ++i) {
          scale = std::max(scale, std::fabs(lf[i]));
          diff = std::max(diff, std::fabs(lf[i] - lp[i]));
        }
        ASSERT_LE(diff, 2e-4f * scale + 1e-6f) << "step " << step;
        worst = std::max(worst, diff / scale);
        if (margin(lf) <= 2 * diff) break;  // a near tie: either choice is right
        ++compared;
        ASSERT_EQ(top(lp), top(lf)) << "step " << step;
        ++agreed;
        const std::uint32_t id = top(lf);
        lf = forward_step_with(f, sf, id);
        lp = forward_step_with(p, sp, id);
      }
    }
  }
  EXPECT_GT(compared, 7u * 4u * 4u);
  std::printf("packed vs f32 greedy ids: %zu of %zu clear steps agree; logits within %.2g x max |logit|\n", agreed,
              compared, static_cast<double>(worst));
}

}  // namespace
}  // namespace kivo
