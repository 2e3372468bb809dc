// Where tests find shared fixtures, and a scratch directory that cleans up.
#pragma once

#include <cctype>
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

// The model fixtures (…/fixtures/models/<name>), one per family.
inline constexpr const char* kFixtureModels[] = {
    "qwen3-0.6b_tiny",     "gemma-3-1b-it_tiny", "gemma-3n-e2b-it_tiny", "gemma-4-e2b-it_tiny",
    "lfm2-350m_tiny",      "lfm2-8b-a1b_tiny",   "qwen3.5-0.8b_tiny"};

// A fixture name as a test name (gtest allows only letters, digits and _).
inline std::string test_name_of(std::string name) {
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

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
