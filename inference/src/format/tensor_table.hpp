// The tensor table of a bundle: every entry of config.json's "tensors" object
// checked and read out of weight.bin once at load time (raw tensors widened to
// f32, codebook tensors kept packed), and the decoding of an entry into a
// plain f32 vector on request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kivo/kernel/aligned.hpp"


namespace kivo {

struct RawTensor {
  std::string dtype;                 // as written, or "f16"
  std::vector<std::uint64_t> shape;  // recorded, not checked against data
  AlignedBuffer data;  // weight storage already: a load can take it without a copy

  RawTensor() = default;
  RawTensor(const RawTensor& o) : dtype(o.dtype), shape(o.shape), data(AlignedBuffer::copy_of(o.data)) {}
  RawTensor& operator=(const RawTensor& o) {
    if (this != &o) *this = RawTensor(o);
    return *this;
  }
  RawTensor(RawTensor&&) noexcept = default;
  RawTensor& operator=(RawTensor&&) noexcept = default;
};

struct CodebookTensor {
  std::string codebook_share;                // "group", anything else: per-column codebooks
  std::vector<std::uint8_t> packed_indices;  // owned copy, still bit-packed
  std::vector<float> codebook;               // widened from f16
  std::vector<std::uint64_t> codebook_shape; // [G, E] or [G, N, E]
  nlohmann::json hadamard;                   // rotation metadata as written
  std::uint64_t group_size = 0;
  std::uint64_t rows = 0;  // K
  std::uint64_t cols = 0;  // N
  std::uint64_t row_pad = 0;
  std::uint8_t bits = 0;
};

using TensorData = std::variant<RawTensor, CodebookTensor>;
using TensorTable = std::unordered_map<std::string, TensorData>;

// A decoded tensor. rotation_seed names a rotation still to undo at product
// time; tensors decoded here are always un-rotated already, so it stays empty.
// data is a weight buffer (64-byte aligned, huge pages when large) so that a
// materialised matrix is handed over without another copy.
struct LoadedWeight {
  std::optional<std::uint64_t> rotation_seed;
  AlignedBuffer data;
};

// Checks every entry and reads its ranges from bin (the mapped weight.bin).
// Throws EngineError for the first bad entry.
TensorTable build_tensor_table(const nlohmann::json& tensors, std::span<const std::uint8_t> bin,
                               std::uint64_t group_size_default);

// (start, length) of offsets[key]. Throws Format.
std::pair<std::uint64_t, std::uint64_t> offset_pair(const nlohmann::json& offsets, std::string_view key);

// The bytes [start, start+length) of bin. Throws Format when the range
// overflows or runs past the end of the file.
std::span<const std::uint8_t> read_slice(std::span<const std::uint8_t> bin, std::uint64_t start,
                                         std::uint64_t length);

// Codebook lookup of an entry: K*N floats (fewer when the groups present cover
// fewer rows), still rotated if the entry was stored rotated.
AlignedBuffer dequantize(const CodebookTensor& entry);

// The row tiles of a rotation: the entry's explicit `blocks` when they tile
// exactly [0, K), else the power-of-two tiling of K.
std::vector<std::size_t> hadamard_tile_sizes_from_meta(const nlohmann::json& meta, std::uint64_t rows);

// True when the rotation metadata says the stored matrix is rotated.
bool rotation_applied(const nlohmann::json& meta);
// The sign seed of an entry's rotation: the bundle's seed when it has one,
// else the entry's own when it is a signed 64-bit integer, else none.
std::optional<std::int64_t> rotation_seed(const CodebookTensor& t, std::optional<std::int64_t> bundle_seed);

// Decodes one table entry (codebook lookup and, where the entry says so, the
// inverse rotation). bundle_seed overrides the entry's own seed.
LoadedWeight decode_tensor(std::string_view name, const TensorData& entry,
                           std::optional<std::int64_t> bundle_seed);

}  // namespace kivo
