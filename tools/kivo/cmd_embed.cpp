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

const char* const kUsageHead =
    "usage: kivo embed BUNDLE [--weights F] [TEXT...]\n"
    "\n"
    "Prints the embedding of each TEXT as one JSON array per line; with no TEXT,\n"
    "embeds each line of stdin. Floats are written in their shortest exact form.\n"
    "\n";

std::string embed_usage() { return std::string(kUsageHead) + kWeightsHelp; }

}  // namespace

int cmd_embed(const Args& args) {
  const std::string usage = embed_usage();
  const char* const kUsage = usage.c_str();
  std::string bundle;
  std::vector<std::string> texts;
  std::optional<WeightsMode> weights;
  bool only_texts = false;  // after "--", everything is a text
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!only_texts && is_help(a)) return usage_ok(kUsage);
    // Once -- is seen, help flags, --weights and dash-leading strings are all taken as texts, or
    // as the bundle if none is set yet.
    if (!only_texts && a == "--") {
      only_texts = true;
    } else if (!only_texts && a == "--weights" && i + 1 < args.size()) {
      std::string problem;
      if (!parse_weights_option(args[++i], weights, problem)) return usage_error("embed", problem, kUsage);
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

  // The session is loaded with profiling off and no load time asked for.
  const Session s = load_session(bundle, false, nullptr, weights);
  auto emit = [&](const std::string& text) { std::cout << float_array_json(embed_text(s, text)) << "\n"; };
  if (!texts.empty()) {
    for (const auto& t : texts) emit(t);
  } else {
    std::string line;
    // With no texts given, every stdin line is embedded, blank lines included, after any trailing
    // CR is dropped.
    while (std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      emit(line);
    }
  }
  std::cout.flush();
  // The status is 1 if any embedding line failed to be written.
  return std::cout ? 0 : 1;
}

}  // namespace kivo::cli
