// The bundle's tokenizer as the session uses it: loading from the bundle
// directory, the ids that end a generation, encode/decode with the engine's
// error kinds, and the chat-family hint read off the vocabulary.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/tokenizer/tokenizer.hpp"

namespace kivo {

class BundleTokenizer {
 public:
  // Ids that end a generation: no duplicates, in order of discovery.
  std::vector<std::uint32_t> stop_ids;
  std::shared_ptr<const tok::Tokenizer> tokenizer;

  // dir/tokenizer.json: nothing when there is no such regular file,
  // EngineError(Format) "tokenizer.json load failed (PATH): REASON" when it
  // cannot be read or understood.
  static std::optional<BundleTokenizer> try_load(const std::filesystem::path& bundle_dir);
  // The same for a tokenizer.json at any path (the file must exist).
  static BundleTokenizer load_file(const std::filesystem::path& path);
  static BundleTokenizer wrap(std::shared_ptr<const tok::Tokenizer> tokenizer);

  // Without special tokens added. EngineError(InvalidParam) on failure.
  std::vector<std::uint32_t> encode(std::string_view text) const;
  // Never fails: a library failure gives the placeholder text.
  std::string decode_opts(std::span<const std::uint32_t> ids, bool skip_special) const;
  bool is_stop(std::uint32_t id) const;
  // "qwen/qwen3-0.6b", "chatml", "gemma/gemma-4-e2b-it", "gemma/gemma-3-1b-it",
  // "llama", or nothing.
  std::optional<std::string> chat_family_hint() const;
};

// The nine texts whose ids may end a generation, in probing order.
extern const char* const kStopCandidates[9];

// Each id in decimal inside angle brackets, no separators: <5><17>.
std::string decode_placeholders(std::span<const std::uint32_t> ids);

// The byte fallback for a session without a usable tokenizer: byte b becomes
// id b mod vocab (vocab < 2 counts as 1); the empty text gives {1} when
// vocab > 1, else {0}.
std::vector<std::uint32_t> encode_naive(std::string_view text, std::uint64_t vocab);

}  // namespace kivo
