/*
 * Loads a tokenizer definition from JSON into a hidden Impl and runs encoding and decoding through
 * it. Loading builds the BPE model first, then the normalizer, pre-tokenizer and decoder, then
 * registers added tokens and sorts them into two matchers by whether they match before or after
 * normalisation. Encoding validates UTF-8 and cuts out raw-matched tokens. It then normalises each
 * remaining stretch, cuts out normalised-matched tokens, pre-tokenizes what is left and lets the
 * model emit ids. Decoding looks ids up among added tokens first, then in the model, and joins the
 * strings with the decoder or with spaces. The Impl is filled once by load and only read
 * afterwards, through a shared pointer to a const Tokenizer.
 */
#include "kivo/tokenizer/tokenizer.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_set>

#include "added_vocab.hpp"
#include "bpe.hpp"
#include "components.hpp"
#include "model_reader.hpp"
#include "kivo/base/utf8.hpp"
#include "text.hpp"

namespace kivo::tok {

// State filled once by load and read by every public method; the maps and the special set all key
// into or mirror the `added` vector.
struct Tokenizer::Impl {
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> pre_tokenizer;
  std::unique_ptr<Decoder> decoder;
  std::unique_ptr<Bpe> model;

  std::vector<AddedToken> added;
  // std::equal_to<> as the key comparison lets find take a string_view directly, as token_to_id
  // and decode do, without building a std::string.
  std::unordered_map<std::string, std::uint32_t, SvHash, std::equal_to<>> added_by_content;
  std::unordered_map<std::uint32_t, std::size_t> added_by_id;  // id -> index in `added`
  // Keyed by text, not id, so decode also skips a vocabulary id whose text equals a special added
  // token's content.
  std::unordered_set<std::string, SvHash, std::equal_to<>> special;
  TokenMatcher raw_matcher;         // tokens matched before normalisation
  TokenMatcher normalized_matcher;  // tokens matched in normalised text
  // Model vocabulary plus those added tokens the vocabulary does not already hold; set at the end
  // of load.
  std::size_t vocab_with_added = 0;

