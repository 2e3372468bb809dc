// A Qwen3-0.6B-shaped session (rotated 4-bit group codebooks, random
// weights): session load, and one decode step at positions 1, 512 and 2048,
// set against the machine's read bandwidth measured in the same run. A decode
// step streams every weight matrix once, so weight bytes / bandwidth is the
// floor of its time; the step benchmarks report that floor and the ratio.
//
// The bundle is written once into $KIVO_BENCH_DIR (default
// /tmp/kivo_bench_session) and reused by later runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "convert/example_models.hpp"
#include "measure.hpp"
#include "session/generate.hpp"
#include "session/session.hpp"

namespace {

namespace fs = std::filesystem;
using kivo::cli::StreamBuffer;

fs::path bundle_dir() {
  const char* d = std::getenv("KIVO_BENCH_DIR");
  const fs::path root = d && *d ? fs::path(d) : fs::path("/tmp/kivo_bench_session");
  const auto* shape = kivo::find_example_shape("qwen3-0.6b");
  const fs::path dir = root / kivo::example_dir_name(*shape, kivo::ExampleQuant::Q4);
  if (!fs::exists(dir / "config.json"))
    kivo::write_example_bundle(*shape, kivo::ExampleQuant::Q4, dir);
  return dir;
}

kivo::Session build(const fs::path& dir) {
  kivo::SessionBuilder b = kivo::SessionBuilder::create();
  b.path = dir;
  return std::move(b).build();
}

double read_bandwidth() {
  static const double bw =
      kivo::cli::measure_read_bandwidth(kivo::cli::bandwidth_buffer_bytes(), 3).bytes_per_second;
  return bw;
}

// The session the step benchmarks share, built on first use (after the load
// benchmark, so two models are never resident at once).
kivo::Session& session() {
  static kivo::Session s = build(bundle_dir());
  return s;
}


// What a step changes in a decode state, so it can be put back: a step only
// appends to the caches and rewrites the small recurrent states.
struct StateMark {
  std::vector<std::size_t> k, v;
  std::vector<std::optional<std::vector<float>>> conv, delta;
  decltype(kivo::DecodeState::kv_producers) producers;
  std::size_t position = 0;

  explicit StateMark(const kivo::DecodeState& s)
      : conv(s.conv_state), delta(s.delta_state), producers(s.kv_producers), position(s.position) {
    for (const auto& c : s.k_cache) k.push_back(c.size());
    for (const auto& c : s.v_cache) v.push_back(c.size());
  }
  void rewind(kivo::DecodeState& s) const {
    for (std::size_t i = 0; i < k.size(); ++i) s.k_cache[i].resize(k[i]);
    for (std::size_t i = 0; i < v.size(); ++i) s.v_cache[i].resize(v[i]);
    s.conv_state = conv;
    s.delta_state = delta;
    s.kv_producers = producers;
    s.position = position;
  }
};

void add_memory_counters(benchmark::State& state) {
  const double gib = 1024.0 * 1024.0 * 1024.0;
  state.counters["peak_rss_GiB"] = static_cast<double>(kivo::cli::proc_status_bytes("VmHWM").value_or(0)) / gib;
  state.counters["steady_rss_GiB"] = static_cast<double>(kivo::cli::proc_status_bytes("VmRSS").value_or(0)) / gib;
}

// Baseline: one streaming read of a buffer past the last-level cache on the
// engine's pool.
void BM_ReadBandwidth(benchmark::State& state) {
  const StreamBuffer buf(kivo::cli::bandwidth_buffer_bytes());
  for (auto _ : state) {
    const std::uint64_t sum = buf.read_pass();
    if (sum != buf.expected_sum()) state.SkipWithError("stream buffer read back wrong data");
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(buf.bytes()));
  state.counters["best_of_3_GBps"] = read_bandwidth() / 1e9;
}
BENCHMARK(BM_ReadBandwidth)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_SessionLoad(benchmark::State& state) {
  const fs::path dir = bundle_dir();
  for (auto _ : state) {
    kivo::Session s = build(dir);
    benchmark::DoNotOptimize(s.weights.layers.data());
  }
  add_memory_counters(state);
}
BENCHMARK(BM_SessionLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// One forward_step at position state.range(0), the state rewound after each
// step outside the timing.
void BM_DecodeStep(benchmark::State& state) {
  kivo::Session& s = session();
  const std::size_t pos = static_cast<std::size_t>(state.range(0));
  kivo::DecodeState st = kivo::fresh_decode_state(s);
  std::vector<float> logits = kivo::forward_batch(s, st, kivo::prompt_ids(pos, s.config.vocab_size));
  const std::uint32_t next = kivo::argmax_logit(logits);
  const StateMark mark(st);

  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    logits = kivo::forward_step_with(s, st, next);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    state.PauseTiming();
    add_memory_counters(state);
    mark.rewind(st);
    state.ResumeTiming();
  }
  std::sort(ms.begin(), ms.end());
  const double median = ms.empty() ? 0 : ms[ms.size() / 2];
  const double bytes = static_cast<double>(kivo::cli::decode_weight_bytes(s));
  const double floor_ms = read_bandwidth() > 0 ? bytes / read_bandwidth() * 1e3 : 0;
  state.counters["step_ms_median"] = median;
  state.counters["weight_GB"] = bytes / 1e9;
  state.counters["bandwidth_GBps"] = read_bandwidth() / 1e9;
  state.counters["floor_ms"] = floor_ms;
  state.counters["floor_over_step"] = median > 0 ? floor_ms / median : 0;
}
BENCHMARK(BM_DecodeStep)->Arg(1)->Arg(512)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
