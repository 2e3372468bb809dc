// Which form the session keeps its codebook matrices in (decoded floats or
// the stored packed form): the choice (KIVO_WEIGHTS, the memory test behind
// "auto"), the per-matrix policy materialisation follows, and the per-form
// totals the tools report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "format/bundle.hpp"
#include "session/weights.hpp"

namespace kivo {

// How the session holds its codebook matrices. F32 decodes every one at load
// (the default); Packed keeps them in their stored codebook form and
// multiplies them there; Auto picks F32 when the decoded model fits in the
// memory available, else Packed.
enum class WeightsMode : std::uint8_t { F32, Packed, Auto };

std::string_view weights_mode_str(WeightsMode m) noexcept;  // "f32" / "packed" / "auto"
std::optional<WeightsMode> parse_weights_mode(std::string_view text) noexcept;
// KIVO_WEIGHTS; F32 when unset or empty. Throws InvalidParam for any other text.
WeightsMode weights_mode_from_env();
// MemAvailable, lowered to the room left under a cgroup memory limit.
std::optional<std::uint64_t> available_memory_bytes();
// Auto becomes F32 when decoded_bytes plus a margin fits in available (or
// when available is unknown), else Packed; F32 and Packed stay as asked.
WeightsMode resolve_weights_mode(WeightsMode requested, std::uint64_t decoded_bytes,
                                 std::optional<std::uint64_t> available);
// Bytes the bundle's tensors take once materialised in F32 mode (the
// per-layer embedding table, kept packed there too, at its stored size).
std::uint64_t decoded_weight_bytes(const Bundle& bundle);
// Whether materialisation in mode (F32 or Packed) keeps this table entry
// packed (a codebook it can pack: every one in Packed mode but a rotated
// token embedding; in F32 mode only an unrotated per-layer embedding table).
bool planned_packed(const std::string& name, const TensorData& entry, WeightsMode mode);

// Every matrix of the model once per place it is used (a tied head twice).
void for_each_matrix(const ModelWeights& w, const std::function<void(const MatWeight&)>& fn);

struct WeightFormSummary {
  std::size_t f32_matrices = 0;
  std::uint64_t f32_bytes = 0;
  std::size_t packed_matrices = 0;
  std::uint64_t packed_bytes = 0;
};
// Matrices and lookup tables by form, a shared object counted once.
WeightFormSummary summarize_weight_forms(const ModelWeights& w);

// What a matrix is used for decides whether it may stay packed.
enum class WeightRole : std::uint8_t {
  Product,    // only multiplied: packed in packed mode
  Embedding,  // read by row and maybe multiplied (tied head): packed in packed mode unless rotated
  RowTable,   // only ever read by row: packed in every mode unless rotated
  Decoded,    // always decoded
};

// Whether a codebook's rows are stored mixed by a Hadamard rotation (then a
// row cannot be read alone).
bool rows_rotated(const CodebookTensor& t);
// Whether a table entry in that role is kept packed in mode (F32 or Packed).
bool keeps_packed(const TensorData& entry, WeightRole role, WeightsMode mode);

}  // namespace kivo
