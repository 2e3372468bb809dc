// The fixed chat layouts (Gemma-4, Gemma, Llama, ChatML) that turn a
// conversation into a prompt, and the extraction of the visible answer from
// a decoded completion.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kivo {

struct ChatTurn {
  std::string role;     // "system", "model"/"assistant"; anything else is the user
  std::string content;  // inserted unchanged
};

// family: a model id or a chat-family hint; matched case-insensitively
// (ASCII) against "gemma-4", "gemma", "llama", then "qwen3" for the ChatML
// thinking suffix.
std::string apply_chat_template(std::string_view family, const std::vector<ChatTurn>& turns);

// Drops the ChatML and Gemma-4 turn markers and any reasoning block, and
// trims white space.
std::string strip_assistant_visible(std::string_view decoded);

}  // namespace kivo
