#include "session/multimodal.hpp"

#include <algorithm>

#include "kivo/kernel/error.hpp"

namespace kivo {

std::string asr_transcribe_pcm16le(std::span<const std::uint8_t> pcm, std::uint64_t vocab) {
  if (pcm.size() < 2) throw EngineError::invalid_param("pcm too short");
  if (pcm.size() % 2 != 0) throw EngineError::format("pcm16 length must be even");
  const std::size_t samples = std::min<std::size_t>(32, pcm.size() / 2);
  // A vocabulary of 0 or 1 gives modulus 1, so every entry is "t0".
  const std::uint64_t m = vocab > 1 ? vocab : 1;
  std::string out;
  for (std::size_t i = 0; i < samples; ++i) {
    // Example: bytes 0x10, 0xFF form 0xFF10, read as -240, which becomes "t240" when vocab exceeds
    // 240.
    const auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[2 * i]) |
                                             static_cast<std::uint16_t>(pcm[2 * i + 1]) << 8);
    // Widened before the absolute value, so -32768 gives 32768.
    const std::int32_t wide = s;
    const auto v = static_cast<std::uint64_t>(wide < 0 ? -wide : wide);
    if (i > 0) out.push_back(' ');
    out.push_back('t');
    out += std::to_string(v % m);
  }
  return out;
}

}  // namespace kivo
