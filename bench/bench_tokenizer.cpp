// Tokenizer throughput and load time on the shared fixture definitions.
//   BM_Encode/<name>     encode a 1 MB mixed-language text (bytes/s)
//   BM_EncodeNoSpace     encode 10 MB of one letter (one huge pre-token)
//   BM_Load/<name>       load a tokenizer.json from memory
//   BM_JsonParse/<name>  parse the same text with nlohmann/json alone (baseline)
// Fixtures come from $KIVO_SHARED_DIR or the configured shared folder.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "kivo/tokenizer/tokenizer.hpp"

namespace {

std::filesystem::path tokenizers_dir() {
  // The environment variable, when set, replaces the compiled-in KIVO_SHARED_DIR root, even if it
  // is empty.
  const char* env = std::getenv("KIVO_SHARED_DIR");
  return std::filesystem::path(env ? env : KIVO_SHARED_DIR) / "fixtures" / "tokenizers";
}

std::string read_all(const std::filesystem::path& p) {
  // A missing file is not an error here: the stream reads nothing and the result is an empty
  // string.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::string& definition_text(const std::string& name) {
  // Texts are cached per name for the whole process; std::map nodes never move, so the returned
  // references stay valid as more names are added.
  static std::map<std::string, std::string> texts;
  auto& t = texts[name];
  // An empty text counts as not yet read, so a missing or empty file is read again on every call.
  if (t.empty()) t = read_all(tokenizers_dir() / name / "tokenizer.json");
  return t;
}

std::shared_ptr<const kivo::tok::Tokenizer> tokenizer(const std::string& name) {
  // Each tokenizer is built once and shared, so encode timings never include load time.
  static std::map<std::string, std::shared_ptr<const kivo::tok::Tokenizer>> loaded;
  auto& t = loaded[name];
  if (!t) t = kivo::tok::Tokenizer::from_json(definition_text(name));
  return t;
}

// The fixture texts joined by line feeds, repeated up to 1,000,000 bytes.
const std::string& mixed_text() {
  // Built on the first call only, from every non-empty line's "text" field.
  static const std::string text = [] {
    std::ifstream in(tokenizers_dir() / "qwen3" / "cases.jsonl");
    std::string line, all;
    while (std::getline(in, line))
      if (!line.empty()) all += nlohmann::json::parse(line)["text"].get<std::string>() + "\n";
    std::string out;
    while (out.size() < 1000000) out += all;
    // The cut at 1,000,000 bytes may land inside a multi-byte character, which the next two lines
    // remove.
    out.resize(1000000);
    // Do not cut a character in half.
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
    if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
    return out;
  }();
  return text;
}

void BM_Encode(benchmark::State& state, const std::string& name) {
  auto tk = tokenizer(name);
  const std::string& text = mixed_text();
  std::size_t n = 0;
  for (auto _ : state) {
    auto ids = tk->encode(text);
    n = ids.size();
    benchmark::DoNotOptimize(ids.data());
  }
  // The count comes from the last iteration; every iteration encodes the same text.
  state.counters["tokens"] = static_cast<double>(n);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_EncodeNoSpace(benchmark::State& state, const std::string& name) {
  auto tk = tokenizer(name);
  // 10u << 20 is 10,485,760 bytes with no space, so the whole input is one pre-token.
  const std::string text(10u << 20, 'a');
  for (auto _ : state) {
    auto ids = tk->encode(text);
    benchmark::DoNotOptimize(ids.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Load(benchmark::State& state, const std::string& name) {
  const std::string& text = definition_text(name);
  for (auto _ : state) {
    auto tk = kivo::tok::Tokenizer::from_json(text);
    benchmark::DoNotOptimize(tk.get());
  }
}

void BM_JsonParse(benchmark::State& state, const std::string& name) {
  const std::string& text = definition_text(name);
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j.size());
  }
}

bool have_fixtures() { return std::filesystem::exists(tokenizers_dir() / "qwen3" / "tokenizer.json"); }

const bool registered = [] {
  // Registration runs during static initialisation, before main; without the qwen3 definition
  // nothing is registered.
  if (!have_fixtures()) return false;
  for (const char* name : {"qwen3", "gemma3", "llama3", "llama2"})
    benchmark::RegisterBenchmark((std::string("BM_Encode/") + name).c_str(), BM_Encode, std::string(name))
        ->Unit(benchmark::kMillisecond);
  for (const char* name : {"qwen3", "llama2"})
    benchmark::RegisterBenchmark((std::string("BM_EncodeNoSpace/") + name).c_str(), BM_EncodeNoSpace,
                                 std::string(name))
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  for (const char* name : {"gemma3", "qwen3"}) {
    benchmark::RegisterBenchmark((std::string("BM_JsonParse/") + name).c_str(), BM_JsonParse, std::string(name))
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("BM_Load/") + name).c_str(), BM_Load, std::string(name))
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The run goes ahead either way; without fixtures no tokenizer benchmark is registered, so this
  // message is the only sign of it.
  if (!registered) std::fprintf(stderr, "tokenizer fixtures not found under %s\n", tokenizers_dir().c_str());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
