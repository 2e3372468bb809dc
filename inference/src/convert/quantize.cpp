// Encoders for weight.bin. A codebook tensor is fitted group by group: the
// matrix is rotated first (so that outliers of a row are spread over its
// tile), then every group of rows gets 2^bits f16 levels from Lloyd's
// algorithm, run on a fine histogram of the group (cheap whatever the group
// size) and finished by one exact pass over the values. The levels are f16
// from the first step on, so the fit optimises the values the loader will
// read. The reported error is measured on exactly what the loader decodes:
// the looked-up levels, un-rotated with the engine's own kernel.
#include "convert/quantize.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include <tbb/enumerable_thread_specific.h>

#include "kivo/base/checked.hpp"
#include "kivo/kernel/error.hpp"
#include "kivo/kernel/ops/hadamard.hpp"
#include "format/pack.hpp"
#include "kivo/kernel/parallel.hpp"
#include "kivo/kernel/ops/codebook.hpp"

namespace kivo {
namespace {

bool valid_bits(unsigned bits) { return bits == 1 || bits == 2 || bits == 3 || bits == 4 || bits == 8; }

std::uint64_t checked_elements(std::span<const std::uint64_t> shape, std::size_t have, const char* what) {
  std::uint64_t n = 1;
  for (std::uint64_t d : shape) {
    const auto m = checked_mul(n, d);
    if (!m) throw EngineError::invalid_param(std::string(what) + ": shape overflows");
    n = *m;
  }
  if (n != have)
    throw EngineError::invalid_param(std::string(what) + ": shape holds " + std::to_string(n) + " elements, got " +
                                     std::to_string(have) + " values");
  return n;
}

nlohmann::json shape_json(std::span<const std::uint64_t> shape) {
  nlohmann::json s = nlohmann::json::array();
  for (std::uint64_t d : shape) s.push_back(d);
  return s;
}

void put_le16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v & 0xFFu);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace

constexpr std::uint16_t kF16MaxBits = 0x7BFF;  // 65504

std::uint16_t f16_bits(float f) {
  const std::uint32_t x = std::bit_cast<std::uint32_t>(f);
  const std::uint16_t sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
  const std::uint32_t exp = (x >> 23) & 0xFFu;
  std::uint32_t mant = x & 0x7FFFFFu;
  if (exp == 0xFF) return static_cast<std::uint16_t>(sign | 0x7C00u | (mant ? 0x200u | (mant >> 13) : 0u));
  const int e = static_cast<int>(exp) - 127 + 15;
  if (e >= 31) return static_cast<std::uint16_t>(sign | kF16MaxBits);
  if (e <= 0) {
    if (e < -10) return sign;
    mant |= 0x800000u;
    const int shift = 14 - e;
    std::uint32_t half = mant >> shift;
    const std::uint32_t rem = mant & ((1u << shift) - 1);
    const std::uint32_t mid = 1u << (shift - 1);
    if (rem > mid || (rem == mid && (half & 1u))) ++half;  // may carry into the smallest normal: correct
    return static_cast<std::uint16_t>(sign | half);
  }
  std::uint32_t half = (static_cast<std::uint32_t>(e) << 10) | (mant >> 13);
  const std::uint32_t rem = mant & 0x1FFFu;
  if (rem > 0x1000u || (rem == 0x1000u && (half & 1u))) ++half;
  if ((half & 0x7FFFu) >= 0x7C00u) half = kF16MaxBits;  // rounded up past 65504
  return static_cast<std::uint16_t>(sign | half);
}

namespace {

float f16_round(float f) { return f16_to_f32(f16_bits(f)); }

// ||a - b|| / ||b|| from the two sums; 0 when both are 0.
double rel_from(double err2, double ref2) {
  if (err2 == 0.0) return 0.0;
  if (ref2 == 0.0) return std::numeric_limits<double>::infinity();
  return std::sqrt(err2 / ref2);
}

// Index of the level nearest to x given the E-1 midpoints between sorted
// levels (ties go to the lower level). E is a power of two, so the search is
// a fixed number of halvings.
inline unsigned nearest(const float* thr, unsigned E, float x) {
  unsigned idx = 0;
  for (unsigned step = E / 2; step >= 1; step /= 2)
    if (x > thr[idx + step - 1]) idx += step;
  return idx;
}

// Smallest and largest of finite values, in independent lanes so that the
// loop vectorises.
std::pair<float, float> min_max(std::span<const float> v) {
  constexpr std::size_t kLanes = 16;
  float mn[kLanes], mx[kLanes];
  std::fill(mn, mn + kLanes, v[0]);
  std::fill(mx, mx + kLanes, v[0]);
  std::size_t i = 0;
  for (; i + kLanes <= v.size(); i += kLanes)
    for (std::size_t l = 0; l < kLanes; ++l) {
      const float x = v[i + l];
      mn[l] = x < mn[l] ? x : mn[l];
      mx[l] = x > mx[l] ? x : mx[l];
    }
  for (; i < v.size(); ++i) {
    mn[0] = v[i] < mn[0] ? v[i] : mn[0];
    mx[0] = v[i] > mx[0] ? v[i] : mx[0];
  }
  return {*std::min_element(mn, mn + kLanes), *std::max_element(mx, mx + kLanes)};
}

// Per-thread working storage of the group fit.
struct FitScratch {
  std::vector<std::uint32_t> count;
  std::vector<double> sum;
  // The non-empty bins, in value order: their means and prefix sums of
  // count, sum and count * mean^2 (entry k covers the bins before the k-th).
  std::vector<double> mean, pc, ps, pq;
  std::vector<std::uint8_t> idx;
};

struct Levels {
  std::vector<float> level;  // sorted, f16-exact
  std::vector<float> thr;    // midpoints, E-1 of them

