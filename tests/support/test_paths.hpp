// Where tests find shared fixtures, and a scratch directory that cleans up.
#pragma once

#include <filesystem>
#include <string>

namespace kivo::testing {

// The shared fixtures folder (…/shared/fixtures), or empty when absent.
std::filesystem::path fixtures_dir();

// Skips the current test with a visible message when the fixtures are absent.
#define KIVO_REQUIRE_FIXTURES()                                                         \
  do {                                                                                  \
    if (::kivo::testing::fixtures_dir().empty())                                        \
      GTEST_SKIP() << "shared fixtures not found at " KIVO_SHARED_DIR "/fixtures";      \
  } while (0)

// A fresh empty directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes bytes to a file, replacing it.
void write_file(const std::filesystem::path& p, const std::string& bytes);

}  // namespace kivo::testing
