/*
 * Renders a list of chat turns into one prompt string using per-layout marker strings, picks the
 * layout from a name, and cuts the visible answer out of decoded output. layout_text and role_word
 * supply the pieces that apply_chat_template joins: the prefix, then open, role, separator,
 * content and close for each turn, then the generation prompt.
 */
#include "model/chat.hpp"
#include "kivo/base/ascii.hpp"
#include "kivo/base/utf8.hpp"

#include <cstdint>

namespace kivo {

namespace {

using Layout = ChatLayout;

struct LayoutText {
  const char* prefix;
  const char* open;
  const char* sep;
  const char* close;
  const char* prompt;
};

LayoutText layout_text(Layout l, bool thinking) {
  switch (l) {
    case Layout::Gemma4:
      return {"<bos>", "<|turn>", "\n", "<turn|>\n", "<|turn>model\n"};
    case Layout::Gemma:
      return {"<bos>", "<start_of_turn>", "\n", "<end_of_turn>\n", "<start_of_turn>model\n"};
    case Layout::Llama:
      return {"<|begin_of_text|>", "<|start_header_id|>", "<|end_header_id|>\n\n", "<|eot_id|>",
              "<|start_header_id|>assistant<|end_header_id|>\n\n"};
    case Layout::ChatMl:
      break;
  }
  // ChatMl falls through to here. thinking changes only this layout's prompt, which opens the
  // assistant turn with an empty reasoning block that is already closed.
  return {"", "<|im_start|>", "\n", "<|im_end|>\n",
          thinking ? "<|im_start|>assistant\n<think>\n\n</think>\n\n" : "<|im_start|>assistant\n"};
}

const char* role_word(Layout l, const std::string& role) {
  const bool system = role == "system";
  const bool model = role == "model" || role == "assistant";
  switch (l) {
    case Layout::Gemma4:
      return system ? "system" : model ? "model" : "user";
    case Layout::Gemma:
      return model ? "model" : "user";  // a system turn is a user turn there
    case Layout::Llama:
    case Layout::ChatMl:
      break;
  }
  // Llama and ChatMl use system, assistant and user; any unknown role becomes user.
  return system ? "system" : model ? "assistant" : "user";
}

std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e) {
    std::size_t next = b;
    if (!utf8::is_white_space(utf8::next(s, next))) break;
    b = next;
  }
  while (e > b) {
    // Steps back over UTF-8 continuation bytes (10xxxxxx) to the start of the last character.
    std::size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t end = start;
    // Trimming stops if the last character is not white space, or if decoding from its start does
    // not end exactly at e, so a malformed tail is kept.
    if (!utf8::is_white_space(utf8::next(s, end)) || end != e) break;
    e = start;
  }
  return std::string(s.substr(b, e - b));
}

std::string remove_all(std::string_view s, std::string_view marker) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (true) {
    // Matches are removed left to right without overlap.
    std::size_t f = s.find(marker, pos);
    if (f == std::string_view::npos) break;
    out.append(s.substr(pos, f - pos));
    pos = f + marker.size();
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace

ChatFormat chat_format_of(std::string_view name) {
  const std::string fam = ascii_lower(name);
  // "gemma-4" is tested before "gemma" because any name containing the first also contains the
  // second.
  const Layout l = fam.find("gemma-4") != std::string::npos ? Layout::Gemma4
                   : fam.find("gemma") != std::string::npos ? Layout::Gemma
                   : fam.find("llama") != std::string::npos ? Layout::Llama
                                                            : Layout::ChatMl;
  // thinking is set only for ChatMl names that contain "qwen3".
  return {l, l == Layout::ChatMl && fam.find("qwen3") != std::string::npos};
}

std::string apply_chat_template(ChatFormat format, const std::vector<ChatTurn>& turns) {
  const Layout l = format.layout;
  const LayoutText t = layout_text(l, format.thinking);

  std::string out = t.prefix;
  for (const auto& turn : turns) {
    out += t.open;
    out += role_word(l, turn.role);
    out += t.sep;
    // The Gemma layout has no system role, so a system turn goes out as a user turn with this
    // label in front.
    if (l == Layout::Gemma && turn.role == "system") out += "System: ";
    out += turn.content;
    out += t.close;
  }
  out += t.prompt;
  return out;
}

std::string strip_assistant_visible(std::string_view decoded) {
  std::string s(decoded);
  // The markers are dropped first, so the reasoning tags below are searched in text without them.
  for (const char* marker : {"<|im_end|>", "<|im_start|>", "<turn|>", "<|turn>"}) s = remove_all(s, marker);

  const std::size_t close = s.rfind("</think>");
  if (close != std::string::npos) {
    // 8 and 7 are the lengths of the closing and opening tags. Text after the last closing tag is
    // the answer; "<think>a</think>\n" has nothing after it, so the reasoning "a" is returned
    // instead.
    std::string answer = trim(std::string_view(s).substr(close + 8));
    if (!answer.empty()) return answer;
    const std::size_t open = std::string_view(s).substr(0, close).rfind("<think>");
    if (open == std::string::npos) return {};
    return trim(std::string_view(s).substr(open + 7, close - (open + 7)));
  }
  const std::size_t open = s.find("<think>");
  // A reasoning block that was opened but never closed returns everything after its tag.
  if (open != std::string::npos) return trim(std::string_view(s).substr(open + 7));
  return trim(s);
}

}  // namespace kivo
