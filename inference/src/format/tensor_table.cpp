/*
 * Turns the tensors object of a bundle's JSON into a table keyed by name, reading each entry's
 * byte ranges out of the mapped weight file after checking them against its size. Raw entries are
 * widened to f32 at once; codebook entries keep their packed indices and an f32 codebook.
 * decode_tensor later turns an entry into a weight buffer: plan_lookup checks the geometry,
 * codebook_lookup fills the floats, and when the rotation metadata is applied the rows are
 * un-rotated tile by tile. The lookup and rotation times are added to the load profile.
 */
#include "format/tensor_table.hpp"

#include <algorithm>
#include <limits>

#include "kivo/base/checked.hpp"
#include "kivo/kernel/error.hpp"
#include "kivo/kernel/ops/codebook.hpp"
#include "kivo/kernel/ops/hadamard.hpp"
#include "format/json_reader.hpp"
#include "format/pack.hpp"
#include "profile.hpp"

namespace kivo {
namespace {

using json = nlohmann::json;

// A JSON integer in the signed 64-bit range.
std::optional<std::int64_t> signed64(const json& v) {
  // Unsigned is tested first because the library reports non-negative integers as unsigned. Values
  // above INT64_MAX, such as 2^63, give nothing, as do non-integers.
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// Returns null when obj is not an object or lacks key, so callers can probe optional fields of any
// JSON value without throwing.
const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The first element that fails non_negative aborts the whole entry, with the tensor's name in the
// message.
std::vector<std::uint64_t> read_shape(const std::string& name, const json& shape) {
  std::vector<std::uint64_t> out;
  out.reserve(shape.size());
  for (const auto& e : shape) {
    auto v = non_negative(e);
    if (!v) throw EngineError::format("tensor " + name + " shape must hold non-negative integers");
    out.push_back(*v);
  }
  return out;
}

RawTensor build_raw(const std::string& name, const json& entry, const json& offsets, std::span<const std::uint8_t> bin) {
  RawTensor t;
  const json* dtype = member(entry, "dtype");
  // Any dtype other than exactly "f32", including a missing or non-string one, is decoded as
  // binary16.
  t.dtype = (dtype && dtype->is_string()) ? dtype->get<std::string>() : "f16";
  const json* shape = member(entry, "shape");
  if (!shape || !shape->is_array()) throw EngineError::format("raw shape");
  // The shape is stored but never compared with the decoded length.
  t.shape = read_shape(name, *shape);
  auto [start, len] = offset_pair(offsets, "data");
  auto bytes = read_slice(bin, start, len);
  t.data = raw_bytes_to_f32(bytes, t.dtype == "f32");
  return t;
}

CodebookTensor build_codebook(const std::string& name, const json& entry, const json& offsets,
                              std::span<const std::uint8_t> bin, std::uint64_t group_size_default) {
  CodebookTensor t;
  const json* bits = member(entry, "bits");
  std::optional<std::uint64_t> b = bits ? non_negative(*bits) : std::nullopt;
  if (!b) throw EngineError::quant("bits");
  // The width must be present, pass non_negative and be accepted by valid_index_bits before it is
  // narrowed to uint8_t.
  if (!valid_index_bits(*b)) throw EngineError::quant("unsupported bits " + std::to_string(*b));
  t.bits = static_cast<std::uint8_t>(*b);

  const json* gs = member(entry, "group_size");
  std::optional<std::uint64_t> g = gs ? non_negative(*gs) : std::nullopt;
  // A missing or rejected group_size falls back to the bundle default without an error.
  t.group_size = g ? *g : group_size_default;

  const json* shape = member(entry, "shape");
  if (!shape || !shape->is_array()) throw EngineError::format("shape");
  if (shape->size() != 2) throw EngineError::format("codebook shape must be [K,N]");
  auto dims = read_shape(name, *shape);
  // read_shape returned exactly two values here, since the array size was checked above.
  t.rows = dims[0];
  t.cols = dims[1];

  const json* rp = member(entry, "row_pad");
  std::optional<std::uint64_t> pad = rp ? non_negative(*rp) : std::nullopt;
  // row_pad is only recorded; nothing in this file reads it.
  t.row_pad = pad ? *pad : 0;
  const json* share = member(entry, "codebook_share");
  // Any string other than "group" selects per-column codebooks further down.
  t.codebook_share = (share && share->is_string()) ? share->get<std::string>() : "group";

  // Both ranges are checked before either is read.
  auto [ps, pl] = offset_pair(offsets, "packed_indices");
  auto [cs, cl] = offset_pair(offsets, "codebook");
  auto packed = read_slice(bin, ps, pl);
  auto cb = read_slice(bin, cs, cl);
  t.packed_indices.assign(packed.begin(), packed.end());
  // An odd codebook byte length throws here, after the index bytes were already copied.
  t.codebook = f16_bytes_to_f32(cb);

  // E is the codebook width: bits = 4 gives 16 entries per codebook. codebook_groups derives G
  // from the codebook length.
  const std::uint64_t E = std::uint64_t{1} << t.bits;
  const bool group = t.codebook_share == "group";
  const std::uint64_t G = codebook_groups(t.codebook.size(), t.bits, t.cols, !group);
  t.codebook_shape = group ? std::vector<std::uint64_t>{G, E} : std::vector<std::uint64_t>{G, t.cols, E};
  const json* h = member(entry, "hadamard");
  // Without hadamard metadata an empty object is stored, which rotation_applied reads as not
  // rotated.
  t.hadamard = h ? *h : json::object();
  return t;
}

// The checked geometry of a lookup: the entry's codebook_shape must agree
// with its sharing and, for channel codebooks, with its columns and width.
struct LookupPlan {
  CodebookLayout layout;
  std::uint64_t keep;  // elements kept: the rows min(K, G*R), all columns
};

LookupPlan plan_lookup(const CodebookTensor& t) {
  const bool group = t.codebook_share == "group";
  if (group && t.codebook_shape.size() != 2) throw EngineError::shape_mismatch("group codebook must be 2D");
  if (!group && t.codebook_shape.size() != 3) throw EngineError::shape_mismatch("channel codebook must be 3D");
  LookupPlan p{};
  p.layout = {t.codebook_shape[0], t.group_size, t.cols, t.bits, !group};
  // check_codebook validates the index and codebook lengths against the layout; its group_rows
  // bounds the rows a lookup can fill.
  const CodebookExtent x = check_codebook(p.layout, t.packed_indices.size(), t.codebook.size());
  if (!group && (t.codebook_shape[1] != t.cols || t.codebook_shape[2] != std::uint64_t{1} << t.bits))
    throw EngineError::quant("dequant codebook length mismatch");
  // Clamping the rows first keeps K*C from overflowing.
  p.keep = std::min(t.rows, x.group_rows) * t.cols;
  return p;
}

// The whole-matrix un-rotation of decoded data (K < 2: nothing to do).
void unrotate_whole(std::string_view name, const CodebookTensor& t, AlignedBuffer& data,
                    std::optional<std::int64_t> bundle_seed) {
  // The decoded length must equal rows*cols, and an overflowing product also fails, so a lookup
  // that covered fewer rows than K is rejected.
  auto kn = checked_mul(t.rows, t.cols);
  if (!kn || *kn != data.size())
    throw EngineError::shape_mismatch("dequant " + std::string(name) + " len " + std::to_string(data.size()) +
                                      " != shape " + std::to_string(t.rows) + "*" + std::to_string(t.cols));
  const std::optional<std::int64_t> seed = rotation_seed(t, bundle_seed);
  // Nothing is rotated with fewer than two rows; by this point the seed is resolved and the length
  // is checked.
  if (t.rows < 2) return;
  Stopwatch rot;
  auto tiles = hadamard_tile_sizes_from_meta(t.hadamard, t.rows);
  hadamard_blocked_rows_tiles(data.span(), t.rows, t.cols, seed.has_value(),
                              seed ? static_cast<std::uint64_t>(*seed) : 0, true, tiles);
  load_profile_add_unrotate(rot.elapsed_ms());
}

}  // namespace

// offsets[key] must be a two-element array of non-negative integers. Each failure throws its own
// Format message, naming the key or the element.
std::pair<std::uint64_t, std::uint64_t> offset_pair(const json& offsets, std::string_view key) {
  const std::string k(key);
  const json* arr = member(offsets, k.c_str());
  if (!arr || !arr->is_array()) throw EngineError::format("missing offset " + k);
  if (arr->size() != 2) throw EngineError::format("bad offset " + k);
  auto start = non_negative((*arr)[0]);
  if (!start) throw EngineError::format("offset start");
  auto len = non_negative((*arr)[1]);
  if (!len) throw EngineError::format("offset len");
  return {*start, *len};
}

std::span<const std::uint8_t> read_slice(std::span<const std::uint8_t> bin, std::uint64_t start, std::uint64_t length) {
  std::uint64_t end;
  // start + length is computed with overflow detection, so a huge length cannot wrap round to a
  // small end.
  if (__builtin_add_overflow(start, length, &end)) throw EngineError::format("offset overflow");
  // An end equal to the file size is allowed: with 100 bytes, [90,10] passes and [90,11] throws.
  if (end > bin.size())
    throw EngineError::format("offset [" + std::to_string(start) + "," + std::to_string(length) +
                              "] out of range (bin size " + std::to_string(bin.size()) + ")");
  // Both casts stay in range because end does not exceed bin.size().
  return bin.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(length));
}

TensorTable build_tensor_table(const json& tensors, std::span<const std::uint8_t> bin, std::uint64_t group_size_default) {
  TensorTable table;
  // A non-object value, null included, gives an empty table rather than an error.
  if (!tensors.is_object()) return table;
  table.reserve(tensors.size());
  // The library's default object keeps its keys sorted, so entries are built, and the first
  // failure reported, in key order. Any throw discards the whole table.
  for (auto it = tensors.begin(); it != tensors.end(); ++it) {
    const std::string& name = it.key();
    const json& entry = it.value();
    const json* kind = member(entry, "kind");
    if (!kind || !kind->is_string()) throw EngineError::format("tensor " + name + " missing kind");
    const json* offsets = member(entry, "offsets");
    if (!offsets) throw EngineError::format("tensor " + name + " missing offsets");
    const std::string& k = kind->get_ref<const std::string&>();
    if (k == "raw") {
      table.insert_or_assign(name, build_raw(name, entry, *offsets, bin));
    } else if (k == "codebook") {
      table.insert_or_assign(name, build_codebook(name, entry, *offsets, bin, group_size_default));
    } else {
      throw EngineError::format("unknown tensor kind " + quote_escaped(k));
    }
  }
  return table;
}

// The lookup covers the elements [0, keep), so out can be shorter than K*N, and any stored
// rotation is left in place.
AlignedBuffer dequantize(const CodebookTensor& t) {
  const LookupPlan p = plan_lookup(t);
  AlignedBuffer out(static_cast<std::size_t>(p.keep));
  codebook_lookup(p.layout, t.packed_indices, t.codebook, 0, p.keep, out.span());
  return out;
}

std::vector<std::size_t> hadamard_tile_sizes_from_meta(const json& meta, std::uint64_t rows) {
  // Explicit blocks are used only when each start equals the running sum, each size is at least 1,
  // and the sizes add up to rows exactly. Example: rows 10 with blocks {0,8},{8,2} gives [8, 2]; a
  // second start of 9 falls back.
  const json* blocks = member(meta, "blocks");
  if (blocks && blocks->is_array() && !blocks->empty()) {
    std::vector<std::size_t> tiles;
    std::uint64_t s = 0;
    bool ok = true;
    for (const auto& b : *blocks) {
      const json* st = member(b, "start");
      const json* sz = member(b, "size");
      const std::uint64_t start = st ? non_negative(*st).value_or(~std::uint64_t{0}) : ~std::uint64_t{0};
      const std::uint64_t size = sz ? non_negative(*sz).value_or(0) : 0;
      // A missing start reads as the maximum, which no running sum below it matches.
      if (!st || !non_negative(*st) || start != s || size < 1) {
        ok = false;
        break;
      }
      tiles.push_back(static_cast<std::size_t>(size));
      // On overflow the sum saturates, so it cannot then match any smaller rows.
      if (__builtin_add_overflow(s, size, &s)) s = std::numeric_limits<std::uint64_t>::max();
    }
    if (ok && s == rows) return tiles;
  }
  // A rejected or absent block list falls back to pow2_tile_sizes.
  return pow2_tile_sizes(static_cast<std::size_t>(rows));
}

bool rotation_applied(const json& meta) {
  // Only a JSON boolean true counts; a string "true" or the number 1 reads as not rotated.
  const json* a = member(meta, "applied");
  return a && a->is_boolean() && a->get<bool>();
}

// The bundle's seed wins; else the entry's, if it is a signed 64-bit integer.
std::optional<std::int64_t> rotation_seed(const CodebookTensor& t, std::optional<std::int64_t> bundle_seed) {
  if (bundle_seed) return bundle_seed;
  // A seed that is present but not an integer within int64 gives none, not an error.
  if (const json* s = member(t.hadamard, "seed")) return signed64(*s);
  return std::nullopt;
}

LoadedWeight decode_tensor(std::string_view name, const TensorData& entry, std::optional<std::int64_t> bundle_seed) {
  // Raw entries are copied, so the table entry stays intact for later decodes.
  if (const auto* raw = std::get_if<RawTensor>(&entry)) return LoadedWeight{std::nullopt, AlignedBuffer::copy_of(raw->data)};

  const auto& t = std::get<CodebookTensor>(entry);
  const bool rotate = rotation_applied(t.hadamard);
  Stopwatch dq;
  // plan_lookup runs on both paths before any buffer is allocated, so geometry errors surface
  // first.
  const LookupPlan p = plan_lookup(t);
  // Unrotated entries, and entries with fewer than two rows, take the whole-matrix path.
  if (!rotate || t.rows < 2) {
    AlignedBuffer data = dequantize(t);
    load_profile_add_dequant(dq.elapsed_ms());
    if (rotate) {
      unrotate_whole(name, t, data, bundle_seed);
    }
    return LoadedWeight{std::nullopt, std::move(data)};
  }
  double dequant_ms = dq.elapsed_ms();

  // Rotated: look up and un-rotate tile by tile, so each tile is rotated
  // while it is still in cache from the lookup. The per-tile call with
  // hadamard_tile_seed(seed, offset) draws exactly the signs the whole-matrix
  // call draws for that tile, so the result is identical.
  auto kn = checked_mul(t.rows, t.cols);
  // The tiled path writes rows*cols elements, so the groups must cover every row. The dequant time
  // so far is still recorded before the throw.
  if (!kn || *kn != p.keep) {
    load_profile_add_dequant(dequant_ms);
    throw EngineError::shape_mismatch("dequant " + std::string(name) + " len " + std::to_string(p.keep) +
                                      " != shape " + std::to_string(t.rows) + "*" + std::to_string(t.cols));
  }
  const std::optional<std::int64_t> seed = rotation_seed(t, bundle_seed);
  // The signed seed is carried over bit for bit as unsigned; with no seed, 0 is passed alongside
  // has_value() being false.
  const std::uint64_t useed = seed ? static_cast<std::uint64_t>(*seed) : 0;
  const auto tiles = hadamard_tile_sizes_from_meta(t.hadamard, t.rows);
  AlignedBuffer data(static_cast<std::size_t>(p.keep));
  double unrotate_ms = 0;
  std::uint64_t m = 0;
  // m is the first row of the current tile. Example: rows 12 with tiles [8, 4] fills elements [0,
  // 8N) with hadamard_tile_seed(useed, 0), then [8N, 12N) with hadamard_tile_seed(useed, 8).
  for (std::size_t tile : tiles) {
    Stopwatch lk;
    const std::span<float> rows = data.span().subspan(m * t.cols, tile * t.cols);
    codebook_lookup(p.layout, t.packed_indices, t.codebook, m * t.cols, (m + tile) * t.cols, rows);
    dequant_ms += lk.elapsed_ms();
    Stopwatch rot;
    const std::size_t one[] = {tile};
    try {
      hadamard_blocked_rows_tiles(rows, tile, t.cols, seed.has_value(), hadamard_tile_seed(useed, m), true, one);
    } catch (...) {
      load_profile_add_dequant(dequant_ms);
      throw;
    }
    unrotate_ms += rot.elapsed_ms();
    m += tile;
  }
  load_profile_add_dequant(dequant_ms);
  load_profile_add_unrotate(unrotate_ms);
  // rotation_seed stays empty because the returned data is already un-rotated.
  return LoadedWeight{std::nullopt, std::move(data)};
}

}  // namespace kivo
