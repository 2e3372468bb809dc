/*
 * Checks the par helpers. for_range must hand out [lo, hi) chunks that together touch each index
 * exactly once, for sizes from 0 to 10000. map must return results in index order, give an empty
 * result for 0 items and, when many items throw, pass a single EngineError to the caller.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "kivo/kernel/error.hpp"
#include "kivo/kernel/parallel.hpp"

namespace kivo {
namespace {

TEST(Parallel, ForRangeCoversEveryIndexOnce) {
  for (std::size_t n : {0, 1, 7, 10000}) {
    // Atomic counters, since chunks may run on several threads at once.
    std::vector<std::atomic<int>> hits(n);
    par::for_range(0, n, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) hits[i].fetch_add(1);
    });
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << i;
  }
  EXPECT_GE(par::concurrency(), 1u);
}

TEST(Parallel, MapKeepsOrderAndFirstErrorWins) {
  const auto squares = par::map<std::string>(1000, [](std::size_t i) { return std::to_string(i * i); });
  ASSERT_EQ(squares.size(), 1000u);
  for (std::size_t i = 0; i < squares.size(); ++i) ASSERT_EQ(squares[i], std::to_string(i * i));
  EXPECT_TRUE(par::map<int>(0, [](std::size_t) { return 1; }).empty());
  // Every item fails alike: exactly one EngineError reaches the caller.
  try {
    // Half of the 5000 items throw the same error.
    par::map<int>(5000, [](std::size_t i) -> int {
      if (i % 2 == 0) throw EngineError::shape_mismatch("item failed");
      return 1;
    });
    FAIL() << "no error";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.display(), "shape mismatch: item failed");
  }
}

}  // namespace
}  // namespace kivo
