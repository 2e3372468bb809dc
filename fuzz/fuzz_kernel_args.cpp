// Feeds arbitrary lengths and parameters to every kernel: each call must either
// succeed or throw EngineError, never touch memory outside its spans.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kivo/kernel/error.hpp"
#include "kivo/kernel/ops.hpp"
#include "kivo/kernel/ops/packed.hpp"

namespace {

// Cursor over the fuzzer bytes. Once they run out, byte returns 0, so even a short input yields a
// full set of arguments.
struct Input {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  // Mostly small sizes, now and then a huge one to probe overflow checks.
  std::size_t size() {
    // 0xFF gives SIZE_MAX divided by 1..256, e.g. a next byte of 1 gives SIZE_MAX/2. 0xFE gives
    // one power of two up to 2^63, and any other byte stays below 40.
    const std::uint8_t b = byte();
    if (b == 0xFF) return ~std::size_t{0} / (1 + byte());
    if (b == 0xFE) return std::size_t{1} << (byte() % 64);
    return b % 40;
  }
  // Buffer lengths stay small so every input runs quickly.
  std::size_t small() { return byte() % 40; }
  float value() {
    std::uint32_t u = 0;
    // Four bytes, first byte highest, reinterpreted as a float bit pattern, so NaN, infinities and
    // subnormals all reach the kernels.
    for (int i = 0; i < 4; ++i) u = (u << 8) | byte();
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
  }
  std::vector<float> floats(std::size_t len) {
    std::vector<float> v(len);
    // Once input is exhausted the rest of the buffer holds 0.5 rather than the 0 that value would
    // give.
    for (auto& f : v) f = n ? value() : 0.5f;
    return v;
  }
};

void run(Input& in) {
  using namespace kivo;
  const std::uint8_t which = in.byte();
  const std::size_t a = in.size(), b = in.size(), c = in.size(), d = in.size();
  // Each length is a product of two draws below 40, so at most 39*39 = 1521. The lengths are drawn
  // independently of a..d, so the spans and the shape arguments often disagree.
  const std::size_t la = in.small() * in.small(), lb = in.small() * in.small(), lc = in.small() * in.small();
  const bool flag = in.byte() & 1;
  auto x = in.floats(la), y = in.floats(lb), z = in.floats(lc);
  // The shared arguments are drawn before the switch, so a case consumes extra bytes only for its
  // own inputs.
  switch (which % 25) {
    case 0: linear_cpu(x, y, a, b); break;
    case 1: linear(x, y, a, b); break;
    case 2: {
      // out is sized by lc, not by a or b.
      std::vector<float> out(lc);
      linear_cpu_into(x, y, a, b, out);
      break;
    }
    case 3: rms_norm(x, y, 1e-6f); break;
    case 4: rms_norm_gemma(x, y, 1e-6f); break;
    case 5: swiglu(x, y); break;
    case 6: geglu(x, y); break;
    case 7: rope_half(x, a, b, 10000.0f); break;
    case 8: rope_half_partial(x, a, b, c, 10000.0f); break;
    case 9: rope_half_proportional(x, a, b, in.value(), 10000.0f); break;
    case 10: kv_sliding_view(x, y, a, flag, b); break;
    case 11: attention_with_scale(x, y, z, a, b, 0.5f, c); break;
    case 12: attention_causal_with_scale(x, y, z, a, b, 0.5f, c, flag, d); break;
    case 13: fwht(x); break;
    case 14: pow2_tile_sizes(a); break;
    case 15: {
      std::vector<std::size_t> tiles;
      // Zero to five tile sizes, each through size, so huge values reach the tiling code too.
      for (std::size_t i = 0, k = in.byte() % 6; i < k; ++i) tiles.push_back(in.size());
      hadamard_blocked_rows_tiles(x, a, b, flag, in.byte(), in.byte() & 1, tiles);
      break;
    }
    case 16: hdm_linear(x, y, a, b, flag, 42); break;
    case 17: {
      std::vector<std::uint8_t> idx(la);
      for (auto& i : idx) i = in.byte();
      dequant_lookup_group(idx, y, a, b, c, d, in.size());
      break;
    }
    case 18: short_conv_step(x, y, z, a, b); break;
    case 19: {
      // Three more buffers of up to 39 floats each, drawn after the shared ones.
      auto v = in.floats(in.small()), g = in.floats(in.small()), beta = in.floats(in.small());
      gated_delta_step({x, y, v, g, beta, z, a, b, c});
      break;
    }
    case 20: moe_topk_route(x, a, flag); break;
    case 21: {
      std::vector<float> state(lc);
      short_conv_step(x, y, state, a, b);
      break;
    }
    case 22: attention_prompt_with_scale(x, y, z, a, b, 0.5f, c, d, flag, in.size()); break;
    case 23: {
      std::vector<std::uint8_t> packed(la);
      for (auto& p : packed) p = in.byte();
      // bits is limited to 0..9.
      const CodebookLayout layout{a, b, c, static_cast<unsigned>(in.byte() % 10), flag};
      const std::size_t lo = in.size(), hi = in.size();
      std::vector<float> out(lc);
      codebook_lookup(layout, packed, y, lo, hi, out);
      break;
    }
    case 24: {
      std::vector<std::uint8_t> packed(la);
      for (auto& p : packed) p = in.byte();
      std::vector<std::size_t> tiles;
      for (std::size_t i = 0, k = in.byte() % 6; i < k; ++i) tiles.push_back(in.size());
      const unsigned bits = in.byte() % 10;
      const bool rotated = in.byte() & 1;
      pack_codebook_matrix({.packed_indices = packed,
                            .codebooks = y,
                            .bits = bits,
                            .rows = a,
                            .cols = b,
                            .group_size = c,
                            .channel = flag,
                            .rotated = rotated,
                            .sign_seed = d,
                            .tiles = tiles});
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An EngineError is an accepted outcome; any other exception leaves the fuzz entry point and
  // counts as a failure.
  Input in{data, size};
  try {
    run(in);
  } catch (const kivo::EngineError&) {
  }
  return 0;
}
