// Loading a bundle shaped like a ~0.6B model whose matrices are 4-bit group
// codebooks stored rotated: table building, decoding + un-rotation of every
// tensor, and a memcpy of the same f32 bytes as the baseline. Peak RSS is
// reported against the f32 bytes produced.
//
// The bundle is generated once into $KIVO_BENCH_DIR (default
// /tmp/kivo_bench_load_q4) and reused by later runs.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "format/bundle.hpp"
#include "kivo/kernel/parallel.hpp"
#include "profile.hpp"

namespace {

namespace fs = std::filesystem;

// Shapes of one decoder layer of the smallest supported Qwen3 (hidden 1024,
// 16 query heads and 8 key/value heads of 128, feed-forward 3072).
constexpr std::uint64_t kHidden = 1024, kQ = 2048, kKV = 1024, kFfn = 3072, kVocab = 151936;
constexpr int kLayers = 8;
constexpr std::uint64_t kGroup = 64;

fs::path bench_dir() {
  const char* d = std::getenv("KIVO_BENCH_DIR");
  return d && *d ? fs::path(d) : fs::path("/tmp/kivo_bench_load_q4");
}

std::uint64_t splitmix(std::uint64_t& s) {
  s += 0x9E3779B97F4A7C15ull;
  std::uint64_t z = s;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// f16 bits of a value in [-0.1, 0.1): sign, exponent 2^-7..2^-4, random mantissa.
std::uint16_t random_half(std::uint64_t& s) {
  const std::uint64_t r = splitmix(s);
  const std::uint16_t sign = (r & 1) ? 0x8000 : 0;
  const std::uint16_t exp = static_cast<std::uint16_t>(8 + ((r >> 1) & 3));
  return static_cast<std::uint16_t>(sign | (exp << 10) | ((r >> 3) & 0x3ff));
}

void generate(const fs::path& dir) {
  fs::create_directories(dir);
  std::ofstream bin(dir / "weight.bin.tmp", std::ios::binary | std::ios::trunc);
  std::uint64_t pos = 0, rng = 0x1234;
  nlohmann::json tensors = nlohmann::json::object();
  std::vector<char> chunk(1 << 20);
  auto write_random = [&](std::uint64_t n) {
    const std::uint64_t start = pos;
    while (n > 0) {
      const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(n, chunk.size()));
      for (std::size_t i = 0; i < m; i += 8) {
        const std::uint64_t r = splitmix(rng);
        std::memcpy(chunk.data() + i, &r, std::min<std::size_t>(8, m - i));
      }
      bin.write(chunk.data(), static_cast<std::streamsize>(m));
      pos += m;
      n -= m;
    }
    return start;
  };
  auto add = [&](const std::string& name, std::uint64_t K, std::uint64_t N, bool explicit_blocks) {
    const std::uint64_t groups = (K + kGroup - 1) / kGroup;
    const std::uint64_t packed_len = (groups * kGroup * N * 4 + 7) / 8;
    const std::uint64_t ps = write_random(packed_len);
    const std::uint64_t cs = pos;
    for (std::uint64_t i = 0; i < groups * 16; ++i) {
      const std::uint16_t h = random_half(rng);
      bin.write(reinterpret_cast<const char*>(&h), 2);
      pos += 2;
    }
    nlohmann::json h = {{"applied", true}, {"seed", static_cast<std::int64_t>(splitmix(rng) >> 1)}};
    if (explicit_blocks) {
      nlohmann::json blocks = nlohmann::json::array();
      std::uint64_t s = 0;
      while (s < K) {
        std::uint64_t size = std::min<std::uint64_t>(1024, K - s);
        size = std::uint64_t{1} << (63 - __builtin_clzll(size));  // power of two
        blocks.push_back({{"start", s}, {"size", size}});
        s += size;
      }
      h["blocks"] = blocks;
    }
    tensors[name] = {{"kind", "codebook"}, {"bits", 4}, {"shape", {K, N}}, {"group_size", kGroup},
                     {"row_pad", groups * kGroup - K}, {"codebook_share", "group"}, {"hadamard", h},
                     {"offsets", {{"packed_indices", {ps, packed_len}}, {"codebook", {cs, groups * 32}}}}};
  };
  // The embedding table is tiled in 1024-row blocks, as an encoder would for
  // a row count that is no power of two.
  add("model.embed_tokens.weight", kVocab, kHidden, true);
  for (int l = 0; l < kLayers; ++l) {
    const std::string p = "model.layers." + std::to_string(l) + ".";
    add(p + "self_attn.q_proj.weight", kQ, kHidden, false);
    add(p + "self_attn.k_proj.weight", kKV, kHidden, false);
    add(p + "self_attn.v_proj.weight", kKV, kHidden, false);
    add(p + "self_attn.o_proj.weight", kHidden, kQ, false);
    add(p + "mlp.gate_proj.weight", kFfn, kHidden, false);
    add(p + "mlp.up_proj.weight", kFfn, kHidden, false);
    add(p + "mlp.down_proj.weight", kHidden, kFfn, false);
  }
  bin.close();
  nlohmann::json cfg = {{"format", "kivo-quant-bundle"}, {"format_version", 2}, {"quantization", "q4-group"},
                        {"model",
                         {{"hidden_size", kHidden}, {"num_layers", kLayers}, {"num_attention_heads", 16},
                          {"num_kv_heads", 8}, {"intermediate_size", kFfn}, {"vocab_size", kVocab},
                          {"context_length", 4096}, {"head_dim", 128}}},
                        {"tensors", tensors}};
  std::ofstream(dir / "config.json") << cfg.dump();
  fs::rename(dir / "weight.bin.tmp", dir / "weight.bin");
}

const kivo::Bundle& bundle() {
  static const kivo::Bundle b = [] {
    const fs::path dir = bench_dir();
    if (!fs::exists(dir / "config.json") || !fs::exists(dir / "weight.bin")) generate(dir);
    return kivo::load_bundle(dir);
  }();
  return b;
}

std::vector<std::string> names() {
  std::vector<std::string> n;
  for (const auto& [k, v] : bundle().tensors) n.push_back(k);
  return n;
}

std::uint64_t f32_bytes() {
  std::uint64_t total = 0;
  for (const auto& [k, v] : bundle().tensors) {
    const auto& t = std::get<kivo::CodebookTensor>(v);
    total += t.rows * t.cols * 4;
  }
  return total;
}

double peak_rss_bytes() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) * 1024.0;
}

