/*
 * Reports the default TBB thread count as a size, never less than one.
 */
#include "kivo/kernel/parallel.hpp"

#include <tbb/info.h>

namespace kivo::par {

std::size_t concurrency() {
  int n = tbb::info::default_concurrency();
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

}  // namespace kivo::par
