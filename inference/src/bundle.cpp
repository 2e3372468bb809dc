/*
 * load_bundle throws a format EngineError for every directory, naming it.
 */
#include "bundle.hpp"

#include "error.hpp"

namespace kivo {

Bundle load_bundle(const std::filesystem::path& dir) {
  throw EngineError::format("missing config.json in " + dir.string());
}

}  // namespace kivo
