// `kivo convert` as a user runs it: the report on stderr, --json on stdout,
// and bad arguments or inputs as a message with a non-zero exit.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hf_checkpoint.hpp"
#include "test_paths.hpp"
#include "tool_run.hpp"

namespace {

using kivo::testing::TempDir;
namespace fs = std::filesystem;

using kivo::testing::ToolRun;

// args is taken by value, so putting the subcommand in front leaves the caller's vector unchanged.
ToolRun kivo_convert(std::vector<std::string> args) {
  args.insert(args.begin(), "convert");
  return kivo::testing::run_kivo(args);
}

TEST(ConvertTool, ConvertsAndReports) {
  KIVO_REQUIRE_FIXTURES();
  TempDir tmp;
  // The tiny lfm2 fixture is written as a checkpoint in a source directory whose name loads as
  // lfm/lfm2-350m.
  const auto fx = kivo::testing::read_fixture_bundle(kivo::testing::fixtures_dir() / "models" / "lfm2-350m_tiny");
  kivo::testing::write_hf_checkpoint(fx, "lfm2-350m_tiny", tmp / "LFM2-350M");

  const std::string out = (tmp / "lfm2-350m_q8").string();
  // --json sends the machine-readable result to stdout, while the report stays on stderr.
  ToolRun r = kivo_convert({(tmp / "LFM2-350M").string(), out, "--quant", "q8", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* want : {"model.layers.2.self_attn.o_proj.weight", "q8 group rotated", "rel RMS", "total",
                           "loads as: lfm/lfm2-350m", "model: lfm/lfm2-350m"})
    EXPECT_NE(r.err.find(want), std::string::npos) << want << "\n" << r.err;
  // stderr is captured rather than shown on a terminal, so a carriage-return progress line must
  // not appear in it.
  EXPECT_EQ(r.err.find("\r"), std::string::npos) << "progress written to a file";
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["model_id"], "lfm/lfm2-350m");
  EXPECT_EQ(j["load_id"], "lfm/lfm2-350m");
  // The JSON lists one entry per tensor of the fixture.
  EXPECT_EQ(j["tensors"].size(), fx.tensors.size());
  EXPECT_TRUE(fs::is_regular_file(fs::path(out) / "weight.bin"));

  // The same target again: refused, the bundle untouched.
  const auto size = fs::file_size(fs::path(out) / "weight.bin");
  r = kivo_convert({(tmp / "LFM2-350M").string(), out, "--quant", "f32"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("already exists"), std::string::npos) << r.err;
  EXPECT_EQ(fs::file_size(fs::path(out) / "weight.bin"), size);

  // A name that loads as another family: converted, with a warning.
  r = kivo_convert({(tmp / "LFM2-350M").string(), (tmp / "qwen3-0.6b").string(), "--quant", "f16"});
  // The name mismatch is only a warning, so the exit status stays 0.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("warning: the directory name loads as qwen/qwen3-0.6b"), std::string::npos) << r.err;
}

TEST(ConvertTool, RefusesBadArguments) {
  TempDir tmp;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Exit status 2 marks bad arguments and 1 marks a bad input. Only the message's substring is
  // checked.
  const std::vector<Case> cases = {
      {{"a"}, 2, "expected SRC_DIR and OUT_DIR"},
      {{"a", "b", "--quant", "q5"}, 2, "--quant takes f32, f16, q8, q4, q3 or q2, not 'q5'"},
      {{"a", "b", "--group-size", "0"}, 2, "--group-size takes a whole number"},
      {{"a", "b", "--keep-embeddings", "bf16"}, 2, "--keep-embeddings takes f16"},
      {{"a", "b", "--frobnicate"}, 2, "unexpected argument '--frobnicate'"},
      {{(tmp / "nothing").string(), (tmp / "out").string()}, 1, "missing config.json"},
  };
  for (const auto& c : cases) {
    const ToolRun r = kivo_convert(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // None of the refused runs may create the output directory, not even the one given a real
  // OUT_DIR path.
  EXPECT_FALSE(fs::exists(tmp / "out"));
  // --help succeeds and prints its usage on stdout.
  const ToolRun help = kivo_convert({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: kivo convert SRC_DIR OUT_DIR"), std::string::npos);
}

}  // namespace
