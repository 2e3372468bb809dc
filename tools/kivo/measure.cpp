/*
 * Memory read bandwidth is measured by filling a StreamBuffer with word indices and timing
 * parallel read passes whose sum is checked against a closed form. Per-token weight bytes and
 * prompt flops are estimated by walking a Session's layer variants through one summing template. A
 * prompt-sized kernel rate is timed by running the first layer's products on synthetic
 * activations. Resident-memory figures are parsed from /proc/self/status.
 */
#include "measure.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "convert/example_models.hpp"
#include "kivo/kernel/parallel.hpp"

namespace kivo::cli {

namespace {

using U64x4 = std::uint64_t __attribute__((vector_size(32)));

// Sum of n 64-bit words (n a multiple of 16): four independent accumulators
// of four lanes, so loads, not additions, set the pace.
std::uint64_t sum_words(const std::uint64_t* p, std::size_t n) {
  // Each pass of the loop consumes 16 words, so n must be a multiple of 16; chunk bounds and the
  // word count rounded in the constructor keep every chunk length that way.
  U64x4 a{}, b{}, c{}, d{};
  for (std::size_t i = 0; i < n; i += 16) {
    U64x4 x, y, z, w;
    // memcpy loads make no alignment or aliasing assumption about the buffer.
    std::memcpy(&x, p + i, sizeof x);
    std::memcpy(&y, p + i + 4, sizeof y);
    std::memcpy(&z, p + i + 8, sizeof z);
    std::memcpy(&w, p + i + 12, sizeof w);
    a += x, b += y, c += z, d += w;
  }
  const U64x4 s = a + b + c + d;
  // Unsigned sums wrap modulo 2^64, the same arithmetic expected_sum uses, so the two stay
  // comparable for any buffer size.
  return s[0] + s[1] + s[2] + s[3];
}

// Bytes a product streams: the decoded floats, or the packed indices and codebooks.
std::uint64_t mat_bytes(const MatWeight& m) { return static_cast<std::uint64_t>(m.resident_bytes()); }

}  // namespace

// 2^18 words of 8 bytes make 2 MiB per task, and the value is a multiple of 16, as sum_words
// requires.
constexpr std::size_t kChunkWords = std::size_t{1} << 18;  // 2 MiB per task

StreamBuffer::StreamBuffer(std::size_t bytes)
    : words_(bytes / sizeof(std::uint64_t) / 16 * 16), buf_(words_ * 2) {
  auto* w = reinterpret_cast<std::uint64_t*>(buf_.data());
  const std::size_t chunks = (words_ + kChunkWords - 1) / kChunkWords;
  par::for_each(0, chunks, [&](std::size_t c) {
    const std::size_t lo = c * kChunkWords, hi = std::min(words_, lo + kChunkWords);
    // Each word holds its own index, which gives the read pass a known total.
    for (std::size_t i = lo; i < hi; ++i) w[i] = i;
  });
}

std::uint64_t StreamBuffer::read_pass() const {
  const auto* w = reinterpret_cast<const std::uint64_t*>(buf_.data());
  const std::size_t chunks = (words_ + kChunkWords - 1) / kChunkWords;
  std::atomic<std::uint64_t> sum{0};
  par::for_each(0, chunks, [&](std::size_t c) {
    const std::size_t lo = c * kChunkWords, hi = std::min(words_, lo + kChunkWords);
    sum.fetch_add(sum_words(w + lo, hi - lo), std::memory_order_relaxed);
  });
  return sum.load();
}

std::uint64_t StreamBuffer::expected_sum() const noexcept {
  const std::uint64_t n = words_;
  // Halving whichever factor is even keeps the division exact before the multiply; n = 4 gives 2 x
  // 3 = 6, and n = 5 gives 5 x 2 = 10.
  return n == 0 ? 0 : (n % 2 == 0 ? (n / 2) * (n - 1) : n * ((n - 1) / 2));
}

Bandwidth measure_read_bandwidth(std::size_t bytes, int passes) {
  const StreamBuffer buf(bytes);
  Bandwidth out;
  out.buffer_bytes = buf.bytes();
  out.passes = passes;
  out.threads = par::concurrency();
  bool intact = true;
  for (int pass = 0; pass < passes; ++pass) {
    const auto t0 = std::chrono::steady_clock::now();
    // read_pass is evaluated before intact, so every pass still reads the buffer after an earlier
    // mismatch.
    intact = buf.read_pass() == buf.expected_sum() && intact;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Passes too fast for the clock to resolve are ignored rather than divided by zero, and only
    // the best rate is kept.
    if (s > 0) out.bytes_per_second = std::max(out.bytes_per_second, static_cast<double>(out.buffer_bytes) / s);
  }
  if (!intact) out.bytes_per_second = 0;
  return out;
}

std::size_t bandwidth_buffer_bytes() {
  std::size_t bytes = std::size_t{1} << 30;
  const long llc = ::sysconf(_SC_LEVEL3_CACHE_SIZE);
  // sysconf returns 0 or -1 where the cache size is unknown, which leaves 1 GiB. A reported 32 MiB
  // cache also gives 1 GiB, since 128 MiB is smaller.
  if (llc > 0) bytes = std::max(bytes, 4 * static_cast<std::size_t>(llc));
  return bytes;
}

namespace {

// Sum of `measure` over the matrices one token row multiplies: every layer's
// mixer, feed-forward (the top-k share of a routed one's experts) and
// extension matrices, the model-level PLE and AltUp projections, and the
// output head when `head` is set.
template <typename F>
std::uint64_t sum_token_matrices(const Session& s, bool head, F&& measure) {
  const ModelWeights& w = s.weights;
  std::uint64_t total = head ? measure(w.lm_head) : 0;
  if (w.ple) total += measure(w.ple->proj);
  for (const auto& m : w.altup_projections) total += measure(m);
  for (const auto& m : w.altup_unembed_projections) total += measure(m);
  for (const LayerWeights& l : w.layers) {
    std::visit(
        [&](const auto& op) {
          using T = std::decay_t<decltype(op)>;
          if constexpr (std::is_same_v<T, Attention>) {
            total += measure(op.q) + measure(op.o);
            if (op.k) total += measure(*op.k);
            if (op.v) total += measure(*op.v);
          } else if constexpr (std::is_same_v<T, Conv>) {
            total += measure(op.in_proj) + measure(op.out_proj);
          } else {
            total += measure(op.qkvz) + measure(op.ba) + measure(op.out_proj);
          }
        },
        l.op);
    std::visit(
        [&](const auto& f) {
          using T = std::decay_t<decltype(f)>;
          if constexpr (std::is_same_v<T, Dense>) {
            total += measure(f.gate) + measure(f.up) + measure(f.down);
          } else {
            total += measure(f.router);
            if (!f.experts.empty()) {
              std::uint64_t all = 0;
              for (const auto& e : f.experts) all += measure(e.gate) + measure(e.up) + measure(e.down);
              const std::uint64_t k = std::min<std::uint64_t>(f.top_k, f.experts.size());
              // The average expert size is truncated before it is multiplied by k, with k capped
              // at the expert count; 32 experts totalling 3200 bytes at top_k 4 give 100 x 4 =
              // 400.
              total += all / f.experts.size() * k;
            }
          }
        },
        l.ffn);
    if (l.ple) total += measure(l.ple->gate) + measure(l.ple->proj);
    if (l.altup)
      total += measure(l.altup->router) + measure(l.altup->prediction_coefs) + measure(l.altup->correction_coefs);
    if (l.laurel) total += measure(l.laurel->left) + measure(l.laurel->right);
  }
  return total;
}

std::uint64_t mat_len(const MatWeight& m) { return static_cast<std::uint64_t>(m.len()); }

}  // namespace

// Resident bytes are used here, so a codebook matrix counts its packed form rather than decoded
// floats.
std::uint64_t decode_weight_bytes(const Session& s) { return sum_token_matrices(s, true, mat_bytes); }

double prefill_flops_per_token(const Session& s, std::uint64_t prompt) {
  if (prompt == 0) return 0.0;
  const double layers = static_cast<double>(sum_token_matrices(s, false, mat_len));
  // Layer matrices cost two flops per element per token, while the head is spread over the prompt;
  // a head of 1e8 elements and a 100-token prompt add 2e6 per token.
  return 2.0 * layers + 2.0 * static_cast<double>(s.weights.lm_head.len()) / static_cast<double>(prompt);
}

KernelRate measure_prefill_kernel_rate(Session& s, std::size_t rows, int passes) {
  KernelRate out;
  out.rows = rows;
  const std::size_t hidden = s.config.hidden_size;
  // An empty model, zero width or zero rows returns zero rates rather than timing nothing.
  if (s.weights.layers.empty() || hidden == 0 || rows == 0) return out;
  // (matrix, outputs, inputs): a product either reads the hidden row or
  // writes one, so the other width follows from the matrix's length.
  struct Product {
    const MatWeight* w;
    std::size_t out_f, in_f;
  };
  std::vector<Product> products;
  auto from_hidden = [&](const MatWeight& m) {
    // The output width is the length divided by hidden; a matrix whose length does not divide
    // evenly is left out. For example, hidden 1024 and length 2,097,152 give 2048 outputs.
    if (m.len() != 0 && m.len() % hidden == 0) products.push_back({&m, m.len() / hidden, hidden});
  };
  auto to_hidden = [&](const MatWeight& m) {
    if (m.len() != 0 && m.len() % hidden == 0) products.push_back({&m, hidden, m.len() / hidden});
  };
  const LayerWeights& l = s.weights.layers.front();
  if (const auto* a = std::get_if<Attention>(&l.op)) {
    from_hidden(a->q);
    if (a->k) from_hidden(*a->k);
    if (a->v) from_hidden(*a->v);
    to_hidden(a->o);
  } else if (const auto* c = std::get_if<Conv>(&l.op)) {
    from_hidden(c->in_proj);
    to_hidden(c->out_proj);
  } else {
    const auto& d = std::get<LinearAttention>(l.op);
    from_hidden(d.qkvz);
    from_hidden(d.ba);
    to_hidden(d.out_proj);
  }
  // Routed feed-forwards are not timed; only dense ones join the product list.
  if (const auto* f = std::get_if<Dense>(&l.ffn)) {
    from_hidden(f->gate);
    from_hidden(f->up);
    to_hidden(f->down);
  }
  std::size_t widest = 0;
  for (const Product& p : products) {
    widest = std::max(widest, p.in_f);
    out.flops += 2 * static_cast<std::uint64_t>(rows) * p.out_f * p.in_f;
  }
  // Activations of the size a prompt pass sees; values in [-1, 1).
  std::vector<float> x(rows * widest);
  SplitMix64 rng{7};
  for (float& v : x)
    v = static_cast<float>(static_cast<std::int64_t>(rng.next() >> 40) - (1 << 23)) / static_cast<float>(1 << 23);
  double best = 0;
  for (int pass = 0; pass < passes; ++pass) {
    const auto t0 = std::chrono::steady_clock::now();
    // Outputs recycled as in a prompt pass, so page faults are not counted.
    for (const Product& p : products)
      s.scratch.give(wmm(s, *p.w, std::span<const float>(x.data(), rows * p.in_f), p.out_f, p.in_f, kWmmUncounted));
    const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (sec > 0) best = std::max(best, static_cast<double>(out.flops) / sec);
  }
  // The recycled outputs are released once timing ends, so measuring leaves no scratch held.
  s.scratch.clear();
  out.flops_per_second = best;
  return out;
}

std::optional<std::uint64_t> proc_status_bytes(std::string_view key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    // Only a line beginning with the key and a colon right after it matches, so "VmRSS" does not
    // match a longer key; the size test keeps the colon index within the line.
    if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != ':') continue;
    std::size_t i = key.size() + 1;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::uint64_t kb = 0;
    auto r = std::from_chars(line.data() + i, line.data() + line.size(), kb);
    if (r.ec != std::errc()) return std::nullopt;
    // The kB figure is converted to bytes; "VmRSS:   1234 kB" yields 1,263,616. The first matching
    // line decides the result, and digits that fail to parse give nullopt.
    return kb * 1024;
  }
  // An unreadable file or an absent key also gives nullopt.
  return std::nullopt;
}

}  // namespace kivo::cli
