// Figures that put a decode speed in context: the machine's memory read
// bandwidth, the bytes of weights one token step streams, and the process's
// resident memory. Shared by `kivo bench` and the session benchmark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kivo/kernel/aligned.hpp"
#include "session/session.hpp"

namespace kivo::cli {

// A buffer past the caches and a streaming read of it on the engine's pool.
// The buffer is written once on construction, so every page is backed by its
// own memory rather than the shared zero page; it is mapped on huge-page
// boundaries with the huge-page advice, as the engine's weights are.
class StreamBuffer {
 public:
  explicit StreamBuffer(std::size_t bytes);  // rounded down to whole 128-byte steps
  std::size_t bytes() const noexcept { return words_ * sizeof(std::uint64_t); }
  // Reads every byte once; returns their sum as 64-bit words, which is fixed
  // by the contents (checked by the callers, so the reads cannot be dropped).
  std::uint64_t read_pass() const;
  std::uint64_t expected_sum() const noexcept;

 private:
  std::size_t words_ = 0;
  AlignedBuffer buf_;
};

struct Bandwidth {
  double bytes_per_second = 0;  // best pass
  std::size_t buffer_bytes = 0;
  int passes = 0;
  std::size_t threads = 0;
};

// Streaming read of a StreamBuffer of `bytes`, best of `passes`; 0 bytes per
// second if a pass read wrong data.
Bandwidth measure_read_bandwidth(std::size_t bytes, int passes);

// A buffer comfortably past the last-level cache: at least 1 GiB, or four
// times the cache size the system reports when that is larger.
std::size_t bandwidth_buffer_bytes();

// Bytes of weight matrices one token step multiplies: every layer's mixer,
// feed-forward (top-k experts of a routed one) and extension matrices, the
// output head once (a tied head is read by the head product only; the
// embedding row read is negligible), and the model-level PLE and AltUp
// projections.
std::uint64_t decode_weight_bytes(const Session& s);

// Floating-point operations of weight products per prompt token: two per
// element of every matrix a row multiplies (the top-k share of routed
// experts), and the head's once per prompt of `prompt` tokens (a prompt pass
// needs the logits of its last row only).
double prefill_flops_per_token(const Session& s, std::uint64_t prompt);

struct KernelRate {
  double flops_per_second = 0;  // best pass
  std::uint64_t flops = 0;      // per pass
  std::size_t rows = 0;
};

// The rate of the session's own products at a prompt's size: its first
// layer's mixer and dense feed-forward matrices, each multiplied by `rows`
// rows of activations, best of `passes`. What a prompt pass could reach if
// it did nothing but products.
KernelRate measure_prefill_kernel_rate(Session& s, std::size_t rows, int passes);

// A "Vm...:" line of /proc/self/status in bytes (e.g. "VmHWM", "VmRSS").
std::optional<std::uint64_t> proc_status_bytes(std::string_view key);

}  // namespace kivo::cli
