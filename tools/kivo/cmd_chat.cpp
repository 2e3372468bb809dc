// kivo chat BUNDLE: a conversation with a model. -p answers one prompt; with
// a terminal on stdin it is interactive (history kept, /reset, /exit);
// otherwise every input line is the next user message of one conversation.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cli_util.hpp"
#include "commands.hpp"
#include "kivo/kernel/error.hpp"
#include "session/results.hpp"
#include "session/generate.hpp"

namespace kivo::cli {

namespace {

const char* const kUsage =
    "usage: kivo chat BUNDLE [-p TEXT] [--system TEXT] [--max-tokens N] [--weights F] [--json]\n"
    "                 [--profile]\n"
    "\n"
    "  -p TEXT             answer this one message and exit\n"
    "                      (otherwise: interactive on a terminal, with /reset and /exit;\n"
    "                      from a pipe, each line is the next user message)\n"
    "  --system TEXT       a system message ahead of the conversation\n"
    "  -n, --max-tokens N  most tokens to generate per answer (default 256)\n"
    "  --json              print each answer as the completion result object\n"
    "  --profile           print load time, token counts and speeds on stderr\n";

std::string chat_usage() { return std::string(kUsage) + kWeightsHelp; }

struct ChatOptions {
  std::string bundle;
  std::optional<std::string> prompt;
  std::optional<std::string> system;
  std::uint64_t max_tokens = 256;
  bool json = false;
  bool profile = false;
  std::optional<WeightsMode> weights;
};

class Conversation {
 public:
  // The conversation holds references to the session and the options, so both must outlive it.
  // Calling reset here seeds the system turn.
  Conversation(Session& s, const ChatOptions& o, double load_ms) : s_(s), o_(o), load_ms_(load_ms) { reset(); }

  // Every turn is dropped and the --system message, if given, is put back, so /reset keeps the
  // system prompt.
  void reset() {
    turns_.clear();
    if (o_.system) turns_.push_back({"system", *o_.system});
  }

  // Answers one user message and prints the answer. A failed generation
  // leaves the history as it was before the message.
  void answer(const std::string& message) {
    turns_.push_back({"user", message});
    Generation g;
    std::size_t prompt_tokens = 0;
    try {
      // The whole history, this message included, is encoded on each answer, so the prompt grows
      // with the conversation.
      const std::vector<std::uint32_t> ids = encode_chat(s_, turns_);
      prompt_tokens = ids.size();
      GenerateOptions opts;
      opts.max_tokens = o_.max_tokens;
      // Only max_tokens is set; every other generation option keeps its default.
      g = generate(s_, ids, opts);
    } catch (...) {
      // Only the user turn pushed above is removed, and the exception goes on to the caller:
      // interactive catches EngineError, while -p and piped input let it end the run.
      turns_.pop_back();
      throw;
    }
    // The answer joins the history before it is printed, so the next message sees this exchange.
    turns_.push_back({"assistant", g.text});
    // The C interface's own writer, so --json prints exactly what kivo_complete returns.
    if (o_.json) std::cout << completion_result(g.text, g.tokens.size()) << "\n";
    else std::cout << g.text << "\n";
    std::cout.flush();
    if (o_.profile) print_profile(prompt_tokens, g.tokens.size());
  }

 private:
  void print_profile(std::size_t prompt_tokens, std::size_t generated) const {
    double prefill_ms = 0, decode_ms = 0;
    // Timings are read only when the session has a profile with decode figures; otherwise both
    // stay 0.
    if (s_.profile && s_.profile->decode) {
      prefill_ms = s_.profile->decode->prefill_ms;
      decode_ms = s_.profile->decode->decode_ms;
    }
    // rate gives tokens per second, or 0 when no time was measured: 50 tokens over 250 ms give 200
    // tok/s.
    auto rate = [](std::size_t n, double ms) { return ms > 0 ? static_cast<double>(n) * 1000.0 / ms : 0.0; };
    char line[256];
    std::snprintf(line, sizeof line,
                  "load %.1f ms | prompt %zu tokens | generated %zu tokens | prefill %.1f tok/s (%.1f ms) | "
                  "decode %.1f tok/s (%.1f ms)\n",
                  load_ms_, prompt_tokens, generated, rate(prompt_tokens, prefill_ms), prefill_ms,
                  rate(generated, decode_ms), decode_ms);
    std::cerr << line;
  }

