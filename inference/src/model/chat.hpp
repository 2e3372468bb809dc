// The fixed chat layouts (Gemma-4, Gemma, Llama, ChatML) that turn a
// conversation into a prompt, and the extraction of the visible answer from
// a decoded completion.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

struct ChatTurn {
  std::string role;     // "system", "model"/"assistant"; anything else is the user
  std::string content;  // inserted unchanged
};

enum class ChatLayout : std::uint8_t { Gemma4, Gemma, Llama, ChatMl };

struct ChatFormat {
  ChatLayout layout = ChatLayout::ChatMl;
  bool thinking = false;  // ChatML only: the prompt closes an empty reasoning block

  friend bool operator==(const ChatFormat&, const ChatFormat&) = default;
};

// The format a name stands for (a tokenizer's chat-family hint, or a model
// id): matched case-insensitively (ASCII) against "gemma-4", "gemma",
// "llama", else ChatML, thinking when the name contains "qwen3".
ChatFormat chat_format_of(std::string_view name);

std::string apply_chat_template(ChatFormat format, const std::vector<ChatTurn>& turns);

// Drops the ChatML and Gemma-4 turn markers and any reasoning block, and
// trims white space.
std::string strip_assistant_visible(std::string_view decoded);

}  // namespace kivo
