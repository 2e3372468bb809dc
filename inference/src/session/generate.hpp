// The session operations a host calls: prompt encoding, greedy generation,
// detokenisation, the text embedding and the transcription entry.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/chat.hpp"
#include "session/session.hpp"

namespace kivo {

struct GenerateOptions {
  std::uint64_t max_tokens = 0;  // at least 1
  float temperature = 0.0f;      // carried, never read: selection is greedy
};

struct Generation {
  std::vector<std::uint32_t> tokens;  // without the prompt and the stop id
  std::string text;                   // decode_tokens(tokens)
};

std::vector<std::uint32_t> encode_text(const Session& s, std::string_view text);
std::vector<std::uint32_t> encode_chat(const Session& s, const std::vector<ChatTurn>& turns);
Generation generate(Session& s, std::span<const std::uint32_t> prompt, const GenerateOptions& opts);
std::string decode_tokens(const Session& s, std::span<const std::uint32_t> ids);
std::vector<float> embed_text(const Session& s, std::string_view text);
std::string transcribe_pcm16le(const Session& s, std::span<const std::uint8_t> pcm);

// Index of the largest logit; ties to the lowest index, NaN never chosen,
// empty logits give 0.
std::uint32_t argmax_logit(std::span<const float> logits) noexcept;

}  // namespace kivo
