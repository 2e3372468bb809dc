/*
 * Reads safetensors checkpoints, either a directory of shards named by an index file or every
 * .safetensors file in a directory. File::open maps one file, reads the 8-byte little-endian
 * header length and parses the JSON header, refusing repeated keys. It checks each tensor's dtype,
 * shape and offsets against the data section and refuses overlapping byte ranges. Checkpoint::open
 * picks the shards, opens each with its position as file index, and builds a name map and an
 * ordered list of pointers into the files' tensor lists. The decoding helpers widen F32, F16 and
 * BF16 data to float, and take_f32 drops file pages as it goes.
 */
#include "convert/safetensors.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "convert/json_util.hpp"
#include "format/pack.hpp"
#include "kivo/base/checked.hpp"
#include "kivo/kernel/error.hpp"

namespace kivo::safetensors {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A header is JSON text describing tensors; anything near this size is not a
// checkpoint but an attempt to make us allocate.
constexpr std::uint64_t kMaxHeaderBytes = 100ull << 20;

// One dtype as spelled in a header, with its bytes per element; the three lookups below scan
// kDtypes linearly and take the first match.
struct DtypeRow {
  Dtype d;
  std::string_view name;
  std::size_t size;
};
constexpr DtypeRow kDtypes[] = {
    {Dtype::F32, "F32", 4},         {Dtype::F16, "F16", 2},         {Dtype::BF16, "BF16", 2},
    {Dtype::F64, "F64", 8},         {Dtype::I64, "I64", 8},         {Dtype::I32, "I32", 4},
    {Dtype::I16, "I16", 2},         {Dtype::I8, "I8", 1},           {Dtype::U64, "U64", 8},
    {Dtype::U32, "U32", 4},         {Dtype::U16, "U16", 2},         {Dtype::U8, "U8", 1},
    {Dtype::BOOL, "BOOL", 1},       {Dtype::F8_E4M3, "F8_E4M3", 1}, {Dtype::F8_E5M2, "F8_E5M2", 1},
};

// Every structural fault in a file becomes a format error prefixed with that file's path.
[[noreturn]] void fail(const fs::path& file, const std::string& fault) {
  throw EngineError::format(file.string() + ": " + fault);
}

using convert::qtext;

// Parses JSON text, refusing a name repeated within one object (two entries
// for one tensor would leave it ambiguous which bytes are meant).
json parse_json_once_per_key(std::string_view text, const fs::path& file, std::string_view what) {
  // A stack of key sets, one per object still open: a name may repeat in different objects (nested
  // or sibling), only a repeat inside one object counts.
  std::vector<std::set<std::string>> keys;
  std::string dup;
  const json::parser_callback_t cb = [&](int, json::parse_event_t ev, json& parsed) {
    switch (ev) {
      case json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case json::parse_event_t::key:
        // Only the first duplicate is kept; the callback still returns true, so parsing runs to
        // the end and the duplicate is reported afterwards.
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second && dup.empty())
          dup = parsed.get<std::string>();
        break;
      default:
        break;
    }
    return true;
  };
  json j;
  try {
    j = json::parse(text.begin(), text.end(), cb);
  } catch (const json::exception& e) {
    // Syntax errors from the parser become format errors naming the file and what was being read.
    fail(file, std::string(what) + " is not valid JSON (" + e.what() + ")");
  }
  if (!dup.empty()) fail(file, std::string(what) + " names " + qtext(dup) + " twice");
  return j;
}

std::uint64_t read_u64_le(const std::uint8_t* p) {
  std::uint64_t v = 0;
  // Byte 7 is the most significant, so the bytes 10 00 00 00 00 00 00 00 give 16.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::string range_text(std::uint64_t b, std::uint64_t e) {
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "[" + text.
  std::string s = "[";
  s += std::to_string(b);
  s += ", ";
  s += std::to_string(e);
  s += "]";
  return s;
}