  void load(const Json& root, ModelTables& tables);
  void encode_text(std::string_view text, bool origin, std::vector<std::uint32_t>& out) const;
};

namespace {

// Only BPE is accepted. A missing or null type counts as BPE when the object has "merges", so
// {"merges": [...]} with no type loads, while {} throws.
std::unique_ptr<Bpe> make_model(const Json& j, ModelTables& tables) {
  if (!j.is_object()) throw Error("model must be an object");
  auto it = j.find("type");
  std::string type;
  if (it == j.end() || it->is_null()) {
    // Older files leave the type out; merges mark a BPE model.
    if (!j.contains("merges")) throw Error("model: missing field 'type'");
    type = "BPE";
  } else if (it->is_string()) {
    type = it->get<std::string>();
  } else {
    throw Error("model: field 'type' must be a string");
  }
  if (type != "BPE") throw Error("unsupported model type '" + type + "' (only BPE is supported)");
  return std::make_unique<Bpe>(j, tables);
}

}  // namespace

// The model must exist before the added-token loop, which asks it for ids and its size. The
// normalizer must exist before the matcher loop, which normalises patterns.
void Tokenizer::Impl::load(const Json& root, ModelTables& tables) {
  if (!root.is_object()) throw Error("tokenizer definition must be a JSON object");
  // Absent keys read as a static null Json, the same as an explicit null, so optional components
  // and the token list need no separate presence check.
  auto opt = [&](const char* key) -> const Json& {
    static const Json null_value;
    auto it = root.find(key);
    return it == root.end() ? null_value : *it;
  };
  model = make_model(field(root, "model", "tokenizer"), tables);
  normalizer = make_normalizer(opt("normalizer"));
  pre_tokenizer = make_pre_tokenizer(opt("pre_tokenizer"));
  decoder = make_decoder(opt("decoder"));

  const Json& list = opt("added_tokens");
  if (!list.is_null() && !list.is_array()) throw Error("field 'added_tokens' must be an array");
  const char* where = "added token";
  std::uint32_t max_added = 0;
  bool have_max = false;
  // A null list iterates as empty in nlohmann::json, so a file without "added_tokens" adds
  // nothing.
  for (const Json& t : list) {
    if (!t.is_object()) throw Error("added token must be an object");
    AddedToken a;
    // The id must be present and fit in 32 bits even though the value is not used afterwards.
    const Json& id = field(t, "id", where);
    if (!id.is_number_unsigned() || id.get<std::uint64_t>() > 0xFFFFFFFFull)
      throw Error("added token: id out of range (must be an integer in 0..4294967295)");
    a.content = get_string(t, "content", where);
    a.special = get_bool(t, "special", false, where);
    // normalized defaults to the opposite of special: special tokens match raw text unless the
    // file says otherwise.
    a.normalized = get_bool(t, "normalized", !a.special, where);
    a.lstrip = get_bool(t, "lstrip", false, where);
    a.rstrip = get_bool(t, "rstrip", false, where);
    a.single_word = get_bool(t, "single_word", false, where);
    if (utf8::validate(a.content).has_value()) throw Error("added token: content is not valid UTF-8");
    // Empty content and repeated content are dropped silently, so the first entry for a string
    // wins; fields are validated before this, so a malformed duplicate still throws.
    if (a.content.empty() || added_by_content.count(a.content)) continue;
    // Like the reference, the id written in the file is not trusted: a token
    // the vocabulary holds keeps the vocabulary's id, any other takes the next
    // id after the vocabulary and the added tokens so far.
    if (auto vid = model->token_to_id(a.content)) {
      a.id = *vid;
    } else {
      const auto base = static_cast<std::uint64_t>(model->vocab_size());
      std::uint64_t next = base;
      // Example: vocab_size 1000, so the first new token gets 1000 and max_added becomes 1000; the
      // next new token gets 1001. A token found in the vocabulary at id 5 leaves max_added below
      // base, so the next new one still starts at 1000.
      if (have_max && max_added >= base) next = static_cast<std::uint64_t>(max_added) + 1;
      if (next > 0xFFFFFFFFull) throw Error("added token '" + a.content + "': no id left below 2^32");
      a.id = static_cast<std::uint32_t>(next);
    }
    // A clash with an earlier added token is an error rather than a silent overwrite; the message
    // names the token that holds the id.
    if (added_by_id.count(a.id))
      throw Error("added token '" + a.content + "': id " + std::to_string(a.id) + " is already taken by '" +
                  added[added_by_id[a.id]].content + "'");
    max_added = have_max ? std::max(max_added, a.id) : a.id;
    have_max = true;
    added_by_content.emplace(a.content, a.id);
    // The index stored is added.size() before the push_back below, which is exactly where this
    // token lands.
    added_by_id.emplace(a.id, added.size());
    if (a.special) special.insert(a.content);
    added.push_back(std::move(a));
  }
  vocab_with_added = model->vocab_size();
  // Runs after every token is known, so the count and the matchers see the final list; each
  // pattern is stored with k, its index in `added`.
  for (std::size_t k = 0; k < added.size(); ++k) {
    const AddedToken& a = added[k];
    if (!model->token_to_id(a.content)) ++vocab_with_added;
    if (!a.normalized) {
      raw_matcher.add(a.content, static_cast<std::uint32_t>(k));
    } else {
      // Normalised tokens are themselves run through the normalizer so the pattern looks like the
      // text it will be compared with.
      std::string pattern = a.content;
      if (normalizer) normalizer->normalize(pattern);
      normalized_matcher.add(pattern, static_cast<std::uint32_t>(k));
    }
  }
}

// origin is true only when this stretch starts the whole input. The first piece is flagged only
// if, in addition, it starts at offset 0 of the normalised stretch. Segment offsets index into
// norm, not text.
void Tokenizer::Impl::encode_text(std::string_view text, bool origin, std::vector<std::uint32_t>& out) const {
  std::string norm(text);
  if (normalizer) normalizer->normalize(norm);
  std::vector<Segment> parts;
  split_added(normalized_matcher, added, norm, parts);
  std::vector<Piece> pieces;
  for (const auto& seg : parts) {
    if (seg.is_token) {
      out.push_back(seg.id);
      continue;
    }
    // Each non-token segment starts a fresh piece list, so the pre-tokenizer never sees text
    // across an added token.
    pieces.clear();
    pieces.push_back({norm.substr(seg.start, seg.end - seg.start), origin && seg.start == 0});
    if (pre_tokenizer) pre_tokenizer->apply(pieces);
    for (const auto& p : pieces) model->tokenize(p.text, out);
  }
}

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::~Tokenizer() = default;

// Errors thrown as Error by load pass through; only nlohmann exceptions are rewrapped with a
// prefix.
std::shared_ptr<const Tokenizer> Tokenizer::from_json(std::string_view json_text) {
  ModelTables tables;
  Json root = read_definition(json_text, tables);
  auto impl = std::make_unique<Impl>();
  try {
    impl->load(root, tables);
  } catch (const nlohmann::json::exception& e) {
    // Type slips the field readers did not anticipate.
    throw Error(std::string("unexpected JSON value: ") + e.what());
  }
  return std::shared_ptr<const Tokenizer>(new Tokenizer(std::move(impl)));
}

// The whole file is read at once: seek to the end for the size, size the string, rewind and read.
// Binary mode keeps the bytes unchanged for the JSON reader.
std::shared_ptr<const Tokenizer> Tokenizer::from_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(std::string("cannot open file: ") + std::strerror(errno));
  std::string text;
  in.seekg(0, std::ios::end);
  auto size = in.tellg();
  if (size < 0) throw Error("cannot read file");
  text.resize(static_cast<std::size_t>(size));
  in.seekg(0, std::ios::beg);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (!in) throw Error("cannot read file");
  return from_json(text);
}

