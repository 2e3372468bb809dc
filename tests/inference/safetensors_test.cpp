// The checkpoint reader: values of every float dtype exactly, sharded and
// single-file checkpoints, and every malformed file refused with the file's
// name and the fault, never read past its end.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "kivo/kernel/error.hpp"
#include "hf_checkpoint.hpp"
#include "convert/safetensors.hpp"
#include "test_paths.hpp"

namespace kivo {
namespace {

using nlohmann::json;
using testing::TempDir;
namespace fs = std::filesystem;
namespace st = safetensors;

std::string f32_bytes(std::initializer_list<float> v) {
  std::string s;
  for (float x : v) {
    const auto b = std::bit_cast<std::uint32_t>(x);
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((b >> (8 * i)) & 0xFF));
  }
  return s;
}

std::string u16_bytes(std::initializer_list<std::uint16_t> v) {
  std::string s;
  for (auto x : v) {
    s.push_back(static_cast<char>(x & 0xFF));
    s.push_back(static_cast<char>(x >> 8));
  }
  return s;
}

bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

// F16 and BF16 payloads are written as raw 16-bit patterns, not converted from floats, so each
// value's exact bit pattern is fixed by the test.
TEST(Safetensors, DecodesEveryFloatDtypeExactly) {
  TempDir tmp;
  // F16: 1, -2, smallest subnormal, largest finite, -0, +inf. BF16: the same
  // values' upper halves of f32.
  const std::string f16 = u16_bytes({0x3C00, 0xC000, 0x0001, 0x7BFF, 0x8000, 0x7C00});
  // 0x0001 here is a BF16 pattern, so it widens to the f32 bits 0x00010000, a subnormal, which is
  // not the F16 one's 2^-24.
  const std::string bf16 = u16_bytes({0x3F80, 0xC000, 0x0001, 0x7F7F, 0x8000, 0x7F80});
  // 3.4e38f sits just under the f32 maximum, and 1e-45f rounds to the smallest f32 subnormal, so
  // F32 decoding is checked at both ends of the range as well as at -0.
  const std::string f32 = f32_bytes({1.5f, -0.0f, 3.4e38f, 1e-45f});
  // The offsets follow from dtype and shape. Six 2-byte values take [0,12] and [12,24], four
  // 4-byte values take [24,40], shape [0,7] holds no elements and so gets the empty range [40,40],
  // and the scalar shape [] holds one element in [40,44]. The data is therefore 44 bytes.
  const std::string header = R"({"__metadata__":{"format":"pt"},)"
                             R"("h":{"dtype":"F16","shape":[2,3],"data_offsets":[0,12]},)"
                             R"("b":{"dtype":"BF16","shape":[6],"data_offsets":[12,24]},)"
                             R"("f":{"dtype":"F32","shape":[4],"data_offsets":[24,40]},)"
                             R"("e":{"dtype":"F32","shape":[0,7],"data_offsets":[40,40]},)"
                             R"("s":{"dtype":"F32","shape":[],"data_offsets":[40,44]}})";
  // The data section is written in the same order as the header's offsets, and the scalar's single
  // 7.0f fills its last four bytes.
  testing::write_file(tmp / "model.safetensors",
                      testing::safetensors_bytes(header, f16 + bf16 + f32 + f32_bytes({7.0f})));
  // open takes the directory, not the file. With no index present, it reads the one .safetensors
  // file found there.
  const st::Checkpoint c = st::Checkpoint::open(tmp.path());
  // Five tensors, because the __metadata__ entry is kept apart and not counted as a tensor.
  ASSERT_EQ(c.tensors().size(), 5u);
  EXPECT_EQ(c.files()[0].metadata()["format"], "pt");

  const auto h = st::to_f32(*c.find("h"));
  // 0x0001 is the smallest F16 subnormal, 2^-24, and 0x7BFF is the largest finite F16 value,
  // 65504.
  const std::vector<float> want_h = {1.0f, -2.0f, std::ldexp(1.0f, -24), 65504.0f, -0.0f, INFINITY};
  const auto b = st::to_f32(*c.find("b"));
  const std::vector<float> want_b = {1.0f, -2.0f, std::bit_cast<float>(0x00010000u), std::bit_cast<float>(0x7F7F0000u),
                                     -0.0f, INFINITY};
  // Compared by bits so that a -0 decoded as +0, or a wrong subnormal, fails; == would treat -0
  // and +0 as equal.
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_TRUE(same_bits(h[i], want_h[i])) << "F16 " << i << ": " << h[i];
    EXPECT_TRUE(same_bits(b[i], want_b[i])) << "BF16 " << i << ": " << b[i];
  }
  // The shape is reported as stored, [2,3], even though to_f32 returns the six values as one flat
  // vector.
  EXPECT_EQ(c.find("h")->shape, (std::vector<std::uint64_t>{2, 3}));
  const auto f = st::to_f32(*c.find("f"));
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(same_bits(f[i], std::vector<float>{1.5f, -0.0f, 3.4e38f, 1e-45f}[i]));
  const auto taken = st::take_f32(*c.find("b"));  // the same values, pages let go of
  for (std::size_t i = 0; i < 6; ++i) EXPECT_TRUE(same_bits(taken[i], want_b[i]));
  // A shape with a zero dimension decodes to no values at all.
  EXPECT_TRUE(st::to_f32(*c.find("e")).empty());
  // The empty shape [] counts as one element, so it yields exactly one value.
  EXPECT_EQ(st::to_f32(*c.find("s")), std::vector<float>{7.0f});
  // An unknown name returns nullptr rather than throwing.
  EXPECT_EQ(c.find("nope"), nullptr);
}

