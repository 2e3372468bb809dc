// Cross-check against a bundle written by an encoder that is not ours: a
// misreading shared by our writer and reader cannot hide here.
#include <gtest/gtest.h>

#include <bit>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "format/bundle.hpp"
#include "test_paths.hpp"

namespace kivo {
namespace {


// Reads the whole file in binary mode, so the bytes reach the caller with no newline translation.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(FixtureBundle, EveryTensorDecodesBitForBit) {
  KIVO_REQUIRE_FIXTURES();
  const auto root = testing::fixtures_dir() / "bundles";
  const Bundle b = load_bundle(root / "qwen3-0.6b_q4_tiny");
  const auto expected = nlohmann::json::parse(slurp(root / "expected" / "qwen3-0.6b_q4_tiny.json"));
  const std::string values = slurp(root / "expected" / "qwen3-0.6b_q4_tiny.f32");
  // The .f32 file is one flat array of 4-byte floats. The JSON offsets and counts below index it
  // in elements, not bytes.
  ASSERT_EQ(values.size() % 4, 0u);

  ASSERT_EQ(b.tensors.size(), expected.size());
  std::size_t rotated = 0, raw = 0;
  for (const auto& [name, e] : expected.items()) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(b.tensors.count(name));
    const auto offset = e.at("offset").get<std::size_t>();
    const auto count = e.at("count").get<std::size_t>();
    // The slice must lie inside the value file. For example, offset 10 and count 6 need at least
    // 64 bytes.
    ASSERT_LE((offset + count) * 4, values.size());
    std::uint64_t elems = 1;
    for (const auto& d : e.at("shape")) elems *= d.get<std::uint64_t>();
    ASSERT_EQ(elems, count);

    const LoadedWeight w = b.weight_loaded(name);
    // No tensor in this bundle may come back with a rotation seed.
    EXPECT_FALSE(w.rotation_seed.has_value());
    ASSERT_EQ(w.data.size(), count);
    // Bit patterns are compared, not float values, so -0 and 0 differ and NaNs must match exactly.
    // Every mismatch is counted, but only the first three are printed.
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < count; ++i) {
      std::uint32_t want;
      std::memcpy(&want, values.data() + (offset + i) * 4, 4);
      if (std::bit_cast<std::uint32_t>(w.data[i]) != want && mismatches++ < 3)
        ADD_FAILURE() << "element " << i << ": got " << w.data[i] << ", want " << std::bit_cast<float>(want);
    }
    EXPECT_EQ(mismatches, 0u);
    // Any variant alternative other than RawTensor counts as rotated.
    if (std::holds_alternative<RawTensor>(b.tensors.at(name))) ++raw;
    else ++rotated;
  }
  // The fixture covers both kinds; a silently empty comparison would pass.
  EXPECT_GT(rotated, 20u);
  EXPECT_GT(raw, 5u);
}

}  // namespace
}  // namespace kivo
