// Fuzzes tokenizer.json loading and encoding/decoding.
// First byte even: the rest is a tokenizer.json; when it loads, a fixed text
// is encoded and decoded. First byte odd: the rest is text for one of two
// fixed definitions that use most components.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kivo/tokenizer/tokenizer.hpp"

namespace {

using kivo::tok::Tokenizer;

// Builds the vocab with ids in insertion order: printable ASCII 33..126 gets ids 0..93, the 256
// byte tokens get 94..349, and the nine extra pieces get 350..358.
std::string vocab_json() {
  std::string v = "{";
  int id = 0;
  auto add = [&](const std::string& escaped) {
    if (id) v += ",";
    v += "\"" + escaped + "\":" + std::to_string(id++);
  };
  for (int c = 33; c < 127; ++c) {
    // The quote and the backslash must be escaped to form valid JSON keys.
    if (c == '"' || c == '\\') add(std::string("\\") + static_cast<char>(c));
    else add(std::string(1, static_cast<char>(c)));
  }
  static const char hex[] = "0123456789ABCDEF";
  // Upper-case hex, e.g. byte 10 becomes <0x0A>.
  for (int b = 0; b < 256; ++b) add(std::string("<0x") + hex[b >> 4] + hex[b & 15] + ">");
  for (const char* t : {"\xE2\x96\x81", "\xC4\xA0", "<unk>", "th", "the", "\xE2\x96\x81the", "\xC4\xA0the", "in", "ing"})
    add(t);
  return v + "}";
}

// Each merge joins two vocab entries into one that is also in the vocab, so every merge result has
// an id.
const char* const kMerges =
    R"(["t h","th e","\u2581 the","\u0120 the","i n","in g"])";

// All three added tokens claim id 0. parts is spliced between added_tokens and model, so it must
// be comma-separated JSON members with no trailing comma.
std::shared_ptr<const Tokenizer> make(const std::string& parts) {
  return Tokenizer::from_json(R"({"added_tokens":[
    {"id":0,"content":"<s>","special":true,"normalized":false},
    {"id":0,"content":"<x>","special":false,"normalized":false,"lstrip":true,"rstrip":true},
    {"id":0,"content":"word","special":false,"normalized":true,"single_word":true}],)" +
                              parts + R"(,"model":{"type":"BPE","unk_token":"<unk>","byte_fallback":true,"fuse_unk":true,
    "vocab":)" + vocab_json() + R"(,"merges":)" + kMerges + "}}");
}

const std::shared_ptr<const Tokenizer>& byte_level() {
  // The static builds this definition once and reuses it for every later input.
  static const auto t = make(R"("normalizer":{"type":"Sequence","normalizers":[{"type":"NFKC"},{"type":"Lowercase"},
      {"type":"Replace","pattern":{"Regex":"\\s{3,}"},"content":"  "},{"type":"StripAccents"},{"type":"Strip"}]},
    "pre_tokenizer":{"type":"Sequence","pretokenizers":[{"type":"Digits","individual_digits":true},
      {"type":"Split","pattern":{"Regex":"(?i:'s|'t)|\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s+(?!\\S)|\\s+"},"behavior":"Isolated","invert":false},
      {"type":"Punctuation","behavior":"MergedWithNext"},
      {"type":"ByteLevel","add_prefix_space":true,"use_regex":true}]},
    "decoder":{"type":"ByteLevel"})");
  return t;
}

const std::shared_ptr<const Tokenizer>& metaspace() {
  static const auto t = make(R"("normalizer":{"type":"Sequence","normalizers":[{"type":"NFD"},{"type":"Prepend","prepend":"\u2581"}]},
    "pre_tokenizer":{"type":"Sequence","pretokenizers":[{"type":"WhitespaceSplit"},{"type":"Whitespace"},
      {"type":"Metaspace","replacement":"\u2581","prepend_scheme":"first","split":true},
      {"type":"Split","pattern":{"String":"e"},"behavior":"Contiguous","invert":true}]},
    "decoder":{"type":"Sequence","decoders":[{"type":"Replace","pattern":{"String":"\u2581"},"content":" "},
      {"type":"ByteFallback"},{"type":"Metaspace","replacement":"\u2581","prepend_scheme":"always"},{"type":"Fuse"},
      {"type":"Strip","content":" ","start":1,"stop":3}]})");
  return t;
}

// Decodes with both flag values, then again after appending 0xFFFFFFFF, far past the fixed
// vocabularies' 359 ids. A tok::Error at any step ends the trip quietly.
void round_trip(const Tokenizer& t, std::string_view text) {
  try {
    auto ids = t.encode(text);
    (void)t.decode(ids, false);
    (void)t.decode(ids, true);
    ids.push_back(0xFFFFFFFFu);
    (void)t.decode(ids, false);
  } catch (const kivo::tok::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no selector byte.
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Even first byte: the remaining bytes are the tokenizer definition itself, and a load failure
  // ends the run.
  if (data[0] % 2 == 0) {
    std::shared_ptr<const Tokenizer> t;
    try {
      t = Tokenizer::from_json(rest);
    } catch (const kivo::tok::Error&) {
      return 0;
    }
    round_trip(*t, "Hello world <s> 123 \xE2\x96\x81x  \n\n caf\xC3\xA9");
    (void)t->token_to_id("<s>");
    (void)t->id_to_token(0);
    return 0;
  }
  // For odd first bytes, 1 mod 4 picks the byte-level definition and 3 mod 4 picks the metaspace
  // one, with the rest of the input as the text.
  round_trip(*(data[0] % 4 == 1 ? byte_level() : metaspace()), rest);
  return 0;
}
