// A loader and runner for Hugging Face tokenizer.json definitions: added
// tokens, normalizers, pre-tokenizers, the BPE model and decoders. The aim is
// the reference library's ids and decoded text, exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::tok {

// Every failure of this library (a bad definition, an encoding that cannot
// proceed). what() is a complete, human-readable reason.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct AddedToken {
  std::uint32_t id = 0;
  std::string content;
  bool special = false;
  bool normalized = true;
  bool lstrip = false;
  bool rstrip = false;
  bool single_word = false;
};

class Tokenizer {
 public:
  // Loads a definition from a file or from its JSON text. Throws Error.
  static std::shared_ptr<const Tokenizer> from_file(const std::string& path);
  static std::shared_ptr<const Tokenizer> from_json(std::string_view json_text);

  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // Added tokens first, then the model vocabulary.
  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  std::optional<std::string> id_to_token(std::uint32_t id) const;

  // Encodes UTF-8 text without adding special tokens. Throws Error.
  std::vector<std::uint32_t> encode(std::string_view text) const;

  // Ids unknown to the definition are dropped, as the reference does.
  // Invalid UTF-8 produced by byte tokens becomes U+FFFD. Throws Error.
  std::string decode(std::span<const std::uint32_t> ids, bool skip_special_tokens) const;

  // The definition's added tokens in file order (duplicates and empty
  // contents dropped), with the ids they resolved to.
  const std::vector<AddedToken>& added_tokens() const;

  std::size_t vocab_size(bool with_added_tokens) const;

  struct Impl;

 private:
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::tok