double current_rss_bytes() {
  std::ifstream f("/proc/self/statm");
  long pages_total = 0, pages_rss = 0;
  f >> pages_total >> pages_rss;
  return static_cast<double>(pages_rss) * 4096.0;
}

// Every tensor decoded and kept, as materialisation does: the peak RSS of the
// whole process against the f32 bytes produced. Runs first so that no
// baseline buffer inflates the peak.
void BM_MaterializeAll_PeakRss(benchmark::State& state) {
  const auto& b = bundle();
  const auto list = names();
  const double rss_table = current_rss_bytes();
  std::uint64_t packed = 0;
  for (const auto& [k, v] : b.tensors) packed += std::get<kivo::CodebookTensor>(v).packed_indices.size();
  for (auto _ : state) {
    std::vector<kivo::AlignedBuffer> kept;
    kept.reserve(list.size());
    for (const auto& n : list) kept.push_back(b.weight_loaded(n).data);
    benchmark::DoNotOptimize(kept.data());
    state.PauseTiming();
    state.counters["rss_with_all_MB"] = current_rss_bytes() / 1e6;
    state.ResumeTiming();
  }
  const double out = static_cast<double>(f32_bytes());
  state.counters["f32_out_MB"] = out / 1e6;
  state.counters["packed_copy_MB"] = static_cast<double>(packed) / 1e6;
  state.counters["weight_bin_MB"] = static_cast<double>(b.weight_map->size()) / 1e6;
  state.counters["rss_after_load_MB"] = rss_table / 1e6;
  state.counters["peak_rss_MB"] = peak_rss_bytes() / 1e6;
  state.counters["peak_rss_over_f32"] = peak_rss_bytes() / out;
}
BENCHMARK(BM_MaterializeAll_PeakRss)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_LoadBundle(benchmark::State& state) {
  bundle();
  for (auto _ : state) {
    kivo::Bundle b = kivo::load_bundle(bench_dir());
    benchmark::DoNotOptimize(b.tensors.size());
  }
}
BENCHMARK(BM_LoadBundle)->Unit(benchmark::kMillisecond)->UseRealTime();

