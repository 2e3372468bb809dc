// The library's bundle writer: what it writes loads through the engine's
// loader and decodes back exactly, and a bundle appears whole or not at all.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <set>

#include "format/bundle.hpp"
#include "convert/bundle_file_writer.hpp"
#include "bundle_writer.hpp"  // the tests' own f16 rounding, an independent reference
#include "kivo/kernel/error.hpp"
#include "expect_error.hpp"
#include "convert/quantize.hpp"
#include "test_paths.hpp"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Lists only the names directly inside `dir`, with no recursion, so a test can assert exactly
// which entries a writer left behind, including any stray temporary directory.
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> s;
  for (const auto& e : fs::directory_iterator(dir)) s.insert(e.path().filename().string());
  return s;
}

using testing::expect_error;

// Copies the decoded floats into a plain vector so the checks below work on values and not on the
// LoadedWeight.
std::vector<float> loaded(const Bundle& b, const std::string& name) {
  const LoadedWeight w = b.weight_loaded(name);
  return {w.data.data(), w.data.data() + w.data.size()};
}

TEST(BundleFileWriter, WrittenBundleLoadsAndDecodesBack) {
  TempDir tmp;
  const fs::path out = tmp / "qwen3-0.6b_test";
  const std::vector<float> raw = {1.0f, -0.0f, 3.25e-8f, std::numeric_limits<float>::infinity(),
                                  std::numeric_limits<float>::quiet_NaN(), -7.5f};
  const std::vector<float> half = {0.1f, -2.0f / 3.0f, 1e-7f, 65504.0f, 1e6f, -1e6f};
  // 12 rows by 16 columns gives 192 values, a smooth sine pattern within ±0.1, which is input for
  // the 4-bit codebook encoder.
  std::vector<float> matrix(12 * 16);
  for (std::size_t i = 0; i < matrix.size(); ++i) matrix[i] = std::sin(0.37f * static_cast<float>(i)) * 0.1f;
  testing::write_file(tmp / "tok.json", "{\"model\":{}}");

  std::uint64_t first_len = 0;
  double half_rel = -1;
  EncodedTensor cb_copy;
  {
    nlohmann::json cfg = testing::small_bundle_config();
    cfg["group_size_default"] = 7;
    BundleFileWriter w(out, cfg);
    EncodedTensor a = encode_raw_f32(std::vector<std::uint64_t>{2, 3}, raw);
    // Read before the move, because the writer takes ownership of `a`.
    first_len = a.bytes.size();
    w.append("a", std::move(a));
    EncodedTensor h = encode_raw_f16(std::vector<std::uint64_t>{6}, half);
    half_rel = h.rel_rms;
    w.append("h", std::move(h));
    CodebookOptions o;
    o.bits = 4, o.group_size = 4, o.rotate = true, o.seed = 0xFEDCBA9876543210ull;
    cb_copy = encode_codebook(12, 16, matrix, o);
    w.append("m", EncodedTensor(cb_copy));
    w.copy_file(tmp / "tok.json", "tokenizer.json");
    w.config()["quantization"] = "q4_group";
    // Tensors are packed back to back: the raw `a` bytes, then 6 f16 values × 2 bytes = 12, then
    // the codebook bytes.
    EXPECT_EQ(w.bytes_written(), first_len + 12 + cb_copy.bytes.size());
    // Everything is written to a temporary directory, and `out` first appears at commit.
    EXPECT_FALSE(fs::exists(out)) << "nothing visible before commit";
    w.commit();
  }
  EXPECT_EQ(entries(out), (std::set<std::string>{"config.json", "weight.bin", "tokenizer.json"}));
  // After commit, tmp holds only the bundle and the source file, so the temporary directory was
  // moved into place or removed.
  EXPECT_EQ(entries(tmp.path()), (std::set<std::string>{"qwen3-0.6b_test", "tok.json"})) << "no temporary left";
  EXPECT_EQ(fs::file_size(out / "weight.bin"), first_len + 12 + cb_copy.bytes.size());

  const Bundle b = load_bundle(out);
  EXPECT_EQ(b.quantization, "q4_group");
  EXPECT_EQ(b.group_size_default, 7u);
  const std::vector<float> a = loaded(b, "a");
  ASSERT_EQ(a.size(), raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i)
    EXPECT_EQ(std::bit_cast<std::uint32_t>(a[i]), std::bit_cast<std::uint32_t>(raw[i])) << i;
  const std::vector<float> h = loaded(b, "h");
  ASSERT_EQ(h.size(), half.size());
  // Only the four in-range values are compared, through the tests' own f16 rounding; the two
  // out-of-range ones are checked for saturation below.
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_EQ(testing::f32_to_f16_bits(h[i]), testing::f32_to_f16_bits(half[i])) << i;
  EXPECT_EQ(h[4], 65504.0f) << "beyond the f16 range saturates";
  EXPECT_EQ(h[5], -65504.0f);
  // The relative RMS error over all six values, saturated ones included, must equal the rel_rms
  // the encoder reported for `h`.
  double he2 = 0, hr2 = 0;
  for (std::size_t i = 0; i < half.size(); ++i) {
    he2 += (static_cast<double>(h[i]) - half[i]) * (static_cast<double>(h[i]) - half[i]);
    hr2 += static_cast<double>(half[i]) * half[i];
  }
  EXPECT_NEAR(half_rel, std::sqrt(he2 / hr2), 1e-12);
  const std::vector<float> m = loaded(b, "m");
  ASSERT_EQ(m.size(), matrix.size());
  double e2 = 0, r2 = 0;
  for (std::size_t i = 0; i < m.size(); ++i) {
    e2 += (static_cast<double>(m[i]) - matrix[i]) * (static_cast<double>(m[i]) - matrix[i]);
    r2 += static_cast<double>(matrix[i]) * matrix[i];
  }
  // The loader's decode of the codebook tensor must reproduce the encoder's own error to 1e-9,
  // which shows both sides reconstruct the same values.
  EXPECT_NEAR(std::sqrt(e2 / r2), cb_copy.rel_rms, 1e-9);
}

