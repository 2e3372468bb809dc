#include "measure.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "parallel.hpp"

namespace kivo::cli {

namespace {

using U64x4 = std::uint64_t __attribute__((vector_size(32)));

// Sum of n 64-bit words (n a multiple of 16): four independent accumulators
// of four lanes, so loads, not additions, set the pace.
std::uint64_t sum_words(const std::uint64_t* p, std::size_t n) {
  U64x4 a{}, b{}, c{}, d{};
  for (std::size_t i = 0; i < n; i += 16) {
    U64x4 x, y, z, w;
    std::memcpy(&x, p + i, sizeof x);
    std::memcpy(&y, p + i + 4, sizeof y);
    std::memcpy(&z, p + i + 8, sizeof z);
    std::memcpy(&w, p + i + 12, sizeof w);
    a += x, b += y, c += z, d += w;
  }
  const U64x4 s = a + b + c + d;
  return s[0] + s[1] + s[2] + s[3];
}

// Bytes a product streams: the decoded floats, or the packed indices and codebooks.
std::uint64_t mat_bytes(const MatWeight& m) { return static_cast<std::uint64_t>(m.resident_bytes()); }

}  // namespace

constexpr std::size_t kChunkWords = std::size_t{1} << 18;  // 2 MiB per task

StreamBuffer::StreamBuffer(std::size_t bytes)
    : words_(bytes / sizeof(std::uint64_t) / 16 * 16), buf_(words_ * 2) {
  auto* w = reinterpret_cast<std::uint64_t*>(buf_.data());
  const std::size_t chunks = (words_ + kChunkWords - 1) / kChunkWords;
  par::for_each(0, chunks, [&](std::size_t c) {
    const std::size_t lo = c * kChunkWords, hi = std::min(words_, lo + kChunkWords);
    for (std::size_t i = lo; i < hi; ++i) w[i] = i;
  });
}

std::uint64_t StreamBuffer::read_pass() const {
  const auto* w = reinterpret_cast<const std::uint64_t*>(buf_.data());
  const std::size_t chunks = (words_ + kChunkWords - 1) / kChunkWords;
  std::atomic<std::uint64_t> sum{0};
  par::for_each(0, chunks, [&](std::size_t c) {
    const std::size_t lo = c * kChunkWords, hi = std::min(words_, lo + kChunkWords);
    sum.fetch_add(sum_words(w + lo, hi - lo), std::memory_order_relaxed);
  });
  return sum.load();
}

std::uint64_t StreamBuffer::expected_sum() const noexcept {
  const std::uint64_t n = words_;
  return n == 0 ? 0 : (n % 2 == 0 ? (n / 2) * (n - 1) : n * ((n - 1) / 2));
}

Bandwidth measure_read_bandwidth(std::size_t bytes, int passes) {
  const StreamBuffer buf(bytes);
  Bandwidth out;
  out.buffer_bytes = buf.bytes();
  out.passes = passes;
  out.threads = par::concurrency();
  bool intact = true;
  for (int pass = 0; pass < passes; ++pass) {
    const auto t0 = std::chrono::steady_clock::now();
    intact = buf.read_pass() == buf.expected_sum() && intact;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s > 0) out.bytes_per_second = std::max(out.bytes_per_second, static_cast<double>(out.buffer_bytes) / s);
  }
  if (!intact) out.bytes_per_second = 0;
  return out;
}

std::size_t bandwidth_buffer_bytes() {
  std::size_t bytes = std::size_t{1} << 30;
  const long llc = ::sysconf(_SC_LEVEL3_CACHE_SIZE);
  if (llc > 0) bytes = std::max(bytes, 4 * static_cast<std::size_t>(llc));
  return bytes;
}

std::uint64_t decode_weight_bytes(const Session& s) {
  const ModelWeights& w = s.weights;
  std::uint64_t total = mat_bytes(w.lm_head);
  if (w.ple) total += mat_bytes(w.ple->proj);
  for (const auto& m : w.altup_projections) total += mat_bytes(m);
  for (const auto& m : w.altup_unembed_projections) total += mat_bytes(m);
  for (const LayerWeights& l : w.layers) {
    std::visit(
        [&](const auto& op) {
          using T = std::decay_t<decltype(op)>;
          if constexpr (std::is_same_v<T, Attention>) {
            total += mat_bytes(op.q) + mat_bytes(op.o);
            if (op.k) total += mat_bytes(*op.k);
            if (op.v) total += mat_bytes(*op.v);
          } else if constexpr (std::is_same_v<T, Conv>) {
            total += mat_bytes(op.in_proj) + mat_bytes(op.out_proj);
          } else {
            total += mat_bytes(op.qkvz) + mat_bytes(op.ba) + mat_bytes(op.out_proj);
          }
        },
        l.op);
    std::visit(
        [&](const auto& f) {
          using T = std::decay_t<decltype(f)>;
          if constexpr (std::is_same_v<T, Dense>) {
            total += mat_bytes(f.gate) + mat_bytes(f.up) + mat_bytes(f.down);
          } else {
            total += mat_bytes(f.router);
            if (!f.experts.empty()) {
              std::uint64_t all = 0;
              for (const auto& e : f.experts) all += mat_bytes(e.gate) + mat_bytes(e.up) + mat_bytes(e.down);
              const std::uint64_t k = std::min<std::uint64_t>(f.top_k, f.experts.size());
              total += all / f.experts.size() * k;
            }
          }
        },
        l.ffn);
    if (l.ple) total += mat_bytes(l.ple->gate) + mat_bytes(l.ple->proj);
    if (l.altup)
      total += mat_bytes(l.altup->router) + mat_bytes(l.altup->prediction_coefs) +
               mat_bytes(l.altup->correction_coefs);
    if (l.laurel) total += mat_bytes(l.laurel->left) + mat_bytes(l.laurel->right);
  }
  return total;
}

std::optional<std::uint64_t> proc_status_bytes(std::string_view key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != ':') continue;
    std::size_t i = key.size() + 1;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::uint64_t kb = 0;
    auto r = std::from_chars(line.data() + i, line.data() + line.size(), kb);
    if (r.ec != std::errc()) return std::nullopt;
    return kb * 1024;
  }
  return std::nullopt;
}

}  // namespace kivo::cli
