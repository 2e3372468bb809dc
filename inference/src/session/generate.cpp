/*
 * Greedy text generation over a Session, plus the helpers a host calls around it: encoding,
 * detokenising, a mean-pooled text embedding and the speech entry. generate fills the decode state
 * from the prompt, with one batched pass for two or more ids or a single step otherwise. It then
 * repeatedly takes the argmax logit and feeds it back until a stop id or max_tokens. A
 * GenerationScope guard ties the session's decode_state and profile refresh to each call, so both
 * are handled on return and on exception. Encoding prefers the session tokenizer and falls back to
 * encode_naive when it is absent, throws EngineError or returns no ids.
 */
#include "session/generate.hpp"

#include <cmath>
#include <limits>

#include "kivo/kernel/error.hpp"
#include "session/multimodal.hpp"
#include "profile.hpp"
#include "model/tokenizer.hpp"

namespace kivo {

namespace {

// Whatever way a generation ends, the profile is refreshed (when on) and the
// decode state leaves the session, so nothing of one request reaches the next.
class GenerationScope {
 public:
  // The scope keeps only a reference, so the session must outlive it; generate creates it as a
  // local for exactly that reason.
  explicit GenerationScope(Session& s) noexcept : s_(s) {}
  GenerationScope(const GenerationScope&) = delete;
  GenerationScope& operator=(const GenerationScope&) = delete;
  ~GenerationScope() {
    if (s_.profiling) refresh_engine_profile(s_.profile, s_.backend, s_.timings);
    s_.decode_state.reset();
  }

 private:
  Session& s_;
};

// Without a tokenizer, id 0 is the only stop id.
bool is_stop_id(const Session& s, std::uint32_t id) {
  return s.tokenizer ? s.tokenizer->is_stop(id) : id == 0;
}

}  // namespace

std::uint32_t argmax_logit(std::span<const float> logits) noexcept {
  // Starting at -infinity means all -infinity or all-NaN logits also fall through to index 0,
  // since no entry compares strictly greater.
  float best = -std::numeric_limits<float>::infinity();
  std::uint32_t best_id = 0;
  for (std::size_t i = 0; i < logits.size(); ++i) {
    // A strict comparison keeps the lowest index on ties and never takes NaN.
    if (logits[i] > best) {
      best = logits[i];
      best_id = static_cast<std::uint32_t>(i);
    }
  }
  return best_id;
}

std::vector<std::uint32_t> encode_text(const Session& s, std::string_view text) {
  if (s.tokenizer) {
    try {
      std::vector<std::uint32_t> ids = s.tokenizer->encode(text);
      // An empty id list from the tokenizer is treated like a failure and also falls through to
      // encode_naive.
      if (!ids.empty()) return ids;
    } catch (const EngineError&) {
      // A text the tokenizer cannot take still gets ids: the byte fallback.
    }
  }
  return encode_naive(text, s.config.vocab_size);
}

std::vector<std::uint32_t> encode_chat(const Session& s, const std::vector<ChatTurn>& turns) {
  ChatFormat format = s.rules.chat;
  // The tokenizer's family hint overrides the rules' chat format only when the rules allow it and
  // the tokenizer actually reports a family.
  if (s.tokenizer && s.rules.chat_from_tokenizer) {
    if (auto hint = s.tokenizer->chat_family_hint()) format = chat_format_of(*hint);
  }
  return encode_text(s, apply_chat_template(format, turns));
}

std::string decode_tokens(const Session& s, std::span<const std::uint32_t> ids) {
  if (!s.tokenizer) return decode_placeholders(ids);
  return strip_assistant_visible(s.tokenizer->decode_opts(ids, /*skip_special=*/false));
}

Generation generate(Session& s, std::span<const std::uint32_t> prompt, const GenerateOptions& opts) {
  // GenerateOptions defaults max_tokens to 0, so a caller that never sets it is refused here
  // before any state is touched.
  if (opts.max_tokens == 0) throw EngineError::invalid_param("max_tokens must be > 0");
  std::vector<std::uint32_t> ids(prompt.begin(), prompt.end());
  // An empty prompt becomes the single id 1, so the first pass always has an input.
  if (ids.empty()) ids.push_back(1);

  // The previous request's state is released before the fresh one is built, so the two never
  // coexist.
  s.decode_state.reset();
  s.decode_state = fresh_decode_state(s);
  // Built after the fresh state exists; from here any throw from a forward pass still clears
  // decode_state and refreshes the profile.
  GenerationScope scope(s);
  s.timings = SessionTimings{};
  Stopwatch prefill_clock;

  std::vector<float> logits;
  if (ids.size() >= 2) {
    // The batched pass works on a state of its own; the slot gets it back
    // for the token steps.
    DecodeState state = std::move(*s.decode_state);
    // While forward_batch runs, the slot is empty; if it throws, the state dies with the local and
    // the slot stays empty.
    s.decode_state.reset();
    logits = forward_batch(s, state, ids);
    s.decode_state = std::move(state);
  } else {
    logits = forward_step(s, ids.front());
  }
  if (s.profiling) s.timings.prefill_ms = prefill_clock.elapsed_ms();

  Stopwatch decode_clock;
  Generation out;
  // Trace with max_tokens 2: step 0 picks a, keeps it, runs a forward step, step becomes 1; then
  // picks b, keeps it, runs a step, step becomes 2 and the loop ends. At most max_tokens ids are
  // kept, and the last forward step's logits go unused.
  for (std::uint64_t step = 0;;) {
    const std::uint32_t id = argmax_logit(logits);
    // The stop id is neither kept nor fed forward.
    if (is_stop_id(s, id)) break;
    out.tokens.push_back(id);
    logits = forward_step(s, id);
    if (++step == opts.max_tokens) break;
  }
  if (s.profiling) s.timings.decode_ms = decode_clock.elapsed_ms();

  out.text = decode_tokens(s, out.tokens);
  return out;
}

// The embedding is the mean of the token-embedding rows of the encoded text; ids at or above
// vocab_size wrap by modulo onto a row.
std::vector<float> embed_text(const Session& s, std::string_view text) {
  const std::vector<std::uint32_t> ids = encode_text(s, text);
  const std::uint64_t hidden = s.config.hidden_size;
  const std::uint64_t vocab = s.config.vocab_size;
  std::vector<float> v(hidden, 0.0f);
  // A zero hidden size returns the empty vector before any table access.
  if (hidden == 0) return v;
  check_embedding_rows(s, vocab, hidden, /*nonempty=*/true);
  std::vector<float> row(hidden);
  for (std::uint32_t id : ids) {
    table_row(s.weights.embed, id % vocab, row);
    for (std::size_t k = 0; k < hidden; ++k) v[k] += row[k];
  }
  // Example: two ids whose rows are [1, 2] and [3, 4] sum to [4, 6] and scale by 0.5 to [2, 3].
  const float inv = 1.0f / static_cast<float>(ids.size());
  for (float& x : v) x *= inv;
  return v;
}

std::string transcribe_pcm16le(const Session& s, std::span<const std::uint8_t> pcm) {
  // Only the vocabulary size is taken from the session.
  return asr_transcribe_pcm16le(pcm, s.config.vocab_size);
}

}  // namespace kivo
