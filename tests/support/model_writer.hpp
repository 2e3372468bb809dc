// Complete small models for tests: every tensor a session build needs, sized
// from the model record of a BundleWriter, with deterministic values.
#pragma once

#include <cstdint>

#include "bundle_writer.hpp"

namespace kivo::testing {

// Widths of the written tensors; 0 takes the value from the model record.
// Build-only tests of wide records (hidden 1536 and more) use widths of 1 to
// keep the files small: materialisation checks only the widths tied to
// hidden_size.
struct ModelShape {
  std::uint64_t q_dim = 0;        // attention query width (heads * head width)
  std::uint64_t kv_dim = 0;       // key/value width (kv heads * head width)
  std::uint64_t ffn_dim = 0;      // feed-forward (and expert) width
  std::uint64_t linear_head = 0;  // DeltaNet head width; 0: hidden / heads
  std::uint64_t ple_dim = 0;      // per-layer embedding width; 0: none
  bool altup = false;             // AltUp and LAuReL per layer plus the six AltUp projections
  bool untied_head = false;       // a separate output head
  std::uint32_t seed = 1;         // of the pseudo-random values
};

// Adds to w the tensors of a complete model for the record in w.model():
// token embedding, final norm and, per layer, the two norms, the mixer named
// by layer_types ("conv" -> short convolution, "linear_attention"/"delta" ->
// Gated DeltaNet, anything else or no list -> attention) and a dense
// feed-forward block, or a router with num_experts experts when the record
// sets num_experts. Uses the compact "blk.{i}." tensor names.
void add_model_tensors(BundleWriter& w, const ModelShape& shape = {});

}  // namespace kivo::testing
