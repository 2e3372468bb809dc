// The BPE model: vocabulary, ranked merges, byte fallback, unknown-token
// handling, and a cache of merged words.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "components.hpp"

namespace kivo::tok {

struct SvHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Token text -> id in one open-addressing table over a byte arena: lookups
// touch two arrays instead of chasing list nodes, which matters when a load
// resolves a million merge parts.
class Vocab {
 public:
  void reserve(std::size_t n, std::size_t bytes);
  // A text already present takes the new id (the last duplicate wins).
  void insert(std::string_view token, std::uint32_t id);
  void set_id(std::size_t entry, std::uint32_t id) { entries_[entry].id = id; }
  std::optional<std::uint32_t> find(std::string_view token) const {
    if (slots_.empty()) return std::nullopt;
    const std::size_t h = SvHash{}(token);
    const auto tag = static_cast<std::uint32_t>(h >> 32) | 1u;
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.tag == 0) return std::nullopt;
      if (s.tag == tag) {
        const Entry& e = entries_[s.entry];
        if (e.len == token.size() && std::string_view(arena_.data() + e.off, e.len) == token) return e.id;
      }
    }
  }
  std::size_t size() const { return entries_.size(); }
  std::string_view text(std::size_t entry) const {
    const Entry& e = entries_[entry];
    return std::string_view(arena_.data() + e.off, e.len);
  }
  std::uint32_t id(std::size_t entry) const { return entries_[entry].id; }

 private:
  struct Entry {
    std::size_t off;
    std::uint32_t len;
    std::uint32_t id;
  };
  struct Slot {
    std::uint32_t tag = 0;  // 0: empty
    std::uint32_t entry = 0;
  };
  void rehash(std::size_t cap);
  std::string arena_;
  std::vector<Entry> entries_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

// Open-addressing map from a token-id pair to (rank, merged id).
class MergeMap {
 public:
  void reserve(std::size_t n);
  void insert(std::uint32_t a, std::uint32_t b, std::uint32_t rank, std::uint32_t id);
  // False when the pair has no merge.
  bool find(std::uint32_t a, std::uint32_t b, std::uint32_t& rank, std::uint32_t& id) const {
    if (slots_.empty()) return false;
    std::uint64_t key = (static_cast<std::uint64_t>(a) << 32) | b;
    std::size_t i = hash(key) & mask_;
    while (true) {
      const Slot& s = slots_[i];
      if (!s.used) return false;
      if (s.key == key) {
        rank = s.rank;
        id = s.id;
        return true;
      }
      i = (i + 1) & mask_;
    }
  }

 private:
  struct Slot {
    std::uint64_t key = 0;
    std::uint32_t rank = 0;
    std::uint32_t id = 0;
    bool used = false;
  };
  static std::size_t hash(std::uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    return static_cast<std::size_t>(k);
  }
  void grow();
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
};

class Bpe {
 public:
  // From the "model" record, whose vocab and merges were read into tables
  // (see model_reader). Throws Error.
  Bpe(const Json& model, struct ModelTables& tables);

  // Appends the ids of one pre-tokenized word. Throws Error when the unknown
  // token is needed but missing from the vocabulary.
  void tokenize(std::string_view word, std::vector<std::uint32_t>& out) const;

  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  // Empty optional when no vocabulary entry has this id.
  std::optional<std::string_view> id_to_token(std::uint32_t id) const;
  std::size_t vocab_size() const { return vocab_.size(); }

 private:
  void merge_word(std::string_view word, std::vector<std::uint32_t>& ids) const;

  Vocab vocab_;
  std::vector<std::uint32_t> dense_;  // id -> entry + 1 where ids are dense (0: none)
  std::unordered_map<std::uint32_t, std::uint32_t> sparse_;  // id -> entry otherwise
  MergeMap merges_;
  std::optional<std::string> unk_token_;
  std::string prefix_, suffix_;
  bool fuse_unk_ = false;
  bool byte_fallback_ = false;
  bool ignore_merges_ = false;
  std::uint32_t byte_ids_[256];
  bool all_bytes_ = false;

  mutable std::shared_mutex cache_mu_;
  mutable std::unordered_map<std::string, std::vector<std::uint32_t>, SvHash, std::equal_to<>> cache_;
};

}  // namespace kivo::tok
