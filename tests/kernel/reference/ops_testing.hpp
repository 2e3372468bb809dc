// Helpers for the kernel tests: bit-exact comparison and input generation.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "kivo/kernel/error.hpp"

namespace kivo::testing {

// Compares bit patterns (NaN payloads and signed zeros included).
inline ::testing::AssertionResult same_bits(std::span<const float> got, std::span<const float> want) {
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << "length " << got.size() << " != " << want.size();
  for (std::size_t i = 0; i < got.size(); ++i)
    if (std::bit_cast<std::uint32_t>(got[i]) != std::bit_cast<std::uint32_t>(want[i]))
      return ::testing::AssertionFailure()
             << "element " << i << ": got " << got[i] << " (0x" << std::hex
             << std::bit_cast<std::uint32_t>(got[i]) << ") want " << std::dec << want[i] << " (0x"
             << std::hex << std::bit_cast<std::uint32_t>(want[i]) << ")";
  return ::testing::AssertionSuccess();
}

// Uniform values in [-1, 1); with `specials`, about one in 64 is replaced by a
// NaN, an infinity, a signed zero, a subnormal or a huge value.
//
// The NaN used is the processor's default NaN (negative, quiet), the same one
// invalid operations such as inf - inf produce. When two different NaNs meet,
// which one survives depends on the operand order the compiler picked for
// that instruction, something no source code controls; with one NaN pattern
// every result is fully determined and comparable bit for bit.
inline std::vector<float> random_floats(std::size_t n, std::uint32_t seed, bool specials = false) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  const float odd[] = {-std::numeric_limits<float>::quiet_NaN(),
                       std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity(),
                       0.0f,
                       -0.0f,
                       std::numeric_limits<float>::denorm_min(),
                       -1e-40f,
                       3e38f};
  for (auto& x : v) {
    x = dist(gen);
    if (specials && gen() % 64 == 0) x = odd[gen() % std::size(odd)];
  }
  return v;
}

// Runs fn, expecting an EngineError of the given kind and exact message.
template <class Fn>
::testing::AssertionResult fails_with(Fn&& fn, ErrorKind kind, const std::string& message) {
  try {
    fn();
  } catch (const EngineError& e) {
    if (e.kind() != kind || e.message() != message)
      return ::testing::AssertionFailure()
             << "got kind " << static_cast<int>(e.kind()) << " message \"" << e.message() << "\"";
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "no error thrown";
}

}  // namespace kivo::testing