// Each kind of pre-existing path is refused when the writer is constructed. A dangling link still
// counts as existing, so a check that follows links would let it through.
TEST(BundleFileWriter, RefusesAnExistingOutputAndLeavesNothing) {
  struct Case {
    const char* what;
    void (*make)(const fs::path&);
  };
  const Case cases[] = {
      {"empty directory", [](const fs::path& p) { fs::create_directory(p); }},
      {"regular file", [](const fs::path& p) { testing::write_file(p, "x"); }},
      {"dangling link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "nowhere", p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path out = tmp / "out";
    c.make(out);
    // The constructor itself throws, so no writer object and no temporary directory ever exist.
    const EngineError e = expect_error([&] { BundleFileWriter w(out, testing::small_bundle_config()); });
    EXPECT_EQ(e.kind(), ErrorKind::Io);
    // The message must name the refused path.
    EXPECT_NE(e.message().find(out.string()), std::string::npos) << e.message();
    EXPECT_EQ(entries(tmp.path()), std::set<std::string>{"out"});
  }
  // The parent must exist; nothing is created on the way.
  TempDir tmp;
  // The parent directory "no" does not exist; the writer fails with Io and creates neither "no"
  // nor anything inside it.
  const EngineError e =
      expect_error([&] { BundleFileWriter w(tmp / "no" / "out", testing::small_bundle_config()); });
  EXPECT_EQ(e.kind(), ErrorKind::Io);
  EXPECT_TRUE(entries(tmp.path()).empty());
}

TEST(BundleFileWriter, UncommittedOrLateConflictLeavesNoTrace) {
  TempDir tmp;
  const std::vector<float> v(64, 0.5f);
  {
    // This writer is never committed, so its destructor must remove the temporary directory
    // together with the weight.bin already written to it.
    BundleFileWriter w(tmp / "out", testing::small_bundle_config());
    w.append("v", encode_raw_f32(std::vector<std::uint64_t>{64}, v));
    // append writes the tensor bytes straight to weight.bin in the temporary directory.
    EXPECT_TRUE(fs::exists(w.temp_dir() / "weight.bin"));
  }
  EXPECT_TRUE(entries(tmp.path()).empty());

  // A directory that appears before commit is never replaced, even empty.
  {
    BundleFileWriter w(tmp / "out/", testing::small_bundle_config());  // a trailing separator names the same directory
    w.append("v", encode_raw_f32(std::vector<std::uint64_t>{64}, v));
    // The target appears after construction but before commit, so commit must refuse it rather
    // than replace it.
    fs::create_directory(tmp / "out");
    const EngineError e = expect_error([&] { w.commit(); });
    EXPECT_NE(e.message().find("already exists"), std::string::npos) << e.message();
    // After a failed commit the writer refuses any further append.
    EXPECT_THROW(w.append("w", encode_raw_f32(std::vector<std::uint64_t>{64}, v)), EngineError);
  }
  EXPECT_EQ(entries(tmp.path()), std::set<std::string>{"out"});
  // The directory created by the test survives empty, and nothing of the writer's remains.
  EXPECT_TRUE(entries(tmp / "out").empty());
}

TEST(BundleFileWriter, RefusesWhatWouldWriteABadBundle) {
  TempDir tmp;
  const std::vector<float> v(32, 0.25f);
  testing::write_file(tmp / "side", "x");
  BundleFileWriter w(tmp / "out", testing::small_bundle_config());
  w.append("v", encode_raw_f32(std::vector<std::uint64_t>{32}, v));
  // A second tensor named "v" is refused as InvalidParam.
  EXPECT_EQ(expect_error([&] { w.append("v", encode_raw_f32(std::vector<std::uint64_t>{32}, v)); }).kind(),
            ErrorKind::InvalidParam);
  EncodedTensor bad = encode_raw_f32(std::vector<std::uint64_t>{32}, v);
  // The entry's data offsets are changed so they no longer describe the bytes that were encoded.
  bad.entry["offsets"]["data"] = {64, 128};
  EXPECT_EQ(expect_error([&] { w.append("bad", std::move(bad)); }).kind(), ErrorKind::InvalidParam);
  // Refused names: empty names, dot names, names that climb out of the bundle or into a
  // subdirectory, and the two files the writer produces itself.
  for (const char* name : {"", ".", "..", "../escape", "a/b", "config.json", "weight.bin"})
    EXPECT_EQ(expect_error([&] { w.copy_file(tmp / "side", name); }).kind(), ErrorKind::InvalidParam) << name;
  // A source file that does not exist is an Io error, and its message names the missing path.
  const EngineError missing = expect_error([&] { w.copy_file(tmp / "absent", "tokenizer.json"); });
  EXPECT_EQ(missing.kind(), ErrorKind::Io);
  EXPECT_NE(missing.message().find("absent"), std::string::npos);

  // A bundle-wide seed overrides each tensor's: only a matching one is accepted.
  w.config()["hadamard_seed"] = 5;
  CodebookOptions o;
  o.bits = 2, o.group_size = 4, o.rotate = true, o.seed = 7;
  EXPECT_EQ(expect_error([&] { w.append("r7", encode_codebook(8, 4, v, o)); }).kind(), ErrorKind::InvalidParam);
  o.seed = 5;
  w.append("r5", encode_codebook(8, 4, v, o));
  w.commit();
  // commit works only once; a second call is InvalidParam.
  EXPECT_EQ(expect_error([&] { w.commit(); }).kind(), ErrorKind::InvalidParam);
  const Bundle b = load_bundle(tmp / "out");
  // Only "v" and "r5" were accepted, so the loaded bundle holds exactly those two tensors.
  EXPECT_EQ(b.tensors.size(), 2u);
}

}  // namespace
}  // namespace kivo
