// The EngineError a call throws, for tests that check its kind and text.
#pragma once

#include <gtest/gtest.h>

#include "kivo/kernel/error.hpp"

namespace kivo::testing {

// Runs fn and returns what it threw; records a failure (and returns a
// placeholder) when it threw nothing.
template <class Fn>
EngineError expect_error(Fn&& fn) {
  try {
    fn();
  } catch (const EngineError& e) {
    return e;
  }
  ADD_FAILURE() << "no EngineError thrown";
  return EngineError::io("none");
}

}  // namespace kivo::testing
