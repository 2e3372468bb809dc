// Bundles shaped like real supported models, filled with random weights: for
// benchmarks and memory measurements, where only the sizes matter. Tensors are
// streamed to weight.bin one chunk at a time, so a 0.6 B-parameter bundle
// takes seconds and a few MiB of memory to write. A 4-bit matrix is written as
// random packed indices plus random f16 codebooks: it decodes to "some random
// matrix" of the intended magnitude without quantising anything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

enum class ExampleArch { Qwen3, Gemma3, Lfm2, Qwen35, Gemma3n };

// Q4: matrices as rotated 4-bit group codebooks (embedding tables as plain
// 4-bit group codebooks), vectors as raw f16. F32: every tensor raw f32.
enum class ExampleQuant { Q4, F32 };

struct ExampleShape {
  std::string name;      // the model name a bundle directory carries, e.g. "qwen3-0.6b"
  std::string model_id;  // the id the engine infers from that name, e.g. "qwen/qwen3-0.6b"
  ExampleArch arch = ExampleArch::Qwen3;
  std::uint64_t layers = 0;
  std::uint64_t hidden = 0;
  std::uint64_t heads = 0;
  std::uint64_t kv_heads = 0;
  std::uint64_t head_dim = 0;
  std::uint64_t intermediate = 0;
  std::uint64_t vocab = 0;
  std::uint64_t context_length = 0;
  double rope_theta = 10000.0;
  std::vector<std::string> layer_types;  // one per layer; empty: written without
  std::uint64_t sliding_window = 0;      // 0: not written
  std::uint64_t conv_kernel = 0;         // short-convolution taps (conv_l_cache)
  // Gated DeltaNet layers: value heads x head width; q, k, v and z are each
  // linear_heads * linear_head_dim wide.
  std::uint64_t linear_heads = 0;
  std::uint64_t linear_head_dim = 0;
  std::uint64_t linear_conv_kernel = 0;
  bool gated_attention = false;  // q projection also yields a per-head output gate
  // Gemma-3n extras.
  std::uint64_t ple_dim = 0;
  std::uint64_t ple_vocab = 0;
  std::uint64_t laurel_rank = 0;
  std::uint64_t kv_shared_layers = 0;
  // Mixture of experts (LFM2-MoE): layers from dense_layers on route each
  // token to experts_per_tok of `experts` feed-forward blocks of width
  // expert_intermediate; the first dense_layers keep a dense block of
  // `intermediate`. experts 0: every layer dense.
  std::uint64_t experts = 0;
  std::uint64_t experts_per_tok = 0;
  std::uint64_t expert_intermediate = 0;
  std::uint64_t dense_layers = 0;
};

// The built-in shapes: qwen3-0.6b, gemma-3-1b-it, lfm2-350m, qwen3.5-0.8b,
// gemma-3n-e2b-it, lfm2-8b-a1b.
const std::vector<ExampleShape>& example_shapes();
// The built-in shape of that name, or nullptr.
const ExampleShape* find_example_shape(std::string_view name);

// The same layer structure and tensor set with small dimensions (hidden 64),
// so tests can load and run every architecture in milliseconds.
ExampleShape miniature(const ExampleShape& shape);

// The directory name a bundle of this shape gets so the engine infers its
// model id: "<name>_q4" for Q4, "<name>" for F32 (no marker names raw f32).
std::string example_dir_name(const ExampleShape& shape, ExampleQuant quant);

struct ExampleStats {
  std::uint64_t parameters = 0;    // floats the tensors decode to
  std::uint64_t weight_bytes = 0;  // size of weight.bin
  std::uint64_t tensors = 0;
};

// Called now and then while writing with (bytes written so far, total bytes).
using ExampleProgress = std::function<void(std::uint64_t, std::uint64_t)>;

// Writes config.json and weight.bin into dir (created when missing). The
// weights are a fixed function of the shape and quant, so every run writes
// the same bytes. Both files are written under temporary names and renamed at
// the end: an interrupted write leaves no half bundle behind. Throws
// std::runtime_error on an I/O failure.
ExampleStats write_example_bundle(const ExampleShape& shape, ExampleQuant quant,
                                  const std::filesystem::path& dir,
                                  const ExampleProgress& progress = {});

// SplitMix64: fast, and a fixed sequence, so generated weights are the same
// bytes on every run.
struct SplitMix64 {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

// A fixed pseudo-random prompt of n ids below vocab (all 0 for vocab 0), for
// benchmarks.
std::vector<std::uint32_t> prompt_ids(std::size_t n, std::uint64_t vocab);

}  // namespace kivo
