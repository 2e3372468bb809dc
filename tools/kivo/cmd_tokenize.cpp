// kivo tokenize --tokenizer FILE [--info]
// Reads JSON lines {"text": ...} on stdin and writes one line per input:
// {"decoded": ..., "decoded_skip": ..., "ids": [...]}. With --info, prints the
// stop ids, the chat-family hint and the added tokens instead.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "cli_util.hpp"
#include "commands.hpp"
#include "kivo/kernel/error.hpp"
#include "model/tokenizer.hpp"

namespace kivo::cli {

namespace {

const char* const kTokenizeUsage = "usage: kivo tokenize --tokenizer FILE [--info]\n";

// Output is compact, keeps non-ASCII text unescaped, and replaces invalid UTF-8 with U+FFFD
// instead of throwing, so odd token bytes cannot abort a run.
std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

int cmd_tokenize(const Args& args) {
  std::string path;
  bool info = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (is_help(args[i])) return usage_ok(kTokenizeUsage);
    // A repeated --tokenizer keeps the last path. A trailing --tokenizer with no value reaches the
    // unexpected-argument error.
    if (args[i] == "--tokenizer" && i + 1 < args.size()) {
      path = args[++i];
    } else if (args[i] == "--info") {
      info = true;
    } else {
      std::cerr << "kivo: unexpected argument '" << args[i] << "'\n" << kTokenizeUsage;
      return 2;
    }
  }
  if (path.empty()) {
    std::cerr << kTokenizeUsage;
    return 2;
  }
  BundleTokenizer tk = BundleTokenizer::load_file(path);

  if (info) {
    nlohmann::json added = nlohmann::json::array();
    for (const auto& t : tk.tokenizer->added_tokens())
      added.push_back({{"id", t.id}, {"content", t.content}, {"special", t.special}});
    auto hint = tk.chat_family_hint();
    nlohmann::json out = {{"stop_ids", tk.stop_ids},
                          {"chat_family_hint", hint ? nlohmann::json(*hint) : nlohmann::json(nullptr)},
                          {"added_tokens", std::move(added)}};
    std::cout << dump(out) << "\n";
    return 0;
  }

  std::string line;
  std::size_t line_no = 0;
  while (std::getline(std::cin, line)) {
    ++line_no;
    // Blank lines are skipped but still counted, so the line numbers in error messages match the
    // input.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    nlohmann::json in;
    try {
      in = nlohmann::json::parse(line);
    } catch (const nlohmann::json::exception& e) {
      std::cerr << "kivo: line " << line_no << ": invalid JSON: " << e.what() << "\n";
      // The first bad line ends the run with status 1; results for earlier lines have already been
      // written.
      return 1;
    }
    auto it = in.is_object() ? in.find("text") : in.end();
    if (!in.is_object() || it == in.end() || !it->is_string()) {
      std::cerr << "kivo: line " << line_no << ": expected an object with a string field \"text\"\n";
      return 1;
    }
    auto ids = tk.encode(it->get_ref<const std::string&>());
    // Both decodings are made from the same ids; only the boolean option passed to decode_opts
    // differs between them.
    nlohmann::json out = {{"ids", ids}, {"decoded", tk.decode_opts(ids, false)}, {"decoded_skip", tk.decode_opts(ids, true)}};
    std::cout << dump(out) << "\n";
  }
  std::cout.flush();
  // A write failure on stdout, seen after the final flush, turns an otherwise successful run into
  // status 1.
  return std::cout ? 0 : 1;
}

}  // namespace kivo::cli
