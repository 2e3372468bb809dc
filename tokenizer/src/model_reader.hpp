// Reads a tokenizer.json text into a DOM, except for the two bulky members
// model.vocab and model.merges, which go straight into the model's tables:
// building a tree of a few hundred thousand small nodes only to copy it out
// again would double the load time.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bpe.hpp"
#include "components.hpp"

namespace kivo::tok {

struct ModelTables {
  bool has_vocab = false;  // model.vocab was an object and is in `vocab`
  Vocab vocab;
  bool has_merges = false;  // model.merges was an array and is in `merges`
  std::vector<std::pair<std::string, std::string>> merges;
};

// Throws Error (invalid JSON, or a vocabulary or merge entry of the wrong
// form). The captured members are left as null in the returned DOM.
Json read_definition(std::string_view text, ModelTables& tables);

}  // namespace kivo::tok
