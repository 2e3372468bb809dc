// kivo embed BUNDLE [TEXT...]: the text embedding of each text (or of each
// stdin line when no text is given), one JSON array per line.
#include <iostream>
#include <string>
#include <vector>

#include "cli_util.hpp"
#include "commands.hpp"
#include "session/generate.hpp"

namespace kivo::cli {

namespace {

const char* const kUsage =
    "usage: kivo embed BUNDLE [TEXT...]\n"
    "\n"
    "Prints the embedding of each TEXT as one JSON array per line; with no TEXT,\n"
    "embeds each line of stdin. Floats are written in their shortest exact form.\n";

}  // namespace

int cmd_embed(const Args& args) {
  std::string bundle;
  std::vector<std::string> texts;
  bool only_texts = false;  // after "--", everything is a text
  for (const std::string& a : args) {
    if (!only_texts && is_help(a)) return usage_ok(kUsage);
    if (!only_texts && a == "--") {
      only_texts = true;
    } else if (bundle.empty()) {
      if (!only_texts && !a.empty() && a[0] == '-') return usage_error("embed", "unexpected argument '" + a + "'", kUsage);
      bundle = a;
    } else if (!only_texts && a.size() > 1 && a[0] == '-') {
      return usage_error("embed", "unexpected argument '" + a + "' (put texts starting with - after --)", kUsage);
    } else {
      texts.push_back(a);
    }
  }
  if (bundle.empty()) return usage_error("embed", "missing BUNDLE", kUsage);

  const Session s = load_session(bundle, false);
  auto emit = [&](const std::string& text) { std::cout << float_array_json(embed_text(s, text)) << "\n"; };
  if (!texts.empty()) {
    for (const auto& t : texts) emit(t);
  } else {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      emit(line);
    }
  }
  std::cout.flush();
  return std::cout ? 0 : 1;
}

}  // namespace kivo::cli
