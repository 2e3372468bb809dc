// Kernel throughput against baselines measured in the same run, interleaved
// iteration by iteration so a noisy shared machine affects both alike:
//   decode products  - weight bytes/s vs a multi-threaded read of an equal buffer
//   prefill products - GFLOP/s vs OpenBLAS sgemm on the same shape and threads
//   un-rotation      - time vs a memcpy of the same bytes
//   attention        - time vs a single-threaded read of the caches it scans
// Counters: kernel, baseline and ratio (kernel / baseline for rates,
// baseline-multiples for times). Run with --benchmark_repetitions and read the
// medians.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bench_util.hpp"
#include "kivo/kernel/aligned.hpp"
#include "kivo/kernel/ops.hpp"
#include "kivo/kernel/parallel.hpp"

#ifdef KIVO_HAVE_OPENBLAS
#include <cblas.h>
#include <unistd.h>
extern "C" void openblas_set_num_threads(int);
#endif

namespace {

using kivo::bench::parallel_read;
using kivo::bench::random_buffer;
using kivo::bench::read_sum;
using kivo::bench::seconds;

void set_counters(benchmark::State& state, double kernel, double baseline) {
  state.counters["kernel"] = kernel;
  state.counters["baseline"] = baseline;
  state.counters["ratio"] = kernel / baseline;
}

// Decode: rows = 1. kernel/baseline in GB/s of weight bytes.
void BM_DecodeProduct(benchmark::State& state) {
  const std::size_t out_f = static_cast<std::size_t>(state.range(0));
  const std::size_t in_f = static_cast<std::size_t>(state.range(1));
  const auto w = random_buffer(out_f * in_f, 1);
  const auto bw = random_buffer(out_f * in_f, 2);
  const auto x = random_buffer(in_f, 3);
  std::vector<float> y(out_f);
  double tk = 0, tb = 0;
  for (auto _ : state) {
    tk += seconds([&] { kivo::linear_cpu_into(x.span(), w.span(), out_f, in_f, y); });
    tb += seconds([&] { parallel_read(bw); });
    benchmark::DoNotOptimize(y.data());
  }
  const double bytes = static_cast<double>(w.size()) * sizeof(float) * static_cast<double>(state.iterations());
  set_counters(state, bytes / tk / 1e9, bytes / tb / 1e9);
}

// The same products as a model's decode step sees them: a sequence of
// distinct matrices (like the layers of a model) whose total is far beyond
// the last-level cache, so every weight byte comes from memory. The
// baseline reads an equally large set of buffers of the same size.
void BM_DecodeProductStreamed(benchmark::State& state) {
  const std::size_t out_f = static_cast<std::size_t>(state.range(0));
  const std::size_t in_f = static_cast<std::size_t>(state.range(1));
  const std::size_t bytes_each = out_f * in_f * sizeof(float);
  const std::size_t copies = std::max<std::size_t>(1, (std::size_t{256} << 20) / bytes_each);
  std::vector<kivo::AlignedBuffer> ws, bws;
  for (std::size_t c = 0; c < copies; ++c) {
    ws.push_back(random_buffer(out_f * in_f, static_cast<std::uint32_t>(10 + c)));
    bws.push_back(random_buffer(out_f * in_f, static_cast<std::uint32_t>(1000 + c)));
  }
  const auto x = random_buffer(in_f, 3);
  std::vector<float> y(out_f);
  double tk = 0, tb = 0;
  for (auto _ : state) {
    tk += seconds([&] {
      for (const auto& w : ws) kivo::linear_cpu_into(x.span(), w.span(), out_f, in_f, y);
    });
    tb += seconds([&] {
      for (const auto& b : bws) parallel_read(b);
    });
    benchmark::DoNotOptimize(y.data());
  }
  const double bytes = static_cast<double>(bytes_each * copies) * static_cast<double>(state.iterations());
  set_counters(state, bytes / tk / 1e9, bytes / tb / 1e9);
}

// Prefill: GFLOP/s. The kernel and OpenBLAS run as separate benchmarks on
// the same shapes: interleaving them call by call would let one pool's
// spinning workers steal the cores from the other. Ratio = kernel / OpenBLAS
// of the medians.
struct PrefillCase {
  std::size_t rows, out_f, in_f;
  kivo::AlignedBuffer w, x;
  std::vector<float> y;
  explicit PrefillCase(const benchmark::State& state)
      : rows(static_cast<std::size_t>(state.range(0))),
        out_f(static_cast<std::size_t>(state.range(1))),
        in_f(static_cast<std::size_t>(state.range(2))),
        w(random_buffer(out_f * in_f, 1)),
        x(random_buffer(rows * in_f, 3)),
        y(rows * out_f) {}
  void report(benchmark::State& state) const {
    state.counters["gflops"] = benchmark::Counter(2.0 * static_cast<double>(rows * out_f * in_f) * 1e-9,
                                                  benchmark::Counter::kIsIterationInvariantRate);
  }
};

void BM_PrefillProduct(benchmark::State& state) {
  PrefillCase c(state);
  for (auto _ : state) {
    kivo::linear_cpu_into(c.x.span(), c.w.span(), c.out_f, c.in_f, c.y);
    benchmark::DoNotOptimize(c.y.data());
  }
  c.report(state);
}

#ifdef KIVO_HAVE_OPENBLAS
void BM_PrefillOpenBLAS(benchmark::State& state) {
  PrefillCase c(state);
  openblas_set_num_threads(static_cast<int>(kivo::par::concurrency()));
  for (auto _ : state) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(c.rows), static_cast<int>(c.out_f),
                static_cast<int>(c.in_f), 1.0f, c.x.data(), static_cast<int>(c.in_f), c.w.data(),
                static_cast<int>(c.in_f), 0.0f, c.y.data(), static_cast<int>(c.out_f));
    benchmark::DoNotOptimize(c.y.data());
  }
  c.report(state);
}
#endif

