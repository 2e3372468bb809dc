// The two forms of a weight matrix (decoded floats or the packed codebook
// form), reading rows of either, which form the session keeps its codebook
// matrices in (KIVO_WEIGHTS, the memory test behind "auto", the per-matrix
// policy and the size it implies), and the per-form totals the tools report.
#include "session/weight_forms.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <variant>

#include "format/json_reader.hpp"
#include "kivo/base/checked.hpp"
#include "kivo/kernel/error.hpp"
#include "kivo/kernel/ops/packed.hpp"
#include "model/tensor_names.hpp"

namespace kivo {

// Wraps the decoded floats with their rotation seed and an empty part list, so len and
// resident_bytes go by the buffer alone.
MatWeight MatWeight::from_loaded(LoadedWeight&& w) {
  // The decoded buffer moves into the shared allocation: no copy of the floats.
  return MatWeight{w.rotation_seed, std::make_shared<const AlignedBuffer>(std::move(w.data)), {}};
}

// A packed matrix of exactly one part and no decoded buffer, so len and resident_bytes count only
// that part.
MatWeight MatWeight::from_packed(SharedPacked p) {
  MatWeight m;
  m.packed.push_back(std::move(p));
  return m;
}

// Copies the decoded floats when they exist. Otherwise it decodes each packed part row by row into
// consecutive slices, so the result is the parts stacked in order. Example: parts of 2x4 and 3x4
// fill floats 0-7, then 8-19.
AlignedBuffer MatWeight::decoded() const {
  AlignedBuffer out(len());
  if (data) {
    if (data->size()) std::memcpy(out.data(), data->data(), data->size() * sizeof(float));
    return out;
  }
  std::size_t at = 0;
  for (const auto& part : packed) {
    if (part->rotated)
      throw EngineError::unsupported("a rotated packed matrix cannot be decoded back to f32");
    // at advances by this part's cols for each row, so parts of different widths still fill
    // exactly len() floats with no gap.
    for (std::size_t r = 0; r < part->rows; ++r, at += part->cols)
      packed_decode_row(*part, r, out.span().subspan(at, part->cols));
  }
  return out;
}

// Stacks b's rows after a's. Two packed inputs share their parts without decoding. Any other pair
// produces one new decoded buffer of len(a)+len(b) floats, carrying no rotation seed.
MatWeight MatWeight::concat_out(const MatWeight& a, const MatWeight& b) {
  // Two packed matrices stay packed, their parts one after the other (parts
  // of different widths keep the length the decoded concatenation has, so
  // the size checks refuse them exactly as they would the decoded one).
  if (a.is_packed() && b.is_packed()) {
    MatWeight m;
    m.packed = a.packed;
    m.packed.insert(m.packed.end(), b.packed.begin(), b.packed.end());
    return m;
  }
  const std::size_t na = a.len();
  const std::size_t nb = b.len();
  AlignedBuffer out(na + nb);
  if (na) {
    // A packed side is decoded into a temporary that lives only for this copy, and a rotated one
    // throws there. A decoded side is copied straight from its shared buffer.
    const AlignedBuffer da = a.is_packed() ? a.decoded() : AlignedBuffer{};
    std::memcpy(out.data(), a.is_packed() ? da.data() : a.data->data(), na * sizeof(float));
  }
  if (nb) {
    const AlignedBuffer db = b.is_packed() ? b.decoded() : AlignedBuffer{};
    std::memcpy(out.data() + na, b.is_packed() ? db.data() : b.data->data(), nb * sizeof(float));
  }
  return MatWeight{std::nullopt, std::make_shared<const AlignedBuffer>(std::move(out)), {}};
}

// Float count the matrix stands for: the decoded buffer's size, else rows x cols summed over the
// parts. Example: parts 2x4 and 3x4 give 20.
std::size_t MatWeight::len() const noexcept {
  if (data) return data->size();
  std::size_t n = 0;
  for (const auto& p : packed) n += p->rows * p->cols;
  return n;
}

// Bytes actually held in memory, with both forms added: four per decoded float plus each packed
// part's bytes().
std::size_t MatWeight::resident_bytes() const noexcept {
  std::size_t n = data ? data->size() * sizeof(float) : 0;
  for (const auto& p : packed) n += p->bytes();
  return n;
}

namespace {

// One row of a packed table; only an unrotated table has rows of its own.
void packed_row(const PackedMatrix& part, std::size_t row, std::span<float> out) {
  // The output span must be exactly one row wide before any decoding, whatever the part's row
  // count.
  if (part.cols != out.size())
    throw EngineError::shape_mismatch("table row width " + std::to_string(out.size()) + " != " +
                                      std::to_string(part.cols));
  if (part.rotated) throw EngineError::unsupported("rows of a rotated packed table cannot be read alone");
  packed_decode_row(part, row, out);
}

[[noreturn]] void row_outside(std::size_t row, std::size_t rows) {
  throw EngineError::shape_mismatch("table row " + std::to_string(row) + " outside a table of " +
                                    std::to_string(rows) + " rows");
}

// The row count is derived from the table size divided by the output width. A null table or a zero
// width gives zero rows, so every row is refused before the copy. Example: a 12-float table read 4
// wide has rows 0-2, and row 3 throws.
void f32_row(const AlignedBuffer* table, std::size_t row, std::span<float> out) {
  const std::size_t width = out.size();
  const std::size_t rows = table && width ? table->size() / width : 0;
  if (row >= rows) row_outside(row, rows);
  std::memcpy(out.data(), table->data() + row * width, width * sizeof(float));
}

}  // namespace

// Walks the parts, adding up their row counts until the requested row falls inside one. Example:
// over parts of 2 and 4 rows, row 5 reads row 3 of the second part. Past the last part, first
// holds the total row count, which the error reports.
void table_row(const MatWeight& table, std::size_t row, std::span<float> out) {
  if (!table.is_packed()) {
    f32_row(table.data.get(), row, out);
    return;
  }
  std::size_t first = 0;
  for (const auto& part : table.packed) {
    if (row < first + part->rows) {
      packed_row(*part, row - first, out);
      return;
    }
    first += part->rows;
  }
  row_outside(row, first);
}

// When the packed form is held it decides the length; with neither form held the length is zero.
std::size_t PleModel::table_len() const noexcept {
  if (embed_packed) return embed_packed->rows * embed_packed->cols;
  return embed ? embed->size() : 0;
}

// Packed rows are bounds-checked here, because packed_row itself only checks the width.
void PleModel::row(std::size_t r, std::span<float> out) const {
  if (!embed_packed) {
    f32_row(embed.get(), r, out);
    return;
  }
  if (r >= embed_packed->rows) row_outside(r, embed_packed->rows);
  packed_row(*embed_packed, r, out);
}

std::string_view weights_mode_str(WeightsMode m) noexcept {
  switch (m) {
    case WeightsMode::F32: return "f32";
    case WeightsMode::Packed: return "packed";
    case WeightsMode::Auto: return "auto";
  }
  // Reached only for a value outside the three enumerators.
  return "f32";
}

std::optional<WeightsMode> parse_weights_mode(std::string_view text) noexcept {
  if (text == "f32") return WeightsMode::F32;
  if (text == "packed") return WeightsMode::Packed;
  if (text == "auto") return WeightsMode::Auto;
  return std::nullopt;
}

WeightsMode weights_mode_from_env() {
  const char* v = std::getenv("KIVO_WEIGHTS");
  // Unset and empty both mean the default, as `KIVO_WEIGHTS= cmd` intends.
  if (v == nullptr || *v == '\0') return WeightsMode::F32;
  if (auto m = parse_weights_mode(v)) return *m;
  throw EngineError::invalid_param("KIVO_WEIGHTS must be f32, packed or auto, not " + quote_escaped(v));
}

namespace {

// The first whitespace-separated number of a file, if it is one ("max" is not).
std::optional<std::uint64_t> read_number(const char* path) {
  // Only plain decimal digits are accepted. Any other character, an empty file or a value past 64
  // bits yields none.
  std::ifstream f(path);
  std::string word;
  if (!(f >> word) || word.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, static_cast<std::uint64_t>(c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

// Reads key and number pairs from /proc/meminfo and turns the kB figure into bytes; the rest of
// each line, the unit, is discarded. Returns none when the file cannot be read or has no
// MemAvailable line.
std::optional<std::uint64_t> mem_available() {
  std::ifstream f("/proc/meminfo");
  std::string key;
  std::uint64_t kb = 0;
  std::string unit;
  while (f >> key >> kb) {
    std::getline(f, unit);
    if (key == "MemAvailable:") return kb * 1024;
  }
  return std::nullopt;
}

// Room left under a cgroup memory limit (v2, else v1); none when unlimited.
std::optional<std::uint64_t> cgroup_headroom() {
  // The v2 files are tried first. If memory.max is missing or not a number, "max" included, both
  // readings are replaced by the v1 files.
  auto limit = read_number("/sys/fs/cgroup/memory.max");
  auto used = read_number("/sys/fs/cgroup/memory.current");
  if (!limit) {
    limit = read_number("/sys/fs/cgroup/memory/memory.limit_in_bytes");
    used = read_number("/sys/fs/cgroup/memory/memory.usage_in_bytes");
    // v1 reports "no limit" as a huge page-aligned number.
    if (limit && *limit >= (std::uint64_t{1} << 62)) limit.reset();
  }
  if (!limit) return std::nullopt;
  // Usage that cannot be read counts as zero. Usage at or above the limit gives zero room instead
  // of wrapping around.
  const std::uint64_t u = used.value_or(0);
  return *limit > u ? *limit - u : 0;
}

}  // namespace

// The smaller of the two figures when both are known, either one alone otherwise, and none when
// neither can be read.
std::optional<std::uint64_t> available_memory_bytes() {
  std::optional<std::uint64_t> avail = mem_available();
  if (auto room = cgroup_headroom()) avail = avail ? std::min(*avail, *room) : *room;
  return avail;
}

// Example: with 8 GiB decoded, the margin is 1 GiB + 1 GiB = 2 GiB, so 10 GiB is needed. With 9
// GiB available the result is Packed, and with 12 GiB it is F32.
WeightsMode resolve_weights_mode(WeightsMode requested, std::uint64_t decoded_bytes,
                                 std::optional<std::uint64_t> available) {
  if (requested != WeightsMode::Auto) return requested;
  // Unknown memory: the default form, as before this choice existed.
  if (!available) return WeightsMode::F32;
  // Margin for caches, activations and everything else the process holds:
  // an eighth of the weights plus 1 GiB.
  const std::uint64_t margin = decoded_bytes / 8 + (std::uint64_t{1} << 30);
  std::uint64_t need = 0;
  if (__builtin_add_overflow(decoded_bytes, margin, &need)) return WeightsMode::Packed;
  return need <= *available ? WeightsMode::F32 : WeightsMode::Packed;
}

// A single-row codebook counts as unrotated even when rotation was applied, so its one row can
// still be read alone.
bool rows_rotated(const CodebookTensor& t) { return rotation_applied(t.hadamard) && t.rows >= 2; }

// Only a codebook entry can stay packed, so a raw tensor always loads as floats. RowTable ignores
// the mode, Product and Embedding follow it, and Decoded never packs.
bool keeps_packed(const TensorData& entry, WeightRole role, WeightsMode mode) {
  const auto* t = std::get_if<CodebookTensor>(&entry);
  if (!t) return false;
  switch (role) {
    case WeightRole::Product: return mode == WeightsMode::Packed;
    case WeightRole::Embedding: return mode == WeightsMode::Packed && !rows_rotated(*t);
    case WeightRole::RowTable: return !rows_rotated(*t);
    case WeightRole::Decoded: return false;
  }
  return false;
}

// The role comes from the name alone: a per-layer embedding name is a RowTable, a token embedding
// name an Embedding, and every other name a Product. Any mode other than Packed, Auto included, is
// treated as F32.
bool planned_packed(const std::string& name, const TensorData& entry, WeightsMode mode) {
  const auto in = [&name](const tensor_names::Candidates& list) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  const WeightRole role = in(tensor_names::ple_embed_names()) ? WeightRole::RowTable
                          : in(tensor_names::embed_names())   ? WeightRole::Embedding
                                                              : WeightRole::Product;
  return keeps_packed(entry, role, mode == WeightsMode::Packed ? WeightsMode::Packed : WeightsMode::F32);
}

// Adds up the bytes each tensor takes in F32 mode. Once any term or sum overflows, the total
// sticks at UINT64_MAX, and resolve_weights_mode then picks Packed.
std::uint64_t decoded_weight_bytes(const Bundle& bundle) {
  std::uint64_t total = 0;
  auto add = [&total](std::uint64_t n, std::uint64_t width) {
    if (__builtin_mul_overflow(n, width, &n) || __builtin_add_overflow(total, n, &total)) total = UINT64_MAX;
  };
  for (const auto& [name, entry] : bundle.tensors) {
    if (const auto* raw = std::get_if<RawTensor>(&entry)) {
      add(raw->data.size(), sizeof(float));
      continue;
    }
    // Every entry that is not raw is read as a codebook. Other codebooks count rows x cols floats,
    // and an overflowing product is taken as UINT64_MAX / 4 floats, so that term comes to just
    // under UINT64_MAX.
    const auto& cb = std::get<CodebookTensor>(entry);
    const tensor_names::Candidates& tables = tensor_names::ple_embed_names();
    const bool row_table = std::find(tables.begin(), tables.end(), name) != tables.end();
    // The per-layer table stays packed in every mode when it can: count its stored bytes.
    if (row_table && !rows_rotated(cb)) {
      add(cb.packed_indices.size(), 1);
      add(cb.codebook.size(), sizeof(float));
    } else add(checked_mul(cb.rows, cb.cols).value_or(UINT64_MAX / sizeof(float)), sizeof(float));
  }
  return total;
}

// Visits the global matrices first. Then, per layer, it visits the mixer's matrices by kind, the
// optional per-layer, altup and laurel matrices, and finally the router and every expert of a
// mixture or the three dense projections. Absent optional matrices are skipped. The per-layer
// embedding table is not a MatWeight and is not visited.
void for_each_matrix(const ModelWeights& w, const std::function<void(const MatWeight&)>& fn) {
  fn(w.embed);
  fn(w.lm_head);
  if (w.mm_projector) fn(*w.mm_projector);
  if (w.action_head) fn(*w.action_head);
  if (w.ple) fn(w.ple->proj);
  for (const auto& m : w.altup_projections) fn(m);
  for (const auto& m : w.altup_unembed_projections) fn(m);
  for (const LayerWeights& layer : w.layers) {
    std::visit(
        [&](const auto& op) {
          using T = std::decay_t<decltype(op)>;
          if constexpr (std::is_same_v<T, Attention>) {
            fn(op.q);
            if (op.k) fn(*op.k);
            if (op.v) fn(*op.v);
            fn(op.o);
          } else if constexpr (std::is_same_v<T, Conv>) {
            fn(op.in_proj);
            fn(op.out_proj);
          } else {
            fn(op.qkvz);
            fn(op.ba);
            fn(op.out_proj);
          }
        },
        layer.op);
    if (layer.ple) {
      fn(layer.ple->gate);
      fn(layer.ple->proj);
    }
    if (layer.altup) {
      fn(layer.altup->router);
      fn(layer.altup->prediction_coefs);
      fn(layer.altup->correction_coefs);
    }
    if (layer.laurel) {
      fn(layer.laurel->left);
      fn(layer.laurel->right);
    }
    if (const auto* moe = std::get_if<Moe>(&layer.ffn)) {
      fn(moe->router);
      for (const ExpertWeights& e : moe->experts) {
        fn(e.gate);
        fn(e.up);
        fn(e.down);
      }
    } else {
      const Dense& d = std::get<Dense>(layer.ffn);
      fn(d.gate);
      fn(d.up);
      fn(d.down);
    }
  }
}

// Deduplicates by address: the first packed part of a packed matrix, or the decoded buffer
// otherwise. A matrix holding neither is not counted. The per-layer embedding table is added
// afterwards because for_each_matrix never visits it.
WeightFormSummary summarize_weight_forms(const ModelWeights& w) {
  WeightFormSummary s;
  // A tied head or a reused projection is one object held twice: count it once.
  std::unordered_set<const void*> seen;
  for_each_matrix(w, [&](const MatWeight& m) {
    if (m.is_packed()) {
      if (!seen.insert(m.packed.front().get()).second) return;
      s.packed_matrices += 1;
      for (const auto& part : m.packed) s.packed_bytes += part->bytes();
    } else if (m.data) {
      if (!seen.insert(m.data.get()).second) return;
      s.f32_matrices += 1;
      s.f32_bytes += m.data->size() * sizeof(float);
    }
  });
  if (w.ple) {
    if (w.ple->embed_packed) {
      s.packed_matrices += 1;
      s.packed_bytes += w.ple->embed_packed->bytes();
    } else if (w.ple->embed) {
      s.f32_matrices += 1;
      s.f32_bytes += w.ple->embed->size() * sizeof(float);
    }
  }
  return s;
}

}  // namespace kivo
