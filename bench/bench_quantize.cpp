// The codebook quantiser: relative RMS error (counter rel_rms), storage in
// bits per value including codebooks (bpv) and encode speed (bytes of f32
// input per second), against a baseline measured in the same run: a plain
// 4-bit block format with one f16 scale per 32 values along a row (scale =
// the block's largest-magnitude value / -8, indices rounded and clamped to
// [-8, 7]), implemented here.
//
// Matrices (fixed seeds) are out_f x in_f as the engine stores them:
//   kind 0, heavy:    Student-t (4 degrees of freedom) values, rows scaled by
//                     log-normal factors (sigma 0.3);
//   kind 1, gaussian: plain normal values, the case a per-block scale suits best;
//   kind 2, outlier columns: heavy, with 1 % of the columns 5x larger
//                     (outlier input channels: a rotation along rows keeps them).
// Arguments: /rows/cols/kind/bits/rotate/group/threads.
//
//   kivo_bench_quantize --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include "convert/quantize.hpp"

namespace {

using Key = std::tuple<std::int64_t, std::int64_t, std::int64_t>;

const std::vector<float>& matrix(std::int64_t rows, std::int64_t cols, std::int64_t kind) {
  static std::map<Key, std::vector<float>> cache;
  auto& m = cache[{rows, cols, kind}];
  if (!m.empty()) return m;
  m.resize(static_cast<std::size_t>(rows * cols));
  std::mt19937_64 rng(0x6b69766f + static_cast<std::uint64_t>(rows * 7 + cols * 3 + kind));
  if (kind == 1) {
    std::normal_distribution<float> n(0.0f, 0.02f);
    for (float& x : m) x = n(rng);
    return m;
  }
  std::student_t_distribution<float> t(4.0f);
  std::normal_distribution<float> ln(0.0f, 0.3f);
  std::vector<float> row_scale(static_cast<std::size_t>(rows)), col_scale(static_cast<std::size_t>(cols), 1.0f);
  for (float& s : row_scale) s = std::exp(ln(rng));
  if (kind == 2)
    for (std::int64_t c = 0; c < cols; c += 100) col_scale[static_cast<std::size_t>((c * 37) % cols)] = 5.0f;
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t c = 0; c < cols; ++c)
      m[static_cast<std::size_t>(r * cols + c)] = 0.02f * t(rng) * row_scale[static_cast<std::size_t>(r)] *
                                                  col_scale[static_cast<std::size_t>(c)];
  return m;
}

double rel_rms(const std::vector<float>& got, const std::vector<float>& want) {
  double e = 0, r = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const double d = static_cast<double>(got[i]) - want[i];
    e += d * d;
    r += static_cast<double>(want[i]) * want[i];
  }
  return std::sqrt(e / r);
}

void BM_Codebook(benchmark::State& state) {
  const std::int64_t rows = state.range(0), cols = state.range(1);
  const std::vector<float>& m = matrix(rows, cols, state.range(2));
  kivo::CodebookOptions o;
  o.bits = static_cast<unsigned>(state.range(3));
  o.rotate = state.range(4) != 0;
  o.group_size = static_cast<std::uint64_t>(state.range(5));
  o.seed = 42;
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism,
                              static_cast<std::size_t>(state.range(6)));
  kivo::EncodedTensor t;
  for (auto _ : state) {
    t = kivo::encode_codebook(static_cast<std::uint64_t>(rows), static_cast<std::uint64_t>(cols), m, o);
    benchmark::DoNotOptimize(t.bytes.data());
  }
  state.SetBytesProcessed(state.iterations() * rows * cols * 4);
  state.counters["rel_rms"] = t.rel_rms;
  state.counters["bpv"] = static_cast<double>(t.bytes.size()) * 8.0 / static_cast<double>(rows * cols);
}

// The baseline: quantise and dequantise, one f16 scale per 32 values.
std::vector<float> q4_block32(const std::vector<float>& m) {
  std::vector<float> out(m.size());
  for (std::size_t b = 0; b < m.size(); b += 32) {
    float amax = 0.0f, max = 0.0f;
    for (std::size_t i = b; i < b + 32; ++i)
      if (std::fabs(m[i]) > amax) amax = std::fabs(m[i]), max = m[i];
    const float d = max / -8.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    const float d16 = static_cast<float>(static_cast<_Float16>(d));  // stored as f16
    for (std::size_t i = b; i < b + 32; ++i) {
      const int q = std::min(15, static_cast<int>(m[i] * id + 8.5f));
      out[i] = static_cast<float>(q - 8) * d16;
    }
  }
  return out;
}

void BM_Q4Block32(benchmark::State& state) {
  const std::int64_t rows = state.range(0), cols = state.range(1);
  const std::vector<float>& m = matrix(rows, cols, state.range(2));
  std::vector<float> d;
  for (auto _ : state) {
    d = q4_block32(m);
    benchmark::DoNotOptimize(d.data());
  }
  state.SetBytesProcessed(state.iterations() * rows * cols * 4);
  state.counters["rel_rms"] = rel_rms(d, m);
  state.counters["bpv"] = 4.5;
}

constexpr std::tuple<int, int, int> kShapes[] = {{1024, 1024, 0}, {3072, 1024, 0}, {1024, 1024, 2},
                                                 {3072, 1024, 2}, {1024, 1024, 1}};

void shapes_x_widths(benchmark::internal::Benchmark* b) {
  b->ArgNames({"rows", "cols", "kind", "bits", "rot", "group", "thr"});
  for (auto [r, c, k] : kShapes)
    for (int bits : {2, 3, 4, 8})
      for (int rot : {0, 1}) b->Args({r, c, k, bits, rot, 0, 1});
}

// Error against codebook overhead: the group size sweep behind group_size_default.
void group_sweep(benchmark::internal::Benchmark* b) {
  b->ArgNames({"rows", "cols", "kind", "bits", "rot", "group", "thr"});
  for (int bits : {4, 8})
    for (int rot : {0, 1})
      for (int g : {1, 4, 16, 64, 256, 1024}) b->Args({3072, 1024, 2, bits, rot, g, 1});
}

// Encode speed per thread and on the whole pool (2 workers here).
void speed(benchmark::internal::Benchmark* b) {
  b->ArgNames({"rows", "cols", "kind", "bits", "rot", "group", "thr"});
  for (int thr : {1, 2}) b->Args({3072, 1024, 2, 4, 1, 0, thr});
}

void shapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"rows", "cols", "kind"});
  for (auto [r, c, k] : kShapes) b->Args({r, c, k});
}

BENCHMARK(BM_Q4Block32)->Apply(shapes)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Codebook)->Name("Codebook/widths")->Apply(shapes_x_widths)->Unit(benchmark::kMillisecond)
    ->Iterations(2)->UseRealTime();
BENCHMARK(BM_Codebook)->Name("Codebook/groups")->Apply(group_sweep)->Unit(benchmark::kMillisecond)
    ->Iterations(2)->UseRealTime();
BENCHMARK(BM_Codebook)->Name("Codebook/speed")->Apply(speed)->Unit(benchmark::kMillisecond)->Iterations(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
