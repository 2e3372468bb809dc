// Checkpoint conversion. Three uses:
//   kivo_bench_convert write-checkpoint DIR [LAYERS [VOCAB]]
//       writes a Qwen3-0.6B-shaped checkpoint of random BF16 weights (28
//       layers, vocabulary 151936: about 1.2 GB) for timing `kivo convert`
//       under /usr/bin/time -v; streamed, so writing it needs little memory.
//   kivo_bench_convert agreement [SHARED_DIR]
//       greedy-token agreement of q8/q4/q3/q2 conversions against the f32
//       conversion on the fixture models (the f32 model's tokens fed back, so
//       every decision is compared on the same prefix).
//   kivo_bench_convert [benchmark flags]
//       Google Benchmark: converting a 4-layer Qwen3-0.6B-shaped BF16
//       checkpoint (vocabulary 16384) to f16/q8/q4, against the baseline of
//       reading and widening every tensor of it (the least any conversion does).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "convert/example_models.hpp"
#include "hf_checkpoint.hpp"
#include "kivo/kernel/parallel.hpp"
#include "convert/hf_convert.hpp"
#include "convert/safetensors.hpp"
#include "session/generate.hpp"
#include "session/session.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// weight() draws one 64-bit value and splits it into four 16-bit lanes, each scaled to [0, 1].
// Their sum minus 2 has variance 1/3, so multiplying by 1.7320508 (the square root of 3) gives a
// standard deviation of scale. About one draw in 1024 has its low ten bits zero and is multiplied
// by 8.
struct Rng : kivo::SplitMix64 {
  // Roughly normal (sum of four uniforms), with a rare large outlier as
  // trained weights have.
  float weight(float scale) {
    const std::uint64_t r = next();
    float u = 0;
    for (int i = 0; i < 4; ++i) u += static_cast<float>((r >> (16 * i)) & 0xFFFF) / 65535.0f;
    float x = (u - 2.0f) * 1.7320508f * scale;
    if ((r & 0x3FF) == 0) x *= 8.0f;
    return x;
  }
};

struct CheckpointTensor {
  std::string name;
  std::vector<std::uint64_t> shape;
  float scale;
};

// The shape constants here must match the config.json that write_checkpoint writes. No lm_head
// tensor is listed, in line with tie_word_embeddings being true there.
std::vector<CheckpointTensor> qwen3_06b_tensors(std::uint64_t layers, std::uint64_t vocab) {
  const std::uint64_t h = 1024, q = 2048, kv = 1024, ff = 3072, hd = 128;
  std::vector<CheckpointTensor> t{{"model.embed_tokens.weight", {vocab, h}, 0.02f}, {"model.norm.weight", {h}, 1.0f}};
  for (std::uint64_t i = 0; i < layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    for (const CheckpointTensor& s : std::vector<CheckpointTensor>{{"input_layernorm.weight", {h}, 1.0f},
                                           {"post_attention_layernorm.weight", {h}, 1.0f},
                                           {"self_attn.q_proj.weight", {q, h}, 0.03f},
                                           {"self_attn.k_proj.weight", {kv, h}, 0.03f},
                                           {"self_attn.v_proj.weight", {kv, h}, 0.03f},
                                           {"self_attn.o_proj.weight", {h, q}, 0.02f},
                                           {"self_attn.q_norm.weight", {hd}, 1.0f},
                                           {"self_attn.k_norm.weight", {hd}, 1.0f},
                                           {"mlp.gate_proj.weight", {ff, h}, 0.03f},
                                           {"mlp.up_proj.weight", {ff, h}, 0.03f},
                                           {"mlp.down_proj.weight", {h, ff}, 0.02f}})
      t.push_back({p + s.name, s.shape, s.scale});
  }
  // Sorting by name fixes one order for both loops of write_checkpoint. The data offsets are
  // assigned in this order and the bytes are written in it, so the two loops must walk the same
  // sorted list.
  std::sort(t.begin(), t.end(), [](const CheckpointTensor& a, const CheckpointTensor& b) { return a.name < b.name; });
  return t;
}