// Un-rotation: kernel/baseline in milliseconds; ratio = memcpy-equivalents.
void BM_Unrotate(benchmark::State& state) {
  const std::size_t rows = static_cast<std::size_t>(state.range(0));
  const std::size_t cols = static_cast<std::size_t>(state.range(1));
  auto m = random_buffer(rows * cols, 1);
  auto src = random_buffer(rows * cols, 2);
  kivo::AlignedBuffer dst(rows * cols);
  const auto tiles = kivo::pow2_tile_sizes(rows);
  double tk = 0, tb = 0;
  for (auto _ : state) {
    tk += seconds([&] { kivo::hadamard_blocked_rows_tiles(m.span(), rows, cols, true, 0x5EED, true, tiles); });
    tb += seconds([&] { std::memcpy(dst.data(), src.data(), src.size() * sizeof(float)); });
    benchmark::DoNotOptimize(m.data());
    benchmark::DoNotOptimize(dst.data());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["kernel"] = tk / n * 1e3;
  state.counters["baseline"] = tb / n * 1e3;
  state.counters["ratio"] = tk / tb;
}

// Attention over a cache of T positions: 16 heads, 8 kv heads, width 128.
void BM_Attention(benchmark::State& state) {
  const std::size_t T = static_cast<std::size_t>(state.range(0));
  const std::size_t nh = 16, nkv = 8, hd = 128;
  const auto q = random_buffer(nh * hd, 1);
  const auto k = random_buffer(T * nkv * hd, 2);
  const auto v = random_buffer(T * nkv * hd, 3);
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  double tk = 0, tb = 0;
  for (auto _ : state) {
    tk += seconds([&] {
      auto out = kivo::attention_with_scale(q.span(), k.span(), v.span(), nh, nkv, scale, hd);
      benchmark::DoNotOptimize(out.data());
    });
    tb += seconds([&] {
      float s = read_sum(k.data(), k.size()) + read_sum(v.data(), v.size());
      benchmark::DoNotOptimize(s);
    });
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["kernel"] = tk / n * 1e3;
  state.counters["baseline"] = tb / n * 1e3;
  state.counters["ratio"] = tk / tb;
}

// A prompt's causal attention (T rows over their own T positions, the
// qwen3-0.6b head shape) against the prompt product's rate in the same run
// (T rows through a 1024 x 1024 matrix): rate_ratio = attention GFLOP/s over
// product GFLOP/s, multiply and add counted as two operations in both.
void BM_PromptAttention(benchmark::State& state) {
  const std::size_t T = static_cast<std::size_t>(state.range(0));
  const std::size_t nh = 16, nkv = 8, hd = 128, n = 1024;
  const auto q = random_buffer(T * nh * hd, 1);
  const auto k = random_buffer(T * nkv * hd, 2);
  const auto v = random_buffer(T * nkv * hd, 3);
  const auto w = random_buffer(n * n, 4);
  const auto x = random_buffer(T * n, 5);
  std::vector<float> y(T * n);
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  double tk = 0, tb = 0;
  for (auto _ : state) {
    tk += seconds([&] {
      auto out = kivo::attention_prompt_with_scale(q.span(), k.span(), v.span(), nh, nkv, scale, hd, 0,
                                                   false, 0);
      benchmark::DoNotOptimize(out.data());
    });
    tb += seconds([&] {
      kivo::linear_cpu_into(x.span(), w.span(), n, n, y);
      benchmark::DoNotOptimize(y.data());
    });
  }
  const double it = static_cast<double>(state.iterations());
  const double attn_flop = 4.0 * static_cast<double>(nh * hd) * static_cast<double>(T * (T + 1) / 2);
  const double prod_flop = 2.0 * static_cast<double>(T * n * n);
  state.counters["attn_gflops"] = attn_flop * it / tk * 1e-9;
  state.counters["product_gflops"] = prod_flop * it / tb * 1e-9;
  state.counters["rate_ratio"] = (attn_flop / tk) / (prod_flop / tb);
}

}  // namespace

BENCHMARK(BM_DecodeProduct)
    ->Args({1024, 1024})->Args({3072, 1024})->Args({1024, 3072})->Args({151936, 1024})
    ->Args({262144, 1152})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeProductStreamed)
    ->Args({1024, 1024})->Args({3072, 1024})->Args({1024, 3072})->Args({6912, 1152})->Args({1152, 6912})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
