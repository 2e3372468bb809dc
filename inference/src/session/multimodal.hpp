// The speech entry point. No speech model runs yet: the text is a
// deterministic rendering of the first samples, so hosts can wire up audio
// end to end and get a stable answer.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kivo {

// pcm: signed 16-bit little-endian samples. Up to the first 32 samples, each
// as "t" + (|sample| mod vocab), joined by single blanks. Throws EngineError:
// InvalidParam "pcm too short" below 2 bytes, Format "pcm16 length must be
// even" for an odd count.
std::string asr_transcribe_pcm16le(std::span<const std::uint8_t> pcm, std::uint64_t vocab);

}  // namespace kivo
