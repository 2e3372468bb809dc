#include <cstring>
#include <iostream>
#include <string>

#include "commands.hpp"
#include "error.hpp"

namespace {

const char* const kUsage =
    "usage: kivo <command> [args]\n"
    "\n"
    "commands:\n"
    "  inspect BUNDLE_DIR [--json] [--tensor NAME]   show what a bundle holds\n"
    "  make-example DIR                               write a small example bundle\n"
    "  tokenize --tokenizer FILE [--info]            encode JSON lines {\"text\":...} from stdin\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::cerr << kUsage;
    return argc < 2 ? 2 : 0;
  }
  std::string cmd = argv[1];
  kivo::cli::Args args(argv + 2, argv + argc);
  try {
    if (cmd == "inspect") return kivo::cli::cmd_inspect(args);
    if (cmd == "make-example") return kivo::cli::cmd_make_example(args);
    if (cmd == "tokenize") return kivo::cli::cmd_tokenize(args);
  } catch (const kivo::EngineError& e) {
    std::cerr << "kivo: " << e.display() << "\n";
    return 1;
  }
  std::cerr << "kivo: unknown command '" << cmd << "'\n" << kUsage;
  return 2;
}