// Added tokens take precedence over the model's vocabulary for the same text.
std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  if (auto it = impl_->added_by_content.find(token); it != impl_->added_by_content.end()) return it->second;
  return impl_->model->token_to_id(token);
}

std::optional<std::string> Tokenizer::id_to_token(std::uint32_t id) const {
  if (auto it = impl_->added_by_id.find(id); it != impl_->added_by_id.end()) return impl_->added[it->second].content;
  if (auto t = impl_->model->id_to_token(id)) return std::string(*t);
  return std::nullopt;
}

// Validation comes first, so every later stage can assume valid UTF-8.
std::vector<std::uint32_t> Tokenizer::encode(std::string_view text) const {
  if (utf8::validate(text).has_value()) throw Error("text is not valid UTF-8");
  std::vector<std::uint32_t> out;
  // A guess of about one id per three bytes, plus a little for very short inputs.
  out.reserve(text.size() / 3 + 4);
  std::vector<Segment> parts;
  // Raw-matched tokens are cut from the original text before any normalisation. Only the segment
  // at offset 0 is marked as the start of the input.
  split_added(impl_->raw_matcher, impl_->added, text, parts);
  for (const auto& seg : parts) {
    if (seg.is_token) out.push_back(seg.id);
    else impl_->encode_text(text.substr(seg.start, seg.end - seg.start), seg.start == 0, out);
  }
  return out;
}

// Unknown ids are dropped without error. With a decoder the chain rewrites the token strings,
// which are then concatenated. Without one they are joined by single spaces, so "a","b" gives "a
// b".
std::string Tokenizer::decode(std::span<const std::uint32_t> ids, bool skip_special_tokens) const {
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (std::uint32_t id : ids) {
    std::optional<std::string_view> t;
    if (auto it = impl_->added_by_id.find(id); it != impl_->added_by_id.end()) t = impl_->added[it->second].content;
    else t = impl_->model->id_to_token(id);
    if (!t) continue;
    if (skip_special_tokens && impl_->special.find(*t) != impl_->special.end()) continue;
    tokens.emplace_back(*t);
  }
  std::string out;
  if (impl_->decoder) {
    impl_->decoder->decode_chain(tokens);
    for (const auto& t : tokens) out += t;
  } else {
    for (std::size_t k = 0; k < tokens.size(); ++k) {
      if (k) out.push_back(' ');
      out += tokens[k];
    }
  }
  return out;
}

const std::vector<AddedToken>& Tokenizer::added_tokens() const { return impl_->added; }

// The two sizes differ only by added tokens absent from the vocabulary.
std::size_t Tokenizer::vocab_size(bool with_added_tokens) const {
  return with_added_tokens ? impl_->vocab_with_added : impl_->model->vocab_size();
}

}  // namespace kivo::tok