// Header first (every size is known), then each tensor generated and written
// in slices: memory stays small whatever the model.
void write_checkpoint(const fs::path& dir, std::uint64_t layers, std::uint64_t vocab) {
  fs::create_directories(dir);
  const auto tensors = qwen3_06b_tensors(layers, vocab);
  json header = {{"__metadata__", {{"format", "pt"}}}};
  std::uint64_t off = 0;
  for (const auto& s : tensors) {
    std::uint64_t n = 1;
    for (auto d : s.shape) n *= d;
    // BF16 takes 2 bytes per element. A q_proj of 2048 x 1024 = 2,097,152 elements gets a range of
    // 4,194,304 bytes starting at the running offset.
    header[s.name] = {{"dtype", "BF16"}, {"shape", s.shape}, {"data_offsets", {off, off + 2 * n}}};
    off += 2 * n;
  }
  // The header is padded with spaces to a multiple of 8. Since the 8-byte length prefix comes
  // first, the tensor data then start on an 8-byte boundary.
  std::string text = header.dump();
  while (text.size() % 8) text.push_back(' ');
  std::ofstream out(dir / "model.safetensors", std::ios::binary);
  std::uint64_t len = text.size();
  char len_bytes[8];
  // The length is written as little-endian bytes one at a time, whatever the host byte order.
  for (int i = 0; i < 8; ++i) len_bytes[i] = static_cast<char>((len >> (8 * i)) & 0xFF);
  out.write(len_bytes, 8);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // A fixed seed makes repeated runs write identical weights, so timings compare like with like.
  Rng rng{{42}};
  std::vector<std::uint16_t> buf;
  for (const auto& s : tensors) {
    std::uint64_t n = 1;
    for (auto d : s.shape) n *= d;
    // One-dimensional tensors are the norm weights. They get values near 1 (1 + noise of scale
    // 0.1) instead of the tensor's own scale.
    const bool vec = s.shape.size() == 1;
    for (std::uint64_t done = 0; done < n;) {
      // Slices hold at most 1<<20 elements, a 2 MiB buffer. The full embedding of 151936 x 1024 =
      // 155,582,464 elements takes 149 slices, the last one partial.
      const std::uint64_t m = std::min<std::uint64_t>(n - done, 1 << 20);
      buf.resize(m);
      for (auto& b : buf) b = kivo::testing::f32_to_bf16_bits(vec ? 1.0f + rng.weight(0.1f) : rng.weight(s.scale));
      out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(2 * m));
      done += m;
    }
  }
  const json config = {{"architectures", {"Qwen3ForCausalLM"}},
                       {"model_type", "qwen3"},
                       {"hidden_size", 1024},
                       {"num_hidden_layers", layers},
                       {"num_attention_heads", 16},
                       {"num_key_value_heads", 8},
                       {"head_dim", 128},
                       {"intermediate_size", 3072},
                       {"vocab_size", vocab},
                       {"max_position_embeddings", 40960},
                       {"rope_theta", 1000000},
                       {"hidden_act", "silu"},
                       {"tie_word_embeddings", true},
                       {"torch_dtype", "bfloat16"}};
  std::ofstream(dir / "config.json") << config.dump(2);
  // Write failures on the checkpoint stream surface here as an exception, which main reports with
  // exit status 1.
  if (!out) throw std::runtime_error("cannot write " + (dir / "model.safetensors").string());
}

// The process id in the name keeps concurrent runs apart. main removes the "ckpt" and "out"
// directories when the benchmarks finish.
fs::path scratch(const std::string& what) {
  return fs::temp_directory_path() / ("kivo-bench-convert-" + std::to_string(::getpid()) + "-" + what);
}

int agreement(const fs::path& shared) {
  namespace cv = kivo::convert;
  const fs::path models = shared / "fixtures" / "models";
  const fs::path tmp = scratch("agreement");
  std::printf("%-22s %8s %8s %8s %8s   (top-1 agreement with f32 on f32's prefix, 4 prompts x 16 tokens)\n", "model",
              "q8", "q4", "q3", "q2");
  for (const char* name : kivo::testing::kFixtureModels) {
    fs::remove_all(tmp);
    const auto fx = kivo::testing::read_fixture_bundle(models / name);
    kivo::testing::write_hf_checkpoint(fx, name, tmp / "hf");
    std::ifstream in(models / "expected" / (std::string(name) + ".json"));
    const json expected = json::parse(in);
    // The f32 conversion goes to tmp/<name>. The quantised ones go to a directory named after the
    // fixture name without its last five characters, plus the quant name and "_tiny". Every call
    // converts again into the same tmp tree, which is cleared per model.
    const auto open = [&](cv::Quant q) {
      cv::ConvertOptions o;
      o.quant = q;
      const fs::path out = tmp / (std::string(name).substr(0, std::strlen(name) - 5) + "_" +
                                  std::string(cv::quant_name(q)) + (q == cv::Quant::F32 ? "" : "_tiny"));
      const fs::path dir = q == cv::Quant::F32 ? tmp / name : out;
      cv::convert_checkpoint(tmp / "hf", dir, o);
      kivo::SessionBuilder b;
      b.path = dir;
      b.compute = kivo::ComputeMode::Cpu;
      return std::move(b).build();
    };
    // The reference session is built once per model and shared by all four quantisations. Each
    // case starts both sides from a fresh decode state.
    kivo::Session ref = open(cv::Quant::F32);
    std::printf("%-22s", name);
    for (cv::Quant q : {cv::Quant::Q8, cv::Quant::Q4, cv::Quant::Q3, cv::Quant::Q2}) {
      kivo::Session s = open(q);
      std::size_t same = 0, total = 0;
      for (const auto& c : expected["cases"]) {
        kivo::DecodeState a = kivo::fresh_decode_state(ref), b = kivo::fresh_decode_state(s);
        std::vector<float> la, lb;
        // After the prompt, la and lb hold the logits that follow its last id, which gives the
        // first decision.
        for (std::uint32_t id : c["prompt"].get<std::vector<std::uint32_t>>()) {
          la = kivo::forward_step_with(ref, a, id);
          lb = kivo::forward_step_with(s, b, id);
        }
        for (int t = 0; t < 16; ++t) {
          // max_element returns the first maximum, so ties go to the lowest id on both sides.
          const auto ta = static_cast<std::uint32_t>(std::max_element(la.begin(), la.end()) - la.begin());
          const auto tb = static_cast<std::uint32_t>(std::max_element(lb.begin(), lb.end()) - lb.begin());
          same += ta == tb;
          ++total;
          la = kivo::forward_step_with(ref, a, ta);
          lb = kivo::forward_step_with(s, b, ta);
        }
      }
      // With 4 cases of 16 steps, total is 64, and 60 matches print 93.8%.
      std::printf(" %7.1f%%", 100.0 * static_cast<double>(same) / static_cast<double>(total));
    }
    std::printf("\n");
  }
  fs::remove_all(tmp);
  return 0;
}

