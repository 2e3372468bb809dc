// The committed example model, end to end through the C interface: tokenizer,
// qwen3 chat template, codebook weights, forward pass, stop id and result
// JSON, on questions whose answers are known and that the model never saw.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kivo.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kExample = KIVO_EXAMPLE_DIR;
// The directory name is what makes the engine apply the qwen3 rules.
const fs::path kBundle = kExample / "qwen3-0.6b_q4_tiny";

json read_json(const fs::path& p) {
  std::ifstream in(p);
  EXPECT_TRUE(in) << "cannot open " << p;
  return json::parse(in);
}

// The reply's "response" text; fails the test on an error.
std::string ask(KivoModel* m, const std::string& question) {
  const std::string messages = json::array({{{"role", "user"}, {"content", question}}}).dump();
  std::vector<char> out(1 << 14);
  if (kivo_complete(m, messages.c_str(), R"({"max_tokens":48})", nullptr, out.data(), out.size()) != 0) {
    const char* e = kivo_last_error();
    ADD_FAILURE() << question << ": " << (e ? e : "<no error text>");
    return {};
  }
  return json::parse(out.data()).at("response").get<std::string>();
}

// The last whole number in a text, with its sign.
std::optional<long> last_number(const std::string& text) {
  static const std::regex number("-?[0-9]+");
  std::optional<long> last;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), number); it != std::sregex_iterator(); ++it)
    last = std::stol(it->str());
  return last;
}

// The same questions with the weights decoded to f32 and kept packed: the
// packed product may round differently, and must answer as well.
class ExampleModel : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ::setenv("KIVO_WEIGHTS", GetParam(), 1);
    model_ = kivo_model_init(kBundle.c_str());
    ::unsetenv("KIVO_WEIGHTS");
    if (!model_) {
      const char* e = kivo_last_error();
      FAIL() << "loading " << kBundle << ": " << (e ? e : "<no error text>");
    }
  }
  void TearDown() override { kivo_model_destroy(model_); }
  KivoModel* model_ = nullptr;
};

TEST_P(ExampleModel, AnswersHeldOutSumsAndDifferences) {
  const json heldout = read_json(kExample / "heldout.json");
  const json& questions = heldout.at("questions");
  ASSERT_EQ(questions.size(), 200u);
  std::size_t right = 0;
  std::vector<std::string> wrong;
  for (const json& q : questions) {
    const std::string text = q.at("question").get<std::string>();
    const std::string reply = ask(model_, text);
    if (last_number(reply) == q.at("answer").get<long>()) ++right;
    else wrong.push_back(text + " -> " + reply);
  }
  RecordProperty("right", static_cast<int>(right));
  std::string shown;
  for (std::size_t i = 0; i < wrong.size() && i < 10; ++i) shown += "\n  " + wrong[i];
  EXPECT_GE(right * 100, questions.size() * 95) << right << " of " << questions.size() << " right" << shown;
}

TEST_P(ExampleModel, GreetingGetsItsIntroduction) {
  const json greeting = read_json(kExample / "heldout.json").at("greeting");
  EXPECT_EQ(ask(model_, greeting.at("question").get<std::string>()), greeting.at("answer").get<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Weights, ExampleModel, ::testing::Values("f32", "packed"));

}  // namespace