// Tensors in several files: through the index, or every file of the
// directory; the index decides which file holds a name.
TEST(Safetensors, ReadsShardedCheckpoints) {
  TempDir tmp;
  const auto one = [](const char* name, float v) {
    return testing::HfTensor{name, {1}, {v}, testing::StDtype::F32};
  };
  // "y" is written into both files with different values, 2 and 9, so the result shows which
  // file's copy was read.
  testing::write_safetensors(tmp / "a.safetensors", {one("x", 1), one("y", 2)});
  testing::write_safetensors(tmp / "b.safetensors", {one("z", 3), one("y", 9)});
  testing::write_file(tmp / "model.safetensors.index.json",
                      R"({"metadata":{},"weight_map":{"x":"a.safetensors","y":"a.safetensors","z":"b.safetensors"}})");
  // The index maps "y" to a.safetensors. The copy in b.safetensors is therefore ignored: three
  // names in total, and "y" reads 2, not 9.
  const st::Checkpoint c = st::Checkpoint::open(tmp.path());
  EXPECT_EQ(c.tensors().size(), 3u);
  EXPECT_EQ(st::to_f32(*c.find("y")), std::vector<float>{2});
  EXPECT_EQ(st::to_f32(*c.find("z")), std::vector<float>{3});
  EXPECT_EQ(c.file_of(*c.find("z")).filename(), "b.safetensors");

  // Without an index a name in two files is ambiguous.
  fs::remove(tmp / "model.safetensors.index.json");
  // With no index, every file's tensors are merged, and the second "y" must be reported with both
  // file names, a's first.
  try {
    st::Checkpoint::open(tmp.path());
    ADD_FAILURE() << "a duplicate name was accepted";
  } catch (const EngineError& e) {
    EXPECT_NE(e.message().find("\"y\" is in both a.safetensors and b.safetensors"), std::string::npos) << e.message();
  }
}

