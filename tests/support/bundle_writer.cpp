/*
 * Builds the two files of a test model bundle in memory. Every add_* call appends bytes to the
 * weight.bin buffer through append and records the returned [start, length] pairs in an entry
 * under config_["tensors"]; write then puts both files on disk. add_codebook also produces the
 * numbers a test should expect: it rotates the matrix with the double-precision blocked
 * Walsh-Hadamard reference, quantises each group to f16 levels and un-rotates the looked-up
 * result. Offsets depend on call order, since each append lands at the current end of the buffer.
 */
#include "bundle_writer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <fstream>
#include <stdexcept>

namespace kivo::testing {

// Re-biases the exponent from 127 to 15 and keeps the top 10 mantissa bits, rounding the dropped
// bits half to even. Results too large become infinity; results too small become half subnormals
// or signed zero.
std::uint16_t f32_to_f16_bits(float f) {
  const std::uint32_t x = std::bit_cast<std::uint32_t>(f);
  const std::uint32_t sign = (x >> 16) & 0x8000u;
  const std::uint32_t exp = (x >> 23) & 0xFFu;
  std::uint32_t mant = x & 0x7FFFFFu;
  // Infinity keeps a zero mantissa. A NaN keeps its top mantissa bits with 0x200 set, so it stays
  // a quiet NaN even when those bits are all zero.
  if (exp == 0xFF) return static_cast<std::uint16_t>(sign | 0x7C00u | (mant ? 0x200u | (mant >> 13) : 0));
  int e = static_cast<int>(exp) - 127 + 15;
  if (e >= 31) return static_cast<std::uint16_t>(sign | 0x7C00u);
  // Below the normal half range the implicit bit is restored and the mantissa shifted so the
  // result counts units of 2^-24; e.g. 2^-20 has e = -5 and shift 19, and 0x800000 >> 19 = 16 =
  // 2^-20 / 2^-24.
  if (e <= 0) {
    // Magnitudes under 2^-25 round to signed zero; this also covers float subnormals, whose e is
    // -112.
    if (e < -10) return static_cast<std::uint16_t>(sign);
    mant |= 0x800000u;
    const int shift = 14 - e;
    std::uint32_t half = mant >> shift;
    const std::uint32_t rem = mant & ((1u << shift) - 1);
    const std::uint32_t mid = 1u << (shift - 1);
    // Round half to even on the shifted-out bits; a carry out of 0x3FF lands in the exponent field
    // and yields the smallest normal half.
    if (rem > mid || (rem == mid && (half & 1))) ++half;
    return static_cast<std::uint16_t>(sign | half);
  }
  std::uint32_t half = (static_cast<std::uint32_t>(e) << 10) | (mant >> 13);
  // Normal case: 13 mantissa bits are dropped, and 0x1000 is exactly half a unit of the result.
  const std::uint32_t rem = mant & 0x1FFFu;
  if (rem > 0x1000u || (rem == 0x1000u && (half & 1))) ++half;  // may carry into inf: correct
  return static_cast<std::uint16_t>(sign | half);
}

namespace {

// Exact decode: subnormals are man * 2^-24 and normals (1024 + man) * 2^(exp - 25), so exp 15 with
// man 0 gives 1024 * 2^-10 = 1. Every NaN decodes to the one quiet NaN, losing sign and payload.
float f16_bits_to_float(std::uint16_t h) {
  const int exp = (h >> 10) & 31;
  const int man = h & 1023;
  const float sign = (h & 0x8000) ? -1.0f : 1.0f;
  if (exp == 0) return sign * std::ldexp(static_cast<float>(man), -24);
  if (exp == 31) return man ? std::numeric_limits<float>::quiet_NaN() : sign * INFINITY;
  return sign * std::ldexp(static_cast<float>(1024 + man), exp - 25);
}

// The float that nearest-even f16 rounding maps f to, so codebook levels are exactly what the f16
// codebook bytes will hold.
float round_to_f16(float f) { return f16_bits_to_float(f32_to_f16_bits(f)); }

// SplitMix64 step: advances state by a fixed odd increment and returns a mixed 64-bit output, so
// successive calls on one state give a deterministic sequence.
std::uint64_t splitmix64(std::uint64_t& state) {
  state += 0x9E3779B97F4A7C15ull;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// In-place fast Walsh-Hadamard transform: log2(n) passes of butterflies pairing elements h apart,
// then a 1/sqrt(n) scale that makes it orthonormal and its own inverse; n = 2 maps [a, b] to [(a +
// b)/√2, (a − b)/√2].
void fwht_double(std::vector<double>& v) {
  const std::size_t n = v.size();
  if (n == 0 || (n & (n - 1)) != 0) throw std::logic_error("reference rotation: tile not a power of two");
  for (std::size_t h = 1; h < n; h *= 2)
    for (std::size_t s = 0; s < n; s += 2 * h)
      for (std::size_t i = s; i < s + h; ++i) {
        const double a = v[i], b = v[i + h];
        v[i] = a + b;
        v[i + h] = a - b;
      }
  const double scale = 1.0 / std::sqrt(static_cast<double>(n));
  for (double& x : v) x *= scale;
}

// 2^bits levels for a set of values: the distinct f16 values when few enough,
// else evenly spaced f16 levels between the extremes.
std::vector<float> levels_for(std::vector<float> vals, unsigned bits) {
  // E is the level count per codebook, and the padding below makes every returned list exactly E
  // long.
  const std::size_t E = std::size_t{1} << bits;
  // Values are rounded to f16 before deduplication, so inputs that collapse to one f16 value count
  // once and every chosen level is representable.
  for (float& v : vals) v = round_to_f16(v);
  std::sort(vals.begin(), vals.end());
  vals.erase(std::unique(vals.begin(), vals.end()), vals.end());
  std::vector<float> levels;
  if (vals.size() <= E) {
    levels = vals;
  } else {
    // With more than E distinct values, E levels span the extremes inclusively, each rounded
    // again; bits 2 over [-1, 1] gives -1, -1/3, 1/3, 1 before rounding.
    const float lo = vals.front(), hi = vals.back();
    for (std::size_t j = 0; j < E; ++j)
      levels.push_back(round_to_f16(lo + (hi - lo) * static_cast<float>(j) / static_cast<float>(E - 1)));
  }
  // An empty group gets a single 0 level, and then the last level is repeated up to E; e.g. two
  // distinct values with bits 2 end as four levels, the larger one appearing three times.
  if (levels.empty()) levels.push_back(0.0f);
  while (levels.size() < E) levels.push_back(levels.back());
  return levels;
}

// Linear scan for the closest level. The strict comparison keeps the lowest index on ties, so
// repeated padding levels are never picked over their first copy.
std::uint8_t nearest(const std::vector<float>& levels, float v) {
  std::size_t best = 0;
  for (std::size_t j = 1; j < levels.size(); ++j)
    if (std::fabs(levels[j] - v) < std::fabs(levels[best] - v)) best = j;
  return static_cast<std::uint8_t>(best);
}

}  // namespace

// Index i occupies stream bits i*bits to i*bits+bits-1, and bit s goes to byte s/8 at position
// s%8; bits 3 with indices {5, 3} fill bits 0–5 as 1,0,1,1,1,0 and give byte 0x1D. Unused high
// bits of the last byte stay zero.
std::string pack_indices(std::span<const std::uint8_t> indices, unsigned bits) {
  std::string out((indices.size() * bits + 7) / 8, '\0');
  for (std::size_t i = 0; i < indices.size(); ++i) {
    // Any index with a bit at or above position bits is rejected rather than truncated.
    if (indices[i] >> bits) throw std::logic_error("pack_indices: index out of range");
    for (unsigned b = 0; b < bits; ++b) {
      const std::size_t s = i * bits + b;
      if ((indices[i] >> b) & 1u) out[s / 8] = static_cast<char>(out[s / 8] | (1u << (s % 8)));
    }
  }
  return out;
}

// Scans bits from high to low, so 13 yields {8, 4, 1} and 0 yields an empty list.
std::vector<std::uint64_t> pow2_tiles_reference(std::uint64_t n) {
  std::vector<std::uint64_t> t;
  for (int b = 63; b >= 0; --b)
    if ((n >> b) & 1u) t.push_back(std::uint64_t{1} << b);
  return t;
}

void rotate_rows_reference(std::vector<double>& m, std::uint64_t rows, std::uint64_t cols,
                           std::span<const std::uint64_t> tiles, std::optional<std::uint64_t> seed,
                           bool inverse) {
  // off is the first row of the current tile; tiles cover consecutive row ranges in order.
  std::uint64_t off = 0;
  for (std::uint64_t t : tiles) {
    std::vector<double> sign(t, 1.0);
    if (seed) {
      // Each tile draws its signs from its own SplitMix64 stream, seeded with the seed mixed with
      // the tile's start row, so equal-sized tiles at different offsets get different signs. With
      // no seed every sign stays +1.
      std::uint64_t state = *seed ^ (off * 0x9E3779B97F4A7C15ull);
      for (auto& s : sign) s = (splitmix64(state) & 1u) ? -1.0 : 1.0;
    }
    std::vector<double> v(t);
    for (std::uint64_t c = 0; c < cols; ++c) {
      for (std::uint64_t k = 0; k < t; ++k) v[k] = m[(off + k) * cols + c];
      // Forward applies the signs and then the transform (H·D); inverse transforms first and then
      // applies the signs (D·H). This undoes the forward step because both factors are their own
      // inverses.
      if (!inverse)
        for (std::uint64_t k = 0; k < t; ++k) v[k] *= sign[k];
      fwht_double(v);
      if (inverse)
        for (std::uint64_t k = 0; k < t; ++k) v[k] *= sign[k];
      for (std::uint64_t k = 0; k < t; ++k) m[(off + k) * cols + c] = v[k];
    }
    off += t;
  }
  // The tile sizes must sum to rows; this is checked only after the rotated values have been
  // written back into m.
  if (off != rows) throw std::logic_error("reference rotation: tiles do not cover the rows");
}

WrittenCodebook BundleWriter::add_codebook(const std::string& name, const CodebookForm& form, std::uint64_t rows,
                                           std::uint64_t cols, std::span<const float> matrix) {
  if (matrix.size() != rows * cols) throw std::logic_error("add_codebook: matrix size");
  // R is the group size: the form's own value, else the bundle's group_size_default, read with a
  // default of 0 that makes a non-empty matrix fail below.
  const std::uint64_t R =
      form.group_size ? *form.group_size : config_.value("group_size_default", std::uint64_t{0});
  if (R == 0 && rows != 0) throw std::logic_error("add_codebook: group size 0");
  // G counts groups rounding up; rows 10 with R 4 gives G 3, the last group covering rows 8 and 9
  // and reporting row_pad 2.
  const std::uint64_t G = R == 0 ? 0 : (rows + R - 1) / R;

  std::optional<std::uint64_t> seed;
  // An integer hadamard_seed in the bundle takes precedence over the form's seed for the reference
  // rotation, while the entry below records only the form's seed.
  if (config_.contains("hadamard_seed") && config_["hadamard_seed"].is_number_integer())
    seed = static_cast<std::uint64_t>(config_["hadamard_seed"].get<std::int64_t>());
  else if (form.seed)
    seed = static_cast<std::uint64_t>(*form.seed);

  WrittenCodebook out;
  // Without explicit blocks the rows are tiled by their base-2 expansion.
  out.tiles = form.blocks.empty() ? pow2_tiles_reference(rows) : form.blocks;
  std::vector<double> m(matrix.begin(), matrix.end());
  if (form.rotate) rotate_rows_reference(m, rows, cols, out.tiles, seed, false);
  // stored is the rotated matrix narrowed to float; these are the values the levels are fitted to.
  std::vector<float> stored(m.begin(), m.end());

  // idx has room for all G*R rows and is indexed r*cols + c like the matrix, so the padding rows
  // of the last group keep index 0.
  std::vector<std::uint8_t> idx(G * R * cols, 0);
  std::vector<float> book;
  out.quantised.assign(rows * cols, 0.0f);
  for (std::uint64_t g = 0; g < G; ++g) {
    const std::uint64_t r0 = g * R, r1 = std::min(rows, r0 + R);
    // fill quantises one codebook's cells (rows r0..r1, columns c0..c1) and appends its E levels
    // to book. book therefore holds codebooks in group order and, with channel sharing, in column
    // order within each group.
    auto fill = [&](std::uint64_t c0, std::uint64_t c1) {
      std::vector<float> vals;
      for (std::uint64_t r = r0; r < r1; ++r)
        for (std::uint64_t c = c0; c < c1; ++c) vals.push_back(stored[r * cols + c]);
      const std::vector<float> levels = levels_for(std::move(vals), form.bits);
      for (std::uint64_t r = r0; r < r1; ++r)
        for (std::uint64_t c = c0; c < c1; ++c) {
          const std::uint8_t j = nearest(levels, stored[r * cols + c]);
          idx[r * cols + c] = j;
          out.quantised[r * cols + c] = levels[j];
        }
      book.insert(book.end(), levels.begin(), levels.end());
    };
    if (form.channel) {
      for (std::uint64_t c = 0; c < cols; ++c) fill(c, c + 1);
    } else {
      fill(0, cols);
    }
  }

  // expected starts as the quantised values widened to double and, when rotated, is un-rotated
  // with the same tiles and seed.
  out.expected.assign(out.quantised.begin(), out.quantised.end());
  if (form.rotate) rotate_rows_reference(out.expected, rows, cols, out.tiles, seed, true);

  // The packed indices are appended before the f16 codebook, so their byte ranges come in that
  // order within weight.bin.
  auto [ps, pl] = append(pack_indices(idx, form.bits));
  auto [cs, cl] = append_f16(book);
  nlohmann::json entry = {{"kind", "codebook"},
                          {"bits", form.bits},
                          {"shape", {rows, cols}},
                          {"row_pad", G * R - rows},
                          {"codebook_share", form.channel ? "channel" : "group"},
                          {"offsets", {{"packed_indices", {ps, pl}}, {"codebook", {cs, cl}}}}};
  // group_size is written only when the form set it; otherwise the bundle default applies.
  if (form.group_size) entry["group_size"] = *form.group_size;
  if (form.rotate) {
    nlohmann::json h = {{"applied", true}};
    if (form.seed) h["seed"] = *form.seed;
    // Blocks are listed as consecutive start/size records; e.g. blocks {4, 2} become starts 0 and
    // 4.
    if (!form.blocks.empty()) {
      nlohmann::json blocks = nlohmann::json::array();
      std::uint64_t start = 0;
      for (std::uint64_t b : form.blocks) {
        blocks.push_back({{"start", start}, {"size", b}});
        start += b;
      }
      h["blocks"] = blocks;
    }
    entry["hadamard"] = h;
  }
  // Replaces any earlier entry of the same name; bytes already appended for that entry stay in
  // weight.bin.
  set_entry(name, std::move(entry));
  return out;
}

nlohmann::json small_bundle_config() {
  return {{"format", "kivo-quant-bundle"},
          {"format_version", 2},
          {"quantization", "test"},
          {"model",
           {{"hidden_size", 8},
            {"num_layers", 1},
            {"num_attention_heads", 2},
            {"num_kv_heads", 1},
            {"intermediate_size", 16},
            {"vocab_size", 32},
            {"context_length", 64}}}};
}

BundleWriter::BundleWriter() {
  config_ = small_bundle_config();
  config_["tensors"] = nlohmann::json::object();
}

// start is the buffer length before the append, so offsets are absolute positions in weight.bin.
std::pair<std::uint64_t, std::uint64_t> BundleWriter::append(std::string_view bytes) {
  const std::uint64_t start = weights_.size();
  weights_.append(bytes);
  return {start, bytes.size()};
}

// Bytes are emitted least significant first, so the file is little-endian on any host.
std::pair<std::uint64_t, std::uint64_t> BundleWriter::append_f32(std::span<const float> values) {
  std::string bytes(values.size() * 4, '\0');
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint32_t b = std::bit_cast<std::uint32_t>(values[i]);
    for (int k = 0; k < 4; ++k) bytes[i * 4 + k] = static_cast<char>((b >> (8 * k)) & 0xFF);
  }
  return append(bytes);
}

// Each value is rounded to f16 and stored low byte first.
std::pair<std::uint64_t, std::uint64_t> BundleWriter::append_f16(std::span<const float> values) {
  std::string bytes(values.size() * 2, '\0');
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint16_t h = f32_to_f16_bits(values[i]);
    bytes[i * 2] = static_cast<char>(h & 0xFF);
    bytes[i * 2 + 1] = static_cast<char>(h >> 8);
  }
  return append(bytes);
}

