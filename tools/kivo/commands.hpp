// Subcommands of the kivo tool. Each takes the arguments after its name and
// returns the process exit code; errors go to stderr.
#pragma once

#include <string>
#include <vector>

namespace kivo::cli {

using Args = std::vector<std::string>;

int cmd_inspect(const Args& args);
int cmd_make_example(const Args& args);
int cmd_tokenize(const Args& args);
int cmd_chat(const Args& args);
int cmd_embed(const Args& args);
int cmd_bench(const Args& args);
int cmd_convert(const Args& args);

}  // namespace kivo::cli