// Decoding + un-rotation of every tensor, each result dropped after use.
void BM_DecodeAll(benchmark::State& state) {
  const auto& b = bundle();
  const auto list = names();
  kivo::load_profile_begin(true);
  for (auto _ : state) {
    for (const auto& n : list) {
      kivo::LoadedWeight w = b.weight_loaded(n);
      benchmark::DoNotOptimize(w.data.data());
    }
  }
  const kivo::LoadProfile p = kivo::load_profile_take();
  kivo::load_profile_begin(false);
  const double it = static_cast<double>(state.iterations());
  state.counters["lookup_ms"] = p.dequant_ms / it;
  state.counters["unrotate_ms"] = p.unrotate_ms / it;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f32_bytes()));
}
BENCHMARK(BM_DecodeAll)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: a memcpy of every tensor's f32 bytes between two warm buffers.
void BM_MemcpyAll(benchmark::State& state) {
  const auto& b = bundle();
  std::uint64_t largest = 0;
  std::vector<std::uint64_t> sizes;
  for (const auto& [k, v] : b.tensors) {
    const auto& t = std::get<kivo::CodebookTensor>(v);
    sizes.push_back(t.rows * t.cols);
    largest = std::max(largest, t.rows * t.cols);
  }
  std::vector<float> src(largest, 1.0f), dst(largest, 0.0f);
  for (auto _ : state) {
    for (std::uint64_t n : sizes) {
      std::memcpy(dst.data(), src.data(), n * 4);
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f32_bytes()));
}
BENCHMARK(BM_MemcpyAll)->Unit(benchmark::kMillisecond)->UseRealTime();

// A memcpy into a fresh vector per tensor: what producing new output costs
// before any decoding (allocation, page faults, zeroing).
void BM_MemcpyFreshAll(benchmark::State& state) {
  const auto& b = bundle();
  std::uint64_t largest = 0;
  std::vector<std::uint64_t> sizes;
  for (const auto& [k, v] : b.tensors) {
    const auto& t = std::get<kivo::CodebookTensor>(v);
    sizes.push_back(t.rows * t.cols);
    largest = std::max(largest, t.rows * t.cols);
  }
  std::vector<float> src(largest, 1.0f);
  for (auto _ : state) {
    for (std::uint64_t n : sizes) {
      std::vector<float> dst(n);
      std::memcpy(dst.data(), src.data(), n * 4);
      benchmark::DoNotOptimize(dst.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f32_bytes()));
}
BENCHMARK(BM_MemcpyFreshAll)->Unit(benchmark::kMillisecond)->UseRealTime();

// Only obtaining the output memory: a fresh weight buffer per tensor with
// every page touched once (by both workers, as decoding does). Fresh pages
// must be zeroed by the system; on this machine that dominates producing new
// output, so it is the floor under decoding into new buffers.
void BM_FreshBuffersAll(benchmark::State& state) {
  const auto& b = bundle();
  std::vector<std::uint64_t> sizes;
  for (const auto& [k, v] : b.tensors) {
    const auto& t = std::get<kivo::CodebookTensor>(v);
    sizes.push_back(t.rows * t.cols);
  }
  for (auto _ : state) {
    for (std::uint64_t n : sizes) {
      kivo::AlignedBuffer buf(n);
      float* p = buf.data();
      kivo::par::for_range(0, (n + 1023) / 1024, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t page = lo; page < hi; ++page) p[page * 1024] = 1.0f;
      });
      benchmark::DoNotOptimize(buf.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f32_bytes()));
}
BENCHMARK(BM_FreshBuffersAll)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