  void update_thresholds() {
    for (std::size_t j = 0; j + 1 < level.size(); ++j) thr[j] = (level[j] + level[j + 1]) * 0.5f;
  }
};

// Lloyd's algorithm for E levels over the values v, run on a fine histogram
// of the values: bins are assigned whole by their mean, and with prefix sums
// over the bins a cluster's centroid costs O(1), so an iteration costs
// O(E log bins) whatever the group size, and iterating to convergence is
// cheap. (Exact iterations on the values afterwards changed the error by
// under 1e-4 relative in kivo_bench_quantize and cost a third of the time.)
// Levels are rounded to f16 after every update, so the fit optimises the
// values the loader reads. The start is the quantiles of the cube root of the
// density, the spacing that is optimal for fine quantisation: from plain
// equal-count quantiles, 8-bit codebooks ended in a local optimum with twice
// the error. A level left with no values moves into the cluster with the
// largest squared error, at the centroid of that cluster's upper half, so no
// level stays wasted (data with few distinct values).
Levels fit_levels(std::span<const float> v, unsigned E, FitScratch& s) {
  Levels L;
  L.level.assign(E, 0.0f);
  L.thr.assign(E - 1, 0.0f);
  const auto [lo, hi] = min_max(v);
  if (!(hi > lo)) {
    std::fill(L.level.begin(), L.level.end(), f16_round(lo));
    L.update_thresholds();
    return L;
  }
  const std::size_t n = v.size();
  const std::size_t B = std::clamp<std::size_t>(std::bit_ceil(n), 256, 32768);
  s.count.assign(B, 0);
  s.sum.assign(B, 0.0);
  const double scale = static_cast<double>(B) / (static_cast<double>(hi) - static_cast<double>(lo));
  for (float x : v) {
    const std::size_t b = std::min<std::size_t>(B - 1, static_cast<std::size_t>((static_cast<double>(x) - lo) * scale));
    ++s.count[b];
    s.sum[b] += x;
  }
  s.mean.clear();
  s.pc.assign(1, 0.0);
  s.ps.assign(1, 0.0);
  s.pq.assign(1, 0.0);
  for (std::size_t b = 0; b < B; ++b) {
    if (s.count[b] == 0) continue;
    s.mean.push_back(s.sum[b] / s.count[b]);
    s.pc.push_back(s.pc.back() + s.count[b]);
    s.ps.push_back(s.ps.back() + s.sum[b]);
    s.pq.push_back(s.pq.back() + s.sum[b] * s.sum[b] / s.count[b]);  // within-bin spread left out
  }
  const std::size_t K = s.mean.size();

  // Start: the quantiles (j + 1/2) / E of the cube root of the density,
  // taken on a coarse histogram (about sqrt(n) bins: the fine one is too
  // sparse in the tails for a density) and interpolated within a bin.
  {
    const std::size_t Bc = std::clamp<std::size_t>(std::bit_ceil(static_cast<std::size_t>(std::sqrt(double(n)))), 16, B);
    const std::size_t F = B / Bc;
    std::vector<double> w(Bc, 0.0);
    double total = 0.0;
    for (std::size_t i = 0; i < Bc; ++i) {
      std::uint64_t c = 0;
      for (std::size_t b = i * F; b < (i + 1) * F; ++b) c += s.count[b];
      w[i] = std::cbrt(static_cast<double>(c));
      total += w[i];
    }
    const double width = (static_cast<double>(hi) - lo) / static_cast<double>(Bc);
    std::size_t i = 0;
    double below = 0.0;
    for (unsigned j = 0; j < E; ++j) {
      const double target = (j + 0.5) * total / E;
      while (i + 1 < Bc && below + w[i] <= target) below += w[i++];
      const double frac = w[i] > 0 ? std::clamp((target - below) / w[i], 0.0, 1.0) : 0.5;
      L.level[j] = f16_round(static_cast<float>(lo + (static_cast<double>(i) + frac) * width));
    }
  }

  // Clusters are runs of bins: cluster j holds bins [first[j], first[j+1]).
  std::vector<std::size_t> first(E + 1);
  auto centroid = [&](std::size_t a, std::size_t b) { return (s.ps[b] - s.ps[a]) / (s.pc[b] - s.pc[a]); };
  auto sse = [&](std::size_t a, std::size_t b) {
    const double c = s.pc[b] - s.pc[a], t = s.ps[b] - s.ps[a];
    return (s.pq[b] - s.pq[a]) - t * t / c;
  };
  constexpr int kHistIters = 100;
  std::vector<float> next(E);
  std::vector<bool> split(E);
  for (int it = 0; it < kHistIters; ++it) {
    L.update_thresholds();
    first[0] = 0;
    first[E] = K;
    for (unsigned j = 1; j < E; ++j) {
      const double t = L.thr[j - 1];
      first[j] = static_cast<std::size_t>(std::upper_bound(s.mean.begin(), s.mean.end(), t) - s.mean.begin());
      first[j] = std::max(first[j], first[j - 1]);
    }
    for (unsigned j = 0; j < E; ++j)
      next[j] = first[j] < first[j + 1] ? f16_round(static_cast<float>(centroid(first[j], first[j + 1])))
                                        : L.level[j];
    std::fill(split.begin(), split.end(), false);
    for (unsigned j = 0; j < E; ++j) {
      if (first[j] < first[j + 1]) continue;
      int worst = -1;
      double worst_err = 0.0;
      for (unsigned c = 0; c < E; ++c) {
        if (split[c] || first[c + 1] - first[c] < 2) continue;
        const double err = sse(first[c], first[c + 1]);
        if (err > worst_err) worst_err = err, worst = static_cast<int>(c);
      }
      if (worst < 0) break;
      split[worst] = true;
      const std::size_t a = first[worst], b = first[worst + 1];
      const double mid = centroid(a, b);
      std::size_t m = static_cast<std::size_t>(std::upper_bound(s.mean.begin() + a, s.mean.begin() + b, mid) -
                                               s.mean.begin());
      m = std::clamp(m, a + 1, b - 1);
      next[j] = f16_round(static_cast<float>(centroid(m, b)));
    }
    std::sort(next.begin(), next.end());
    if (next == L.level) break;
    L.level.swap(next);
  }
  L.update_thresholds();
  return L;
}

// idx[i] = the index of the level nearest to v[i] (ties to the lower one),
// that is the number of midpoints below v[i]. Up to 16 levels every midpoint
// is compared with a block of values (vectorised); more take the halving
// search. Both count the same thing.
void assign_indices(std::span<const float> v, const Levels& L, std::uint8_t* idx) {
  const unsigned E = static_cast<unsigned>(L.level.size());
  if (E > 16) {
    for (std::size_t i = 0; i < v.size(); ++i) idx[i] = static_cast<std::uint8_t>(nearest(L.thr.data(), E, v[i]));
    return;
  }
  constexpr std::size_t kBlock = 64;
  std::uint32_t acc[kBlock];
  std::size_t i0 = 0;
  for (; i0 + kBlock <= v.size(); i0 += kBlock) {
    std::fill(acc, acc + kBlock, 0u);
    for (unsigned j = 0; j + 1 < E; ++j) {
      const float t = L.thr[j];
      for (std::size_t i = 0; i < kBlock; ++i) acc[i] += v[i0 + i] > t ? 1u : 0u;
    }
    for (std::size_t i = 0; i < kBlock; ++i) idx[i0 + i] = static_cast<std::uint8_t>(acc[i]);
  }
  for (; i0 < v.size(); ++i0) idx[i0] = static_cast<std::uint8_t>(nearest(L.thr.data(), E, v[i0]));
}

[[noreturn]] void fail_non_finite(std::uint64_t e, std::uint64_t cols) {
  throw EngineError::invalid_param("encode_codebook: value at row " + std::to_string(e / cols) + ", column " +
                                   std::to_string(e % cols) + " is not finite");
}

}  // namespace


// Rows per codebook when the caller does not choose. Measured with
// kivo_bench_quantize (Codebook/groups) on a 3072x1024 heavy-tailed matrix:
// going from 64 to 16 rows per codebook adds 0.012 bits per value at 4 bits
// (0.19 at 8) and lowers the relative error by 0.7 % rotated, 6 % unrotated
// (embedding tables), and 30 % at 8 bits; rows 1 and 4 cost 0.25 and 0.06
// bits per value for about what those bits are worth. 16 is also the
// smallest group the packed product kernel decodes with one codebook table
// per 16-row block (its fast path wants a multiple of 16).
std::uint64_t group_size_default() { return 16; }

EncodedTensor encode_raw_f32(std::span<const std::uint64_t> shape, std::span<const float> values) {
  const std::uint64_t n = checked_elements(shape, values.size(), "encode_raw_f32");
  EncodedTensor t;
  t.bytes.resize(values.size() * 4);
  static_assert(std::endian::native == std::endian::little);
  if (!values.empty()) std::memcpy(t.bytes.data(), values.data(), t.bytes.size());
  t.entry = {{"kind", "raw"},
             {"dtype", "f32"},
             {"shape", shape_json(shape)},
             {"offsets", {{"data", {0, t.bytes.size()}}}}};
  t.kind = "f32";
  t.bits = 32;
  t.rel_rms = 0.0;
  t.values = n;
  return t;
}

EncodedTensor encode_raw_f16(std::span<const std::uint64_t> shape, std::span<const float> values) {
  const std::uint64_t n = checked_elements(shape, values.size(), "encode_raw_f16");
  EncodedTensor t;
  t.bytes.resize(values.size() * 2);
  double err2 = 0.0, ref2 = 0.0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint16_t h = f16_bits(values[i]);
    put_le16(t.bytes.data() + 2 * i, h);
    const float x = values[i], d = f16_to_f32(h);
    if (!std::isfinite(x)) continue;  // kept as they are; no error to measure
    const double diff = static_cast<double>(d) - x;
    err2 += diff * diff;
    ref2 += static_cast<double>(x) * x;
  }
  t.entry = {{"kind", "raw"},
             {"dtype", "f16"},
             {"shape", shape_json(shape)},
             {"offsets", {{"data", {0, t.bytes.size()}}}}};
  t.kind = "f16";
  t.bits = 16;
  t.rel_rms = rel_from(err2, ref2);
  t.values = n;
  return t;
}

