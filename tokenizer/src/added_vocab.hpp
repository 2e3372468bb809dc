// Added tokens: found in the text before (or, for "normalized" tokens, right
// after) normalisation, longest match first, and never split further.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kivo/tokenizer/tokenizer.hpp"

namespace kivo::tok {

// A byte trie over token contents giving leftmost-longest matches.
class TokenMatcher {
 public:
  void add(std::string_view content, std::uint32_t token_index);
  bool empty() const { return nodes_.size() <= 1; }
  // Longest token starting at pos: its index and length, or false.
  bool longest_at(std::string_view text, std::size_t pos, std::uint32_t& index, std::size_t& len) const;
  bool may_start(unsigned char b) const { return root_[b] != 0; }

 private:
  struct Node {
    std::int64_t token = -1;
  };
  std::uint32_t child(std::uint32_t node, unsigned char b) const;
  std::vector<Node> nodes_{Node{}};
  std::uint32_t root_[256] = {};
  std::unordered_map<std::uint64_t, std::uint32_t> edges_;
};

// One piece of the input: an added token's id, or text for the model.
struct Segment {
  bool is_token;
  std::uint32_t id;
  std::size_t start, end;  // byte range in the text it was cut from
};

// Cuts text into added-token matches and the text between them, honouring
// single_word, lstrip and rstrip.
void split_added(const TokenMatcher& m, const std::vector<AddedToken>& tokens, std::string_view text,
                 std::vector<Segment>& out);

}  // namespace kivo::tok