TensorView parse_entry(const fs::path& file, const std::string& name, const json& v, std::uint64_t data_len,
                       const std::uint8_t* data, std::size_t file_index) {
  const std::string who = "tensor " + qtext(name);
  if (!v.is_object()) fail(file, who + " is not described by an object");
  const auto dt = v.find("dtype");
  if (dt == v.end() || !dt->is_string()) fail(file, who + " has no dtype string");
  const auto dtype = dtype_from_name(dt->get_ref<const std::string&>());
  if (!dtype) fail(file, who + " has unknown dtype " + qtext(dt->get_ref<const std::string&>()));
  const auto sh = v.find("shape");
  if (sh == v.end() || !sh->is_array()) fail(file, who + " has no shape array");
  TensorView t;
  t.name = name;
  t.dtype = *dtype;
  t.file = file_index;
  // Starting at 1 makes an empty shape a scalar of one element; any zero dimension gives zero
  // elements and requires b == e.
  std::uint64_t n = 1;
  for (const json& d : *sh) {
    if (!d.is_number_unsigned()) fail(file, who + " has a shape entry that is not a non-negative integer");
    const std::uint64_t x = d.get<std::uint64_t>();
    t.shape.push_back(x);
    const auto product = checked_mul(n, x);
    if (!product) fail(file, who + " has a shape whose element count overflows");
    n = *product;
  }
  t.elements = n;
  // The byte count is checked separately: a shape whose element count fits can still overflow once
  // multiplied by the dtype size.
  const auto bytes = checked_mul(n, dtype_size(*dtype));
  if (!bytes) fail(file, who + " has a shape whose byte size overflows");
  const std::uint64_t need = *bytes;
  const auto off = v.find("data_offsets");
  if (off == v.end() || !off->is_array() || off->size() != 2 || !(*off)[0].is_number_unsigned() ||
      !(*off)[1].is_number_unsigned())
    fail(file, who + " has no data_offsets pair of non-negative integers");
  const std::uint64_t b = (*off)[0].get<std::uint64_t>();
  const std::uint64_t e = (*off)[1].get<std::uint64_t>();
  // Testing b > e first keeps e - b from wrapping below.
  if (b > e || e > data_len)
    fail(file, who + " has data offsets " + range_text(b, e) + " outside the data section of " +
                   std::to_string(data_len) + " bytes");
  // For example F16 with shape [3, 4] needs 24 bytes: offsets [0, 24] pass, while [0, 32] fail
  // here.
  if (e - b != need)
    fail(file, who + " has data offsets " + range_text(b, e) + " holding " + std::to_string(e - b) +
                   " bytes, but its dtype and shape need " + std::to_string(need));
  // The view points into the mapping and is only valid while the File that owns the mapping lives.
  t.bytes = std::span<const std::uint8_t>(data + b, static_cast<std::size_t>(e - b));
  return t;
}

}  // namespace

std::optional<Dtype> dtype_from_name(std::string_view name) noexcept {
  for (const auto& r : kDtypes)
    if (r.name == name) return r.d;
  return std::nullopt;
}

std::string_view dtype_name(Dtype d) noexcept {
  for (const auto& r : kDtypes)
    if (r.d == d) return r.name;
  // Names not in kDtypes yield "?".
  return "?";
}

std::size_t dtype_size(Dtype d) noexcept {
  for (const auto& r : kDtypes)
    if (r.d == d) return r.size;
  // An unknown dtype is taken as one byte wide.
  return 1;
}

// F64 and the 8-bit float types are not counted as float here, matching what decode_range accepts.
bool is_float_dtype(Dtype d) noexcept { return d == Dtype::F32 || d == Dtype::F16 || d == Dtype::BF16; }

File File::open(const fs::path& path, std::size_t file_index) {
  File f;
  f.path_ = path;
  try {
    f.map_ = MappedFile::open(path);
  } catch (const EngineError& e) {
    // Failures while mapping are reported as I/O errors carrying the path.
    throw EngineError::io(path.string() + ": " + e.message());
  }
  const std::uint64_t size = f.map_->size();
  // At least the 8 length bytes must exist before read_u64_le touches them.
  if (size < 8) fail(path, "file of " + std::to_string(size) + " bytes is too short for a safetensors header");
  const std::uint8_t* base = f.map_->data();
  const std::uint64_t n = read_u64_le(base);
  // Safe to subtract: size is at least 8 here, so n is compared with the bytes left after the
  // length field.
  if (n > size - 8)
    fail(path, "header length " + std::to_string(n) + " runs past the end of the file (" + std::to_string(size) +
                   " bytes)");
  if (n > kMaxHeaderBytes) fail(path, "header length " + std::to_string(n) + " is beyond any real checkpoint");
  const std::string_view text(reinterpret_cast<const char*>(base + 8), static_cast<std::size_t>(n));
  // A first character that is not '{' is caught here, giving a clearer message than the JSON
  // parser would.
  if (text.empty() || text.front() != '{') fail(path, "header does not start with a JSON object");
  const json header = parse_json_once_per_key(text, path, "header");
  if (!header.is_object()) fail(path, "header is not a JSON object");

  // Data offsets in the header are relative to this point, right after the header text.
  const std::uint8_t* data = base + 8 + n;
  const std::uint64_t data_len = size - 8 - n;
  for (const auto& [name, v] : header.items()) {
    // The reserved __metadata__ key is kept as is and is not read as a tensor.
    if (name == "__metadata__") {
      if (!v.is_object()) fail(path, "__metadata__ is not an object");
      f.metadata_ = v;
      continue;
    }
    f.tensors_.push_back(parse_entry(path, name, v, data_len, data, file_index));
  }
  // Sorting by start address and then size prepares the overlap scan below; ties put the shorter
  // range first.
  std::sort(f.tensors_.begin(), f.tensors_.end(), [](const TensorView& a, const TensorView& b) {
    if (a.bytes.data() != b.bytes.data()) return a.bytes.data() < b.bytes.data();
    return a.bytes.size() < b.bytes.size();
  });
  // Sorted by start, ranges are disjoint exactly when each starts at or after
  // the end of the furthest-reaching range before it. Empty tensors own no bytes.
  const TensorView* reach = nullptr;
  for (const TensorView& t : f.tensors_) {
    if (t.bytes.empty()) continue;
    // With A at [0, 100) and B at [100, 150), B starts exactly at A's end, so they do not overlap
    // and B becomes the new reach.
    if (reach && t.bytes.data() < reach->bytes.data() + reach->bytes.size())
      fail(path, "tensors " + qtext(reach->name) + " and " + qtext(t.name) + " overlap in the data section");
    // reach only moves to a range that ends further, so a short range inside a long one cannot
    // hide a later overlap.
    if (!reach || t.bytes.data() + t.bytes.size() > reach->bytes.data() + reach->bytes.size()) reach = &t;
  }
  return f;
}

