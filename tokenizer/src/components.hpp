// The pipeline components of a definition, built from their JSON records.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pattern.hpp"

namespace kivo::tok {

using Json = nlohmann::json;

// ---- normalizers ----

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual void normalize(std::string& s) const = 0;
};

// null gives nullptr. Throws Error naming the offending field or type.
std::unique_ptr<Normalizer> make_normalizer(const Json& j, int depth = 0);

// ---- pre-tokenizers ----

// One piece of text on its way to the model. `origin` is true while the
// piece still starts at the first byte of the input text (some prepend rules
// only apply there).
struct Piece {
  std::string text;
  bool origin = false;
};

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Replaces pieces by their split; empty pieces are dropped.
  virtual void apply(std::vector<Piece>& pieces) const = 0;
};

std::unique_ptr<PreTokenizer> make_pre_tokenizer(const Json& j, int depth = 0);

// ---- decoders ----

class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual void decode_chain(std::vector<std::string>& tokens) const = 0;
};

std::unique_ptr<Decoder> make_decoder(const Json& j, int depth = 0);

// ---- JSON field access with readable errors ----

const Json& field(const Json& obj, const char* key, const char* where);
std::string get_string(const Json& obj, const char* key, const char* where);
bool get_bool(const Json& obj, const char* key, bool dflt, const char* where);
std::uint64_t get_uint(const Json& obj, const char* key, std::uint64_t dflt, const char* where);
// A {"String": s} or {"Regex": r} pattern record.
Pattern get_pattern(const Json& obj, const char* key, const char* where);
// A single-character string field.
char32_t get_char(const Json& obj, const char* key, const char* where);

// Helpers shared by the component readers.
std::string type_of(const Json& j, const char* where);
const Json& array_field(const Json& j, const char* key, const char* where);
void check_depth(int depth, const char* where);

enum class PrependScheme { Always, Never, First };
// "prepend_scheme", or the older boolean "add_prefix_space".
PrependScheme get_prepend_scheme(const Json& j, const char* where);

// The GPT-2 byte to printable-character table and its inverse.
const std::string& byte_to_unicode(unsigned char b);
// -1 when c is not one of the 256 characters.
int unicode_to_byte(char32_t c);

constexpr int kMaxNesting = 64;

}  // namespace kivo::tok
