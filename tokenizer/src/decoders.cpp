/*
 * Builds the decoder chain from its JSON record and runs it over a list of token strings, each
 * decoder rewriting the list in place. A Sequence passes the same list through its parts in order,
 * so each decoder sees what the one before it left. ByteLevel and Fuse collapse the list to a
 * single string. Replace, Strip and Metaspace rewrite each token on its own, and ByteFallback
 * regroups runs of byte tokens. The factory recurses for Sequence and passes a depth so
 * check_depth can bound the nesting.
 */
#include "components.hpp"

#include <algorithm>
#include <string>

#include "kivo/tokenizer/tokenizer.hpp"
#include "kivo/base/utf8.hpp"
#include "text.hpp"

namespace kivo::tok {

// ---------------------------------------------------------------- decoders

namespace {

class SequenceDecoder : public Decoder {
 public:
  // Applied in order. make_decoder drops null sub-records, so every entry is non-null.
  std::vector<std::unique_ptr<Decoder>> parts;
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (const auto& d : parts) d->decode_chain(tokens);
  }
};

class ByteLevelDecoder : public Decoder {
 public:
  // Maps every character of every token back to its byte through unicode_to_byte and joins the
  // bytes of all tokens before utf8::lossy turns them into text. Because of this, a multi-byte
  // character whose bytes were spread over several tokens comes out whole, and the result is
  // always one string.
  void decode_chain(std::vector<std::string>& tokens) const override {
    std::string bytes;
    for (const auto& t : tokens) {
      // Where this token's bytes begin in the joined buffer, so a token that fails partway can be
      // rolled back.
      std::size_t mark = bytes.size();
      bool ok = true;
      for (std::size_t i = 0; i < t.size();) {
        int b = unicode_to_byte(utf8::next(t, i));
        if (b < 0) {
          ok = false;
          break;
        }
        bytes.push_back(static_cast<char>(b));
      }
      if (!ok) {
        // A token outside the byte alphabet passes through as its own bytes.
        bytes.resize(mark);
        bytes += t;
      }
    }
    tokens.assign(1, utf8::lossy(bytes));
  }
};

class ReplaceDecoder : public Decoder {
 public:
  ReplaceDecoder(Pattern p, std::string content) : pattern_(std::move(p)), content_(std::move(content)) {}
  void decode_chain(std::vector<std::string>& tokens) const override {
    // replace_all returns an empty string for empty input, so an empty token stays empty even when
    // the pattern matches the empty string.
    for (auto& t : tokens) t = replace_all(pattern_, t, content_);
  }

 private:
  Pattern pattern_;
  std::string content_;
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "<0xAB>" -> 0xAB. Like an integer parse of the two characters in base 16,
// a leading '+' is accepted.
int byte_token(const std::string& t) {
  // Only the exact six-character shape <0x..> is a byte token, and a non-hex character in either
  // place gives -1. Example: "<0x4A>" gives 4*16+10 = 74.
  if (t.size() != 6 || t.compare(0, 3, "<0x") != 0 || t[5] != '>') return -1;
  if (t[3] == '+') {
    int d = hex_digit(t[4]);
    return d;
  }
  int hi = hex_digit(t[3]), lo = hex_digit(t[4]);
  if (hi < 0 || lo < 0) return -1;
  return hi * 16 + lo;
}

class ByteFallbackDecoder : public Decoder {
 public:
  // Consecutive byte tokens are collected in pending, and flush emits them together when a
  // non-byte token or the end is reached. So a character whose UTF-8 bytes were spread over
  // several <0x..> tokens is judged as one group. Ordinary tokens pass through unchanged and keep
  // their place.
  void decode_chain(std::vector<std::string>& tokens) const override {
    std::vector<std::string> out;
    out.reserve(tokens.size());
    std::string pending;
    auto flush = [&] {
      if (pending.empty()) return;
      if (!utf8::validate(pending)) {
        out.push_back(pending);
      } else {
        // A failed group gives one replacement per byte.
        for (std::size_t k = 0; k < pending.size(); ++k) out.emplace_back("\xEF\xBF\xBD");
      }
      pending.clear();
    };
    for (auto& t : tokens) {
      int b = byte_token(t);
      if (b >= 0) {
        pending.push_back(static_cast<char>(b));
      } else {
        flush();
        out.push_back(std::move(t));
      }
    }
    flush();
    tokens = std::move(out);
  }
};

class FuseDecoder : public Decoder {
 public:
  // Joins all tokens with no separator. An empty list becomes one empty string.
  void decode_chain(std::vector<std::string>& tokens) const override {
    std::string all;
    for (const auto& t : tokens) all += t;
    tokens.assign(1, std::move(all));
  }
};

class StripDecoder : public Decoder {
 public:
  StripDecoder(char32_t c, std::size_t start, std::size_t stop) : c_(c), start_(start), stop_(stop) {}
  // Cuts up to start_ copies of c_ from the front and up to stop_ from the back of each token. It
  // counts characters rather than bytes and keeps each character's byte offset in chars, so the
  // cut always lands on a character boundary. Example: c_ '_', start 1, stop 0 on "__ab" gives
  // start_cut 1 and the token "_ab".
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (auto& t : tokens) {
      std::vector<std::pair<std::size_t, char32_t>> chars;
      for (std::size_t i = 0; i < t.size();) {
        std::size_t at = i;
        chars.push_back({at, utf8::next(t, i)});
      }
      std::size_t start_cut = 0;
      for (std::size_t i = 0; i < chars.size() && i < start_; ++i) {
        if (chars[i].second != c_) break;
        start_cut = i + 1;
      }
      std::size_t stop_cut = chars.size();
      for (std::size_t i = 0; i < stop_ && i < chars.size(); ++i) {
        std::size_t idx = chars.size() - i - 1;
        if (chars[idx].second != c_) break;
        stop_cut = idx;
      }
      // When the two cuts meet or cross, as with a token made only of c_, nothing is left.
      if (stop_cut <= start_cut) {
        t.clear();
        continue;
      }
      // start_cut equals chars.size() only when every character was cut from the front. The byte
      // offset is then the token's end.
      std::size_t b = start_cut < chars.size() ? chars[start_cut].first : t.size();
      std::size_t e = stop_cut < chars.size() ? chars[stop_cut].first : t.size();
      t = t.substr(b, e - b);
    }
  }

