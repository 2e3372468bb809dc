#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <dlfcn.h>
#include <unistd.h>

namespace kivo::testing {

namespace {
// Machines without a GPU may still have the CUDA runtime, which every model
// load in automatic mode opens and closes again while probing. Its start-up
// code keeps allocations in its own statics; once unloaded they look leaked
// to the leak checker. Pinning the libraries for the test process keeps
// those statics (and the frames naming them) alive.
struct PinCudaRuntime {
  PinCudaRuntime() {
    for (const char* name : {"libcudart.so.12", "libcudart.so", "libcublas.so.12", "libcublas.so"})
      dlopen(name, RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
  }
} const pin_cuda_runtime;
}  // namespace

std::filesystem::path fixtures_dir() {
  std::filesystem::path p = std::filesystem::path(KIVO_SHARED_DIR) / "fixtures";
  std::error_code ec;
  return std::filesystem::is_directory(p, ec) ? p : std::filesystem::path{};
}

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    auto candidate = base / ("kivo-test-" + std::to_string(::getpid()) + "-" +
                             std::to_string(counter.fetch_add(1)));
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + p.string());
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace kivo::testing
