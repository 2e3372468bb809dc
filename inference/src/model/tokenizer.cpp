/*
 * Wraps a tok::Tokenizer loaded from a bundle's tokenizer.json and works out, once, which ids end
 * a generation. try_load checks that the file exists and passes it to load_file, which turns
 * library errors into a format EngineError; load_file then calls wrap. wrap builds stop_ids by
 * probing every stop candidate before it stores the tokenizer. encode reports library failures as
 * invalid-param errors, decode_opts falls back to placeholder text, and chat_family_hint picks a
 * name from marker tokens in the vocabulary. encode_naive is the byte fallback when there is no
 * tokenizer.
 */
#include "model/tokenizer.hpp"

#include <algorithm>
#include <system_error>

#include "kivo/kernel/error.hpp"
#include "kivo/base/utf8.hpp"

namespace kivo {

// Probing follows this order, so the order here fixes the order of stop_ids.
const char* const kStopCandidates[9] = {"<|im_end|>", "<|endoftext|>", "<|eot_id|>", "</s>", "<end_of_turn>",
                                        "<turn|>",    "<eos>",         "<|end|>",    "<pad>"};

namespace {

// A linear scan that appends only unseen ids, so stop_ids keeps the order in which ids were first
// found.
void add_unique(std::vector<std::uint32_t>& ids, std::uint32_t id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

}  // namespace

BundleTokenizer BundleTokenizer::load_file(const std::filesystem::path& path) {
  try {
    // Only tok::Error is rewrapped as a format error; any other exception passes through
    // unchanged.
    return wrap(tok::Tokenizer::from_file(path.string()));
  } catch (const tok::Error& e) {
    throw EngineError::format("tokenizer.json load failed (" + utf8::lossy(path.string()) + "): " + e.what());
  }
}

std::optional<BundleTokenizer> BundleTokenizer::try_load(const std::filesystem::path& bundle_dir) {
  std::filesystem::path path = bundle_dir / "tokenizer.json";
  std::error_code ec;
  // The error_code overload keeps a filesystem failure from throwing, so an unreadable directory
  // and a missing or non-regular file all read as no tokenizer.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  // From here on, a file that exists but is broken throws instead of returning nothing.
  return load_file(path);
}

BundleTokenizer BundleTokenizer::wrap(std::shared_ptr<const tok::Tokenizer> tokenizer) {
  BundleTokenizer bt;
  for (const char* cand : kStopCandidates) {
    // Each candidate is probed by vocabulary lookup and by an encode that must yield exactly one
    // id, because a multi-id encoding is not one token. The added tokens are scanned below, and an
    // id found more than once is kept once.
    if (auto id = tokenizer->token_to_id(cand)) add_unique(bt.stop_ids, *id);
    try {
      auto ids = tokenizer->encode(cand);
      if (ids.size() == 1) add_unique(bt.stop_ids, ids[0]);
    } catch (const tok::Error&) {
      // A candidate that cannot be encoded counts only through the lookups.
    }
  }
  for (const auto& t : tokenizer->added_tokens())
    for (const char* cand : kStopCandidates)
      if (t.content == cand) add_unique(bt.stop_ids, t.id);
  // The tokenizer is moved in only after the probes, which read it through the parameter.
  bt.tokenizer = std::move(tokenizer);
  return bt;
}

std::vector<std::uint32_t> BundleTokenizer::encode(std::string_view text) const {
  try {
    return tokenizer->encode(text);
  } catch (const tok::Error& e) {
    throw EngineError::invalid_param(std::string("tokenizer encode failed: ") + e.what());
  }
}

std::string BundleTokenizer::decode_opts(std::span<const std::uint32_t> ids, bool skip_special) const {
  try {
    return tokenizer->decode(ids, skip_special);
  } catch (const tok::Error&) {
    // skip_special has no effect on this path, so special ids become placeholders too.
    return decode_placeholders(ids);
  }
}

bool BundleTokenizer::is_stop(std::uint32_t id) const {
  return std::find(stop_ids.begin(), stop_ids.end(), id) != stop_ids.end();
}

std::optional<std::string> BundleTokenizer::chat_family_hint() const {
  auto has = [&](const char* t) { return tokenizer->token_to_id(t).has_value(); };
  // The markers are checked in this order, so a vocabulary with several markers gets the first
  // match. <|im_start|> with <think> gives the qwen name, and without <think> it gives chatml.
  if (has("<|im_start|>")) return std::string(has("<think>") ? "qwen/qwen3-0.6b" : "chatml");
  if (has("<|turn>")) return std::string("gemma/gemma-4-e2b-it");
  if (has("<start_of_turn>")) return std::string("gemma/gemma-3-1b-it");
  if (has("<|eot_id|>")) return std::string("llama");
  return std::nullopt;
}

std::string decode_placeholders(std::span<const std::uint32_t> ids) {
  std::string out;
  for (std::uint32_t id : ids) {
    out.push_back('<');
    out += std::to_string(id);
    out.push_back('>');
  }
  return out;
}

std::vector<std::uint32_t> encode_naive(std::string_view text, std::uint64_t vocab) {
  // Empty text still gives one id: 1 when the vocabulary has at least two entries, else 0.
  if (text.empty()) return {vocab > 1 ? 1u : 0u};
  const std::uint64_t m = vocab >= 2 ? vocab : 1;
  std::vector<std::uint32_t> ids;
  ids.reserve(text.size());
  // Example: with vocab 100, byte 195 becomes id 95. With vocab 0 or 1 the modulus is 1, so every
  // byte becomes 0 and the modulus is never zero.
  for (unsigned char b : text) ids.push_back(static_cast<std::uint32_t>(b % m));
  return ids;
}

}  // namespace kivo
