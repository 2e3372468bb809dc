/*
 * Finds added tokens in text with a byte trie, then cuts the text into token and non-token
 * segments. TokenMatcher keeps node 0 as the root, stores its 256 children in a flat array and
 * keeps deeper edges in a hash map. A node's token is an index into the caller's token list, not
 * an id. split_added scans left to right and takes the longest match at each position. It applies
 * single_word, lstrip and rstrip, then emits segments that cover the text in order with no gaps or
 * overlaps.
 */
#include "added_vocab.hpp"

#include "kivo/base/utf8.hpp"
#include "text.hpp"

namespace kivo::tok {

// Node 0 is never anyone's child, so 0 also means "no edge". The map key puts the parent node
// above the byte: node 5 with byte 0x61 gives key 0x561.
std::uint32_t TokenMatcher::child(std::uint32_t node, unsigned char b) const {
  if (node == 0) return root_[b];
  auto it = edges_.find((static_cast<std::uint64_t>(node) << 8) | b);
  return it == edges_.end() ? 0 : it->second;
}

// Empty contents are ignored, so the root never holds a token.
void TokenMatcher::add(std::string_view content, std::uint32_t token_index) {
  if (content.empty()) return;
  std::uint32_t node = 0;
  for (unsigned char b : content) {
    std::uint32_t next = child(node, b);
    if (next == 0) {
      next = static_cast<std::uint32_t>(nodes_.size());
      nodes_.push_back(Node{});
      if (node == 0) root_[b] = next;
      else edges_.emplace((static_cast<std::uint64_t>(node) << 8) | b, next);
    }
    node = next;
  }
  // A repeated content keeps its first token.
  if (nodes_[node].token < 0) nodes_[node].token = token_index;
}

// Keeps walking past shorter matches and remembers the last node that holds a token. With tokens
// "<a" and "<ab>" on the text "<ab>x", it reports "<ab>" with len 4. index and len are written
// only on a match.
bool TokenMatcher::longest_at(std::string_view text, std::size_t pos, std::uint32_t& index, std::size_t& len) const {
  std::uint32_t node = 0;
  bool found = false;
  for (std::size_t i = pos; i < text.size(); ++i) {
    node = child(node, static_cast<unsigned char>(text[i]));
    if (node == 0) break;
    if (nodes_[node].token >= 0) {
      index = static_cast<std::uint32_t>(nodes_[node].token);
      len = i + 1 - pos;
      found = true;
    }
  }
  return found;
}

namespace {

// Steps back over UTF-8 continuation bytes to the lead byte and decodes that character. s must be
// non-empty, which holds because it is only called when start > 0.
char32_t last_cp(std::string_view s) {
  std::size_t start = s.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  return utf8::next(s, start);
}

}  // namespace

void split_added(const TokenMatcher& m, const std::vector<AddedToken>& tokens, std::string_view text,
                 std::vector<Segment>& out) {
  std::size_t start_offset = 0;
  std::size_t pos = 0;
  const std::size_t n = text.size();
  if (!m.empty()) {
    while (pos < n) {
      // A byte that starts no token is skipped without walking the trie.
      if (!m.may_start(static_cast<unsigned char>(text[pos]))) {
        ++pos;
        continue;
      }
      std::uint32_t index;
      std::size_t len;
      if (!m.longest_at(text, pos, index, len)) {
        ++pos;
        continue;
      }
      std::size_t start = pos, stop = pos + len;
      pos = stop;  // matches never overlap, even a refused one
      const AddedToken& t = tokens[index];
      // A single_word match is refused when either neighbouring character is a word character. Its
      // bytes then stay in the surrounding text segment.
      if (t.single_word) {
        bool start_space = start == 0 || !is_word_char(last_cp(text.substr(0, start)));
        bool stop_space = true;
        if (stop < n) {
          std::size_t k = stop;
          stop_space = !is_word_char(utf8::next(text, k));
        }
        if (!start_space || !stop_space) continue;
      }
      // Widens the match leftward over whitespace, one whole UTF-8 character at a time.
      if (t.lstrip) {
        std::size_t s = start;
        while (s > 0) {
          std::size_t b = s - 1;
          while (b > 0 && (static_cast<unsigned char>(text[b]) & 0xC0) == 0x80) --b;
          std::size_t k = b;
          if (!utf8::is_white_space(utf8::next(text, k))) break;
          s = b;
        }
        // Spaces already taken by the previous match stay with it.
        start = std::max(s, start_offset);
      }
      // Swallows trailing whitespace and moves the scan past it, so no token can start inside it.
      if (t.rstrip) {
        while (stop < n) {
          std::size_t k = stop;
          if (!utf8::is_white_space(utf8::next(text, k))) break;
          stop = k;
        }
        pos = std::max(pos, stop);
      }
      // Text between the previous match and this one goes to the model; nothing is emitted when
      // the two touch.
      if (start_offset < start) out.push_back({false, 0, start_offset, start});
      out.push_back({true, t.id, start, stop});
      start_offset = stop;
    }
  }
  if (start_offset < n) out.push_back({false, 0, start_offset, n});
}

}  // namespace kivo::tok
