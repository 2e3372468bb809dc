// The generation driver against the token pass it drives, on a Qwen3-0.6B
// layer shape cut to 4 layers and a 32768-id vocabulary (rotated 4-bit
// codebooks, random weights):
//  - prompt: generate() with a 64-id prompt and one new token (one batched
//    pass plus one step) against feeding the same 64 ids one step at a time;
//  - decode: generate() of 32 tokens from a 1-id prompt against the same 33
//    forward steps called directly, so the ratio is the driver's own cost
//    (state set-up, arg-max, stop test, detokenisation).
// The bundle is written once into $KIVO_BENCH_DIR (default
// /tmp/kivo_bench_generate) and reused by later runs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "convert/example_models.hpp"
#include "session/generate.hpp"
#include "session/session.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPrompt = 64;
constexpr std::uint64_t kDecodeTokens = 32;

kivo::Session& session() {
  static kivo::Session s = [] {
    kivo::ExampleShape shape = *kivo::find_example_shape("qwen3-0.6b");
    shape.layers = 4;
    shape.vocab = 32768;
    const char* d = std::getenv("KIVO_BENCH_DIR");
    const fs::path root = d && *d ? fs::path(d) : fs::path("/tmp/kivo_bench_generate");
    const fs::path dir = root / kivo::example_dir_name(shape, kivo::ExampleQuant::Q4);
    if (!fs::exists(dir / "config.json"))
      kivo::write_example_bundle(shape, kivo::ExampleQuant::Q4, dir);
    kivo::SessionBuilder b = kivo::SessionBuilder::create();
    b.path = dir;
    return std::move(b).build();
  }();
  return s;
}


// Baseline for the prompt: one step per prompt id, then the step of the
// chosen token, as a driver without a batched pass would run it.
void BM_PromptStepwise(benchmark::State& state) {
  kivo::Session& s = session();
  const auto ids = kivo::prompt_ids(kPrompt, s.config.vocab_size);
  for (auto _ : state) {
    kivo::DecodeState st = kivo::fresh_decode_state(s);
    std::vector<float> logits;
    for (std::uint32_t id : ids) logits = kivo::forward_step_with(s, st, id);
    logits = kivo::forward_step_with(s, st, kivo::argmax_logit(logits));
    benchmark::DoNotOptimize(logits.data());
  }
}
BENCHMARK(BM_PromptStepwise)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_PromptGenerate(benchmark::State& state) {
  kivo::Session& s = session();
  const auto ids = kivo::prompt_ids(kPrompt, s.config.vocab_size);
  for (auto _ : state) {
    kivo::Generation g = kivo::generate(s, ids, kivo::GenerateOptions{1, 0.0f});
    benchmark::DoNotOptimize(g.tokens.data());
  }
}
BENCHMARK(BM_PromptGenerate)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Baseline for decoding: the forward steps alone.
void BM_DecodeSteps(benchmark::State& state) {
  kivo::Session& s = session();
  for (auto _ : state) {
    kivo::DecodeState st = kivo::fresh_decode_state(s);
    std::vector<float> logits = kivo::forward_step_with(s, st, 1);
    for (std::uint64_t i = 0; i < kDecodeTokens; ++i)
      logits = kivo::forward_step_with(s, st, kivo::argmax_logit(logits));
    benchmark::DoNotOptimize(logits.data());
  }
}
BENCHMARK(BM_DecodeSteps)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_DecodeGenerate(benchmark::State& state) {
  kivo::Session& s = session();
  const std::vector<std::uint32_t> one = {1};
  for (auto _ : state) {
    kivo::Generation g = kivo::generate(s, one, kivo::GenerateOptions{kDecodeTokens, 0.0f});
    if (g.tokens.size() != kDecodeTokens) state.SkipWithError("generation stopped early");
    benchmark::DoNotOptimize(g.tokens.data());
  }
}
BENCHMARK(BM_DecodeGenerate)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
