// The process-wide data-parallel pool: oneTBB's default arena with the default
// partitioner. No other threads are created anywhere in the engine.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace kivo::par {

// Calls fn(lo, hi) on disjoint sub-ranges covering [begin, end). An exception
// thrown by any chunk cancels the rest; the first one reaches the caller.
template <class Fn>
void for_range(std::size_t begin, std::size_t end, Fn&& fn, std::size_t grain = 1) {
  if (begin >= end) return;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(begin, end, grain),
                    [&](const tbb::blocked_range<std::size_t>& r) { fn(r.begin(), r.end()); });
}

// Calls fn(i) for every i in [begin, end).
template <class Fn>
void for_each(std::size_t begin, std::size_t end, Fn&& fn, std::size_t grain = 1) {
  for_range(
      begin, end,
      [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) fn(i);
      },
      grain);
}

// out[i] = fn(i) for i in [0, n), collected in index order. The first error
// thrown wins; the others are dropped with the cancelled work.
template <class T, class Fn>
std::vector<T> map(std::size_t n, Fn&& fn) {
  std::vector<std::optional<T>> slots(n);
  for_each(0, n, [&](std::size_t i) { slots[i].emplace(fn(i)); });
  std::vector<T> out;
  out.reserve(n);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

// fn(lo, hi) over n units of `width` elements each: one call on the calling
// thread when there are fewer than 2^15 elements in all (a decode step's
// rows), else chunks of about 2^14 elements on the pool. For elementwise and
// row-wise passes whose every unit is computed the same way either way.
template <class Fn>
void for_units(std::size_t n, std::size_t width, Fn&& fn) {
  constexpr std::size_t kParallelElements = std::size_t{1} << 15, kChunkElements = std::size_t{1} << 14;
  if (n == 0) return;
  if (width == 0 || n < kParallelElements / width) {
    fn(std::size_t{0}, n);
    return;
  }
  for_range(0, n, fn, std::max<std::size_t>(1, kChunkElements / width));
}

// Number of workers the pool runs with (for sizing work, never for spawning).
std::size_t concurrency();

}  // namespace kivo::par