// ---------------------------------------------------------------- benchmarks

const fs::path& bench_checkpoint() {
  // The static lambda runs once per process on first use, so every benchmark and every iteration
  // reads the same 4-layer, 16384-id checkpoint.
  static const fs::path dir = [] {
    const fs::path d = scratch("ckpt") / "Qwen3-0.6B";
    write_checkpoint(d, 4, 16384);
    return d;
  }();
  return dir;
}

void BM_ReadAndWiden(benchmark::State& state) {
  const fs::path dir = bench_checkpoint();
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    // Opening is inside the timed loop, so header parsing counts toward the baseline just as it
    // does for a conversion.
    const auto c = kivo::safetensors::Checkpoint::open(dir);
    bytes = c.total_bytes();
    kivo::par::for_each(0, c.tensors().size(), [&](std::size_t i) {
      const auto v = kivo::safetensors::to_f32(*c.tensors()[i]);
      benchmark::DoNotOptimize(v.data());
    });
  }
  // bytes holds the size from the last iteration. Since the checkpoint never changes, bytes times
  // iterations is the total read.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_ReadAndWiden)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Convert(benchmark::State& state) {
  namespace cv = kivo::convert;
  const fs::path dir = bench_checkpoint();
  // range(0) carries the Quant value cast to int where the benchmark is registered below.
  const cv::Quant q = static_cast<cv::Quant>(state.range(0));
  state.SetLabel(std::string(cv::quant_name(q)));
  const fs::path out = scratch("out") / "qwen3-0.6b_out";
  fs::create_directories(out.parent_path());
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    cv::ConvertOptions o;
    o.quant = q;
    const auto r = cv::convert_checkpoint(dir, out, o);
    bytes = r.input_bytes;
    // Deleting the output between iterations is left out of the timing, so every conversion starts
    // from the same state and only the conversion is measured.
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_Convert)
    ->Arg(static_cast<int>(kivo::convert::Quant::F16))
    ->Arg(static_cast<int>(kivo::convert::Quant::Q8))
    ->Arg(static_cast<int>(kivo::convert::Quant::Q4))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

// The subcommands are checked first, and only their exceptions are caught and reported with status
// 1. Any other arguments, including write-checkpoint without a DIR, go to Google Benchmark.
int main(int argc, char** argv) {
  try {
    if (argc >= 3 && std::string(argv[1]) == "write-checkpoint") {
      // stoull throws on non-numeric text, and the catch below reports that.
      const std::uint64_t layers = argc > 3 ? std::stoull(argv[3]) : 28;
      const std::uint64_t vocab = argc > 4 ? std::stoull(argv[4]) : 151936;
      write_checkpoint(argv[2], layers, vocab);
      return 0;
    }
    if (argc >= 2 && std::string(argv[1]) == "agreement") return agreement(argc > 2 ? argv[2] : KIVO_SHARED_DIR);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kivo_bench_convert: %s\n", e.what());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The error_code overloads keep cleanup from throwing, for example when a filter ran no
  // benchmark that created these directories.
  std::error_code ec;
  fs::remove_all(scratch("ckpt"), ec);
  fs::remove_all(scratch("out"), ec);
  return 0;
}
