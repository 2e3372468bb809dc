// Fuzzes the request side of the C interface: messages, tools, options and
// embedding inputs, the result writers, and the prompt, embedding and
// transcription steps that need no model pass. The first byte picks what the
// rest is. Invariants: only the documented failures are thrown, and every
// result text is JSON that reads back to what was written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "session/multimodal.hpp"
#include "requests.hpp"
#include "session/generate.hpp"
#include "kivo/base/utf8.hpp"

namespace {

using kivo::ffi::CallFailure;

kivo::Session& bare_session() {
  static kivo::Session* s = [] {
    auto* session = new kivo::Session;
    session->config.vocab_size = 7;
    session->config.hidden_size = 3;
    session->family = "qwen/qwen3-0.6b";
    session->rules = kivo::model_rules(session->family, session->config);
    std::vector<float> table(7 * 3);
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<float>(i) * 0.25f - 1.0f;
    session->weights.embed.data =
        std::make_shared<const kivo::AlignedBuffer>(kivo::AlignedBuffer::copy_of(table));
    return session;
  }();
  return *s;
}

void check(bool ok) {
  if (!ok) std::abort();
}

// A result text must parse, and its strings must be what went in (texts
// that are not UTF-8 are written with replacements instead).
void check_result(const std::string& written, std::string_view key, std::string_view text) {
  const nlohmann::json r = nlohmann::json::parse(written);
  if (!kivo::utf8::validate(text)) check(r.at(std::string(key)).get<std::string>() == text);
}

void messages_case(std::string_view text) {
  std::vector<kivo::ChatTurn> turns;
  try {
    turns = kivo::ffi::parse_messages(text);
  } catch (const CallFailure& f) {
    check(!f.text.empty());
    return;
  }
  const std::vector<std::uint32_t> ids = kivo::encode_chat(bare_session(), turns);
  check(!ids.empty());
  for (std::uint32_t id : ids) check(id < 7);
  for (const auto& t : turns) check_result(kivo::ffi::completion_result(t.content, ids.size()), "response", t.content);
}

void tools_case(std::string_view text) {
  try {
    kivo::ffi::check_tools(text);
  } catch (const CallFailure& f) {
    check(!f.text.empty());
  }
}

void options_case(std::string_view text) {
  const kivo::GenerateOptions o = kivo::ffi::parse_options(text);
  check(o.max_tokens > 0);
}

void embed_case(std::string_view text) {
  const std::string input = kivo::ffi::embedding_input(text);
  if (input.empty()) return;
  const std::vector<float> v = kivo::embed_text(bare_session(), input);
  check(v.size() == 3);
  const nlohmann::json r = nlohmann::json::parse(kivo::ffi::embedding_result(v));
  check(r.at("data").at(0).at("embedding").size() == 3);
}

void pcm_case(std::span<const std::uint8_t> pcm) {
  try {
    const std::string text = kivo::asr_transcribe_pcm16le(pcm, 7);
    check_result(kivo::ffi::transcription_result(text), "text", text);
  } catch (const kivo::EngineError&) {
    check(pcm.size() < 2 || pcm.size() % 2 != 0);
  }
}

void response_case(std::string_view text) {
  check_result(kivo::ffi::completion_result(text, 1), "response", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The C interface only passes on valid UTF-8; raw bytes go to the writers
  // and the PCM path.
  const bool utf8 = !kivo::utf8::validate(rest);
  switch (data[0] % 6) {
    case 0: if (utf8) messages_case(rest); break;
    case 1: if (utf8) tools_case(rest); break;
    case 2: if (utf8) options_case(rest); break;
    case 3: if (utf8) embed_case(rest); break;
    case 4: pcm_case({data + 1, size - 1}); break;
    default: response_case(rest); break;
  }
  return 0;
}
