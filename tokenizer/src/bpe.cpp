/*
 * Implements the BPE model's lookup tables and its word encoder. Vocab and MergeMap are
 * linear-probing hash tables. Their capacities are powers of two, at least twice the entry count,
 * so a probe always reaches an empty slot. The Bpe constructor takes the vocabulary and merges
 * already parsed into ModelTables. It builds an id-to-text reverse table and checks every merge
 * against the vocabulary. tokenize serves repeated words from a cache guarded by a reader-writer
 * lock. merge_word splits a word into character symbols and keeps merging the lowest-ranked
 * adjacent pair.
 */
#include "bpe.hpp"

#include "model_reader.hpp"

#include <algorithm>
#include <mutex>

#include "kivo/tokenizer/tokenizer.hpp"
#include "kivo/base/utf8.hpp"
#include "text.hpp"

namespace kivo::tok {

namespace {
// Words this long or longer are not cached, and the cache stops growing at
// this many entries (the vocabulary of real text saturates it early).
constexpr std::size_t kCacheMaxWord = 256;
constexpr std::size_t kCacheCapacity = 1u << 16;
}  // namespace

// Rounds the slot count up to the first power of two that is at least 2n; n = 50 gives 128. It
// rehashes only when that exceeds the current table, so it never shrinks the table.
void Vocab::reserve(std::size_t n, std::size_t bytes) {
  arena_.reserve(bytes);
  entries_.reserve(n);
  std::size_t cap = 16;
  while (cap < n * 2) cap <<= 1;
  if (cap > slots_.size()) rehash(cap);
}

// Rebuilds the slots from entries_, whose order and arena offsets do not change. The tag has its
// low bit forced on, so a live slot's tag is never 0, which marks an empty slot.
void Vocab::rehash(std::size_t cap) {
  slots_.assign(cap, Slot{});
  mask_ = cap - 1;
  for (std::size_t k = 0; k < entries_.size(); ++k) {
    const std::size_t h = SvHash{}(text(k));
    const auto tag = static_cast<std::uint32_t>(h >> 32) | 1u;
    std::size_t i = h & mask_;
    while (slots_[i].tag != 0) i = (i + 1) & mask_;
    slots_[i] = Slot{tag, static_cast<std::uint32_t>(k)};
  }
}

void Vocab::insert(std::string_view token, std::uint32_t id) {
  // Grows before probing, so mask_ matches the table that the new slot is written into. An empty
  // table starts at 16 slots.
  if ((entries_.size() + 1) * 2 > slots_.size()) rehash(slots_.empty() ? 16 : slots_.size() * 2);
  const std::size_t h = SvHash{}(token);
  const auto tag = static_cast<std::uint32_t>(h >> 32) | 1u;
  std::size_t i = h & mask_;
  // Comparing tags first rejects most other slots without reading the arena.
  for (; slots_[i].tag != 0; i = (i + 1) & mask_)
    if (slots_[i].tag == tag && text(slots_[i].entry) == token) {
      entries_[slots_[i].entry].id = id;
      return;
    }
  // The entry length and the slot's entry index are both 32-bit, hence these limits.
  if (token.size() > 0xFFFFFFFFu || entries_.size() >= 0xFFFFFFFFu) throw Error("model: vocabulary too large");
  entries_.push_back(Entry{arena_.size(), static_cast<std::uint32_t>(token.size()), id});
  arena_.append(token);
  slots_[i] = Slot{tag, static_cast<std::uint32_t>(entries_.size() - 1)};
}

// Reinserts from the old slots themselves. count_ is reset because insert counts each key again.
void MergeMap::reserve(std::size_t n) {
  std::size_t cap = 16;
  while (cap < n * 2) cap <<= 1;
  if (cap <= slots_.size()) return;
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(cap, Slot{});
  mask_ = cap - 1;
  count_ = 0;
  for (const auto& s : old)
    if (s.used) insert(static_cast<std::uint32_t>(s.key >> 32), static_cast<std::uint32_t>(s.key), s.rank, s.id);
}

// Asking for the current slot count yields at least twice as many slots, so the table doubles; an
// empty table gets 16.
void MergeMap::grow() { reserve(slots_.empty() ? 8 : slots_.size()); }

void MergeMap::insert(std::uint32_t a, std::uint32_t b, std::uint32_t rank, std::uint32_t id) {
  if ((count_ + 1) * 2 > slots_.size()) grow();
  // The left id fills the upper 32 bits, so (a, b) and (b, a) are different keys.
  std::uint64_t key = (static_cast<std::uint64_t>(a) << 32) | b;
  std::size_t i = hash(key) & mask_;
  while (slots_[i].used && slots_[i].key != key) i = (i + 1) & mask_;
  if (!slots_[i].used) ++count_;
  // A repeated pair takes the later rank, like a map insert would.
  slots_[i] = Slot{key, rank, id, true};
}

Bpe::Bpe(const Json& model, ModelTables& tables) {
  const char* where = "model";
  // Looking up 'vocab' first means a missing field is reported as missing rather than as the wrong
  // type.
  if (!tables.has_vocab) {
    const Json& v = field(model, "vocab", where);
    (void)v;
    throw Error("model: field 'vocab' must be an object");
  }
  vocab_ = std::move(tables.vocab);
  std::uint32_t max_id = 0;
  for (std::size_t k = 0; k < vocab_.size(); ++k) max_id = std::max(max_id, vocab_.id(k));
  // A reverse table: dense when ids are compact, a map otherwise (a hostile
  // file may use huge ids). Two texts with one id: the smaller text wins.
  auto better = [&](std::uint32_t entry, std::uint32_t than) { return vocab_.text(entry) < vocab_.text(than); };
  // Uses the dense table when the largest id is below twice the entry count plus 1024; 30000
  // entries allow ids up to 61023. Slots hold entry + 1, so 0 means empty.
  if (vocab_.size() > 0 && max_id < 2 * vocab_.size() + 1024) {
    dense_.assign(static_cast<std::size_t>(max_id) + 1, 0);
    for (std::size_t k = 0; k < vocab_.size(); ++k) {
      auto& slot = dense_[vocab_.id(k)];
      if (slot == 0 || better(static_cast<std::uint32_t>(k), slot - 1)) slot = static_cast<std::uint32_t>(k) + 1;
    }
  } else {
    for (std::size_t k = 0; k < vocab_.size(); ++k) {
      auto [it, fresh] = sparse_.emplace(vocab_.id(k), static_cast<std::uint32_t>(k));
      if (!fresh && better(static_cast<std::uint32_t>(k), it->second)) it->second = static_cast<std::uint32_t>(k);
    }
  }

  // Treats absent and null alike as unset; any other non-string value is an error.
  auto opt_string = [&](const char* key) -> std::optional<std::string> {
    auto it = model.find(key);
    if (it == model.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw Error(std::string("model: field '") + key + "' must be a string or null");
    return it->get<std::string>();
  };
  unk_token_ = opt_string("unk_token");
  prefix_ = opt_string("continuing_subword_prefix").value_or("");
  suffix_ = opt_string("end_of_word_suffix").value_or("");
  fuse_unk_ = get_bool(model, "fuse_unk", false, where);
  byte_fallback_ = get_bool(model, "byte_fallback", false, where);
  ignore_merges_ = get_bool(model, "ignore_merges", false, where);
  if (auto it = model.find("dropout"); it != model.end() && !it->is_null()) {
    if (!it->is_number()) throw Error("model: field 'dropout' must be a number or null");
    double p = it->get<double>();
    if (p < 0.0 || p > 1.0) throw Error("model: dropout must be between 0 and 1");
    // Dropout only matters for training; encoding here is deterministic.
  }

  // Looks up the 256 byte tokens named "<0xHH>" with uppercase hex digits. all_bytes_ lets
  // merge_word read byte_ids_ instead of looking up each name. A missing byte leaves 0 in
  // byte_ids_, which is then never read.
  all_bytes_ = true;
  for (int b = 0; b < 256; ++b) {
    static const char hex[] = "0123456789ABCDEF";
    char name[7] = {'<', '0', 'x', hex[b >> 4], hex[b & 15], '>', 0};
    auto id = vocab_.find(std::string_view(name, 6));
    byte_ids_[b] = id.value_or(0);
    if (!id) all_bytes_ = false;
  }

  // Without parsed merges the model has none, but a merges field that is present and not null is
  // still an error.
  if (!tables.has_merges) {
    auto mit = model.find("merges");
    if (mit != model.end() && !mit->is_null()) throw Error("model: field 'merges' must be an array");
    return;
  }
  merges_.reserve(tables.merges.size());
  std::string joined;
  std::uint32_t rank = 0;
  for (const auto& [sa, sb] : tables.merges) {
    std::string_view a = sa, b = sb;
    auto ia = vocab_.find(a);
    if (!ia) throw Error("model: merge token '" + std::string(a) + "' is not in the vocabulary");
    auto ib = vocab_.find(b);
    if (!ib) throw Error("model: merge token '" + std::string(b) + "' is not in the vocabulary");
    // The right part loses the continuing-subword prefix before joining. With the prefix "##",
    // merging "un" and "##able" requires "unable" in the vocabulary.
    if (b.size() < prefix_.size())
      throw Error("model: merge token '" + std::string(b) + "' is shorter than the continuing-subword prefix");
    joined.assign(a);
    joined.append(b.substr(prefix_.size()));
    auto in = vocab_.find(std::string_view(joined));
    if (!in) throw Error("model: merged token '" + joined + "' is not in the vocabulary");
    // Rank is the position in the merge list, so earlier merges win in merge_word.
    merges_.insert(*ia, *ib, rank, *in);
    ++rank;
  }
}

std::optional<std::uint32_t> Bpe::token_to_id(std::string_view token) const { return vocab_.find(token); }

std::optional<std::string_view> Bpe::id_to_token(std::uint32_t id) const {
  if (!dense_.empty()) {
    if (id >= dense_.size() || dense_[id] == 0) return std::nullopt;
    return vocab_.text(dense_[id] - 1);
  }
  auto it = sparse_.find(id);
  if (it == sparse_.end()) return std::nullopt;
  return vocab_.text(it->second);
}

void Bpe::tokenize(std::string_view word, std::vector<std::uint32_t>& out) const {
  if (word.empty()) return;
  // With ignore_merges, a word that is already in the vocabulary is emitted whole and is not
  // cached.
  if (ignore_merges_) {
    if (auto id = vocab_.find(word)) {
      out.push_back(*id);
      return;
    }
  }
  const bool cacheable = word.size() < kCacheMaxWord;
  if (cacheable) {
    // Lookups share the lock, and misses are computed outside it. Two threads may encode the same
    // word; the second emplace then inserts nothing.
    std::shared_lock lock(cache_mu_);
    if (auto it = cache_.find(word); it != cache_.end()) {
      out.insert(out.end(), it->second.begin(), it->second.end());
      return;
    }
  }
  std::vector<std::uint32_t> ids;
  merge_word(word, ids);
  out.insert(out.end(), ids.begin(), ids.end());
  if (cacheable) {
    std::unique_lock lock(cache_mu_);
    // Once the cache is full, words are still encoded but no longer stored.
    if (cache_.size() < kCacheCapacity) cache_.emplace(std::string(word), std::move(ids));
  }
}

namespace {

// One node of a doubly linked list laid over the vector. prev and next are indices, with -1 at
// either end.
struct Symbol {
  std::uint32_t id;
  std::int32_t prev;
  std::int32_t next;
  std::uint32_t len;  // bytes of the original word; 0 once merged away
};

// A proposed merge of the symbol at pos with its right neighbour into id.
struct Candidate {
  std::uint32_t rank;
  std::uint32_t pos;
  std::uint32_t id;
  // Lowest rank first, then leftmost.
  bool operator<(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
};

}  // namespace

void Bpe::merge_word(std::string_view w, std::vector<std::uint32_t>& ids) const {
  std::vector<Symbol> sym;
  sym.reserve(w.size());
  auto add = [&](std::uint32_t id, std::uint32_t len) {
    auto n = static_cast<std::int32_t>(sym.size());
    sym.push_back({id, n - 1, -1, len});
    if (n > 0) sym[n - 1].next = n;
  };
  bool unk = false;  // an unknown token is pending
  std::uint32_t unk_id = 0, unk_len = 0;
  std::string scratch;
  const bool affixes = !prefix_.empty() || !suffix_.empty();
  for (std::size_t i = 0; i < w.size();) {
    std::size_t start = i;
    // Takes one UTF-8 character by its lead byte. A sequence cut off by the end of the word is
    // taken as one byte.
    std::size_t n = utf8::seq_len(static_cast<unsigned char>(w[i]));
    if (i + n > w.size()) n = 1;
    i += n;
    std::string_view s = w.substr(start, n);
    // Every character except the first gets the prefix, and the last also gets the suffix. With
    // the prefix "##", "abc" is looked up as "a", "##b", "##c".
    if (affixes) {
      scratch.clear();
      if (start != 0) scratch += prefix_;
      scratch += s;
      if (i == w.size()) scratch += suffix_;
      s = scratch;
    }
    auto byte_len = static_cast<std::uint32_t>(n);
    // A known character first flushes the pending unknown, which keeps the order of symbols.
    if (auto id = vocab_.find(s)) {
      if (unk) {
        add(unk_id, unk_len);
        unk = false;
      }
      add(*id, byte_len);
      continue;
    }
    if (byte_fallback_) {
      // Byte fallback applies only if every byte of the character has a byte token; otherwise the
      // unknown token is used.
      bool ok = all_bytes_;
      if (!ok) {
        ok = true;
        for (unsigned char b : s) {
          static const char hex[] = "0123456789ABCDEF";
          char name[6] = {'<', '0', 'x', hex[b >> 4], hex[b & 15], '>'};
          if (!vocab_.find(std::string_view(name, 6))) {
            ok = false;
            break;
          }
        }
      }
      if (ok) {
        // Only byte tokens of the vocabulary: ids found above or by name.
        for (unsigned char b : s) {
          static const char hex[] = "0123456789ABCDEF";
          char name[6] = {'<', '0', 'x', hex[b >> 4], hex[b & 15], '>'};
          add(all_bytes_ ? byte_ids_[b] : *vocab_.find(std::string_view(name, 6)), 1);
        }
        // The pending unknown stays pending, as the reference leaves it.
        continue;
      }
    }
    // Without an unk_token the character is dropped. With fuse_unk, consecutive unknown characters
    // share one symbol whose len covers all their bytes.
    if (unk_token_) {
      auto uid = vocab_.find(*unk_token_);
      if (!uid) throw Error("unknown token '" + *unk_token_ + "' is not in the vocabulary");
      if (unk && fuse_unk_) {
        unk_len += byte_len;
      } else {
        if (unk) add(unk_id, unk_len);
        unk = true;
        unk_id = *uid;
        unk_len = byte_len;
      }
    }
  }
  if (unk) add(unk_id, unk_len);

  // Apply merges lowest rank first; a queue entry whose pair has changed
  // since it was pushed is skipped.
  std::vector<Candidate> queue;
  queue.reserve(sym.size());
  std::uint32_t rank, id;
  // Seeds the heap with every adjacent pair that has a merge.
  for (std::size_t k = 0; k + 1 < sym.size(); ++k)
    if (merges_.find(sym[k].id, sym[k + 1].id, rank, id)) queue.push_back({rank, static_cast<std::uint32_t>(k), id});
  std::make_heap(queue.begin(), queue.end());
  while (!queue.empty()) {
    std::pop_heap(queue.begin(), queue.end());
    Candidate top = queue.back();
    queue.pop_back();
    Symbol& cur = sym[top.pos];
    // Skips entries whose left symbol is dead or has no right neighbour.
    if (cur.len == 0 || cur.next < 0) continue;
    auto next_pos = static_cast<std::size_t>(cur.next);
    Symbol right = sym[next_pos];
    // Re-checking the current pair drops entries whose neighbours changed into a pair that does
    // not merge into the same id.
    if (!merges_.find(cur.id, right.id, rank, id) || id != top.id) continue;
    cur.id = top.id;
    // The left symbol absorbs the right one and keeps its index. The right symbol is marked dead
    // with len 0 and unlinked.
    cur.len += right.len;
    cur.next = right.next;
    sym[next_pos].len = 0;
    if (right.next >= 0) sym[static_cast<std::size_t>(right.next)].prev = static_cast<std::int32_t>(top.pos);
    // The merged symbol forms new pairs with both neighbours. Entries pushed earlier for those
    // positions are filtered by the check above.
    if (cur.prev >= 0) {
      const Symbol& p = sym[static_cast<std::size_t>(cur.prev)];
      if (merges_.find(p.id, cur.id, rank, id)) {
        queue.push_back({rank, static_cast<std::uint32_t>(cur.prev), id});
        std::push_heap(queue.begin(), queue.end());
      }
    }
    if (cur.next >= 0) {
      const Symbol& nx = sym[static_cast<std::size_t>(cur.next)];
      if (merges_.find(cur.id, nx.id, rank, id)) {
        queue.push_back({rank, top.pos, id});
        std::push_heap(queue.begin(), queue.end());
      }
    }
  }
  // Emits live symbols in vector order, which equals list order because merges keep the left
  // index.
  for (const auto& s : sym)
    if (s.len != 0) ids.push_back(s.id);
}

}  // namespace kivo::tok
