// A model whose next token is a table lookup on the current one, for tests
// that need known generations: the layer's projections are zero (it passes
// the residual through), the embedding is the identity and the untied head
// scores exactly the listed successors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

namespace kivo::testing {

class BundleWriter;

struct SuccessorBundle {
  std::uint32_t vocab = 16;  // also the hidden size
  // The successor of every token without an edge.
  std::uint32_t fallback = 0;
  // (token, next); several edges from one token score equally (a tie).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
  // vocab x vocab embedding rows; empty: the identity. Other rows change
  // what the head sees, so only embedding tests set them.
  std::vector<float> embedding;

  // Writes config.json and weight.bin into dir, after `edit` (if any) had
  // its say. The directory name decides the model id; "nanbeige4.2-3b" is a
  // plain attention family with an untied head.
  void write(const std::filesystem::path& dir,
             const std::function<void(BundleWriter&)>& edit = {}) const;
};

}  // namespace kivo::testing
