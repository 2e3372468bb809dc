#include "model/chat.hpp"

#include <cstdint>

namespace kivo {

namespace {

enum class Layout { Gemma4, Gemma, Llama, ChatMl };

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
  return system ? "system" : model ? "assistant" : "user";
}

// The White_Space characters of Unicode (what a Unicode-aware trim removes).
bool is_space(char32_t c) {
  if (c >= 0x09 && c <= 0x0D) return true;
  switch (c) {
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the character starting at i (valid UTF-8 assumed, bounds checked).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
  if (i + len > s.size()) len = 1;
  if (len == 1) return b;
  char32_t cp = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size(), len = 0;
  while (b < e && is_space(decode_at(s, b, len))) b += len;
  while (e > b) {
    std::size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!is_space(decode_at(s, start, len)) || start + len != e) break;
    e = start;
  }
  return std::string(s.substr(b, e - b));
}

std::string remove_all(std::string_view s, std::string_view marker) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t f = s.find(marker, pos);
    if (f == std::string_view::npos) break;
    out.append(s.substr(pos, f - pos));
    pos = f + marker.size();
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace

std::string apply_chat_template(std::string_view family, const std::vector<ChatTurn>& turns) {
  std::string fam(family);
  for (char& c : fam)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  Layout l = fam.find("gemma-4") != std::string::npos ? Layout::Gemma4
             : fam.find("gemma") != std::string::npos ? Layout::Gemma
             : fam.find("llama") != std::string::npos ? Layout::Llama
                                                      : Layout::ChatMl;
  const bool thinking = l == Layout::ChatMl && fam.find("qwen3") != std::string::npos;
  const LayoutText t = layout_text(l, thinking);

  std::string out = t.prefix;
  for (const auto& turn : turns) {
    out += t.open;
    out += role_word(l, turn.role);
    out += t.sep;
    if (l == Layout::Gemma && turn.role == "system") out += "System: ";
    out += turn.content;
    out += t.close;
  }
  out += t.prompt;
  return out;
}

std::string strip_assistant_visible(std::string_view decoded) {
  std::string s(decoded);
  for (const char* marker : {"<|im_end|>", "<|im_start|>", "<turn|>", "<|turn>"}) s = remove_all(s, marker);

  const std::size_t close = s.rfind("</think>");
  if (close != std::string::npos) {
    std::string answer = trim(std::string_view(s).substr(close + 8));
    if (!answer.empty()) return answer;
    const std::size_t open = std::string_view(s).substr(0, close).rfind("<think>");
    if (open == std::string::npos) return {};
    return trim(std::string_view(s).substr(open + 7, close - (open + 7)));
  }
  const std::size_t open = s.find("<think>");
  if (open != std::string::npos) return trim(std::string_view(s).substr(open + 7));
  return trim(s);
}

}  // namespace kivo
