// What the kernel benchmarks share: random inputs, a wall-clock timer, and the
// read-bandwidth baseline (the fastest way to read bytes: the ceiling of a
// bandwidth-bound product) on the same pool and partitioning as the kernels.
#pragma once

#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "kivo/kernel/aligned.hpp"
#include "kivo/kernel/parallel.hpp"

namespace kivo::bench {

using Clock = std::chrono::steady_clock;

inline AlignedBuffer random_buffer(std::size_t n, std::uint32_t seed) {
  AlignedBuffer b(n);
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (std::size_t i = 0; i < n; ++i) b[i] = dist(gen);
  return b;
}

template <class Fn>
double seconds(Fn&& fn) {
  const auto t0 = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A plain sum over [p, p + n) with independent accumulators (p 64-byte aligned).
inline float read_sum(const float* p, std::size_t n) {
  std::size_t i = 0;
  float acc = 0.0f;
#if defined(__AVX512F__)
  __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  for (; i + 64 <= n; i += 64) {
    a0 = _mm512_add_ps(a0, _mm512_load_ps(p + i));
    a1 = _mm512_add_ps(a1, _mm512_load_ps(p + i + 16));
    a2 = _mm512_add_ps(a2, _mm512_load_ps(p + i + 32));
    a3 = _mm512_add_ps(a3, _mm512_load_ps(p + i + 48));
  }
  alignas(64) float s[16];
  _mm512_store_ps(s, _mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3)));
  for (float v : s) acc += v;
#elif defined(__AVX2__)
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  for (; i + 32 <= n; i += 32) {
    a0 = _mm256_add_ps(a0, _mm256_load_ps(p + i));
    a1 = _mm256_add_ps(a1, _mm256_load_ps(p + i + 8));
    a2 = _mm256_add_ps(a2, _mm256_load_ps(p + i + 16));
    a3 = _mm256_add_ps(a3, _mm256_load_ps(p + i + 24));
  }
  alignas(32) float s[8];
  _mm256_store_ps(s, _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
  for (float v : s) acc += v;
#endif
  for (; i < n; ++i) acc += p[i];
  return acc;
}

// Multi-threaded read of b on the engine's pool.
inline void parallel_read(const AlignedBuffer& b) {
  constexpr std::size_t kChunk = 16384;  // floats, a multiple of 64
  const std::size_t chunks = (b.size() + kChunk - 1) / kChunk;
  std::vector<float> partial(chunks);
  par::for_each(0, chunks, [&](std::size_t c) {
    const std::size_t lo = c * kChunk, hi = std::min(b.size(), lo + kChunk);
    partial[c] = read_sum(b.data() + lo, hi - lo);
  });
  benchmark::DoNotOptimize(partial.data());
}

}  // namespace kivo::bench