EncodedTensor encode_codebook(std::uint64_t rows, std::uint64_t cols, std::span<const float> matrix,
                              const CodebookOptions& opts) {
  if (!valid_bits(opts.bits))
    throw EngineError::invalid_param("encode_codebook: bits must be 1, 2, 3, 4 or 8, got " + std::to_string(opts.bits));
  const auto total = checked_mul(rows, cols);
  if (rows == 0 || cols == 0 || !total || *total != matrix.size())
    throw EngineError::invalid_param("encode_codebook: a " + std::to_string(rows) + "x" + std::to_string(cols) +
                                     " matrix needs that many values, got " + std::to_string(matrix.size()));
  const unsigned bits = opts.bits;
  const unsigned E = 1u << bits;
  // A group larger than the matrix shrinks to the rows rounded up to 16: no
  // needless padding rows, and a multiple of 16 stays one (the packed product
  // kernel reads 16 rows at a time and wants them under one codebook).
  const std::uint64_t R = std::min((rows + 15) / 16 * 16, opts.group_size ? opts.group_size : group_size_default());
  const std::uint64_t G = (rows + R - 1) / R;
  const std::uint64_t group_vals = R * cols;       // <= rows * cols
  const auto padded = checked_mul(G, group_vals);      // < 2 * rows * cols
  if (!padded) throw EngineError::invalid_param("encode_codebook: matrix too large");
  // The loader un-rotates only matrices of two rows or more.
  const bool rotate = opts.rotate && rows >= 2;

  // The first non-finite value in element order, whatever the scheduling.
  std::atomic<std::uint64_t> bad{matrix.size()};
  par::for_range(0, (matrix.size() + 65535) / 65536, [&](std::size_t c0, std::size_t c1) {
    const std::size_t end = std::min(matrix.size(), c1 * 65536);
    for (std::size_t e = c0 * 65536; e < end; ++e)
      if (!std::isfinite(matrix[e])) {
        std::uint64_t cur = bad.load();
        while (e < cur && !bad.compare_exchange_weak(cur, e)) {
        }
        return;
      }
  });
  if (bad.load() != matrix.size()) fail_non_finite(bad.load(), cols);

  std::vector<float> work;  // the rotated matrix, then its decoded form
  std::vector<std::size_t> tiles;
  if (rotate) {
    work.assign(matrix.begin(), matrix.end());
    tiles = pow2_tile_sizes(rows);
    hadamard_blocked_rows_tiles(work, rows, cols, true, opts.seed, false, tiles);
  }
  const float* src = rotate ? work.data() : matrix.data();

  const std::uint64_t packed_len = packed_bytes_needed(*padded, bits);
  const std::uint64_t book_len = G * E * 2;
  EncodedTensor t;
  t.bytes.assign(packed_len + book_len, 0);
  std::uint8_t* packed = t.bytes.data();
  std::uint8_t* book = t.bytes.data() + packed_len;
  // Groups whose packed indices start and end on byte boundaries are packed
  // straight into place; otherwise all indices are gathered and packed once.
  const bool byte_aligned = (group_vals * bits) % 8 == 0;
  std::vector<std::uint8_t> all_idx;
  if (!byte_aligned) all_idx.assign(*padded, 0);
  std::vector<double> gerr(G, 0.0), gref(G, 0.0);

  tbb::enumerable_thread_specific<FitScratch> scratch;
  par::for_each(0, G, [&](std::size_t g) {
    FitScratch& s = scratch.local();
    const std::uint64_t r0 = g * R, r1 = std::min(rows, r0 + R);
    const std::span<const float> v(src + r0 * cols, (r1 - r0) * cols);
    const Levels L = fit_levels(v, E, s);
    for (unsigned k = 0; k < E; ++k) put_le16(book + (g * E + k) * 2, f16_bits(L.level[k]));
    std::uint8_t* idx;
    if (byte_aligned) {
      s.idx.assign(group_vals, 0);  // padding rows of the last group: index 0
      idx = s.idx.data();
    } else {
      idx = all_idx.data() + g * group_vals;
    }
    assign_indices(v, L, idx);
    double err = 0.0, ref = 0.0;
    if (rotate) {
      float* dec = work.data() + r0 * cols;
      for (std::size_t i = 0; i < v.size(); ++i) dec[i] = L.level[idx[i]];
    } else {
      for (std::size_t i = 0; i < v.size(); ++i) {
        const double d = static_cast<double>(L.level[idx[i]]) - v[i];
        err += d * d;
        ref += static_cast<double>(v[i]) * v[i];
      }
    }
    gerr[g] = err;
    gref[g] = ref;
    if (byte_aligned)
      pack_indices_into(std::span<const std::uint8_t>(idx, group_vals), bits, packed + g * group_vals * bits / 8);
  });
  if (!byte_aligned) pack_indices_into(all_idx, bits, packed);

  if (rotate) {
    // Exactly the loader's decoding: the same kernel, tiles, seed and direction.
    hadamard_blocked_rows_tiles(work, rows, cols, true, opts.seed, true, tiles);
    par::for_each(0, G, [&](std::size_t g) {
      const std::uint64_t e0 = g * R * cols, e1 = std::min(rows, (g + 1) * R) * cols;
      double err = 0.0, ref = 0.0;
      for (std::uint64_t e = e0; e < e1; ++e) {
        const double d = static_cast<double>(work[e]) - matrix[e];
        err += d * d;
        ref += static_cast<double>(matrix[e]) * matrix[e];
      }
      gerr[g] = err;
      gref[g] = ref;
    });
  }
  double err2 = 0.0, ref2 = 0.0;
  for (std::uint64_t g = 0; g < G; ++g) err2 += gerr[g], ref2 += gref[g];

  t.entry = {{"kind", "codebook"},
             {"bits", bits},
             {"group_size", R},
             {"shape", {rows, cols}},
             {"row_pad", G * R - rows},
             {"codebook_share", "group"},
             {"offsets", {{"packed_indices", {0, packed_len}}, {"codebook", {packed_len, book_len}}}}};
  if (rotate) t.entry["hadamard"] = {{"applied", true}, {"seed", static_cast<std::int64_t>(opts.seed)}};
  t.kind = "q";
  t.kind += std::to_string(bits);
  t.kind += rotate ? " group rotated" : " group";
  t.bits = bits;
  t.rel_rms = rel_from(err2, ref2);
  t.values = *total;
  return t;
}

}  // namespace kivo