// Index faults: shard names that leave the directory, missing shards and
// names the shard does not hold.
TEST(Safetensors, RefusesBadIndexes) {
  // Each pair is an index text and a piece of the expected message. In the last case the index
  // JSON repeats the key "x", and this must be reported rather than collapsed into a single entry.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"weight_map":{"x":"../a.safetensors"}})", "not a plain file name"},
      {R"({"weight_map":{"x":"/etc/passwd"}})", "not a plain file name"},
      {R"({"weight_map":{"x":"gone.safetensors"}})", "shard gone.safetensors is missing"},
      {R"({"weight_map":{"q":"a.safetensors"}})", "a.safetensors: tensor \"q\" listed in model.safetensors.index.json"},
      {R"({"weight_map":{"x":1}})", "is not a file name"},
      {R"({"metadata":{}})", "has no weight_map object"},
      {R"({"weight_map":{"x":"a.safetensors","x":"a.safetensors"}})", "names \"x\" twice"},
  };
  // Each case gets a fresh directory holding only a.safetensors with tensor "x", so only the index
  // varies between cases.
  for (const auto& [index, want] : cases) {
    TempDir tmp;
    testing::write_safetensors(tmp / "a.safetensors", {{"x", {1}, {1.0f}, testing::StDtype::F32}});
    testing::write_file(tmp / "model.safetensors.index.json", index);
    try {
      st::Checkpoint::open(tmp.path());
      ADD_FAILURE() << "accepted " << index;
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Format) << index;
      EXPECT_NE(e.message().find(want), std::string::npos) << index << ": " << e.message();
    }
  }
  // A directory with neither an index nor any .safetensors file must fail rather than open an
  // empty checkpoint.
  TempDir empty;
  try {
    st::Checkpoint::open(empty.path());
    ADD_FAILURE() << "an empty directory was accepted";
  } catch (const EngineError& e) {
    EXPECT_NE(e.message().find("no .safetensors files"), std::string::npos) << e.message();
  }
}

