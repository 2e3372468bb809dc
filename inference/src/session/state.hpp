// What a sequence carries from one token pass to the next (the decode
// state), and the buffers one prompt pass recycles between its products.
#pragma once

#include <cstddef>
#include <optional>
#include <unordered_map>
#include <vector>

#include "session/weights.hpp"

namespace kivo {

struct AttnKindHash {
  std::size_t operator()(AttnKind k) const noexcept { return static_cast<std::size_t>(k); }
};

struct DecodeState {
  std::vector<std::vector<float>> k_cache;  // per layer: positions x kv_dim
  std::vector<std::vector<float>> v_cache;  // per layer: positions x kv_dim
  std::unordered_map<AttnKind, std::size_t, AttnKindHash> kv_producers;
  std::vector<std::optional<std::vector<float>>> conv_state;   // per layer (recurrent mixers)
  std::vector<std::optional<std::vector<float>>> delta_state;  // per layer (DeltaNet)
  std::size_t position = 0;
};

// Buffers of a prompt pass's products handed from one product to the next,
// so a long prompt does not fault in and zero fresh pages for each of them.
// Only large buffers are kept, and only during one pass (emptied at its end).
class ScratchPool {
 public:
  static constexpr std::size_t kMinFloats = std::size_t{1} << 15;
  // n floats with unspecified contents: the caller overwrites every one.
  std::vector<float> take(std::size_t n);
  // Keeps v for a later take when it is large; frees it otherwise.
  void give(std::vector<float>&& v);
  void clear() noexcept { spare_.clear(); }

 private:
  std::vector<std::vector<float>> spare_;
};

}  // namespace kivo