Checkpoint Checkpoint::open(const fs::path& dir) {
  Checkpoint c;
  std::error_code ec;
  // The error_code form turns a missing path into this message instead of a filesystem exception.
  if (!fs::is_directory(dir, ec)) throw EngineError::io(dir.string() + ": not a directory");
  const fs::path index_path = dir / "model.safetensors.index.json";
  std::unordered_map<std::string, std::string> wanted;  // tensor -> shard (index only)
  std::vector<fs::path> shards;
  // With an index, only the shards it names are opened; other .safetensors files in the directory
  // are ignored.
  if (fs::is_regular_file(index_path, ec)) {
    std::ifstream in(index_path, std::ios::binary);
    if (!in) throw EngineError::io(index_path.string() + ": cannot be read");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const json idx = parse_json_once_per_key(text, index_path, "index");
    const json* map = idx.is_object() && idx.contains("weight_map") ? &idx["weight_map"] : nullptr;
    if (!map || !map->is_object()) fail(index_path, "has no weight_map object");
    // The set removes duplicate shard names and sorts them, so file indices do not depend on the
    // index's entry order.
    std::set<std::string> names;
    for (const auto& [tensor, shard] : map->items()) {
      if (!shard.is_string()) fail(index_path, "weight_map entry " + qtext(tensor) + " is not a file name");
      const std::string& s = shard.get_ref<const std::string&>();
      // Shard names come from the checkpoint: they may only name files beside the index.
      if (s.empty() || s == "." || s == ".." || s.find('/') != std::string::npos ||
          s.find('\\') != std::string::npos || s.find('\0') != std::string::npos)
        fail(index_path, "weight_map entry " + qtext(tensor) + " names " + qtext(s) +
                             ", which is not a plain file name in the checkpoint directory");
      wanted.emplace(tensor, s);
      names.insert(s);
    }
    for (const auto& s : names) shards.push_back(dir / s);
  } else {
    // Without an index, every regular .safetensors file is taken, sorted by path so file indices
    // are stable across runs.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      if (p.extension() == ".safetensors" && fs::is_regular_file(p)) shards.push_back(p);
    }
    // An iteration error ends the loop through the condition and is reported here.
    if (ec) throw EngineError::io(dir.string() + ": " + ec.message());
    std::sort(shards.begin(), shards.end());
    if (shards.empty()) throw EngineError::format(dir.string() + ": no .safetensors files");
  }

  c.files_.reserve(shards.size());
  // The position i becomes each TensorView's file, which the duplicate message below uses to name
  // the shard.
  for (std::size_t i = 0; i < shards.size(); ++i) {
    // A shard named in the index but absent from the directory is refused before any mapping.
    if (!fs::is_regular_file(shards[i], ec))
      throw EngineError::format(index_path.string() + ": shard " + shards[i].filename().string() + " is missing");
    c.files_.push_back(File::open(shards[i], i));
  }
  for (const File& f : c.files_) {
    const std::string shard = f.path().filename().string();
    for (const TensorView& t : f.tensors()) {
      // With no index every tensor of every file is kept.
      if (!wanted.empty()) {
        const auto w = wanted.find(t.name);
        // A shard may hold tensors the index does not list; the index decides.
        if (w == wanted.end() || w->second != shard) continue;
      }
      // A second tensor with the same name fails here, naming both shards.
      const auto [it, fresh] = c.by_name_.emplace(t.name, &t);
      if (!fresh)
        throw EngineError::format(dir.string() + ": tensor " + qtext(t.name) + " is in both " +
                                  c.files_[it->second->file].path().filename().string() + " and " + shard);
      // order_ follows the shard order and, within a file, the data-offset order of the sort.
      c.order_.push_back(&t);
    }
  }
  // Each index entry must have been found in the shard the index names.
  for (const auto& [tensor, shard] : wanted)
    if (!c.by_name_.count(tensor))
      fail(dir / shard, "tensor " + qtext(tensor) + " listed in model.safetensors.index.json is not in this file");
  return c;
}

