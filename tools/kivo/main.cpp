/*
 * The first argument selects a subcommand, which receives the remaining arguments and returns the
 * exit status. Usage problems exit with 2. Exceptions escaping a subcommand are reported on one
 * stderr line and exit with 1.
 */
#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <string>

#include "commands.hpp"
#include "kivo/kernel/error.hpp"

namespace {

const char* const kUsage =
    "usage: kivo <command> [args]   (kivo <command> --help for details)\n"
    "\n"
    "commands:\n"
    "  inspect BUNDLE [--json] [--tensor NAME]        show what a bundle holds\n"
    "  chat BUNDLE [-p TEXT] [--system TEXT] [-n N] [--json] [--profile]\n"
    "                                                 talk to a model\n"
    "  embed BUNDLE [TEXT...]                         text embeddings as JSON arrays\n"
    "  bench BUNDLE [-p N] [-n N] [-r N] [--json]     load, prefill and decode speed\n"
    "  make-example DIR [--shape NAME] [--quant q4|f32]\n"
    "                                                 write an example bundle\n"
    "  convert SRC_DIR OUT_DIR [--quant q4] [--json]  Hugging Face checkpoint to bundle\n"
    "  tokenize --tokenizer FILE [--info]             encode JSON lines {\"text\":...} from stdin\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
      std::strcmp(argv[1], "help") == 0) {
    (argc < 2 ? std::cerr : std::cout) << kUsage;
    // With no command, usage goes to stderr and the status is 2; an explicit help request goes to
    // stdout and succeeds.
    return argc < 2 ? 2 : 0;
  }
  std::string cmd = argv[1];
  kivo::cli::Args args(argv + 2, argv + argc);
  try {
    if (cmd == "inspect") return kivo::cli::cmd_inspect(args);
    if (cmd == "make-example") return kivo::cli::cmd_make_example(args);
    if (cmd == "tokenize") return kivo::cli::cmd_tokenize(args);
    if (cmd == "chat") return kivo::cli::cmd_chat(args);
    if (cmd == "embed") return kivo::cli::cmd_embed(args);
    if (cmd == "bench") return kivo::cli::cmd_bench(args);
    if (cmd == "convert") return kivo::cli::cmd_convert(args);
  } catch (const kivo::EngineError& e) {
    std::cerr << "kivo: " << e.display() << "\n";
    return 1;
  } catch (const std::bad_alloc&) {
    std::cerr << "kivo: out of memory\n";
    return 1;
  } catch (const std::exception& e) {
    // File-system and writer failures of the tool itself.
    std::cerr << "kivo: " << e.what() << "\n";
    return 1;
  }
  // This is reached only when no command name matched; subcommands always return from inside the
  // try block.
  std::cerr << "kivo: unknown command '" << cmd << "'\n" << kUsage;
  return 2;
}