void BundleWriter::add_raw_f32(const std::string& name, std::vector<std::uint64_t> shape,
                               std::span<const float> values) {
  auto [start, len] = append_f32(values);
  set_entry(name, {{"kind", "raw"}, {"dtype", "f32"}, {"shape", shape},
                   {"offsets", {{"data", {start, len}}}}});
}

void BundleWriter::add_raw_f16(const std::string& name, std::vector<std::uint64_t> shape,
                               std::span<const float> values) {
  auto [start, len] = append_f16(values);
  set_entry(name, {{"kind", "raw"}, {"dtype", "f16"}, {"shape", shape},
                   {"offsets", {{"data", {start, len}}}}});
}

// Assigning by name overwrites an earlier entry of the same name.
void BundleWriter::set_entry(const std::string& name, nlohmann::json entry) {
  config_["tensors"][name] = std::move(entry);
}

// Creates dir and any parents, then overwrites config.json (indented by one space) and weight.bin;
// a file that cannot be opened throws runtime_error.
void BundleWriter::write(const std::filesystem::path& dir) const {
  std::filesystem::create_directories(dir);
  auto put = [](const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + p.string());
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  put(dir / "config.json", config_.dump(1));
  put(dir / "weight.bin", weights_);
}

}  // namespace kivo::testing