const TensorView* Checkpoint::find(std::string_view name) const {
  // by_name_ is keyed by std::string, so the view is copied into one for the lookup.
  const auto it = by_name_.find(std::string(name));
  return it == by_name_.end() ? nullptr : it->second;
}

std::uint64_t Checkpoint::total_bytes() const {
  std::uint64_t n = 0;
  // Sums whole file sizes, headers included, not just tensor bytes.
  for (const File& f : files_) n += f.size();
  return n;
}

namespace {

// Values [first, first + n) of t into out.
void decode_range(const TensorView& t, std::size_t first, std::size_t n, float* out) {
  // first counts elements; scaling by the dtype size turns it into a byte offset.
  const std::uint8_t* p = t.bytes.data() + first * dtype_size(t.dtype);
  switch (t.dtype) {
    case Dtype::F32:
      if (n) std::memcpy(out, p, n * 4);
      return;
    case Dtype::BF16:
      for (std::size_t i = 0; i < n; ++i) {
        // A BF16 value is the upper half of an f32's bits: the two little-endian bytes shifted
        // left by 16 form the float's pattern, copied in with memcpy.
        const std::uint32_t bits = (std::uint32_t(p[2 * i]) | (std::uint32_t(p[2 * i + 1]) << 8)) << 16;
        std::memcpy(&out[i], &bits, 4);
      }
      return;
    case Dtype::F16:
      for (std::size_t i = 0; i < n; ++i)
        out[i] = f16_to_f32(static_cast<std::uint16_t>(p[2 * i] | (p[2 * i + 1] << 8)));
      return;
    default:
      // Integer, F64 and 8-bit float tensors are refused.
      throw EngineError::unsupported("tensor " + qtext(t.name) + " has dtype " + std::string(dtype_name(t.dtype)) +
                                     "; only F32, F16 and BF16 tensors can be converted");
  }
}

void release_bytes(const std::uint8_t* data, std::size_t size) noexcept {
  // The page size is fetched once and reused on every call.
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Whole pages inside the range only: a neighbour's pages stay as they are.
  const auto lo = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto hi = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
  // The range may hold no whole page, and then nothing is released.
  if (hi > lo) ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
}

}  // namespace

void decode_f32(const TensorView& t, std::span<float> out) {
  // The output must match the element count exactly; decode_range itself does no bounds checks.
  if (out.size() != t.elements)
    throw EngineError::shape_mismatch("decode_f32: " + std::to_string(out.size()) + " slots for " +
                                      std::to_string(t.elements) + " values of " + t.name);
  decode_range(t, 0, out.size(), out.data());
}

std::vector<float> take_f32(const TensorView& t) {
  std::vector<float> v(static_cast<std::size_t>(t.elements));
  // Slices of 16 MiB of floats: the file's pages of a slice go as soon as it is
  // widened, so a large table is never resident twice.
  constexpr std::size_t kSlice = std::size_t(4) << 20;
  const std::size_t width = dtype_size(t.dtype);
  for (std::size_t first = 0; first < v.size(); first += kSlice) {
    const std::size_t n = std::min(kSlice, v.size() - first);
    decode_range(t, first, n, v.data() + first);
    // Each slice's file pages are released right after decoding; pages shared with the next slice
    // survive because only whole pages are dropped.
    release_bytes(t.bytes.data() + first * width, n * width);
  }
  return v;
}

// Unlike take_f32, this leaves the file's pages resident.
std::vector<float> to_f32(const TensorView& t) {
  std::vector<float> v(static_cast<std::size_t>(t.elements));
  decode_f32(t, v);
  return v;
}

void release_pages(const TensorView& t) noexcept {
  // An empty tensor has no bytes to release.
  if (!t.bytes.empty()) release_bytes(t.bytes.data(), t.bytes.size());
}

}  // namespace kivo::safetensors
