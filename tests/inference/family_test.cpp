#include <gtest/gtest.h>

#include <set>
#include <string>

#include "model/family.hpp"

namespace kivo::family {
namespace {

TEST(Family, TableHasTwentyEightRowsInOrder) {
  auto rows = supported_models();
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
  EXPECT_EQ(find_model("lfm/lfm2-vl-450m"), &rows[15]);
  EXPECT_EQ(find_model("LFM/lfm2-vl-450m"), nullptr);
}

TEST(Family, InferFromDirectoryName) {
  struct Case {
    const char* path;
    const char* want;  // nullptr: none
  };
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

TEST(Family, EffectiveRopeTheta) {
  EXPECT_EQ(effective_rope_theta("qwen/qwen3.5-2b", 10000.4f), 10000000.0f);
  EXPECT_EQ(effective_rope_theta("qwen/qwen3.5-2b", 10000.0f), 10000000.0f);
  EXPECT_EQ(effective_rope_theta("qwen/qwen3.5-2b", 10000.5f), 10000.5f);
  EXPECT_EQ(effective_rope_theta("qwen/qwen3.5-2b", 9999.6f), 10000000.0f);
  EXPECT_EQ(effective_rope_theta("qwen/qwen3-0.6b", 10000.0f), 1000000.0f);
  EXPECT_EQ(effective_rope_theta("QWEN/QWEN3-0.6B", 10000.0f), 1000000.0f);
  EXPECT_EQ(effective_rope_theta("qwen/qwen3-0.6b", 500000.0f), 500000.0f);
  EXPECT_EQ(effective_rope_theta("gemma/gemma-3-1b-it", 10000.2f), 10000.2f);
  EXPECT_EQ(effective_rope_theta("nanbeige/nanbeige4.2-3b", 10000.0f), 10000.0f);
}

TEST(Family, FamilyTests) {
  EXPECT_TRUE(is_gemma3n("gemma/gemma-3n-e4b-it"));
  EXPECT_TRUE(is_gemma3n("Gemma/Gemma-3N-E4B-it"));
  EXPECT_FALSE(is_gemma3n("gemma/gemma-3-1b-it"));
  EXPECT_TRUE(is_gemma3_text("gemma/gemma-3-270m-it"));
  EXPECT_TRUE(is_gemma3_text("GEMMA-3-1B"));
  EXPECT_FALSE(is_gemma3_text("gemma/gemma-3n-e2b-it"));
  EXPECT_TRUE(is_gemma4("gemma/gemma-4-e2b-it"));
  EXPECT_FALSE(is_gemma4("GEMMA-4"));  // case-sensitive
  EXPECT_TRUE(is_gemma("gemma/gemma-3n-e2b-it"));
  EXPECT_TRUE(is_qwen35("qwen/qwen3.5-0.8b"));
  EXPECT_FALSE(is_qwen35("qwen/qwen3-0.6b"));
  EXPECT_TRUE(is_qwen3("qwen/qwen3.5-0.8b"));
  EXPECT_TRUE(is_qwen3("qwen/qwen3-1.7b"));
  EXPECT_TRUE(is_bonsai("bonsai/bonsai-27b"));
  EXPECT_FALSE(is_bonsai("lfm/lfm2-350m"));
}

}  // namespace
}  // namespace kivo::family
