// Runs the built `kivo` binary as a user would: through the shell, with stdin
// from a string, stdout and stderr captured, and the exit status.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "test_paths.hpp"

namespace kivo::testing {

struct ToolRun {
  int status = -1;
  std::string out, err;
};

inline std::string shell_quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline ToolRun run_kivo(const std::vector<std::string>& args, const std::string& input = "") {
  TempDir io;
  write_file(io / "in", input);
  std::string cmd = shell_quoted(KIVO_TOOL_PATH);
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on " " + text.
  for (const auto& a : args) {
    cmd += ' ';
    cmd += shell_quoted(a);
  }
  for (const auto& [redirect, name] : {std::pair{" <", "in"}, {" >", "out"}, {" 2>", "err"}}) {
    cmd += redirect;
    cmd += shell_quoted((io / name).string());
  }
  ToolRun r;
  const int raw = std::system(cmd.c_str());
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = slurp(io / "out");
  r.err = slurp(io / "err");
  return r;
}

}  // namespace kivo::testing