 private:
  char32_t c_;
  std::size_t start_, stop_;
};

class MetaspaceDecoder : public Decoder {
 public:
  MetaspaceDecoder(char32_t rep, PrependScheme scheme) : rep_(rep), scheme_(scheme) {}
  // Each token is rebuilt one character at a time. Characters other than rep_ are copied byte for
  // byte.
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (std::size_t k = 0; k < tokens.size(); ++k) {
      const std::string& t = tokens[k];
      std::string out;
      out.reserve(t.size());
      for (std::size_t i = 0; i < t.size();) {
        std::size_t start = i;
        char32_t c = utf8::next(t, i);
        if (c == rep_) {
          if (!(k == 0 && scheme_ != PrependScheme::Never)) out.push_back(' ');
        } else {
          out.append(t, start, i - start);
        }
      }
      tokens[k] = std::move(out);
    }
  }

 private:
  char32_t rep_;
  PrependScheme scheme_;
};

}  // namespace

// A null record gives nullptr, meaning no decoder. Otherwise the type name picks the class, and
// the get_* helpers read its fields and throw Error on a missing or malformed field.
std::unique_ptr<Decoder> make_decoder(const Json& j, int depth) {
  const char* where = "decoder";
  if (j.is_null()) return nullptr;
  check_depth(depth, where);
  std::string type = type_of(j, where);
  if (type == "Sequence") {
    auto seq = std::make_unique<SequenceDecoder>();
    for (const auto& sub : array_field(j, "decoders", where)) {
      auto d = make_decoder(sub, depth + 1);
      // A null sub-record inside a Sequence is skipped rather than stored.
      if (d) seq->parts.push_back(std::move(d));
    }
    return seq;
  }
  if (type == "ByteLevel") return std::make_unique<ByteLevelDecoder>();
  if (type == "Replace")
    return std::make_unique<ReplaceDecoder>(get_pattern(j, "pattern", where), get_string(j, "content", where));
  if (type == "ByteFallback") return std::make_unique<ByteFallbackDecoder>();
  if (type == "Fuse") return std::make_unique<FuseDecoder>();
  // Absent start and stop default to 0, which strips nothing from either end.
  if (type == "Strip")
    return std::make_unique<StripDecoder>(get_char(j, "content", where), get_uint(j, "start", 0, where),
                                          get_uint(j, "stop", 0, where));
  if (type == "Metaspace")
    return std::make_unique<MetaspaceDecoder>(get_char(j, "replacement", where), get_prepend_scheme(j, where));
  // An unknown type name is an error, not a silent skip.
  throw Error("unsupported decoder type '" + type + "'");
}

}  // namespace kivo::tok
