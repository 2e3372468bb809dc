// The nine exported functions: argument conversion, the per-thread error and
// path slots, and the output-buffer protocol. Every function is noexcept and
// turns an EngineError into the calling thread's error text; anything else
// escaping here is a broken invariant and ends the process.
#include "kivo.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "channel.hpp"
#include "kivo/kernel/error.hpp"
#include "requests.hpp"
#include "session/generate.hpp"
#include "session/session.hpp"
#include "kivo/base/utf8.hpp"

using kivo::EngineError;

struct KivoModel {
  // The loaded model, owned until kivo_model_destroy.
  kivo::Session session;
};

namespace {

using kivo::ffi::CallFailure;
using kivo::ffi::cstr_to_str;
using kivo::ffi::set_error;

// Runs an exported function's body with the common prologue and failure
// handling: clear the thread's error, then map failures to `fail_value`.
template <class R, class Body>
R guarded(R fail_value, Body&& body) noexcept {
  kivo::ffi::clear_error();
  try {
    return body();
  } catch (const CallFailure& f) {
    set_error(f.text);
  } catch (const EngineError& e) {
    set_error(e.display());
  }
  return fail_value;
}

void require_model(const KivoModel* model) {
  if (model == nullptr) throw CallFailure{"null model"};
}

// Joins path components the way the platform does: an absolute component
// replaces what came before, an empty one leaves a trailing separator.
std::string path_join(std::string base, std::string_view comp) {
  if (!comp.empty() && comp.front() == '/') return std::string(comp);
  if (base.empty()) return std::string(comp);
  if (base.back() != '/') base.push_back('/');
  base.append(comp);
  return base;
}

std::optional<std::string> unicode_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string_view s(v);
  if (kivo::utf8::validate(s)) return std::nullopt;
  return std::string(s);
}

// A model id is a relative path under the cache root; one that is absolute or
// climbs with ".." would point the host at a directory outside the cache.
void check_model_id(std::string_view id) {
  bool escapes = !id.empty() && id.front() == '/';
  std::size_t pos = 0;
  while (!escapes && pos <= id.size()) {
    std::size_t next = id.find('/', pos);
    if (next == std::string_view::npos) next = id.size();
    if (id.substr(pos, next - pos) == "..") escapes = true;
    pos = next + 1;
  }
  if (escapes) {
    throw EngineError::invalid_param("model id " + std::string(id) +
                                     " would leave the model cache (absolute or with ..)");
  }
}

}  // namespace

extern "C" {

KivoModel* kivo_model_init(const char* path) noexcept {
  return guarded<KivoModel*>(nullptr, [&]() -> KivoModel* {
    std::string_view p = cstr_to_str(path);
    kivo::SessionBuilder builder = kivo::SessionBuilder::create();
    builder.path = std::filesystem::path(std::string(p));
    return new KivoModel{std::move(builder).build()};
  });
}

void kivo_model_destroy(KivoModel* model) noexcept {
  kivo::ffi::clear_error();
  delete model;
}

const char* kivo_last_error(void) noexcept { return kivo::ffi::last_error(); }

static int32_t complete_inner(KivoModel* model, const char* messages, const char* options,
                              const char* tools, char* out, size_t out_len, kivo_completion_cb cb,
                              void* user_data) noexcept {
  return guarded<int32_t>(-1, [&]() -> int32_t {
    require_model(model);
    const std::string_view messages_text = cstr_to_str(messages);
    std::optional<std::string_view> options_text;
    if (options) options_text = cstr_to_str(options);
    std::optional<std::string_view> tools_text;
    if (tools) tools_text = cstr_to_str(tools);

    const std::vector<kivo::ChatTurn> turns = kivo::ffi::parse_messages(messages_text);
    if (tools_text) kivo::ffi::check_tools(*tools_text);
    const kivo::GenerateOptions opts = kivo::ffi::parse_options(options_text);

    kivo::Session& session = model->session;
    const std::vector<std::uint32_t> prompt = kivo::encode_chat(session, turns);
    const kivo::Generation gen = kivo::generate(session, prompt, opts);

    // A text holding a NUL cannot travel as a C string; the callback is
    // skipped rather than handed a truncated answer.
    if (cb != nullptr && gen.text.find('\0') == std::string::npos) {
      const std::string copy = gen.text;
      cb(copy.c_str(), user_data);
    }
    return kivo::ffi::write_out(out, out_len,
                                kivo::ffi::completion_result(gen.text, gen.tokens.size()));
  });
}

int32_t kivo_complete(KivoModel* model, const char* messages_json, const char* options_json,
                      const char* tools_json, char* out, size_t out_len) noexcept {
  return complete_inner(model, messages_json, options_json, tools_json, out, out_len, nullptr,
                        nullptr);
}

int32_t kivo_complete_stream(KivoModel* model, const char* messages_json, const char* options_json,
                             const char* tools_json, char* out, size_t out_len,
                             kivo_completion_cb callback, void* user_data) noexcept {
  return complete_inner(model, messages_json, options_json, tools_json, out, out_len, callback,
                        user_data);
}

int32_t kivo_embed(KivoModel* model, const char* input, char* out, size_t out_len) noexcept {
  return guarded<int32_t>(-1, [&]() -> int32_t {
    require_model(model);
    const std::string text = kivo::ffi::embedding_input(cstr_to_str(input));
    if (text.empty()) throw CallFailure{"empty embedding input"};
    const std::vector<float> embedding = kivo::embed_text(model->session, text);
    return kivo::ffi::write_out(out, out_len, kivo::ffi::embedding_result(embedding));
  });
}

int32_t kivo_transcribe(KivoModel* model, const uint8_t* pcm, size_t pcm_len, void* reserved,
                        char* out, size_t out_len) noexcept {
  return guarded<int32_t>(-1, [&]() -> int32_t {
    require_model(model);
    if (pcm == nullptr || pcm_len == 0) throw CallFailure{"empty pcm"};
    (void)reserved;  // accepted for the interface's shape, never read
    const std::string text =
        kivo::transcribe_pcm16le(model->session, std::span<const std::uint8_t>(pcm, pcm_len));
    return kivo::ffi::write_out(out, out_len, kivo::ffi::transcription_result(text));
  });
}

const char* kivo_model_cache_dir(const char* model_id) noexcept {
  return guarded<const char*>(nullptr, [&]() -> const char* {
    std::string_view id = cstr_to_str(model_id);
    check_model_id(id);
    std::string root;
    auto home = unicode_env("KIVO_COMPUTE_HOME");
    if (home && !home->empty()) {
      root = *home;
    } else {
      auto user_home = unicode_env("HOME");
      if (!user_home) throw CallFailure{"could not resolve home directory"};
      root = path_join(*user_home, ".kivocompute");
    }
    std::string path = path_join(path_join(root, "models"), id);
    return kivo::ffi::set_last_string(path);
  });
}

int32_t kivo_is_local_path(const char* text) noexcept {
  return guarded<int32_t>(-1, [&]() -> int32_t {
    std::string_view s = cstr_to_str(text);
    if (s.find_first_of("/\\") != std::string_view::npos) return 1;
    struct stat st;
    return ::stat(std::string(s).c_str(), &st) == 0 ? 1 : 0;
  });
}

}  // extern "C"
