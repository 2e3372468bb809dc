/*
 * Supports tests with three helpers: locating the shared fixtures under KIVO_SHARED_DIR, creating
 * uniquely named scratch directories in the system temp directory that are removed on destruction,
 * and writing byte strings to files.
 */
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace kivo::testing {

std::filesystem::path fixtures_dir() {
  std::filesystem::path p = std::filesystem::path(KIVO_SHARED_DIR) / "fixtures";
  std::error_code ec;
  // The error_code overload turns a missing or unreadable path into an empty result instead of an
  // exception.
  return std::filesystem::is_directory(p, ec) ? p : std::filesystem::path{};
}

TempDir::TempDir() {
  // One counter is shared by every TempDir in the process, and the process id separates concurrent
  // test processes. create_directory returns false when the name already exists, so the loop moves
  // on to the next number.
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
  // The error_code form keeps the destructor from throwing if removal fails.
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  // trunc replaces any earlier contents, and a file that cannot be opened raises runtime_error
  // naming the path.
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + p.string());
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace kivo::testing
