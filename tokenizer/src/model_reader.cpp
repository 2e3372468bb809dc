/*
 * Drives nlohmann's SAX parser with a handler that forwards each event to the library's DOM
 * builder, except inside root.model.vocab and root.model.merges. The contents of those two members
 * go straight into ModelTables. A mode field switches from Dom to Vocab or Merges when one of
 * these values opens, and back to Dom when it closes, leaving a null in the DOM at that spot. Two
 * stacks, one of container kinds and one of current keys, tell the handler where the parser is. A
 * value of the wrong kind inside a captured member stops the parse with a message that
 * read_definition throws as Error.
 */
#include "model_reader.hpp"

#include "kivo/tokenizer/tokenizer.hpp"

namespace kivo::tok {

namespace {

class Reader {
 public:
  using string_t = Json::string_t;
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using binary_t = Json::binary_t;

  // The true argument makes the DOM builder throw on syntax errors. read_definition catches these
  // and rewraps them.
  Reader(Json& root, ModelTables& tables) : dom_(root, true), tables_(tables) {}

  const std::string& error() const { return error_; }

  bool null() { return mode_ == Mode::Dom ? dom_.null() : fail_value(); }
  bool boolean(bool v) { return mode_ == Mode::Dom ? dom_.boolean(v) : fail_value(); }
  bool number_integer(number_integer_t v) { return mode_ == Mode::Dom ? dom_.number_integer(v) : fail_value(); }
  bool number_float(number_float_t v, const string_t& s) { return mode_ == Mode::Dom ? dom_.number_float(v, s) : fail_value(); }
  bool binary(binary_t& v) { return mode_ == Mode::Dom ? dom_.binary(v) : fail_value(); }

  // Vocab ids must fit in 32 bits. Negative numbers arrive through number_integer and floats
  // through number_float, and both fail in Vocab mode. Example: {"a": 5} inserts key "a" with id
  // 5.
  bool number_unsigned(number_unsigned_t v) {
    if (mode_ == Mode::Dom) return dom_.number_unsigned(v);
    if (mode_ != Mode::Vocab || v > 0xFFFFFFFFull) return fail_value();
    tables_.vocab.insert(key_, static_cast<std::uint32_t>(v));
    return true;
  }

  bool string(string_t& s) {
    if (mode_ == Mode::Dom) return dom_.string(s);
    // At the outer level of model.merges, each string is one merge with exactly one space. "ab c"
    // gives ("ab","c"), while "a b c" or "abc" fails.
    if (mode_ == Mode::Merges && pair_depth_ == 0) {
      auto sp = s.find(' ');
      if (sp == std::string::npos || s.find(' ', sp + 1) != std::string::npos)
        return fail("model: merge " + std::to_string(tables_.merges.size() + 1) + " is not of the form 'a b'");
      tables_.merges.emplace_back(s.substr(0, sp), s.substr(sp + 1));
      return true;
    }
    // Inside an inner array only two strings are taken, so a third falls through to fail_value.
    if (mode_ == Mode::Merges && pair_depth_ == 1 && pair_.size() < 2) {
      pair_.push_back(std::move(s));
      return true;
    }
    return fail_value();
  }

  bool start_object(std::size_t n) {
    if (mode_ != Mode::Dom) return fail_value();
    // The vocab object is not pushed onto the stacks, because its keys and its end are handled by
    // the Vocab branches.
    if (at_model_member("vocab")) {
      mode_ = Mode::Vocab;
      tables_.has_vocab = true;
      tables_.vocab = Vocab();
      // static_cast<std::size_t>(-1) is the parser's value for an unknown element count, so no
      // reservation is made then.
      if (n != static_cast<std::size_t>(-1)) tables_.vocab.reserve(n, n * 8);
      return true;
    }
    push(true);
    return dom_.start_object(n);
  }

  bool key(string_t& k) {
    if (mode_ == Mode::Vocab) {
      key_ = std::move(k);
      return true;
    }
    if (mode_ != Mode::Dom) return fail_value();
    // Records the key at the current level so at_model_member can recognise root.model.<name>.
    keys_.back() = k;
    return dom_.key(k);
  }

  bool end_object() {
    if (mode_ == Mode::Vocab) {
      mode_ = Mode::Dom;
      return dom_.null();  // the member stays, as null
    }
    pop();
    return dom_.end_object();
  }

  bool start_array(std::size_t n) {
    // In Merges mode, an array at the outer level opens a ["a","b"] pair. An array nested deeper
    // fails on the next check.
    if (mode_ == Mode::Merges && pair_depth_ == 0) {
      pair_depth_ = 1;
      pair_.clear();
      return true;
    }
    if (mode_ != Mode::Dom) return fail_value();
    if (at_model_member("merges")) {
      mode_ = Mode::Merges;
      tables_.has_merges = true;
      tables_.merges.clear();
      if (n != static_cast<std::size_t>(-1)) tables_.merges.reserve(n);
      return true;
    }
    push(false);
    return dom_.start_array(n);
  }

  bool end_array() {
    if (mode_ == Mode::Merges) {
      if (pair_depth_ == 1) {
        // A pair must hold exactly two strings, so [] or ["a"] fails.
        if (pair_.size() != 2) return fail_value();
        tables_.merges.emplace_back(std::move(pair_[0]), std::move(pair_[1]));
        pair_depth_ = 0;
        return true;
      }
      // Closing the merges array itself returns to Dom mode and stores null as the member's DOM
      // value.
      mode_ = Mode::Dom;
      return dom_.null();
    }
    pop();
    return dom_.end_array();
  }

  bool parse_error(std::size_t pos, const std::string& last, const nlohmann::detail::exception& ex) {
    return dom_.parse_error(pos, last, ex);  // throws
  }

 private:
  enum class Mode { Dom, Vocab, Merges };

  // True when the value about to start is root.model.<name>.
  bool at_model_member(const char* name) const {
    // Size 2 means the stacks hold the root object and the model object, so the value about to
    // start is a member of model whose name is keys_[1].
    return is_object_.size() == 2 && is_object_[0] && is_object_[1] && keys_[0] == "model" && keys_[1] == name;
  }
  void push(bool object) {
    is_object_.push_back(object);
    keys_.emplace_back();
  }
  void pop() {
    is_object_.pop_back();
    keys_.pop_back();
  }
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }
  bool fail_value() {
    // Outside Vocab the handler is reading merges, so the entry number is the count of merges read
    // so far plus one.
    if (mode_ == Mode::Vocab) return fail("model: vocabulary id of '" + key_ + "' must be an integer in 0..4294967295");
    return fail("model: merge " + std::to_string(tables_.merges.size() + 1) + " must be a string or a pair of strings");
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  ModelTables& tables_;
  Mode mode_ = Mode::Dom;
  std::vector<bool> is_object_;
  std::vector<std::string> keys_;
  std::string key_;
  std::vector<std::string> pair_;
  int pair_depth_ = 0;
  std::string error_;
};

}  // namespace

// Syntax errors surface as library exceptions and are rewrapped as Error. A bad vocab or merge
// entry instead makes sax_parse return false, and the reader's message is thrown.
Json read_definition(std::string_view text, ModelTables& tables) {
  Json root;
  Reader reader(root, tables);
  bool ok;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &reader);
  } catch (const nlohmann::json::exception& e) {
    throw Error(std::string("invalid JSON: ") + e.what());
  }
  // If the parse stopped without the reader setting a message, a generic one is used.
  if (!ok) throw Error(reader.error().empty() ? std::string("invalid JSON") : reader.error());
  return root;
}

}  // namespace kivo::tok
