/*
 * Tests the supported-model table and what is derived from it. It checks the table's size, order
 * and id spelling, and inference of a table id from a directory name with optional suffixes. It
 * also checks the per-family override of rope theta, exact id-to-family lookup, and the ModelRules
 * record that model_rules builds from an id and a ModelConfig. find_model and model_rules both
 * point into the same rows that supported_models exposes, so the checks compare pointers as well
 * as values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "expect_error.hpp"
#include "kivo/kernel/error.hpp"
#include "model/family.hpp"
#include "model/rules.hpp"

namespace kivo::family {
namespace {

TEST(Family, TableHasTwentyEightRowsInOrder) {
  auto rows = supported_models();
  // The checks at indexes 0, 6, 15, 22 and the last row pin the table's order. Every id must be
  // lowercase, contain a '/', and be unique, and exactly two rows are MoE.
  ASSERT_EQ(rows.size(), 28u);
  EXPECT_EQ(rows.front().id, "qwen/qwen3-0.6b");
  EXPECT_EQ(rows[6].id, "gemma/gemma-3n-e2b-it");
  EXPECT_EQ(rows[22].upstream, "prism-ml/Bonsai-27B-unpacked");
  EXPECT_EQ(rows.back().id, "lingbot/lingbot-vla-v2-6b");
  std::set<std::string_view> moe;
  std::set<std::string_view> ids;
  for (const auto& r : rows) {
    if (r.moe) moe.insert(r.id);
    ids.insert(r.id);
    for (char c : r.id) EXPECT_FALSE(c >= 'A' && c <= 'Z') << r.id;
    EXPECT_NE(r.id.find('/'), std::string_view::npos);
  }
  EXPECT_EQ(ids.size(), 28u);
  EXPECT_EQ(moe, (std::set<std::string_view>{"lfm/lfm2-8b-a1b", "inkling/inkling-small"}));
  // The address comparison requires rows to view the table's own storage; the second check shows
  // the lookup is case-sensitive.
  EXPECT_EQ(find_model("lfm/lfm2-vl-450m"), &rows[15]);
  EXPECT_EQ(find_model("LFM/lfm2-vl-450m"), nullptr);
}

TEST(Family, InferFromDirectoryName) {
  struct Case {
    const char* path;
    const char* want;  // nullptr: none
  };
  // Trailing slashes and a final "." are ignored, while "/data/../" infers nothing. Each suffix
  // may appear at most once, in this order: _q followed by a number such as 4 or 2.5, then
  // _channel or _group, then _tiny. The bare name must match a table id exactly and
  // case-sensitively, and an empty bare name never matches.
  const Case cases[] = {
      {"/models/qwen3.5-2b", "qwen/qwen3.5-2b"},
      {"/models/qwen3.5-2b/", "qwen/qwen3.5-2b"},
      {"/models/qwen3.5-2b//", "qwen/qwen3.5-2b"},
      {"qwen3-0.6b_q4", "qwen/qwen3-0.6b"},
      {"gemma-3n-e2b-it_q4_group", "gemma/gemma-3n-e2b-it"},
      {"gemma-3n-e2b-it_quant", nullptr},
      {"x_q4_q8", nullptr},
      {"lfm2-8b-a1b_q4_channel_tiny", "lfm/lfm2-8b-a1b"},
      {"lfm2-8b-a1b_tiny", "lfm/lfm2-8b-a1b"},
      {"lfm2.5-1.2b-thinking_q2.5_channel", "lfm/lfm2.5-1.2b-thinking"},
      {"lfm2-350m_q_group", nullptr},  // nothing numeric after _q
      {"lfm2-350m_q4_tiny_tiny", nullptr},
      {"_tiny", nullptr},
      {"_q4", nullptr},
      {"Qwen3-0.6B", nullptr},
      {"qwen3-0.6b-extra", nullptr},
      {"openpi-pi0.5-3b_q8", "openpi/openpi-pi0.5-3b"},
      {"/", nullptr},
      {"", nullptr},
      {"/data/../", nullptr},
      {"/data/qwen3-1.7b/.", "qwen/qwen3-1.7b"},
  };
  for (const auto& c : cases) {
    auto got = infer_family_path(c.path);
    if (c.want == nullptr) {
      // gtest evaluates the streamed message only when the expectation fails, which is exactly
      // when got holds a value, so *got is safe here.
      EXPECT_FALSE(got.has_value()) << c.path << " -> " << *got;
    } else {
      ASSERT_TRUE(got.has_value()) << c.path;
      EXPECT_EQ(*got, c.want) << c.path;
    }
  }
}

TEST(Family, InferCompareWholePathWhenThereIsNoComponent) {
  // Invalid UTF-8 in the last component: the whole path is used as text,
  // so nothing matches; a valid directory name in front does not leak in.
  EXPECT_FALSE(infer_family_path(std::string("qwen3-0.6b/\xff")).has_value());
}

// Qwen35 replaces a theta within less than 0.5 of 10000 with 1e7, so 10000.4 and 9999.6 are
// replaced and 10000.5 is kept. Qwen3 maps 10000 to 1e6 but keeps 500000. Gemma3 and Other pass
// theta through, and NaN stays NaN.
TEST(Family, EffectiveRopeTheta) {
  EXPECT_EQ(effective_rope_theta(Family::Qwen35, 10000.4f), 10000000.0f);
  EXPECT_EQ(effective_rope_theta(Family::Qwen35, 10000.0f), 10000000.0f);
  EXPECT_EQ(effective_rope_theta(Family::Qwen35, 10000.5f), 10000.5f);
  EXPECT_EQ(effective_rope_theta(Family::Qwen35, 9999.6f), 10000000.0f);
  EXPECT_EQ(effective_rope_theta(Family::Qwen3, 10000.0f), 1000000.0f);
  EXPECT_EQ(effective_rope_theta(Family::Qwen3, 500000.0f), 500000.0f);
  EXPECT_EQ(effective_rope_theta(Family::Gemma3, 10000.2f), 10000.2f);
  EXPECT_EQ(effective_rope_theta(Family::Other, 10000.0f), 10000.0f);
  EXPECT_TRUE(std::isnan(effective_rope_theta(Family::Qwen3, std::nanf(""))));
  // Rows reach it through their family.
  EXPECT_EQ(effective_rope_theta(family_of_id("qwen/qwen3.5-2b"), 10000.0f), 10000000.0f);
  EXPECT_EQ(effective_rope_theta(family_of_id("qwen/qwen3-0.6b"), 10000.0f), 1000000.0f);
  // nanbeige resolves to Other, so its theta is left unchanged.
  EXPECT_EQ(effective_rope_theta(family_of_id("nanbeige/nanbeige4.2-3b"), 10000.0f), 10000.0f);
}

TEST(Family, FamilyOfIdIsExactAndAgreesWithTheIdText) {
  EXPECT_EQ(family_of_id("gemma/gemma-3n-e4b-it"), Family::Gemma3n);
  EXPECT_EQ(family_of_id("gemma/gemma-3-270m-it"), Family::Gemma3);
  EXPECT_EQ(family_of_id("gemma/gemma-4-e2b-it"), Family::Gemma4);
  EXPECT_EQ(family_of_id("qwen/qwen3.5-0.8b"), Family::Qwen35);
  EXPECT_EQ(family_of_id("qwen/qwen3-1.7b"), Family::Qwen3);
  EXPECT_EQ(family_of_id("bonsai/bonsai-27b"), Family::Bonsai);
  EXPECT_EQ(family_of_id("lfm/lfm2-350m"), Family::Lfm2);
  EXPECT_EQ(family_of_id("lfm/lfm2-8b-a1b"), Family::Lfm2Moe);
  // Only the table's own spelling names a family.
  EXPECT_EQ(family_of_id("Gemma/Gemma-3N-E4B-it"), Family::Other);
  EXPECT_EQ(family_of_id("GEMMA-3-1B"), Family::Other);
  EXPECT_EQ(family_of_id("gemma-4"), Family::Other);
  // Every row's family is the one its id spells.
  for (const auto& r : supported_models()) {
    const std::string_view id = r.id;
    auto has = [&](std::string_view s) { return id.find(s) != std::string_view::npos; };
    // The order of these tests matters: "qwen3" is a substring of "qwen3.5", so Qwen35 must be
    // tested first. The lfm2 rows split on the row's moe flag.
    const Family want = has("gemma-3n")  ? Family::Gemma3n
                        : has("gemma-3-") ? Family::Gemma3
                        : has("gemma-4")  ? Family::Gemma4
                        : has("qwen3.5")  ? Family::Qwen35
                        : has("qwen3")    ? Family::Qwen3
                        : has("bonsai")   ? Family::Bonsai
                        : has("lfm2") && r.moe ? Family::Lfm2Moe
                        : has("lfm2")     ? Family::Lfm2
                                          : Family::Other;
    EXPECT_EQ(r.family, want) << id;
    EXPECT_EQ(family_of_id(id), r.family) << id;
  }
}

// The record each family resolves to, from a filled configuration.
TEST(Family, RulesOfEachFamily) {
  using R = RopeRule;
  constexpr RopeKind F = RopeKind::Full, P = RopeKind::Partial, Pr = RopeKind::Proportional;
  constexpr AttnScale inv = AttnScale::InvSqrtHeadDim, one = AttnScale::One;
  // The expected record for one id: rope rules for sliding and full layers, one attention scale
  // shared by both, and the flags and counts checked below. gemma_ext is compared against
  // unit_v_norm.
  struct Case {
    const char* id;
    ModelConfig cfg;
    R sliding, full;
    AttnScale scale;
    std::optional<float> softcap;
    float embed_scale;
    bool gemma_norm, geglu, gemma_ext, tied;
    std::size_t sparse_layers;
    bool ple_required, altup_required;
    ChatFormat chat;
  };
  // Fills only hidden size, layer count, theta, partial rotary factor and activation; every other
  // field keeps its default.
  auto cfg = [](std::uint64_t hidden, std::uint64_t layers, float theta, std::optional<float> factor,
                std::optional<std::string> act = std::nullopt) {
    ModelConfig c;
    c.hidden_size = hidden;
    c.num_layers = layers;
    c.rope_theta = theta;
    c.partial_rotary_factor = factor;
    c.hidden_act = std::move(act);
    return c;
  };
  const ChatFormat chatml{ChatLayout::ChatMl, false}, thinking{ChatLayout::ChatMl, true};
  const ChatFormat gemma{ChatLayout::Gemma, false}, gemma4{ChatLayout::Gemma4, false};
  // Factor 0.25 gives Partial rope for qwen3.5-0.8b, while factor 1 gives Full for qwen3.5-2b. The
  // Gemma rows fix sliding theta at 1e4, and their embed scale is sqrt(hidden), so hidden 64 gives
  // 8. gemma-4-e2b uses Proportional rope on full layers with factor 0.25. lfm2-700m's GELU_tanh
  // turns geglu on, while its factor 0.5 still gives Full rope.
  const std::vector<Case> cases = {
      {"qwen/qwen3-0.6b", cfg(64, 2, 1e6f, std::nullopt, "silu"), {F, 1e6f, 1}, {F, 1e6f, 1}, inv, std::nullopt, 1.0f,
       false, false, false, true, 0, false, false, thinking},
      {"qwen/qwen3.5-0.8b", cfg(64, 2, 1e7f, 0.25f), {P, 1e7f, 0.25f}, {P, 1e7f, 0.25f}, inv, std::nullopt, 1.0f,
       true, false, false, false, 0, false, false, thinking},
      {"qwen/qwen3.5-2b", cfg(64, 2, 1e7f, 1.0f), {F, 1e7f, 1}, {F, 1e7f, 1}, inv, std::nullopt, 1.0f, true, false,
       false, false, 0, false, false, thinking},
      {"gemma/gemma-3-1b-it", cfg(64, 2, 1e4f, std::nullopt, "gelu_pytorch_tanh"), {F, 1e4f, 1}, {F, 1e6f, 1}, inv,
       std::nullopt, 8.0f, true, true, false, false, 0, false, false, gemma},
      {"gemma/gemma-3-270m-it", cfg(64, 2, 5e5f, std::nullopt), {F, 1e4f, 1}, {F, 5e5f, 1}, inv, std::nullopt, 8.0f,
       true, true, false, false, 0, false, false, gemma},
      {"gemma/gemma-3n-e2b-it", cfg(2048, 30, 1e4f, std::nullopt), {F, 1e4f, 1}, {F, 1e6f, 1}, one, 30.0f,
       std::sqrt(2048.0f), false, true, true, true, 10, true, true, gemma},
      {"gemma/gemma-3n-e4b-it", cfg(1023, 29, 1e4f, std::nullopt), {F, 1e4f, 1}, {F, 1e6f, 1}, one, 30.0f,
       std::sqrt(1023.0f), false, true, true, true, 0, false, false, gemma},
      {"gemma/gemma-4-e2b-it", cfg(1536, 35, 1e4f, 0.25f), {F, 1e4f, 1}, {Pr, 1e6f, 0.25f}, one, 30.0f,
       std::sqrt(1536.0f), false, true, true, true, 0, true, false, gemma4},
      {"gemma/gemma-4-e4b-it", cfg(64, 2, 1e4f, 1.0f), {F, 1e4f, 1}, {F, 1e6f, 1.0f}, one, 30.0f, 8.0f, false, true,
       true, true, 0, false, false, gemma4},
      {"lfm/lfm2-350m", cfg(64, 2, 1e6f, std::nullopt, "silu"), {F, 1e6f, 1}, {F, 1e6f, 1}, inv, std::nullopt, 1.0f,
       false, false, false, false, 0, false, false, chatml},
      {"lfm/lfm2-700m", cfg(64, 2, 1e6f, 0.5f, "GELU_tanh"), {F, 1e6f, 1}, {F, 1e6f, 1}, inv, std::nullopt, 1.0f,
       false, true, false, false, 0, false, false, chatml},
      {"nanbeige/nanbeige4.2-3b", cfg(64, 2, 1e4f, std::nullopt), {F, 1e4f, 1}, {F, 1e4f, 1}, inv, std::nullopt,
       1.0f, false, false, false, false, 0, false, false, chatml},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const ModelRules r = model_rules(c.id, c.cfg);
    // Equal data pointers show the rules hold a view of the table's id text, not a copy.
    EXPECT_EQ(r.id.data(), find_model(c.id)->id.data());
    EXPECT_EQ(r.family, family_of_id(c.id));
    EXPECT_TRUE(r.sliding.rope == c.sliding);
    EXPECT_TRUE(r.full.rope == c.full);
    EXPECT_EQ(r.sliding.scale, c.scale);
    EXPECT_EQ(r.full.scale, c.scale);
    EXPECT_EQ(r.logit_softcap, c.softcap);
    EXPECT_EQ(r.embed_scale, c.embed_scale);
    EXPECT_EQ(r.gemma_norm, c.gemma_norm);
    EXPECT_EQ(r.geglu, c.geglu);
    EXPECT_EQ(r.unit_v_norm, c.gemma_ext);
    // altup_streams holds only for Gemma3n, activation sparsity is 0.95 exactly when some layers
    // are sparse, and every family except Gemma4 takes its chat format from the tokenizer.
    EXPECT_EQ(r.altup_streams, family_of_id(c.id) == Family::Gemma3n);
    EXPECT_EQ(r.tied_head, c.tied);
    EXPECT_EQ(r.sparse_layers, c.sparse_layers);
    EXPECT_EQ(r.activation_sparsity, c.sparse_layers ? 0.95f : 0.0f);
    EXPECT_EQ(r.ple_required, c.ple_required);
    EXPECT_EQ(r.altup_required, c.altup_required);
    EXPECT_TRUE(r.chat == c.chat);
    EXPECT_EQ(r.chat_from_tokenizer, family_of_id(c.id) != Family::Gemma4);
  }

  // Head widths and the window come from the configuration, full layers
  // taking the global width when one is given (an explicit 0 included).
  ModelConfig c = cfg(64, 2, 1e4f, std::nullopt);
  c.head_dim = 16;
  c.sliding_window = 512;
  ModelRules r = model_rules("gemma/gemma-4-e2b-it", c);
  EXPECT_EQ(r.sliding.head_dim, 16u);
  EXPECT_EQ(r.full.head_dim, 16u);
  EXPECT_EQ(r.sliding.window, 512u);
  // Full layers get window 0 while sliding layers take sliding_window.
  EXPECT_EQ(r.full.window, 0u);
  // An explicit global width of 0 is used as given rather than falling back to head_dim 16.
  c.global_head_dim = 0;
  EXPECT_EQ(model_rules("gemma/gemma-4-e2b-it", c).full.head_dim, 0u);
  c.global_head_dim = 32;
  r = model_rules("qwen/qwen3-0.6b", c);
  EXPECT_EQ(r.full.head_dim, 32u);
  EXPECT_EQ(r.sliding.head_dim, 16u);
  // InvSqrtHeadDim with width 16 gives 1/sqrt(16) = 0.25, while One gives 1 whatever the width.
  EXPECT_EQ(r.sliding.scale_for(16), 1.0f / std::sqrt(16.0f));
  EXPECT_EQ(model_rules("gemma/gemma-3n-e2b-it", c).full.scale_for(16), 1.0f);

  // Every row's chat layout is the one its id names, and an id outside the
  // table has no rules.
  for (const auto& row : supported_models())
    EXPECT_TRUE(model_rules(row, ModelConfig{}).chat == chat_format_of(row.id)) << row.id;
  // A capitalised id is outside the table, so model_rules raises UnsupportedFamily instead of
  // returning rules.
  EXPECT_EQ(testing::expect_error([] { (void)model_rules("Qwen/Qwen3-0.6B", ModelConfig{}); }).kind(),
            ErrorKind::UnsupportedFamily);
}

}  // namespace
}  // namespace kivo::family