// Every malformed file: a Format error naming the file and the fault.
TEST(Safetensors, RefusesMalformedFiles) {
  // A valid header with one F32 tensor of two elements in bytes [0,8]. data8 supplies exactly
  // those eight bytes, so each case breaks only what it names.
  const std::string ok = R"({"t":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
  const std::string data8(8, '\0');
  struct Case {
    std::string what;
    std::string bytes;
    std::string want;
  };
  // The length prefix is little-endian, so 0x7F in the last of the eight bytes gives 0x7F << 56 =
  // 9151314442816847872. With "{}" appended the file is 10 bytes.
  std::string huge_len(8, '\0');
  huge_len[7] = '\x7F';
  std::string long_header = testing::safetensors_bytes(ok, data8);
  // Only the low byte of the length is overwritten, which works while ok.size() + 9 stays below
  // 256 and the other seven bytes are zero.
  long_header[0] = static_cast<char>(ok.size() + 9);  // one byte past the end of the file
  // Traced limits for these cases. [8,0] ends before it starts and counts as outside the data
  // section. A negative offset is not accepted as an offset at all. 2^32 × 2^32 is 2^64 elements,
  // one past the u64 range. 2^62 F32 elements need 2^64 bytes. In the last overlap case, "b" and
  // "c" each lie inside "a" but not inside each other.
  const std::vector<Case> cases = {
      {"empty file", "", "file of 0 bytes is too short"},
      {"short length", std::string(5, '\0'), "file of 5 bytes is too short"},
      {"length beyond the file", huge_len + "{}", "header length 9151314442816847872 runs past the end of the file (10 bytes)"},
      {"length one past the end", long_header, "runs past the end of the file"},
      {"truncated data", testing::safetensors_bytes(ok, "abc"),
       "tensor \"t\" has data offsets [0, 8] outside the data section of 3 bytes"},
      {"not JSON", testing::safetensors_bytes("{\"t\":", data8), "header is not valid JSON"},
      {"not an object", testing::safetensors_bytes("[1,2]", ""), "header does not start with a JSON object"},
      {"bad UTF-8", testing::safetensors_bytes("{\"\xff\":1}", ""), "header is not valid JSON"},
      {"duplicate name",
       testing::safetensors_bytes(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"t":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})",
                                  data8),
       "header names \"t\" twice"},
      {"unknown dtype", testing::safetensors_bytes(R"({"t":{"dtype":"Q4_K","shape":[2],"data_offsets":[0,8]}})", data8),
       "tensor \"t\" has unknown dtype \"Q4_K\""},
      {"no dtype", testing::safetensors_bytes(R"({"t":{"shape":[2],"data_offsets":[0,8]}})", data8), "has no dtype"},
      {"size mismatch", testing::safetensors_bytes(R"({"t":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", data8),
       "tensor \"t\" has data offsets [0, 8] holding 8 bytes, but its dtype and shape need 12"},
      {"reversed offsets", testing::safetensors_bytes(R"({"t":{"dtype":"F32","shape":[0],"data_offsets":[8,0]}})", data8),
       "outside the data section"},
      {"offset beyond the data",
       testing::safetensors_bytes(R"({"t":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})", data8),
       "data offsets [4, 12] outside the data section of 8 bytes"},
      {"negative offset", testing::safetensors_bytes(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[-4,0]}})", data8),
       "no data_offsets pair"},
      {"negative dimension", testing::safetensors_bytes(R"({"t":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", data8),
       "shape entry that is not a non-negative integer"},
      {"shape overflow",
       testing::safetensors_bytes(R"({"t":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,8]}})", data8),
       "element count overflows"},
      {"byte size overflow",
       testing::safetensors_bytes(R"({"t":{"dtype":"F32","shape":[4611686018427387904],"data_offsets":[0,8]}})", data8),
       "byte size overflows"},
      {"overlap",
       testing::safetensors_bytes(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})",
                                  data8),
       "tensors \"a\" and \"b\" overlap"},
      {"overlap inside a longer one",
       testing::safetensors_bytes(
           R"({"a":{"dtype":"U8","shape":[8],"data_offsets":[0,8]},"b":{"dtype":"U8","shape":[1],"data_offsets":[2,3]},"c":{"dtype":"U8","shape":[1],"data_offsets":[5,6]}})",
           data8),
       "overlap"},
      {"metadata not an object", testing::safetensors_bytes(R"({"__metadata__":[1]})", ""), "__metadata__ is not an object"},
  };
  // Every case is written under the same file name in a fresh directory, so the message prefix
  // checked below is always that file's full path.
  for (const auto& c : cases) {
    TempDir tmp;
    testing::write_file(tmp / "model.safetensors", c.bytes);
    try {
      st::Checkpoint::open(tmp.path());
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Format) << c.what << ": " << e.display();
      // rfind from position 0 tests a prefix: the message must start with the file's path followed
      // by ": ".
      EXPECT_EQ(e.message().rfind((tmp / "model.safetensors").string() + ": ", 0), 0u) << c.what << ": " << e.message();
      EXPECT_NE(e.message().find(c.want), std::string::npos) << c.what << ": " << e.message();
    }
  }
}

// Dtypes that are well-formed but not floats load (a checkpoint may carry
// them) and refuse only decoding.
TEST(Safetensors, NonFloatDtypesAreSizedButNotDecoded) {
  TempDir tmp;
  // I64 needs 8 bytes per element and BOOL 1, so two ids take [0,16] and three mask entries
  // [16,19], which matches the 19 data bytes.
  testing::write_file(tmp / "m.safetensors",
                      testing::safetensors_bytes(R"({"ids":{"dtype":"I64","shape":[2],"data_offsets":[0,16]},)"
                                                 R"("mask":{"dtype":"BOOL","shape":[3],"data_offsets":[16,19]}})",
                                                 std::string(19, '\1')));
  const st::Checkpoint c = st::Checkpoint::open(tmp.path());
  ASSERT_NE(c.find("ids"), nullptr);
  // The non-float tensor keeps its raw bytes with the size its dtype and shape imply.
  EXPECT_EQ(c.find("mask")->bytes.size(), 3u);
  // Opening succeeded, so the I64 tensor fails only at decoding, and with Unsupported rather than
  // Format.
  try {
    st::to_f32(*c.find("ids"));
    ADD_FAILURE() << "decoded I64";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Unsupported);
    EXPECT_NE(e.message().find("dtype I64"), std::string::npos) << e.message();
  }
}

}  // namespace
}  // namespace kivo
