/*
 * Checks AlignedBuffer for sizes from one float to over three million. Data is 64-byte aligned and
 * zero-filled, and 2 MiB aligned once the byte size reaches kHugeThresholdBytes. A move leaves the
 * source empty. A shared copy_of buffer can be viewed as a float span, size zero is empty, and an
 * impossible size throws bad_alloc.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "kivo/kernel/aligned.hpp"

namespace kivo {
namespace {

TEST(AlignedBuffer, AlignedZeroedAndMovable) {
  for (std::size_t n : {std::size_t{1}, std::size_t{15}, std::size_t{1000}, (std::size_t{3} << 20) + 5}) {
    AlignedBuffer b(n);
    ASSERT_EQ(b.size(), n);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % 64, 0u);
    EXPECT_EQ(b.huge(), n * sizeof(float) >= AlignedBuffer::kHugeThresholdBytes);
    if (b.huge()) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % (1u << 21), 0u);
    }
    EXPECT_EQ(b[0], 0.0f);
    EXPECT_EQ(b[n - 1], 0.0f);
    b[n - 1] = 2.0f;
    AlignedBuffer moved = std::move(b);
    EXPECT_EQ(moved[n - 1], 2.0f);
    EXPECT_TRUE(b.empty());
  }
  const std::vector<float> src = {1, 2, 3};
  const auto shared = std::make_shared<const AlignedBuffer>(AlignedBuffer::copy_of(src));
  std::span<const float> view = *shared;
  EXPECT_EQ(std::vector<float>(view.begin(), view.end()), src);
  EXPECT_TRUE(AlignedBuffer(0).empty());
  // 1 << 62 floats would need 2^64 bytes, more than any address space can hold.
  EXPECT_THROW(AlignedBuffer(std::size_t{1} << 62), std::bad_alloc);
}

}  // namespace
}  // namespace kivo