#define KIVO_PREFILL_SHAPES                                                     \
  ->Args({16, 1024, 1024})->Args({128, 1024, 1024})->Args({512, 1024, 1024}) \
      ->Args({16, 3072, 1024})->Args({128, 3072, 1024})->Args({512, 3072, 1024})
BENCHMARK(BM_PrefillProduct) KIVO_PREFILL_SHAPES->Unit(benchmark::kMillisecond)->UseRealTime();
#ifdef KIVO_HAVE_OPENBLAS
BENCHMARK(BM_PrefillOpenBLAS) KIVO_PREFILL_SHAPES->Unit(benchmark::kMillisecond)->UseRealTime();
#endif
BENCHMARK(BM_Unrotate)->Args({3072, 1024})->Args({4096, 4096})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Attention)->Arg(512)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_PromptAttention)->Arg(512)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef KIVO_HAVE_OPENBLAS
namespace {
// OpenBLAS picks its kernels from the CPU model name when it loads, before
// main; on a virtual machine with a generic model name it falls back to its
// oldest kernels (a sixth of the rate here), which would make a weak
// baseline. Unless the caller chose a core type, name one from the
// instruction-set flags and start again with it set.
void pick_blas_kernels(char** argv) {
  if (std::getenv("OPENBLAS_CORETYPE")) return;
  const char* core = nullptr;
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) core = "SkylakeX";
  else if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) core = "Haswell";
  if (!core || setenv("OPENBLAS_CORETYPE", core, 1) != 0) return;
  execv("/proc/self/exe", argv);  // returns only on failure: run as loaded
}
}  // namespace
#endif

int main(int argc, char** argv) {
#ifdef KIVO_HAVE_OPENBLAS
  pick_blas_kernels(argv);
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
