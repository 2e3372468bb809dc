// The example-model writer behind `kivo make-example --shape` and the session
// benchmark: every shape, in miniature, loads through SessionBuilder with the
// layer structure of its model and runs to finite logits; directory names
// infer the intended model; the bytes are a fixed function of shape and quant.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <variant>

#include "format/bundle.hpp"
#include "convert/example_models.hpp"
#include "model/family.hpp"
#include "session/session.hpp"
#include "test_paths.hpp"

namespace kivo {
namespace {

using kivo::ExampleQuant;
using kivo::ExampleShape;
using testing::TempDir;

// Binary mode keeps every byte as stored, so the determinism test compares exact file contents.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Used only for trace labels; anything other than Q4 prints as "f32".
const char* quant_name(ExampleQuant q) { return q == ExampleQuant::Q4 ? "q4" : "f32"; }

// The mixer a layer type asks for.
const char* expected_mixer(const ExampleShape& s, std::size_t i) {
  // Layers beyond the end of layer_types count as full attention. The checks are substring
  // matches, and "conv" is tested before "linear_attention", so a type containing both maps to
  // conv.
  const std::string t = i < s.layer_types.size() ? s.layer_types[i] : "full_attention";
  if (t.find("conv") != std::string::npos) return "conv";
  if (t.find("linear_attention") != std::string::npos) return "linear";
  return "attention";
}

// Maps the loaded variant onto the same three labels; any alternative other than Conv and
// LinearAttention, Attention included, reads as "attention".
const char* mixer_of(const LayerOp& op) {
  if (std::holds_alternative<Conv>(op)) return "conv";
  if (std::holds_alternative<LinearAttention>(op)) return "linear";
  return "attention";
}

TEST(ExampleModels, EveryShapeLoadsWithItsStructureAndRunsToFiniteLogits) {
  // Each shape is shrunk by miniature before writing, but the full shape is kept because the
  // session's family is compared with its model_id.
  for (const ExampleShape& real : kivo::example_shapes()) {
    for (ExampleQuant quant : {ExampleQuant::Q4, ExampleQuant::F32}) {
      SCOPED_TRACE(real.name + " " + quant_name(quant));
      const ExampleShape s = kivo::miniature(real);
      TempDir tmp;
      // The directory is named by example_dir_name, so the builder below can infer the family from
      // the path alone.
      const auto dir = tmp / kivo::example_dir_name(s, quant);
      const kivo::ExampleStats stats = kivo::write_example_bundle(s, quant, dir);
      EXPECT_EQ(std::filesystem::file_size(dir / "weight.bin"), stats.weight_bytes);

      // Every tensor decodes to what the stats promise.
      const Bundle b = load_bundle(dir);
      std::uint64_t params = 0;
      // Sums the decoded element count of each tensor, so stats.parameters counts elements after
      // decoding, even for Q4 weights.
      for (const auto& [name, entry] : b.tensors) params += b.weight_loaded(name).data.size();
      EXPECT_EQ(params, stats.parameters);
      EXPECT_EQ(b.tensors.size(), stats.tensors);

      // Only the path is set, so the family and layer layout must come from the files just
      // written.
      SessionBuilder builder = SessionBuilder::create();
      builder.path = dir;
      Session session = std::move(builder).build();
      EXPECT_EQ(session.family, real.model_id);
      ASSERT_EQ(session.weights.layers.size(), s.layers);
      for (std::size_t i = 0; i < s.layers; ++i) {
        const LayerWeights& l = session.weights.layers[i];
        EXPECT_STREQ(mixer_of(l.op), expected_mixer(s, i)) << "layer " << i;
        if (const auto* a = std::get_if<Attention>(&l.op)) {
          EXPECT_EQ(a->gated, s.gated_attention) << "layer " << i;
          // Only the last kv_shared_layers layers lack their own k. With 4 layers and 1 shared,
          // layers 0 to 2 have k and layer 3 does not.
          EXPECT_EQ(a->k.has_value(), i + s.kv_shared_layers < s.layers) << "layer " << i;
        }
        if (s.arch == kivo::ExampleArch::Gemma3n) {
          EXPECT_TRUE(l.ple && l.altup && l.laurel) << "layer " << i;
        }
        const auto* moe = std::get_if<Moe>(&l.ffn);
        // A layer is MoE exactly when the shape has experts and its index is at least
        // dense_layers. With dense_layers 1, layer 0 stays dense.
        EXPECT_EQ(moe != nullptr, s.experts > 0 && i >= s.dense_layers) << "layer " << i;
        if (moe) {
          EXPECT_EQ(moe->experts.size(), s.experts);
          EXPECT_EQ(moe->top_k, s.experts_per_tok);
        }
      }
      if (s.arch == kivo::ExampleArch::Gemma3n) {
        EXPECT_TRUE(session.weights.ple.has_value());
        EXPECT_EQ(session.weights.altup_projections.size(), 3u);
        EXPECT_EQ(session.weights.altup_unembed_projections.size(), 3u);
      }

      // A prompt pass and decode steps past the sliding window stay finite.
      DecodeState state = fresh_decode_state(session);
      const std::vector<std::uint32_t> prompt{1, 17, 42, 299, 5};
      std::vector<float> logits = forward_batch(session, state, prompt);
      // Decode tokens are 0, 37, 74, 111, 148 and 185, run after the 5-token prompt.
      for (std::uint32_t t = 0; t < 6; ++t) logits = forward_step_with(session, state, t * 37 % 300);
      ASSERT_EQ(logits.size(), s.vocab);
      for (float v : logits) ASSERT_TRUE(std::isfinite(v));
      // Each token advances the position once: 5 prompt tokens plus 6 steps gives 11.
      EXPECT_EQ(state.position, prompt.size() + 6);
    }
  }
}

TEST(ExampleModels, DirectoryNamesInferTheShapesModel) {
  ASSERT_EQ(kivo::example_shapes().size(), 6u);
  for (const ExampleShape& s : kivo::example_shapes()) {
    for (ExampleQuant quant : {ExampleQuant::Q4, ExampleQuant::F32}) {
      const std::string name = kivo::example_dir_name(s, quant);
      // The prefix shows that only the last path component decides the family.
      const auto id = family::infer_family_path("/some/where/" + name);
      ASSERT_TRUE(id.has_value()) << name;
      EXPECT_EQ(*id, s.model_id) << name;
      EXPECT_NE(family::find_model(s.model_id), nullptr) << s.model_id;
    }
  }
  // The short name without the organisation prefix finds a shape; an unknown name yields nullptr.
  EXPECT_EQ(kivo::find_example_shape("qwen3-0.6b")->hidden, 1024u);
  EXPECT_EQ(kivo::find_example_shape("no-such-model"), nullptr);
}

TEST(ExampleModels, WritingIsDeterministicAndLeavesNoPartialFiles) {
  // Runs a and b get identical inputs, so their bytes must match; c differs only in quant, so its
  // weight.bin must differ.
  const ExampleShape s = kivo::miniature(*kivo::find_example_shape("qwen3.5-0.8b"));
  TempDir tmp;
  kivo::write_example_bundle(s, ExampleQuant::Q4, tmp / "a");
  kivo::write_example_bundle(s, ExampleQuant::Q4, tmp / "b");
  kivo::write_example_bundle(s, ExampleQuant::F32, tmp / "c");
  EXPECT_EQ(read_all(tmp / "a" / "weight.bin"), read_all(tmp / "b" / "weight.bin"));
  EXPECT_EQ(read_all(tmp / "a" / "config.json"), read_all(tmp / "b" / "config.json"));
  EXPECT_NE(read_all(tmp / "a" / "weight.bin"), read_all(tmp / "c" / "weight.bin"));
  // The directory must hold exactly the two outputs, so no temporary or partial file may remain
  // after writing.
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(tmp / "a")) {
    ++files;
    EXPECT_TRUE(e.path().filename() == "config.json" || e.path().filename() == "weight.bin") << e.path();
  }
  EXPECT_EQ(files, 2u);
}

TEST(ExampleModels, UnwritableDirectoryIsAnErrorNotACrash) {
  TempDir tmp;
  // A regular file sits where a parent directory is needed, so creating the bundle directory
  // fails, and the writer must throw std::runtime_error.
  testing::write_file(tmp / "file", "x");
  const ExampleShape s = kivo::miniature(kivo::example_shapes().front());
  EXPECT_THROW(kivo::write_example_bundle(s, ExampleQuant::Q4, tmp / "file" / "sub"), std::runtime_error);
}

}  // namespace
}  // namespace kivo