  Session& s_;
  const ChatOptions& o_;
  double load_ms_;
  std::vector<ChatTurn> turns_;
};

// Spaces, tabs, CR and LF are stripped from both ends, and an all-whitespace string comes back
// empty.
std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

int interactive(Conversation& chat) {
  std::cerr << "chat: /reset clears the conversation, /exit (or end of input) quits\n";
  std::string line;
  while (true) {
    std::cout << "> " << std::flush;
    // End of input ends the session with status 0, after a newline so the shell prompt starts on
    // its own line.
    if (!std::getline(std::cin, line)) {
      std::cout << "\n";
      return 0;
    }
    // Commands are matched on the trimmed text, but the untrimmed line is what gets sent as the
    // message.
    const std::string cmd = trimmed(line);
    if (cmd.empty()) continue;
    if (cmd == "/exit" || cmd == "/quit") return 0;
    if (cmd == "/reset") {
      chat.reset();
      std::cerr << "(conversation cleared)\n";
      continue;
    }
    try {
      chat.answer(line);
    } catch (const EngineError& e) {
      // One failed answer does not end an interactive session.
      std::cerr << "kivo: " << e.display() << "\n";
    }
  }
}

// No prompt is shown and no command is recognised here, so "/reset" from a pipe is an ordinary
// message. Errors are not caught, so one failed answer ends the run.
int piped(Conversation& chat) {
  std::string line;
  while (std::getline(std::cin, line)) {
    // A trailing CR is dropped so that CRLF input gives the same messages as LF input.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (trimmed(line).empty()) continue;
    chat.answer(line);
  }
  // The status is 1 if stdout failed at any point while answers were written.
  return std::cout ? 0 : 1;
}

}  // namespace

int cmd_chat(const Args& args) {
  const std::string usage = chat_usage();
  ChatOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (is_help(a)) return usage_ok(usage.c_str());
    // A second -p or --system falls through to the unexpected-argument branch, while a repeated -n
    // simply overwrites the earlier value.
    if (a == "-p" && has_value && !o.prompt) {
      o.prompt = args[++i];
    } else if (a == "--system" && has_value && !o.system) {
      o.system = args[++i];
    } else if ((a == "--max-tokens" || a == "-n") && has_value) {
      // A minimum of 1 rejects both 0 and text that is not a number.
      auto n = parse_count(args[++i], 1);
      if (!n) return usage_error("chat", a + " takes a whole number of at least 1, not '" + args[i] + "'", usage.c_str());
      o.max_tokens = *n;
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "--profile") {
      o.profile = true;
    } else if (a == "--weights" && has_value) {
      std::string problem;
      if (!parse_weights_option(args[++i], o.weights, problem)) return usage_error("chat", problem, usage.c_str());
    } else if (o.bundle.empty() && !a.empty() && a[0] != '-') {
      o.bundle = a;
    } else {
      return usage_error("chat", "unexpected argument '" + a + "'", usage.c_str());
    }
  }
  if (o.bundle.empty()) return usage_error("chat", "missing BUNDLE", usage.c_str());

  double load_ms = 0;
  // With --profile the load time is measured into load_ms and then shown on every profile line.
  Session s = load_session(o.bundle, o.profile, &load_ms, o.weights);
  Conversation chat(s, o, load_ms);
  // -p takes precedence over stdin: one answer, then exit, whether or not stdin is a terminal.
  if (o.prompt) {
    chat.answer(*o.prompt);
    return std::cout ? 0 : 1;
  }
  return stdin_is_terminal() ? interactive(chat) : piped(chat);
}

}  // namespace kivo::cli
