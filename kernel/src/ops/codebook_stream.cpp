// The codebook index bit stream: unpacking (eight indices of any width fill
// whole bytes, so the stream splits into independent units) and packing.
#include <algorithm>
#include <cstring>
#include <string>

#include "kivo/kernel/error.hpp"
#include "kivo/kernel/parallel.hpp"
#include "kivo/kernel/ops/codebook.hpp"

namespace kivo {
namespace {

// Eight indices of every width occupy exactly `bits` whole bytes, so the
// stream splits into independent units of 8 indices.
void unpack_units(const std::uint8_t* in, std::uint64_t units, unsigned bits, std::uint8_t* out) {
  // Each case reads `bits` bytes per unit and writes 8 indices, lowest stream bits first, giving
  // the same values as unpack_tail's bit-by-bit definition.
  switch (bits) {
    case 1:
      for (std::uint64_t u = 0; u < units; ++u) {
        const std::uint8_t b = in[u];
        // Index k of a unit is bit k of its single byte, so byte 0b00000101 gives 1, 0, 1, 0, 0,
        // 0, 0, 0.
        for (unsigned k = 0; k < 8; ++k) out[8 * u + k] = static_cast<std::uint8_t>((b >> k) & 1u);
      }
      break;
    case 2:
      for (std::uint64_t u = 0; u < units; ++u) {
        for (unsigned j = 0; j < 2; ++j) {
          const std::uint8_t b = in[2 * u + j];
          // Each of the unit's two bytes holds four indices, low bit pair first; byte j fills
          // outputs 4j to 4j+3.
          std::uint8_t* o = out + 8 * u + 4 * j;
          o[0] = b & 3u;
          o[1] = (b >> 2) & 3u;
          o[2] = (b >> 4) & 3u;
          o[3] = static_cast<std::uint8_t>(b >> 6);
        }
      }
      break;
    case 3:
      for (std::uint64_t u = 0; u < units; ++u) {
        const std::uint8_t* p = in + 3 * u;
        // The three bytes are assembled little-endian so index k sits at bits 3k to 3k+2; index 2
        // spans bits 6 to 8 and so crosses from p[0] into p[1].
        const std::uint32_t w = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                (static_cast<std::uint32_t>(p[2]) << 16);
        for (unsigned k = 0; k < 8; ++k) out[8 * u + k] = static_cast<std::uint8_t>((w >> (3 * k)) & 7u);
      }
      break;
    case 4:
      for (std::uint64_t u = 0; u < units; ++u) {
        for (unsigned j = 0; j < 4; ++j) {
          const std::uint8_t b = in[4 * u + j];
          // The low nibble is the even index and the high nibble the odd one, the same order
          // lookup4_run reads.
          out[8 * u + 2 * j] = b & 15u;
          out[8 * u + 2 * j + 1] = static_cast<std::uint8_t>(b >> 4);
        }
      }
      break;
    default:  // 8 (no indices: out may be null, which memcpy must not see)
      // At 8 bits a unit is 8 bytes copied unchanged.
      if (units != 0) std::memcpy(out, in, static_cast<std::size_t>(units) * 8);
      break;
  }
}

// The plain bit-stream definition, used for the last partial unit.
void unpack_tail(const std::uint8_t* in, std::uint64_t first, std::uint64_t n, unsigned bits, std::uint8_t* out) {
  // Only indices from `first` on are written; stream bit s is bit s & 7 of byte s >> 3. For bits 3
  // and i = 10, bits 30 to 32 are bits 6 and 7 of byte 3 and bit 0 of byte 4.
  for (std::uint64_t i = first; i < n; ++i) {
    unsigned v = 0;
    for (unsigned b = 0; b < bits; ++b) {
      const std::uint64_t s = i * bits + b;
      v |= static_cast<unsigned>((in[s >> 3] >> (s & 7)) & 1u) << b;
    }
    out[i] = static_cast<std::uint8_t>(v);
  }
}

// Streams this long unpack on the pool.
constexpr std::size_t kParallelMin = std::size_t{1} << 20;

}  // namespace

// These are the only widths unpack_units decodes by case; any other width sent there would reach
// its 8-bit copy.
bool valid_index_bits(std::uint64_t bits) noexcept {
  return bits == 1 || bits == 2 || bits == 3 || bits == 4 || bits == 8;
}

void check_index_bits(unsigned bits) {
  if (!valid_index_bits(bits)) throw EngineError::quant("bits must be 1-4 or 8, got " + std::to_string(bits));
}

std::uint64_t packed_bytes_needed(std::uint64_t n, unsigned bits) noexcept {
  // Whole units take `bits` bytes each, and the n % 8 leftover indices take ceil((n % 8) * bits /
  // 8) bytes. For n = 10 and bits 3 this is 1*3 + (6+7)/8 = 4 bytes, which is ceil(30/8). Dividing
  // first keeps n * bits from overflowing.
  return (n / 8) * bits + ((n % 8) * bits + 7) / 8;
}

void check_packed_length(std::size_t packed_bytes, std::uint64_t n, unsigned bits) {
  const std::uint64_t need = packed_bytes_needed(n, bits);
  if (packed_bytes < need)
    throw EngineError::shape_mismatch("packed data length " + std::to_string(packed_bytes) + " < required " +
                                      std::to_string(need));
}

// Neither bits nor the packed length is checked here (unpack_indices checks both), so packed must
// hold packed_bytes_needed(n, bits) bytes and out must hold n bytes.
void unpack_indices_into(std::span<const std::uint8_t> packed, std::uint64_t n, unsigned bits, std::uint8_t* out) {
  const std::uint64_t units = n / 8;
  const std::uint8_t* in = packed.data();
  // Units are independent, so each task writes its own slice of out.
  if (units * 8 >= kParallelMin) {
    constexpr std::size_t kChunk = 1 << 14;  // units per task
    par::for_range(0, static_cast<std::size_t>((units + kChunk - 1) / kChunk), [&](std::size_t lo, std::size_t hi) {
      for (std::size_t c = lo; c < hi; ++c) {
        // Task c covers units from c * 16384, reading from byte u0 * bits and writing from index
        // u0 * 8; the last task stops at `units`.
        const std::uint64_t u0 = c * kChunk;
        const std::uint64_t u1 = std::min<std::uint64_t>(units, u0 + kChunk);
        unpack_units(in + u0 * bits, u1 - u0, bits, out + u0 * 8);
      }
    });
  } else {
    unpack_units(in, units, bits, out);
  }
  // The n % 8 leftover indices are decoded bit by bit after the units; when n < 8 this decodes the
  // whole stream.
  unpack_tail(in, units * 8, n, bits, out);
}

void pack_indices_into(std::span<const std::uint8_t> indices, unsigned bits, std::uint8_t* out) {
  // Every index is checked before any byte is written, so a bad index leaves out untouched. out
  // must hold packed_bytes_needed(indices.size(), bits) bytes.
  check_index_bits(bits);
  const unsigned limit = 1u << bits;
  for (std::uint8_t v : indices)
    if (v >= limit)
      throw EngineError::quant("index " + std::to_string(v) + " does not fit in " + std::to_string(bits) + " bits");
  const std::size_t n = indices.size();
  if (bits == 8) {
    if (n != 0) std::memcpy(out, indices.data(), n);
    return;
  }
  // An accumulator of at most 7 + 8 pending bits, flushed a byte at a time:
  // index i lands on stream bits i*bits.., least significant bit first.
  std::uint32_t acc = 0;
  unsigned have = 0;
  std::uint8_t* o = out;
  for (std::size_t i = 0; i < n; ++i) {
    // For bits 3 and indices 5, 6, 7, acc becomes 501 with have 9, so byte 245 is flushed and acc
    // 1 (have 1) is left for the tail.
    acc |= static_cast<std::uint32_t>(indices[i]) << have;
    have += bits;
    while (have >= 8) {
      *o++ = static_cast<std::uint8_t>(acc & 0xFFu);
      acc >>= 8;
      have -= 8;
    }
  }
  // A partial last byte has zero high bits because acc only ever holds bits shifted in from
  // indices.
  if (have != 0) *o = static_cast<std::uint8_t>(acc & 0xFFu);
}

std::vector<std::uint8_t> pack_indices(std::span<const std::uint8_t> indices, unsigned bits) {
  check_index_bits(bits);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(packed_bytes_needed(indices.size(), bits)));
  pack_indices_into(indices, bits, out.data());
  return out;
}

std::vector<std::uint8_t> unpack_indices(std::span<const std::uint8_t> packed, std::uint64_t n, unsigned bits) {
  check_index_bits(bits);
  // The length is checked before the n-byte output is allocated, which bounds n by 8 times the
  // packed bytes.
  check_packed_length(packed.size(), n, bits);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
  unpack_indices_into(packed, n, bits, out.data());
  return out;
}

}  // namespace kivo
