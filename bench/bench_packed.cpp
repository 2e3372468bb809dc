// The packed codebook product against the f32 product of the same shape and
// a read-bandwidth baseline, interleaved iteration by iteration so a noisy
// shared machine affects all alike. Matrices are 4-bit group codebooks (group
// size 32, rotated with signs), as `make-example --quant q4` writes them.
//   decode (T = 1)   - packed: ms and GB/s of packed bytes; f32: ms; read: GB/s
//                      of a parallel read; speedup = f32 ms / packed ms
//   streamed decode  - the same over a set of distinct matrices far larger than
//                      the caches (as the layers of a model): every byte from memory
//   prompt (T = 512) - GFLOP/s of both; ratio = packed / f32
// Run with --benchmark_repetitions and read the medians.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bench_util.hpp"
#include "kivo/kernel/aligned.hpp"
#include "kivo/kernel/ops.hpp"
#include "kivo/kernel/ops/packed.hpp"
#include "kivo/kernel/parallel.hpp"

namespace {

using kivo::bench::parallel_read;
using kivo::bench::random_buffer;
using kivo::bench::seconds;

// A 4-bit group codebook matrix of random indices, rotated with signs.
std::unique_ptr<kivo::PackedMatrix> random_q4(std::size_t rows, std::size_t cols, std::uint32_t seed) {
  constexpr std::size_t kGroup = 32;
  const std::size_t groups = (rows + kGroup - 1) / kGroup;
  std::vector<std::uint8_t> packed(groups * kGroup * cols / 2 + 1);
  std::mt19937_64 gen(seed);
  for (std::size_t i = 0; i + 8 <= packed.size(); i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(packed.data() + i, &v, 8);
  }
  std::vector<float> books(groups * 16);
  std::uniform_real_distribution<float> dist(-0.1f, 0.1f);
  for (auto& b : books) b = dist(gen);
  const auto tiles = kivo::pow2_tile_sizes(rows);
  return std::make_unique<kivo::PackedMatrix>(kivo::pack_codebook_matrix({.packed_indices = packed,
                                                                          .codebooks = books,
                                                                          .bits = 4,
                                                                          .rows = rows,
                                                                          .cols = cols,
                                                                          .group_size = kGroup,
                                                                          .rotated = true,
                                                                          .sign_seed = seed,
                                                                          .tiles = tiles}));
}

// Decode on one matrix (it and its f32 twin may sit in the last-level cache).
void BM_PackedDecode(benchmark::State& state) {
  const std::size_t out_f = static_cast<std::size_t>(state.range(0));
  const std::size_t in_f = static_cast<std::size_t>(state.range(1));
  const auto pw = random_q4(out_f, in_f, 1);
  const auto w = random_buffer(out_f * in_f, 2);
  const auto x = random_buffer(in_f, 3);
  std::vector<float> y(out_f);
  double tp = 0, tf = 0, tr = 0;
  for (auto _ : state) {
    tp += seconds([&] { kivo::packed_linear_into(x.span(), 1, *pw, y); });
    tf += seconds([&] { kivo::linear_cpu_into(x.span(), w.span(), out_f, in_f, y); });
    tr += seconds([&] { parallel_read(w); });
    benchmark::DoNotOptimize(y.data());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["packed_ms"] = tp / n * 1e3;
  state.counters["f32_ms"] = tf / n * 1e3;
  state.counters["packed_GBps"] = static_cast<double>(pw->bytes()) * n / tp / 1e9;
  state.counters["read_GBps"] = static_cast<double>(w.size() * sizeof(float)) * n / tr / 1e9;
  state.counters["speedup"] = tf / tp;
}

// Decode over a set of distinct matrices (256 MiB of f32, the same count
// packed): every weight byte comes from memory, as in a model's decode step.
void BM_PackedDecodeStreamed(benchmark::State& state) {
  const std::size_t out_f = static_cast<std::size_t>(state.range(0));
  const std::size_t in_f = static_cast<std::size_t>(state.range(1));
  const std::size_t copies = std::max<std::size_t>(1, (std::size_t{256} << 20) / (out_f * in_f * sizeof(float)));
  std::vector<std::unique_ptr<kivo::PackedMatrix>> pws;
  std::vector<kivo::AlignedBuffer> ws;
  std::size_t packed_bytes = 0;
  for (std::size_t c = 0; c < copies; ++c) {
    pws.push_back(random_q4(out_f, in_f, static_cast<std::uint32_t>(10 + c)));
    packed_bytes += pws.back()->bytes();
    ws.push_back(random_buffer(out_f * in_f, static_cast<std::uint32_t>(1000 + c)));
  }
  const auto x = random_buffer(in_f, 3);
  std::vector<float> y(out_f);
  double tp = 0, tf = 0, tr = 0;
  for (auto _ : state) {
    tp += seconds([&] {
      for (const auto& pw : pws) kivo::packed_linear_into(x.span(), 1, *pw, y);
    });
    tf += seconds([&] {
      for (const auto& w : ws) kivo::linear_cpu_into(x.span(), w.span(), out_f, in_f, y);
    });
    tr += seconds([&] {
      for (const auto& w : ws) parallel_read(w);
    });
    benchmark::DoNotOptimize(y.data());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["packed_ms"] = tp / n * 1e3;
  state.counters["f32_ms"] = tf / n * 1e3;
  state.counters["packed_GBps"] = static_cast<double>(packed_bytes) * n / tp / 1e9;
  state.counters["read_GBps"] = static_cast<double>(copies * out_f * in_f * sizeof(float)) * n / tr / 1e9;
  state.counters["speedup"] = tf / tp;
}

// Prompt pass: T rows at once. GFLOP/s of both and packed / f32.
void BM_PackedPrompt(benchmark::State& state) {
  const std::size_t T = static_cast<std::size_t>(state.range(0));
  const std::size_t out_f = static_cast<std::size_t>(state.range(1));
  const std::size_t in_f = static_cast<std::size_t>(state.range(2));
  const auto pw = random_q4(out_f, in_f, 1);
  const auto w = random_buffer(out_f * in_f, 2);
  const auto x = random_buffer(T * in_f, 3);
  std::vector<float> y(T * out_f);
  double tp = 0, tf = 0;
  for (auto _ : state) {
    tp += seconds([&] { kivo::packed_linear_into(x.span(), T, *pw, y); });
    tf += seconds([&] { kivo::linear_cpu_into(x.span(), w.span(), out_f, in_f, y); });
    benchmark::DoNotOptimize(y.data());
  }
  const double flops = 2.0 * static_cast<double>(T * out_f * in_f) * static_cast<double>(state.iterations());
  state.counters["packed_GFLOPs"] = flops / tp / 1e9;
  state.counters["f32_GFLOPs"] = flops / tf / 1e9;
  state.counters["ratio"] = tf / tp;
}

}  // namespace

BENCHMARK(BM_PackedDecode)
    ->Args({1024, 1024})->Args({3072, 1024})->Args({1024, 3072})->Args({151936, 1024})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PackedDecodeStreamed)
    ->Args({1024, 1024})->Args({3072, 1024})->Args({1024, 3072})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PackedPrompt)
    ->Args({512, 1024, 1024})->Args({512, 3072, 1024})->Args({512, 1024, 3072})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
