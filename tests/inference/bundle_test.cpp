// Loading a bundle directory: file checks, config.json rules, the mapping.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>

#include "format/bundle.hpp"
#include "bundle_writer.hpp"
#include "kivo/kernel/error.hpp"
#include "test_paths.hpp"

namespace kivo {
namespace {

using ::testing::HasSubstr;
using testing::BundleWriter;
using testing::TempDir;
using testing::write_file;

// The display text of the error load_bundle throws, or "" if it loads.
std::string load_error(const std::filesystem::path& dir) {
  // Only EngineError is caught; any other exception escapes and fails the test.
  try {
    load_bundle(dir);
  } catch (const EngineError& e) {
    return e.display();
  }
  return "";
}

// Writes a bundle whose config.json is exactly `text`.
std::filesystem::path bundle_with_config(const TempDir& tmp, const std::string& text) {
  // The directory is always "b", so each call needs a fresh TempDir. The empty weight.bin means
  // config.json alone decides the outcome.
  auto dir = tmp / "b";
  std::filesystem::create_directories(dir);
  write_file(dir / "config.json", text);
  write_file(dir / "weight.bin", "");
  return dir;
}

// The smallest model object the loader accepts: hidden size 8, 1 layer, 2 query heads, 1 KV head,
// FFN 16, vocabulary 32, context 64.
const char* const kModel =
    R"("model":{"hidden_size":8,"num_layers":1,"num_attention_heads":2,"num_kv_heads":1,)"
    R"("intermediate_size":16,"vocab_size":32,"context_length":64})";

// `extra_top` is spliced in just before "model", so it must end with a comma. For example,
// `"x":1,` gives `..."quantization":"q4","x":1,"model":{...},"tensors":{}}`.
std::string config_text(const std::string& extra_top, const std::string& model = kModel) {
  return R"({"format":"kivo-quant-bundle","format_version":2,"quantization":"q4",)" + extra_top +
         model + R"(,"tensors":{}})";
}

TEST(BundleFiles, MissingOrNonRegularFilesNameTheDirectory) {
  TempDir tmp;
  auto dir = tmp / "m";
  std::filesystem::create_directories(dir);
  // Each missing file is reported with the bundle directory in the message.
  EXPECT_EQ(load_error(dir), "format: missing config.json in " + dir.string());

  // A directory named config.json is still reported as missing, so the loader requires a regular
  // file.
  std::filesystem::create_directories(dir / "config.json");  // a directory does not count
  write_file(dir / "weight.bin", "");
  EXPECT_EQ(load_error(dir), "format: missing config.json in " + dir.string());

  std::filesystem::remove(dir / "config.json");
  std::filesystem::remove(dir / "weight.bin");
  write_file(dir / "config.json", config_text(""));
  // Once config.json is valid, the next missing file, weight.bin, is reported with the same
  // directory.
  EXPECT_EQ(load_error(dir), "format: missing weight.bin in " + dir.string());

  // A link to a regular file counts as the file.
  write_file(tmp / "real.bin", "abcd");
  // weight.bin is now a symlink to a 4-byte file, and the bundle loads with no error.
  std::filesystem::create_symlink(tmp / "real.bin", dir / "weight.bin");
  EXPECT_EQ(load_error(dir), "");
}

TEST(BundleFiles, NonUtf8DirectoryIsShownWithReplacementCharacters) {
  TempDir tmp;
  // The byte 0xFF is not valid UTF-8, so the directory name cannot be shown as it stands.
  auto dir = tmp / std::string("bad\xff" "name");
  std::filesystem::create_directories(dir);
  // The invalid byte appears in the message as U+FFFD, the replacement character, which is EF BF
  // BD in UTF-8.
  EXPECT_EQ(load_error(dir), "format: missing config.json in " + tmp.path().string() + "/bad\xEF\xBF\xBDname");
}

TEST(BundleFiles, ConfigThatIsNotUtf8IsAnIoError) {
  TempDir tmp;
  // A 0xC3 lead byte followed by '(' is an invalid UTF-8 sequence. It is rejected while reading,
  // as io and not format.
  auto dir = bundle_with_config(tmp, "{\"format\":\"\xC3\x28\"}");
  EXPECT_EQ(load_error(dir), "io: stream did not contain valid UTF-8");
}

TEST(BundleFiles, EmptyWeightFileIsAValidEmptyMapping) {
  TempDir tmp;
  auto b = load_bundle(bundle_with_config(tmp, config_text("")));
  // A zero-byte weight.bin still yields a mapping, of size zero, rather than an error.
  ASSERT_NE(b.weight_map, nullptr);
  EXPECT_EQ(b.weight_map->size(), 0u);
  // A zero-length subspan of the empty mapping must also be valid.
  EXPECT_TRUE(b.weight_map->bytes().subspan(0, 0).empty());
}

TEST(BundleFiles, WeightBytesAreMappedReadOnlyAndOutliveTheBundle) {
  TempDir tmp;
  BundleWriter w;
  // Three bytes written as the whole weight file, so the byte at index 2 has the value 3.
  w.append("\x01\x02\x03");
  w.write(tmp / "b");
  std::shared_ptr<const MappedFile> map;
  {
    Bundle b = load_bundle(tmp / "b");
    // The shared_ptr keeps the mapping alive after the Bundle is destroyed at the end of this
    // block.
    map = b.weight_map;
  }
  ASSERT_EQ(map->size(), 3u);
  EXPECT_EQ(map->data()[2], 3);
}

TEST(BundleFiles, MappingAMissingFileGivesTheSystemText) {
  try {
    MappedFile::open("/nonexistent/kivo/weight.bin");
    FAIL() << "expected an error";
  } catch (const EngineError& e) {
    // The message carries the operating system's text and error number for a missing file.
    EXPECT_EQ(e.display(), "io: No such file or directory (os error 2)");
  }
}

// Counts entries in /proc/self/fd, which is Linux-specific. The iterator's own descriptor is
// counted in every call, so the counts stay comparable with each other.
std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(BundleFiles, NoDescriptorOutlivesALoad) {
  TempDir tmp;
  BundleWriter good;
  good.write(tmp / "good");
  BundleWriter bad;
  bad.config()["format"] = "other";
  bad.write(tmp / "bad");
  // Measured after one load, because the first load may open files that stay open for the rest of
  // the process.
  load_bundle(tmp / "good");  // warm up lazily opened runtime files
  const std::size_t before = open_fds();
  for (int i = 0; i < 50; ++i) {
    // While `b` holds its mapping, the descriptor count must be back to its baseline; the failing
    // load of the "other" bundle must not leak one either.
    Bundle b = load_bundle(tmp / "good");  // mapping held, descriptor closed
    EXPECT_EQ(open_fds(), before);
    EXPECT_NE(load_error(tmp / "bad"), "");
  }
  EXPECT_EQ(open_fds(), before);
}

TEST(BundleConfig, DefaultsAndOptionalFields) {
  TempDir tmp;
  auto b = load_bundle(bundle_with_config(tmp, config_text("")));
  EXPECT_EQ(b.quantization, "q4");
  // An absent group_size_default reads as 0, and an absent rope_theta as 10000.
  EXPECT_EQ(b.group_size_default, 0u);
  EXPECT_FALSE(b.hadamard_seed.has_value());
  EXPECT_EQ(b.model.rope_theta, 10000.0f);
  EXPECT_FALSE(b.model.head_dim.has_value());
  EXPECT_FALSE(b.model.layer_types.has_value());
  EXPECT_EQ(b.model.hidden_size, 8u);
  EXPECT_EQ(b.model.context_length, 64u);
}

TEST(BundleConfig, EveryModelFieldIsRead) {
  TempDir tmp;
  const std::string model =
      R"("model":{"hidden_size":8,"num_layers":2,"num_attention_heads":2,"num_kv_heads":1,)"
      R"("intermediate_size":16,"vocab_size":32,"context_length":64,"rope_theta":1000000,)"
      R"("head_dim":null,"layer_types":["sliding_attention","full_attention"],)"
      R"("num_kv_shared_layers":0,"use_double_wide_mlp":true,"hidden_act":"gelu_pytorch_tanh",)"
      R"("num_experts":4,"num_experts_per_tok":2,"tie_word_embeddings":false,"conv_l_cache":3,)"
      R"("sliding_window":512,"partial_rotary_factor":0.25,"global_head_dim":256,"extra":[1,{}]})";
  auto b = load_bundle(bundle_with_config(
      tmp, config_text(R"("group_size_default":64,"hadamard_seed":-5,"unknown":{"x":1},)", model)));
  const auto& m = b.model;
  EXPECT_EQ(b.group_size_default, 64u);
  EXPECT_EQ(b.hadamard_seed, -5);
  EXPECT_EQ(m.rope_theta, 1000000.0f);
  EXPECT_FALSE(m.head_dim.has_value());  // null counts as absent
  EXPECT_EQ(m.layer_types, (std::vector<std::string>{"sliding_attention", "full_attention"}));
  EXPECT_EQ(m.num_kv_shared_layers, 0u);  // explicit 0 is kept, not absent
  EXPECT_EQ(m.use_double_wide_mlp, true);
  EXPECT_EQ(m.hidden_act, "gelu_pytorch_tanh");
  EXPECT_EQ(m.num_experts, 4u);
  EXPECT_EQ(m.num_experts_per_tok, 2u);
  EXPECT_EQ(m.tie_word_embeddings, false);
  EXPECT_EQ(m.conv_l_cache, 3u);
  EXPECT_EQ(m.sliding_window, 512u);
  EXPECT_EQ(m.partial_rotary_factor, 0.25f);
  EXPECT_EQ(m.global_head_dim, 256u);
}

TEST(BundleConfig, VersionsOneAndTwoLoadAlike) {
  for (int v : {1, 2}) {
    TempDir tmp;
    std::string text = config_text("");
    // 18 is the length of `"format_version":2`, so only that field is rewritten.
    text.replace(text.find("\"format_version\":2"), 18, "\"format_version\":" + std::to_string(v));
    EXPECT_EQ(load_error(bundle_with_config(tmp, text)), "") << v;
  }
}

TEST(BundleConfig, DuplicateTensorNamesKeepTheLastEntry) {
  TempDir tmp;
  std::string text = config_text("");
  // Two raw entries of one name: the second (an empty f32 shape [2]) wins.
  text.replace(text.find(R"("tensors":{})"), 12,
               R"("tensors":{"a":{"kind":"raw","shape":[1],"offsets":{"data":[0,0]}},)"
               R"("a":{"kind":"raw","dtype":"f32","shape":[2],"offsets":{"data":[0,0]}}})");
  auto b = load_bundle(bundle_with_config(tmp, text));
  ASSERT_EQ(b.tensors.size(), 1u);
  EXPECT_EQ(std::get<RawTensor>(b.tensors.at("a")).dtype, "f32");
}

struct BadConfig {
  const char* what;
  std::string text;
  // `exact` selects between comparing the whole message and checking a fragment.
  std::string expected;  // exact display text, or a fragment when `exact` is false
  bool exact;
};

// "... at line L column C" with decimal L and C. Checked by hand: Oniguruma
// exports POSIX regcomp/regexec, which shadow the C library's in binaries that
// link it directly, so gtest's regex matchers are not safe in these suites.
bool ends_with_position(const std::string& s) {
  // Returns where the run of digits ending at `end` begins, or npos when there is none, so an
  // empty number fails the check.
  auto digits_before = [&](std::size_t end) {
    std::size_t b = end;
    while (b > 0 && std::isdigit(static_cast<unsigned char>(s[b - 1]))) --b;
    return b < end ? b : std::string::npos;
  };
  std::size_t col = digits_before(s.size());
  // The `col < 8` check comes before `col - 8`, so the subtraction cannot wrap around.
  if (col == std::string::npos || col < 8 || s.compare(col - 8, 8, " column ") != 0) return false;
  std::size_t line = digits_before(col - 8);
  return line != std::string::npos && line >= 9 && s.compare(line - 9, 9, " at line ") == 0;
}

class BundleConfigErrors : public ::testing::TestWithParam<BadConfig> {};

TEST_P(BundleConfigErrors, ReportTheFault) {
  const auto& c = GetParam();
  TempDir tmp;
  std::string err = load_error(bundle_with_config(tmp, c.text));
  // Exact rows compare the whole display text. Other rows must contain the fragment, start with
  // "format: ", and end with a parser position.
  if (c.exact) {
    EXPECT_EQ(err, c.expected) << c.what;
  } else {
    EXPECT_THAT(err, HasSubstr(c.expected)) << c.what;
    EXPECT_THAT(err, ::testing::StartsWith("format: ")) << c.what;
    EXPECT_TRUE(ends_with_position(err)) << c.what << ": " << err;
  }
}

// Inserts the field before the model object's closing brace. For example, `"head_dim":28.0` gives
// `..."context_length":64,"head_dim":28.0}`.
std::string with_model_field(const std::string& field) {
  std::string model = kModel;
  model.insert(model.size() - 1, "," + field);
  return config_text("", model);
}

// Erases the first occurrence. If `piece` is absent, find returns npos and erase throws
// std::out_of_range.
std::string without(std::string text, const std::string& piece) {
  text.erase(text.find(piece), piece.size());
  return text;
}

// Unsigned fields must reject fractions, negatives, values beyond 2^64, nulls and strings, and
// each fault names its field.
INSTANTIATE_TEST_SUITE_P(
    Table, BundleConfigErrors,
    ::testing::Values(
        BadConfig{"empty", "", "format: EOF while parsing a value at line 1 column 0", true},
        BadConfig{"truncated", config_text("").substr(0, 40), "EOF while parsing", false},
        BadConfig{"trailing text", config_text("") + " x", "trailing characters", false},
        BadConfig{"not an object", "[1]", "expected an object", false},
        BadConfig{"missing field", without(config_text(""), R"("quantization":"q4",)"),
                  "missing field `quantization`", false},
        BadConfig{"missing model field", without(config_text(""), R"("vocab_size":32,)"),
                  "missing field `vocab_size`", false},
        BadConfig{"duplicate top key", config_text(R"("format":"x",)"), "duplicate field `format`", false},
        BadConfig{"duplicate model key", with_model_field(R"("num_layers":1)"),
                  "duplicate field `num_layers`", false},
        BadConfig{"fractional unsigned", with_model_field(R"("head_dim":28.0)"), "`head_dim`", false},
        BadConfig{"negative unsigned", with_model_field(R"("sliding_window":-1)"), "`sliding_window`", false},
        BadConfig{"above 2^64", with_model_field(R"("conv_l_cache":18446744073709551616)"),
                  "`conv_l_cache`", false},
        BadConfig{"null required", with_model_field(R"("hidden_size":null)").replace(
                                       with_model_field("").find(R"("hidden_size":8,)"), 16, ""),
                  "`hidden_size`", false},
        BadConfig{"null rope_theta", with_model_field(R"("rope_theta":null)"), "`rope_theta`", false},
        BadConfig{"null group_size_default", config_text(R"("group_size_default":null,)"),
                  "`group_size_default`", false},
        BadConfig{"string where number", with_model_field(R"("num_experts":"4")"), "`num_experts`", false},
        BadConfig{"seed beyond i64", config_text(R"("hadamard_seed":9223372036854775808,)"),
                  "`hadamard_seed`", false},
        BadConfig{"version beyond u32", without(config_text(""), R"("format_version":2,)") .insert(1, R"("format_version":4294967296,)"),
                  "`format_version`", false},
        BadConfig{"layer_types not strings", with_model_field(R"("layer_types":[1])"), "`layer_types`", false},
        BadConfig{"deep nesting", config_text(R"("junk":)" + std::string(100000, '[') + ","),
                  "recursion limit exceeded", false},
        BadConfig{"bad escape", config_text(R"("junk":"\q",)"), "invalid escape", false},
        BadConfig{"foreign format, malformed too", R"({"format":"other","format_version":2,)",
                  "EOF while parsing", false},
        BadConfig{"format case", [] {
                    std::string t = config_text("");
                    // Upper-cases the first letter; the format name is matched case-sensitively.
                    return t.replace(t.find("kivo-quant"), 4, "Kivo");
                  }(),
                  "format: unsupported format \"Kivo-quant-bundle\"", true},
        BadConfig{"format with NUL and quote", [] {
                    std::string t = config_text("");
                    // 17 is the length of "kivo-quant-bundle". The error shows the NUL as \0 and
                    // escapes the quote.
                    return t.replace(t.find("kivo-quant-bundle"), 17, R"(kivo-quant-bundle\u0000\")");
                  }(),
                  "format: unsupported format \"kivo-quant-bundle\\0\\\"\"", true},
        BadConfig{"version 3", [] {
                    std::string t = config_text("");
                    return t.replace(t.find("\"format_version\":2"), 18, "\"format_version\":3");
                  }(),
                  "format: unsupported format_version 3", true}));

}  // namespace
}  // namespace kivo
