/*
 * Hands materialisation its weights by name and decides, for each codebook tensor, whether it
 * stays packed or is decoded to floats. Packed results are cached by name, and raw tensors moved
 * out of the writable table are cached in copied, so a name asked for twice gets the same shared
 * object and the table keeps no second copy. load serves one name, mat and vec take the first
 * present of a candidate list, and the opt_ and guarded_ wrappers turn errors into absent weights.
 * Packing happens only while a writable table is attached.
 */
#include "session/weight_source.hpp"

#include <memory>
#include <utility>
#include <variant>

#include "kivo/kernel/error.hpp"
#include "kivo/kernel/ops/packed.hpp"
#include "session/materialize.hpp"

namespace kivo::materialize_detail {

// With no writable table attached, nothing is packed whatever the mode.
bool WeightSource::keep_packed(const TensorData& entry, WeightRole role) const {
  return table != nullptr && keeps_packed(entry, role, mode);
}

// Returns null on any engine error during packing, so the caller falls back to decoding. On
// success it caches the result under name and frees the table's indices and codebook, which the
// packed form now replaces.
SharedPacked WeightSource::pack(const std::string& name, const CodebookTensor& t) {
  SharedPacked p;
  try {
    const std::optional<std::int64_t> seed = rotation_seed(t, bundle.hadamard_seed);
    const std::vector<std::size_t> tiles = hadamard_tile_sizes_from_meta(t.hadamard, t.rows);
    p = std::make_shared<const PackedMatrix>(pack_codebook_matrix({
        .packed_indices = t.packed_indices,
        .codebooks = t.codebook,
        .bits = t.bits,
        .rows = static_cast<std::size_t>(t.rows),
        .cols = static_cast<std::size_t>(t.cols),
        .group_size = static_cast<std::size_t>(t.group_size),
        .channel = t.codebook_share != "group",
        .rotated = rotation_applied(t.hadamard),
        .sign_seed = seed ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(*seed)) : std::nullopt,
        .tiles = tiles,
    }));
  } catch (const EngineError&) {
    return nullptr;
  }
  packed.emplace(name, p);
  auto it = table->find(name);
  if (it != table->end()) {
    auto& cb = std::get<CodebookTensor>(it->second);
    // Swapping with an empty vector releases the capacity as well, which clear would keep.
    std::vector<std::uint8_t>().swap(cb.packed_indices);
    std::vector<float>().swap(cb.codebook);
  }
  return p;
}

// Lookup order: the packed cache, the moved-out raw cache, packing on demand, moving a raw tensor
// out of the table, and finally a decoded load from the bundle. A Decoded request for a name
// already packed decodes the cached form into a new buffer, because the table's codebook is gone.
MatWeight WeightSource::load(const std::string& name, WeightRole role) {
  if (auto hit = packed.find(name); hit != packed.end()) {
    if (role != WeightRole::Decoded) return MatWeight::from_packed(hit->second);
    return MatWeight{std::nullopt,
                     std::make_shared<const AlignedBuffer>(MatWeight::from_packed(hit->second).decoded()), {}};
  }
  if (auto hit = copied.find(name); hit != copied.end()) return hit->second;
  auto it = bundle.tensors.find(name);
  // If packing fails, control falls through to the decoded paths below.
  if (it != bundle.tensors.end() && keep_packed(it->second, role)) {
    if (SharedPacked p = pack(name, std::get<CodebookTensor>(it->second))) return MatWeight::from_packed(std::move(p));
  }
  if (table != nullptr) {
    // A raw tensor's floats move out of the table: no second copy.
    if (auto t = table->find(name); t != table->end()) {
      if (auto* raw = std::get_if<RawTensor>(&t->second)) {
        MatWeight m = MatWeight::from_loaded(LoadedWeight{std::nullopt, std::move(raw->data)});
        raw->data = AlignedBuffer();
        copied.emplace(name, m);
        return m;
      }
    }
  }
  return MatWeight::from_loaded(bundle.weight_loaded(name));
}

// An earlier name that is already packed answers true. Otherwise the first name present in the
// bundle decides, and later names are never consulted.
bool WeightSource::would_pack(std::span<const std::string> names, WeightRole role) const {
  for (const auto& n : names) {
    if (packed.count(n)) return true;
    auto it = bundle.tensors.find(n);
    if (it != bundle.tensors.end()) return keep_packed(it->second, role);
  }
  return false;
}

// The pair stays packed only when both halves would pack; otherwise both are requested decoded, so
// the two are loaded in one form.
WeightRole WeightSource::pair_role(std::span<const std::string> a, std::span<const std::string> b) const {
  const bool both = would_pack(a, WeightRole::Product) && would_pack(b, WeightRole::Product);
  return both ? WeightRole::Product : WeightRole::Decoded;
}

MatWeight WeightSource::mat(std::span<const std::string> names, WeightRole role) {
  return first_present(names, [&](const std::string& n) { return load(n, role); });
}

std::vector<float> WeightSource::vec(std::span<const std::string> names) {
  for (const auto& n : names) {
    // A name already held packed (a matrix also listed as a vector) is
    // decoded from that form; its table copy is gone.
    if (auto hit = packed.find(n); hit != packed.end()) {
      const AlignedBuffer d = MatWeight::from_packed(hit->second).decoded();
      return {d.span().begin(), d.span().end()};
    }
    if (auto hit = copied.find(n); hit != copied.end()) return {hit->second.span().begin(), hit->second.span().end()};
    // The first name present in the bundle ends the cache search; the bundle then reads the list
    // itself.
    if (bundle.tensors.count(n)) break;
  }
  return kivo::any_vec(bundle, names);
}

MatWeight any_mat(WeightSource& b, const Names& names) { return b.mat(names); }
std::vector<float> any_vec(WeightSource& b, const Names& names) { return b.vec(names); }

std::optional<MatWeight> opt_mat(WeightSource& b, const Names& names) {
  try {
    return any_mat(b, names);
  } catch (const EngineError&) {
    return std::nullopt;
  }
}

std::optional<std::vector<float>> opt_vec(WeightSource& b, const Names& names) {
  try {
    return any_vec(b, names);
  } catch (const EngineError&) {
    return std::nullopt;
  }
}

// Unlike opt_mat, only a format error means the weight is absent; every other engine error still
// propagates.
std::optional<MatWeight> guarded_mat(WeightSource& b, const Names& names) {
  try {
    return any_mat(b, names);
  } catch (const EngineError& e) {
    if (e.kind() != ErrorKind::Format) throw;
    return std::nullopt;
  }
}

std::string num(std::uint64_t v) { return std::to_string(v); }

// An unknown expected length never matches.
bool len_is(std::uint64_t len, std::optional<std::uint64_t> expected) { return expected && *expected == len; }

[[noreturn]] void shape(std::string m) { throw EngineError::shape_mismatch(std::move(m)); }

std::string layer_msg(std::size_t i) { return "layer " + num(i) + " "; }

}  // namespace kivo::materialize_detail
