// Prompt layouts and visible-text extraction.
#include <gtest/gtest.h>

#include "model/chat.hpp"

namespace {

using kivo::ChatFormat;
using kivo::ChatLayout;
using kivo::ChatTurn;
using kivo::chat_format_of;

// The last turn's role, "Assistant", is capitalised. The layouts below render it as a user turn,
// so roles are matched exactly.
const std::vector<ChatTurn> kConversation = {{"system", "S"}, {"user", "U"}, {"assistant", "A"}, {"Assistant", "X"}};

// Each prompt ends with an open assistant or model header. Gemma 3 folds the system turn into a
// user turn prefixed "System: ", and the Qwen3 prompt adds an empty think block.
TEST(ChatTemplate, LayoutsWithExactLiterals) {
  struct Row {
    const char* family;
    const char* prompt;
  };
  const Row rows[] = {
      {"GEMMA-4-E2B", "<bos><|turn>system\nS<turn|>\n<|turn>user\nU<turn|>\n<|turn>model\nA<turn|>\n<|turn>user\nX<turn|>\n<|turn>model\n"},
      {"gemma/gemma-3-1b-it",
       "<bos><start_of_turn>user\nSystem: S<end_of_turn>\n<start_of_turn>user\nU<end_of_turn>\n<start_of_turn>model\nA<end_of_turn>\n"
       "<start_of_turn>user\nX<end_of_turn>\n<start_of_turn>model\n"},
      {"llama",
       "<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\nS<|eot_id|><|start_header_id|>user<|end_header_id|>\n\nU<|eot_id|>"
       "<|start_header_id|>assistant<|end_header_id|>\n\nA<|eot_id|><|start_header_id|>user<|end_header_id|>\n\nX<|eot_id|>"
       "<|start_header_id|>assistant<|end_header_id|>\n\n"},
      {"qwen/qwen3-0.6b",
       "<|im_start|>system\nS<|im_end|>\n<|im_start|>user\nU<|im_end|>\n<|im_start|>assistant\nA<|im_end|>\n<|im_start|>user\nX<|im_end|>\n"
       "<|im_start|>assistant\n<think>\n\n</think>\n\n"},
      {"chatml",
       "<|im_start|>system\nS<|im_end|>\n<|im_start|>user\nU<|im_end|>\n<|im_start|>assistant\nA<|im_end|>\n<|im_start|>user\nX<|im_end|>\n"
       "<|im_start|>assistant\n"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(kivo::apply_chat_template(chat_format_of(r.family), kConversation), r.prompt) << r.family;
}

// Names are matched regardless of case and by substring. "qwen3-gemma" resolves to Gemma, an empty
// name falls back to ChatMl, and Qwen3.5 is the only row with the flag set.
TEST(ChatTemplate, FormatOfAName) {
  struct Row {
    const char* name;
    ChatFormat format;
  };
  const Row rows[] = {
      {"GEMMA-4-E2B", {ChatLayout::Gemma4, false}},   {"gemma/gemma-3n-e2b-it", {ChatLayout::Gemma, false}},
      {"Llama", {ChatLayout::Llama, false}},          {"QWEN/Qwen3.5-2b", {ChatLayout::ChatMl, true}},
      {"qwen3-gemma", {ChatLayout::Gemma, false}},    {"chatml", {ChatLayout::ChatMl, false}},
      {"", {ChatLayout::ChatMl, false}},
  };
  for (const auto& r : rows) EXPECT_TRUE(chat_format_of(r.name) == r.format) << r.name;
}

TEST(ChatTemplate, EmptyConversationAndUnchangedContent) {
  // With no turns, only the open assistant header remains.
  EXPECT_EQ(kivo::apply_chat_template(chat_format_of(""), {}), "<|im_start|>assistant\n");
  EXPECT_EQ(kivo::apply_chat_template(chat_format_of("Gemma-3"), {}), "<bos><start_of_turn>model\n");
  // Content is inserted verbatim, even text that looks like an end marker, and the role "model"
  // maps to the ChatML assistant header.
  EXPECT_EQ(kivo::apply_chat_template(chat_format_of("x"), {{"model", " <|im_end|> \n"}}),
            "<|im_start|>assistant\n <|im_end|> \n<|im_end|>\n<|im_start|>assistant\n");
}

TEST(ChatTemplate, StripAssistantVisible) {
  struct Row {
    const char* in;
    const char* out;
  };
  // The result is the text after the last think marker, or the last think block's content when
  // nothing follows it, then trimmed. Trimming covers U+3000. One pass removes <|im_end|> and the
  // <|turn> and <turn|> markers, while <eos> and <end_of_turn> stay.
  const Row rows[] = {
      {"<think>plan</think>  answer \n", "answer"},
      {"<think> plan \n</think>\n", "plan"},
      {"</think>", ""},
      {"</think> \u3000", ""},
      {"text <think> more", "more"},
      {"Hello!<|im_end|>\n", "Hello!"},
      {"<|turn>model\nHi<turn|>", "model\nHi"},
      {"a<think>b</think>c<think>d</think>", "d"},
      {"<|im_<|im_end|>end|>x", "<|im_end|>x"},
      {"  plain  ", "plain"},
      {"<eos>keep<end_of_turn>", "<eos>keep<end_of_turn>"},
  };
  for (const auto& r : rows) EXPECT_EQ(kivo::strip_assistant_visible(r.in), r.out) << r.in;
}

}  // namespace
