/*
 * Checks loading a bundle's tensor table from its JSON entries and weight file, and turning
 * entries into floats on request. BundleWriter builds the files in a temporary directory.
 * load_bundle parses every entry up front and refuses malformed ones, while weight_loaded,
 * weight_loaded_any and decode_tensor decode one tensor at a time, so packed-length and rotation
 * errors surface only then. Errors arrive as EngineError with a kind and an exact message, which
 * run captures so cases can be checked from tables. Later tests check Hadamard tile sizes,
 * per-thread timing, and dequantize directly against unpacking followed by lookup.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>

#include "format/bundle.hpp"
#include "bundle_writer.hpp"
#include "kivo/kernel/error.hpp"
#include "kivo/kernel/ops/hadamard.hpp"
#include "format/pack.hpp"
#include "profile.hpp"
#include "test_paths.hpp"
#include "kivo/kernel/ops/codebook.hpp"

namespace kivo {
namespace {

// Copies a buffer into a vector so results compare with EXPECT_EQ and print on failure.
std::vector<float> vec(const AlignedBuffer& b) { return {b.data(), b.data() + b.size()}; }

using nlohmann::json;
using testing::BundleWriter;
using testing::TempDir;

// Result of running one step: ok on success, otherwise the thrown error's kind and message.
struct Outcome {
  bool ok = false;
  ErrorKind kind = ErrorKind::Io;
  std::string message;
};

// Only EngineError is caught; any other exception escapes run and fails the test as an error.
template <class Fn>
Outcome run(Fn&& fn) {
  try {
    fn();
    return {true, ErrorKind::Io, ""};
  } catch (const EngineError& e) {
    return {false, e.kind(), e.message()};
  }
}

// The counter is shared by every call in the process, so each bundle gets its own subdirectory
// (b0, b1, ...) and several loads into one TempDir never overwrite each other.
Bundle load(const BundleWriter& w, TempDir& tmp) {
  static int n = 0;
  std::string name = std::to_string(n++);
  name.insert(name.begin(), 'b');
  auto dir = tmp / name;
  w.write(dir);
  return load_bundle(dir);
}

// A bundle whose weight.bin holds 10 bytes and whose only tensor is `entry`.
Outcome load_entry(const json& entry, std::string bin = std::string(10, '\0')) {
  // Each call uses a fresh directory, and the single tensor is named "t", which is why the
  // expected messages name t.
  TempDir tmp;
  BundleWriter w;
  w.weights() = std::move(bin);
  w.set_entry("t", entry);
  return run([&] { load(w, tmp); });
}

// A raw entry with only a data range: the default shape is {1} and there is no dtype, so it loads
// as binary16 and an odd byte length fails.
json raw(json data, json shape = {1}) {
  return {{"kind", "raw"}, {"shape", shape}, {"offsets", {{"data", data}}}};
}

// The base entry fits a 2x1 tensor at bits 1 and group size 1: G = 2 groups × E = 2 values = 4
// binary16 values in the 8 bytes at [2,8], and two one-bit indices in the byte at 0. A null in
// extra deletes that key; any other value replaces it.
json cb(json extra) {
  json e = {{"kind", "codebook"},
            {"bits", 1},
            {"shape", {2, 1}},
            {"group_size", 1},
            {"offsets", {{"packed_indices", {0, 1}}, {"codebook", {2, 8}}}}};
  for (auto& [k, v] : extra.items()) {
    if (v.is_null()) e.erase(k);
    else e[k] = v;
  }
  return e;
}

struct BadEntry {
  const char* what;
  json entry;
  ErrorKind kind;
  std::string message;
};

// Each case loads a one-tensor bundle that must fail at load time with the given kind and exact
// text: Quant for the bits field, ShapeMismatch for codebook sizes, Format for everything else.
TEST(TensorTable, EntryRulesAndTexts) {
  const auto F = ErrorKind::Format, Q = ErrorKind::Quant, S = ErrorKind::ShapeMismatch;
  // All 64 bits set, the largest start or length an offset can hold.
  const std::uint64_t max = ~std::uint64_t{0};
  // Worked sizes: "overflow" adds length 2 to start max−1, which wraps past 2^64. "group codebook
  // size" gives 6 bytes, three values where G × E = 2 × 2 = 4 are needed, and bits 8 makes E =
  // 256, needing 512. Channel entries need G × N × E values, 2 × 2 × 2 = 8 for shape {2,2}, and N
  // = max makes that product wrap. Bits 255 and 256 are reported as written, not narrowed to a
  // byte.
  const BadEntry cases[] = {
      {"no kind", {{"offsets", json::object()}}, F, "tensor t missing kind"},
      {"kind not a string", {{"kind", 5}, {"offsets", json::object()}}, F, "tensor t missing kind"},
      {"entry not an object", json::array({1, 2}), F, "tensor t missing kind"},
      {"no offsets", {{"kind", "raw"}, {"shape", {1}}}, F, "tensor t missing offsets"},
      {"offsets null", {{"kind", "raw"}, {"shape", {1}}, {"offsets", nullptr}}, F, "missing offset data"},
      {"unknown kind", {{"kind", "Raw"}, {"offsets", json::object()}}, F, "unknown tensor kind \"Raw\""},
      {"kind escaped", {{"kind", "a\"b\\\n"}, {"offsets", json::object()}}, F, "unknown tensor kind \"a\\\"b\\\\\\n\""},
      {"raw no shape", {{"kind", "raw"}, {"offsets", {{"data", {0, 2}}}}}, F, "raw shape"},
      {"raw shape object", raw({0, 2}, json::object()), F, "raw shape"},
      {"raw negative dim", raw({0, 2}, {1, -1}), F, "tensor t shape must hold non-negative integers"},
      {"raw fractional dim", raw({0, 2}, {1.5}), F, "tensor t shape must hold non-negative integers"},
      {"offset missing", {{"kind", "raw"}, {"shape", {1}}, {"offsets", {{"dat", {0, 2}}}}}, F, "missing offset data"},
      {"offset not array", raw(json{{"a", 1}}), F, "missing offset data"},
      {"offset 3 elements", raw({0, 2, 4}), F, "bad offset data"},
      {"offset 1 element", raw({0}), F, "bad offset data"},
      {"start negative", raw({-1, 2}), F, "offset start"},
      {"start float", raw({0.0, 2}), F, "offset start"},
      {"len string", raw({0, "2"}), F, "offset len"},
      {"len huge float", raw({0, 1e30}), F, "offset len"},
      {"past end", raw({10, 1}), F, "offset [10,1] out of range (bin size 10)"},
      {"start past end", raw({max, 0}), F, "offset [18446744073709551615,0] out of range (bin size 10)"},
      {"overflow", raw({max - 1, 2}), F, "offset overflow"},
      {"f32 length", {{"kind", "raw"}, {"dtype", "f32"}, {"shape", {1}}, {"offsets", {{"data", {0, 6}}}}}, F,
       "f32 byte length not aligned"},
      {"f16 length", raw({0, 3}), F, "f16 byte length odd"},
      {"bits missing", cb({{"bits", nullptr}}), Q, "bits"},
      {"bits string", cb({{"bits", "4"}}), Q, "bits"},
      {"bits negative", cb({{"bits", -4}}), Q, "bits"},
      {"bits float", cb({{"bits", 4.0}}), Q, "bits"},
      {"bits 0", cb({{"bits", 0}}), Q, "unsupported bits 0"},
      {"bits 5", cb({{"bits", 5}}), Q, "unsupported bits 5"},
      {"bits 255", cb({{"bits", 255}}), Q, "unsupported bits 255"},
      {"bits 256", cb({{"bits", 256}}), Q, "unsupported bits 256"},
      {"shape missing", cb({{"shape", nullptr}}), F, "shape"},
      {"shape scalar", cb({{"shape", 4}}), F, "shape"},
      {"shape 1 element", cb({{"shape", {4}}}), F, "codebook shape must be [K,N]"},
      {"shape 3 elements", cb({{"shape", {1, 2, 3}}}), F, "codebook shape must be [K,N]"},
      {"shape negative", cb({{"shape", {2, -1}}}), F, "tensor t shape must hold non-negative integers"},
      {"packed missing", cb({{"offsets", {{"codebook", {2, 8}}}}}), F, "missing offset packed_indices"},
      // Both ranges are parsed before either is read.
      {"codebook missing", cb({{"offsets", {{"packed_indices", {100, 1}}}}}), F, "missing offset codebook"},
      {"codebook past end", cb({{"offsets", {{"packed_indices", {0, 1}}, {"codebook", {4, 8}}}}}), F,
       "offset [4,8] out of range (bin size 10)"},
      {"codebook odd", cb({{"offsets", {{"packed_indices", {0, 1}}, {"codebook", {2, 7}}}}}), F, "f16 byte length odd"},
      {"group codebook size", cb({{"offsets", {{"packed_indices", {0, 1}}, {"codebook", {2, 6}}}}}), S,
       "bad group codebook size"},
      {"group codebook bits 8", cb({{"bits", 8}}), S, "bad group codebook size"},
      {"channel codebook size", cb({{"codebook_share", "channel"}, {"shape", {2, 2}},
                                    {"offsets", {{"packed_indices", {0, 1}}, {"codebook", {0, 6}}}}}), S,
       "bad channel codebook size"},
      {"channel N 0", cb({{"codebook_share", "channel"}, {"shape", {2, 0}}}), S, "bad channel codebook size"},
      {"channel N*E overflows", cb({{"codebook_share", "per-column"}, {"shape", {2, max}}}), S,
       "bad channel codebook size"},
  };
  // Every case must fail; kind and text are both compared, so a case that fails earlier for a
  // different reason is caught.
  for (const auto& c : cases) {
    Outcome o = load_entry(c.entry);
    EXPECT_FALSE(o.ok) << c.what;
    EXPECT_EQ(o.kind, c.kind) << c.what;
    EXPECT_EQ(o.message, c.message) << c.what;
  }
}

// Raw entries decode from binary32 or binary16 bytes. The shape is stored as given and is not
// compared with the data length, as bf16's 7x7 over three values shows.
TEST(TensorTable, RawEntries) {
  TempDir tmp;
  BundleWriter w;
  const float vals[] = {1.5f, -2.0f, 0.25f};
  w.add_raw_f32("f32", {3}, vals);
  auto [s16, l16] = w.append_f16(vals);
  // Any dtype text other than "f32" is binary16; a non-string dtype too.
  w.set_entry("bf16", {{"kind", "raw"}, {"dtype", "bf16"}, {"shape", {7, 7}}, {"offsets", {{"data", {s16, l16}}}}});
  w.set_entry("num", {{"kind", "raw"}, {"dtype", 32}, {"shape", json::array()}, {"offsets", {{"data", {s16, l16}}}}});
  // An empty range that starts exactly at the end of the bin is in range, because start + length
  // equals the bin size; [10,1] in a 10-byte bin is not.
  const auto end = w.weights().size();
  w.set_entry("empty", {{"kind", "raw"}, {"shape", {0}}, {"offsets", {{"data", {end, 0}}}}});
  // Unknown keys, a hadamard block and overlapping ranges are fine on raw entries.
  w.set_entry("alias", {{"kind", "raw"}, {"dtype", "f32"}, {"shape", {2}}, {"extra", 1},
                        {"hadamard", {{"applied", true}, {"seed", 1}}}, {"offsets", {{"data", {4, 8}}}}});
  Bundle b = load(w, tmp);
  ASSERT_EQ(b.tensors.size(), 5u);
  EXPECT_EQ(vec(b.weight_loaded("f32").data), std::vector<float>(std::begin(vals), std::end(vals)));
  EXPECT_EQ(vec(b.weight_loaded("bf16").data), std::vector<float>(std::begin(vals), std::end(vals)));
  // The dtype text is kept as written, while a non-string dtype is stored as "f16".
  EXPECT_EQ(std::get<RawTensor>(b.tensors.at("bf16")).dtype, "bf16");
  EXPECT_EQ(std::get<RawTensor>(b.tensors.at("bf16")).shape, (std::vector<std::uint64_t>{7, 7}));
  EXPECT_EQ(std::get<RawTensor>(b.tensors.at("num")).dtype, "f16");
  EXPECT_TRUE(b.weight_loaded("empty").data.empty());
  const LoadedWeight alias = b.weight_loaded("alias");  // raw tensors are never rotated
  // The f32 tensor's twelve bytes come first in the bin, so the range [4,8] skips its first value
  // and leaves -2 and 0.25.
  EXPECT_EQ(vec(alias.data), (std::vector<float>{-2.0f, 0.25f}));
  EXPECT_FALSE(alias.rotation_seed.has_value());
}

TEST(TensorTable, DocumentedDecodingExamples) {
  TempDir tmp;
  BundleWriter w;
  // Group codebooks, bits 1, K=3 rows of N=2, group size 2: two groups cover 4
  // rows, the padding row is dropped.
  w.weights() = std::string("\x00\x38\x00\xB8\x00\x3C\x00\xBC\xB4", 9);
  w.set_entry("g", {{"kind", "codebook"}, {"bits", 1}, {"shape", {3, 2}}, {"group_size", 2}, {"row_pad", 1},
                    {"offsets", {{"packed_indices", {8, 1}}, {"codebook", {0, 8}}}}});
  // Channel codebooks, bits 1, 2x2, group size 1, codebook values 1..8.
  std::vector<float> eight{1, 2, 3, 4, 5, 6, 7, 8};
  auto [cs, cl] = w.append_f16(eight);
  auto [ps, pl] = w.append(std::string("\x06", 1));
  w.set_entry("c", {{"kind", "codebook"}, {"bits", 1}, {"shape", {2, 2}}, {"group_size", 1},
                    {"codebook_share", "channel"}, {"offsets", {{"packed_indices", {ps, pl}}, {"codebook", {cs, cl}}}}});
  Bundle b = load(w, tmp);
  EXPECT_EQ(vec(b.weight_loaded("g").data), (std::vector<float>{0.5f, 0.5f, -0.5f, 0.5f, -1.0f, -1.0f}));
  const auto& g = std::get<CodebookTensor>(b.tensors.at("g"));
  // Group codebooks are shaped [G, E]: 2 groups of 2 entries at bits 1.
  EXPECT_EQ(g.codebook_shape, (std::vector<std::uint64_t>{2, 2}));
  EXPECT_EQ(g.row_pad, 1u);
  // With no codebook_share key the entry is stored as "group".
  EXPECT_EQ(g.codebook_share, "group");
  EXPECT_EQ(vec(b.weight_loaded("c").data), (std::vector<float>{1, 4, 6, 7}));
  // Channel codebooks are shaped [G, N, E]: 2 groups × 2 columns × 2 entries, which is why eight
  // values were written.
  EXPECT_EQ(std::get<CodebookTensor>(b.tensors.at("c")).codebook_shape, (std::vector<std::uint64_t>{2, 2, 2}));
}

// These entries pass every load-time check but fail or give unusual results only when decoded;
// they share one 600-byte zero bin, so every range is in bounds.
TEST(TensorTable, RequestTimeErrors) {
  TempDir tmp;
  BundleWriter w;
  w.weights() = std::string(600, '\0');
  auto entry = [](json extra) {
    json e = {{"kind", "codebook"}, {"bits", 3}, {"shape", {8, 1}}, {"group_size", 8},
              {"offsets", {{"packed_indices", {0, 2}}, {"codebook", {16, 16}}}}};
    // Unlike cb(), keys here are only overwritten, never removed.
    for (auto& [k, v] : extra.items()) e[k] = v;
    return e;
  };
  // 8 three-bit indices need 3 bytes: the table loads, the request fails.
  w.set_entry("short3", entry({}));
  w.set_entry("short8", entry({{"bits", 8}, {"shape", {3, 1}}, {"group_size", 3},
                               {"offsets", {{"packed_indices", {0, 2}}, {"codebook", {0, 512}}}}}));
  // No group_size anywhere: group size 0, an empty result; rotated, the
  // length check fails.
  w.set_entry("nogroup", {{"kind", "codebook"}, {"bits", 1}, {"shape", {3, 2}},
                          {"offsets", {{"packed_indices", {0, 1}}, {"codebook", {0, 4}}}}});
  w.set_entry("nogroup_rot", {{"kind", "codebook"}, {"bits", 1}, {"shape", {3, 2}}, {"hadamard", {{"applied", true}}},
                              {"offsets", {{"packed_indices", {0, 1}}, {"codebook", {0, 4}}}}});
  // Explicit tiles that are not powers of two are taken, then refused by the rotation.
  w.set_entry("tiles31", {{"kind", "codebook"}, {"bits", 1}, {"shape", {4, 1}}, {"group_size", 4},
                          {"hadamard", {{"applied", true}, {"blocks", {{{"start", 0}, {"size", 3}}, {{"start", 3}, {"size", 1}}}}}},
                          {"offsets", {{"packed_indices", {0, 1}}, {"codebook", {0, 4}}}}});
  // K = 1: nothing to rotate.
  w.set_entry("k1", {{"kind", "codebook"}, {"bits", 1}, {"shape", {1, 2}}, {"group_size", 1},
                     {"hadamard", {{"applied", true}, {"seed", 3}}},
                     {"offsets", {{"packed_indices", {0, 1}}, {"codebook", {0, 4}}}}});
  // G*R*C past 64 bits: refused before anything of that size exists.
  w.set_entry("huge", {{"kind", "codebook"}, {"bits", 1}, {"shape", {2, 1ull << 40}}, {"group_size", 1ull << 40},
                       {"offsets", {{"packed_indices", {0, 1}}, {"codebook", {0, 4}}}}});
  // Absurd but representable sizes fail on the packed length.
  w.set_entry("big", {{"kind", "codebook"}, {"bits", 4}, {"shape", {1ull << 30, 1ull << 30}}, {"group_size", 1ull << 30},
                      {"offsets", {{"packed_indices", {0, 8}}, {"codebook", {0, 32}}}}});
  // Loading must succeed despite the broken entries, which shows their checks wait until request
  // time.
  Bundle b = load(w, tmp);

  struct Case {
    const char* name;
    ErrorKind kind;
    std::string message;
  };
  // Texts carry derived numbers: short8 needs 3 indices × 8 bits = 3 bytes; huge has G = ceil(2 /
  // 2^40) = 1, and 1 × 2^40 × 2^40 passes 2^64; big has G = 1 and 2^60 four-bit indices, so 2^59 =
  // 576460752303423488 bytes.
  const Case cases[] = {
      {"short3", ErrorKind::ShapeMismatch, "packed data length 2 < required 3"},
      {"short8", ErrorKind::ShapeMismatch, "packed data length 2 < required 3"},
      {"nogroup_rot", ErrorKind::ShapeMismatch, "dequant nogroup_rot len 0 != shape 3*2"},
      {"tiles31", ErrorKind::ShapeMismatch, "fwht length must be power of two"},
      {"huge", ErrorKind::ShapeMismatch, "dequant size 1*1099511627776*1099511627776 overflows"},
      {"big", ErrorKind::ShapeMismatch, "packed data length 8 < required 576460752303423488"},
      {"absent", ErrorKind::Format, "missing tensor absent"},
  };
  // A name with no entry fails with Format rather than ShapeMismatch.
  for (const auto& c : cases) {
    Outcome o = run([&] { b.weight_loaded(c.name); });
    EXPECT_FALSE(o.ok) << c.name;
    EXPECT_EQ(o.kind, c.kind) << c.name;
    EXPECT_EQ(o.message, c.message) << c.name;
  }
  // Unrotated, group size 0 decodes to an empty buffer instead of failing.
  EXPECT_TRUE(b.weight_loaded("nogroup").data.empty());
  // The zero bin gives zero codebook values, so both decoded elements are 0.
  EXPECT_EQ(vec(b.weight_loaded("k1").data), (std::vector<float>{0.0f, 0.0f}));
}

// Explicit blocks are taken only when they tile [0, K) exactly: the first starts at 0, each later
// one starts where the previous ended, every size is a positive integer, and the last ends at K.
// Sizes need not be powers of two here; anything else falls back to splitting K.
TEST(TensorTable, TileSizesFromMeta) {
  using V = std::vector<std::size_t>;
  auto blk = [](std::initializer_list<std::pair<json, json>> b) {
    json a = json::array();
    for (auto& [s, z] : b) a.push_back({{"start", s}, {"size", z}});
    return json{{"blocks", a}};
  };
  EXPECT_EQ(hadamard_tile_sizes_from_meta(blk({{0, 1024}, {1024, 512}}), 1536), (V{1024, 512}));
  EXPECT_EQ(hadamard_tile_sizes_from_meta(blk({{0, 512}, {512, 1024}}), 1536), (V{512, 1024}));
  EXPECT_EQ(hadamard_tile_sizes_from_meta(blk({{0, 3}, {3, 1}}), 4), (V{3, 1}));
  const json fallbacks[] = {
      json::object(),
      json{{"blocks", json::array()}},
      json{{"blocks", "0:4"}},
      json(nullptr),
      json::array({1}),
      blk({{1, 4}}),                 // does not start at 0
      blk({{0, 2}, {3, 2}}),         // gap
      blk({{0, 4}, {4, 0}}),         // empty tile
      blk({{0, 2}}),                 // short of K
      blk({{0, 2}, {2, 4}}),         // past K
      blk({{"0", 4}}),               // start not an integer
      blk({{0, 4.0}}),               // size not an integer
      json{{"blocks", {1, 2}}},      // elements not objects
      blk({{0, -4}}),
  };
  for (const auto& m : fallbacks) EXPECT_EQ(hadamard_tile_sizes_from_meta(m, 4), (V{4})) << m.dump();
  // The fallback splits K into descending powers of two, 7 = 4 + 2 + 1, while 4 stays a single
  // tile.
  EXPECT_EQ(hadamard_tile_sizes_from_meta(json::object(), 7), (V{4, 2, 1}));
  // The running sum saturates instead of wrapping back to K.
  const std::uint64_t max = ~std::uint64_t{0};
  // Added with wrapping, max then 5 would sum to 4 and look like a complete cover of K = 4.
  EXPECT_EQ(hadamard_tile_sizes_from_meta(blk({{0, max}, {max, 5}}), 4), (V{4}));
}

// weight_loaded_any tries names in order and decodes the first one present; a present entry that
// fails to decode throws instead of falling through to later names.
TEST(TensorTable, WeightLoadedAny) {
  TempDir tmp;
  BundleWriter w;
  const float one[] = {1.0f};
  w.add_raw_f32("ok", {1}, one);
  w.weights() += std::string(4, '\0');
  w.set_entry("broken", {{"kind", "codebook"}, {"bits", 8}, {"shape", {4, 1}}, {"group_size", 4},
                         {"offsets", {{"packed_indices", {0, 2}}, {"codebook", {0, 512}}}}});
  // Grows the bin to 600 bytes so the broken entry's 512-byte codebook range is in bounds at load
  // time.
  w.weights().resize(600);
  Bundle b = load(w, tmp);
  using Names = std::vector<std::string>;
  EXPECT_EQ(vec(b.weight_loaded_any(Names{"nope", "ok", "broken"}).data), std::vector<float>{1.0f});
  Outcome o = run([&] { b.weight_loaded_any(Names{"nope", "broken", "ok"}); });
  EXPECT_EQ(o.kind, ErrorKind::ShapeMismatch);
  // Four eight-bit indices need 4 bytes, but the entry gives 2.
  EXPECT_EQ(o.message, "packed data length 2 < required 4");
  o = run([&] { b.weight_loaded_any(Names{"a.weight", "b.weight"}); });
  EXPECT_EQ(o.kind, ErrorKind::Format);
  EXPECT_EQ(o.message, "missing tensor (tried a.weight, b.weight)");
  // With no names, the message keeps its "(tried )" frame with nothing inside.
  o = run([&] { b.weight_loaded_any(Names{}); });
  EXPECT_EQ(o.message, "missing tensor (tried )");
}

// Decoding depends only on table data: a copy of the table decodes the same after the weight
// mapping is released, and a repeated request gives identical bytes.
TEST(TensorTable, TableOwnsItsDataAndRequestsRepeat) {
  TempDir tmp;
  BundleWriter w;
  std::vector<float> m(16 * 4);
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<float>(i % 5) - 2.0f;
  testing::CodebookForm form;
  form.group_size = 8;
  form.rotate = true;
  form.seed = 99;
  w.add_codebook("m", form, 16, 4, m);
  Bundle b = load(w, tmp);
  const auto first = vec(b.weight_loaded("m").data);
  TensorTable copy = b.tensors;
  b.weight_map.reset();  // nothing in the table points into the mapping
  const auto again = vec(decode_tensor("m", copy.at("m"), b.hadamard_seed).data);
  ASSERT_EQ(first.size(), again.size());
  // memcmp compares bit patterns, 4 bytes per float, so even signed zeros must match.
  EXPECT_EQ(0, std::memcmp(first.data(), again.data(), first.size() * 4));
}

TEST(TensorTable, RequestTimesGoToTheThreadsProfileWhenOn) {
  TempDir tmp;
  BundleWriter w;
  std::vector<float> m(256 * 64);
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = std::sin(static_cast<float>(i));
  testing::CodebookForm form;
  form.group_size = 32;
  w.add_codebook("plain", form, 256, 64, m);
  form.rotate = true;
  form.seed = 5;
  w.add_codebook("rot", form, 256, 64, m);
  Bundle b = load(w, tmp);

  // With recording off, even a rotated request leaves both timings at zero.
  load_profile_begin(false);
  b.weight_loaded("rot");
  EXPECT_EQ(load_profile_take().dequant_ms, 0.0);
  EXPECT_EQ(load_profile_take().unrotate_ms, 0.0);

  // With recording on, an unrotated request adds only dequant time, while the rotated one adds
  // unrotate time and a dequant total above p's.
  load_profile_begin(true);
  b.weight_loaded("plain");
  LoadProfile p = load_profile_take();
  EXPECT_GT(p.dequant_ms, 0.0);
  EXPECT_EQ(p.unrotate_ms, 0.0);
  b.weight_loaded("rot");
  LoadProfile q = load_profile_take();
  EXPECT_GT(q.dequant_ms, p.dequant_ms);
  EXPECT_GT(q.unrotate_ms, 0.0);
  // Turns recording off again so later tests on this thread start unprofiled.
  load_profile_begin(false);
}

}  // namespace
}  // namespace kivo

namespace kivo {
namespace {

// dequantize decodes straight from the packed stream in parallel chunks; it
// must give exactly what unpacking every index and looking it up gives
// (the kernel's lookup for group codebooks, the plain rule for channel ones),
// also where groups start mid-chunk or on odd elements.
TEST(TensorTable, DequantizeMatchesUnpackThenLookup) {
  // A fixed seed keeps the random indices and codebooks the same on every run.
  std::mt19937_64 rng(17);
  struct Shape {
    std::uint64_t rows, cols, group;
  };
  const Shape shapes[] = {{3, 5, 1}, {37, 7, 5}, {301, 333, 7}, {1025, 129, 64}, {16, 4096, 3}};
  for (unsigned bits : {1u, 2u, 3u, 4u, 8u}) {
    for (const auto& s : shapes) {
      for (bool channel : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "bits " << bits << " " << s.rows << "x" << s.cols << " group "
                                          << s.group << (channel ? " channel" : " group"));
        // Worked sizes: 37 rows in groups of 5 give G = 8 groups padded to 40 rows, so n = 40 × 7
        // = 280 indices; at 3 bits they fill (840 + 7) / 8 = 105 bytes.
        const std::uint64_t E = 1u << bits;
        const std::uint64_t G = (s.rows + s.group - 1) / s.group;
        const std::uint64_t n = G * s.group * s.cols;
        CodebookTensor t;
        t.codebook_share = channel ? "channel" : "group";
        t.bits = static_cast<std::uint8_t>(bits);
        t.rows = s.rows;
        t.cols = s.cols;
        t.group_size = s.group;
        t.packed_indices.resize((n * bits + 7) / 8 + 3);  // excess is ignored
        for (auto& b : t.packed_indices) b = static_cast<std::uint8_t>(rng());
        // Group mode has one codebook of E values per group; channel mode has one per group and
        // column.
        const std::uint64_t books = channel ? G * s.cols : G;
        t.codebook.resize(books * E);
        // Values are k/64 with |k| ≤ 1000, inside ±15.625 and exact in float, so results can be
        // compared bitwise.
        for (auto& v : t.codebook) v = static_cast<float>(static_cast<std::int64_t>(rng() % 2001) - 1000) / 64.0f;
        t.codebook_shape = channel ? std::vector<std::uint64_t>{G, s.cols, E} : std::vector<std::uint64_t>{G, E};

        const auto idx = unpack_indices(t.packed_indices, n, bits);
        std::vector<float> want;
        if (!channel) {
          // The group-mode reference is the kernel lookup, which is given s.rows so padding rows
          // are left out.
          want = dequant_lookup_group(idx, t.codebook, G, s.group, s.cols, E, s.rows);
        } else {
          want.resize(s.rows * s.cols);
          // Channel reference: element e in row-major order belongs to group e / (group × cols)
          // and column e % cols, and reads entry idx[e] of book g × cols + c; only the first rows
          // × cols indices are used.
          for (std::uint64_t e = 0; e < want.size(); ++e) {
            const std::uint64_t g = e / (s.group * s.cols), c = e % s.cols;
            want[e] = t.codebook[(g * s.cols + c) * E + idx[e]];
          }
        }
        const AlignedBuffer got = dequantize(t);
        ASSERT_EQ(got.size(), want.size());
        ASSERT_EQ(0, std::memcmp(got.data(), want.data(), want.size() * 4));
      }
    }
  }
}

// dequantize checks the codebook_shape rank for the share mode, then the codebook length, before
// decoding anything.
TEST(TensorTable, DequantizeRefusesInconsistentEntries) {
  CodebookTensor t;
  t.codebook_share = "group";
  t.bits = 1;
  t.rows = 2;
  t.cols = 2;
  t.group_size = 1;
  t.packed_indices = {0xFF};
  t.codebook = {1, 2, 3, 4};
  t.codebook_shape = {2, 2, 1};
  Outcome o = run([&] { dequantize(t); });
  EXPECT_EQ(o.kind, ErrorKind::ShapeMismatch);
  EXPECT_EQ(o.message, "group codebook must be 2D");
  t.codebook_share = "channel";
  t.codebook_shape = {2, 2};
  o = run([&] { dequantize(t); });
  EXPECT_EQ(o.message, "channel codebook must be 3D");
  t.codebook_shape = {2, 2, 2};  // 2 groups of 2 columns need 8 values, not 4
  o = run([&] { dequantize(t); });
  EXPECT_EQ(o.kind, ErrorKind::Quant);
  EXPECT_EQ(o.message, "dequant codebook length mismatch");
  // A group entry whose shape disagrees with its codebook goes through the
  // lookup kernel and gets its texts.
  t.codebook_share = "group";
  t.codebook_shape = {3, 2};
  o = run([&] { dequantize(t); });
  EXPECT_EQ(o.kind, ErrorKind::Quant);
  EXPECT_EQ(o.message, "dequant codebook length mismatch");
  // Bits are checked by the lookup kernel, which accepts 1 to 4 or 8.
  t.bits = 6;
  o = run([&] { dequantize(t); });
  EXPECT_EQ(o.message, "bits must be 1-4 or 8, got 6");
}

}  // namespace
}  // namespace kivo
