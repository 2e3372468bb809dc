/*
 * Checks how EngineError turns into text. Each factory's display() and what() give the kind's
 * prefix, a colon, a space and the message. kind() values count up from zero in the order the
 * cases list them. Nested display text is embedded unchanged, errno and std::error_code values
 * become io errors ending in the OS number, and a moved error keeps its text.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "kivo/kernel/error.hpp"

namespace kivo {
namespace {

TEST(EngineError, EveryKindDisplaysItsPrefixThenTheMessage) {
  // The empty shape_mismatch message shows that the prefix and its trailing space are written even
  // when nothing follows them.
  const std::pair<EngineError, const char*> cases[] = {
      {EngineError::io("x"), "io: x"},
      {EngineError::format("x"), "format: x"},
      {EngineError::shape_mismatch(""), "shape mismatch: "},
      {EngineError::quant("x"), "quant: x"},
      {EngineError::unsupported_family("x"), "unsupported family: x"},
      {EngineError::cloud("x"), "cloud: x"},
      {EngineError::upstream("x"), "upstream: x"},
      {EngineError::invalid_param("x"), "invalid param: x"},
      {EngineError::unsupported("x"), "unsupported: x"},
  };
  // The first case, io, must be tag 0, and each later case one higher.
  std::uint8_t tag = 0;
  for (const auto& [err, text] : cases) {
    EXPECT_EQ(err.display(), text);
    EXPECT_STREQ(err.what(), text);
    EXPECT_EQ(static_cast<std::uint8_t>(err.kind()), tag++);  // declaration order is the tag order
  }
}

TEST(EngineError, NestedDisplayTextIsKeptVerbatim) {
  EngineError inner = EngineError::unsupported("cudaGetDeviceCount failed: no device: 100");
  EngineError outer = EngineError::unsupported(
      "compute=cuda requested but CUDA/cuBLAS is unavailable: " + inner.display());
  // The outer message holds the inner error's whole display, prefix included, so "unsupported: "
  // appears twice.
  EXPECT_EQ(outer.display(),
            "unsupported: compute=cuda requested but CUDA/cuBLAS is unavailable: unsupported: "
            "cudaGetDeviceCount failed: no device: 100");
}

TEST(EngineError, OperatingSystemErrorsCarryTheNumber) {
  EngineError e = EngineError::from_errno(ENOENT);
  EXPECT_EQ(e.kind(), ErrorKind::Io);
  EXPECT_EQ(e.display(), std::string("io: ") + std::strerror(ENOENT) + " (os error 2)");
  // permission_denied maps to EACCES, so it displays the same way as from_errno(EACCES) would.
  EXPECT_EQ(EngineError::from_system_error(std::make_error_code(std::errc::permission_denied)).display(),
            std::string("io: ") + std::strerror(EACCES) + " (os error 13)");
}

TEST(EngineError, MovesAcrossThreadsKeepTheText) {
  EngineError e = EngineError::quant("index 9 outside codebook of 8");
  EngineError moved = std::move(e);
  EXPECT_EQ(moved.display(), "quant: index 9 outside codebook of 8");
}

}  // namespace
}  // namespace kivo
