// The C interface as a host sees it: error channel, argument checks, model
// init and release, cache paths and local-path tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

#include "bundle_writer.hpp"
#include "channel.hpp"
#include "kivo.h"
#include "model_writer.hpp"
#include "test_paths.hpp"

namespace {

using kivo::testing::BundleWriter;
using kivo::testing::TempDir;
using ::testing::HasSubstr;

std::string last_error_text() {
  const char* e = kivo_last_error();
  return e ? e : "<none>";
}

// A pointer that is not null and never dereferenced: it lets the tests see
// the order of argument checks that follow the handle check.
KivoModel* opaque_handle() {
  // A function-local static gives the same stable address on every call; the tests only pass it
  // where the call must fail before the model is used.
  static int dummy;
  return reinterpret_cast<KivoModel*>(&dummy);
}

TEST(ErrorChannel, SetByFailureClearedByNextCallPerThread) {
  // A thread that has made no call yet starts with an empty error slot.
  std::thread([] { EXPECT_EQ(kivo_last_error(), nullptr); }).join();

  EXPECT_EQ(kivo_model_init(nullptr), nullptr);
  EXPECT_EQ(last_error_text(), "null string");
  EXPECT_EQ(last_error_text(), "null string");  // reading clears nothing

  // Another thread sees none of it, and its own failures stay its own.
  std::thread([] {
    EXPECT_EQ(kivo_last_error(), nullptr);
    // -1 marks a failed call; 1 and 0 are the function's yes and no answers, as used below.
    EXPECT_EQ(kivo_is_local_path(nullptr), -1);
    EXPECT_EQ(last_error_text(), "null string");
  }).join();
  EXPECT_EQ(last_error_text(), "null string");

  EXPECT_EQ(kivo_is_local_path("a/b"), 1);  // success clears the slot
  EXPECT_EQ(kivo_last_error(), nullptr);

  EXPECT_EQ(kivo_complete(nullptr, "[]", nullptr, nullptr, nullptr, 0), -1);
  // Destroying a null handle counts as a successful call, so it clears the slot left by the failed
  // completion above.
  kivo_model_destroy(nullptr);
  EXPECT_EQ(kivo_last_error(), nullptr);
}

TEST(ErrorChannel, ManyThreadsKeepTheirOwnTexts) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        // Thread t builds t + 1 'a' bytes and then 0xff, so every thread expects a different
        // index; text leaking between threads would show as a wrong index.
        std::string bad(static_cast<std::size_t>(t) + 1, 'a');
        bad.push_back('\xff');
        EXPECT_EQ(kivo_model_init(bad.c_str()), nullptr);
        EXPECT_EQ(last_error_text(),
                  "invalid utf-8 sequence of 1 bytes from index " + std::to_string(t + 1));
      }
    });
  }
  for (auto& th : threads) th.join();
}

TEST(ArgumentChecks, Utf8FaultsAreDescribedExactly) {
  // A sequence cut off by the end of the string is reported as incomplete; one broken by a
  // following byte reports the length of the bad prefix, e.g. "ok\xe2\x82(" gives 2 bytes from
  // index 2.
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xe2\x82", "incomplete utf-8 byte sequence from index 0"},
      {"ok\xe2\x82(", "invalid utf-8 sequence of 2 bytes from index 2"},
      {"\xf0\x9f\x98(", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // > U+10FFFF
  };
  // All three entry points must produce the identical message for the same bad text.
  for (const auto& c : cases) {
    EXPECT_EQ(kivo_model_init(c.text.c_str()), nullptr);
    EXPECT_EQ(last_error_text(), c.expected) << c.text;
    EXPECT_EQ(kivo_model_cache_dir(c.text.c_str()), nullptr);
    EXPECT_EQ(last_error_text(), c.expected);
    EXPECT_EQ(kivo_is_local_path(c.text.c_str()), -1);
    EXPECT_EQ(last_error_text(), c.expected);
  }
}

TEST(ArgumentChecks, HandleFirstThenTextsInOrder) {
  char out[64];
  // The null handle is reported even though messages is null as well, so the handle is checked
  // first.
  EXPECT_EQ(kivo_complete(nullptr, nullptr, nullptr, nullptr, out, sizeof out), -1);
  EXPECT_EQ(last_error_text(), "null model");
  EXPECT_EQ(kivo_complete_stream(nullptr, "[]", nullptr, nullptr, out, sizeof out, nullptr, nullptr), -1);
  EXPECT_EQ(last_error_text(), "null model");
  EXPECT_EQ(kivo_embed(nullptr, nullptr, out, sizeof out), -1);
  EXPECT_EQ(last_error_text(), "null model");
  EXPECT_EQ(kivo_transcribe(nullptr, nullptr, 0, nullptr, out, sizeof out), -1);
  EXPECT_EQ(last_error_text(), "null model");

  KivoModel* m = opaque_handle();
  EXPECT_EQ(kivo_complete(m, nullptr, nullptr, nullptr, out, sizeof out), -1);
  EXPECT_EQ(last_error_text(), "null string");
  // Null options and null tools are accepted; each non-null text is validated in turn after
  // messages.
  EXPECT_EQ(kivo_complete(m, "[]", "\xff", nullptr, out, sizeof out), -1);
  EXPECT_EQ(last_error_text(), "invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(kivo_complete(m, "[]", nullptr, "[\xe2", out, sizeof out), -1);
  EXPECT_EQ(last_error_text(), "incomplete utf-8 byte sequence from index 1");
  EXPECT_EQ(kivo_embed(m, nullptr, out, sizeof out), -1);
  EXPECT_EQ(last_error_text(), "null string");
  const std::uint8_t pcm[2] = {0, 0};
  // A null pcm with a length and a real pcm with length 0 are both "empty pcm".
  EXPECT_EQ(kivo_transcribe(m, nullptr, 2, nullptr, out, sizeof out), -1);
  EXPECT_EQ(last_error_text(), "empty pcm");
  EXPECT_EQ(kivo_transcribe(m, pcm, 0, nullptr, out, sizeof out), -1);
  EXPECT_EQ(last_error_text(), "empty pcm");
}

TEST(OutputBuffer, ExactFitOrNothingWritten) {
  using kivo::ffi::write_out;
  const std::string result = "{\"a\":1}";
  char buf[16];
  std::memset(buf, '#', sizeof buf);

  // A null pointer and a zero capacity give the same error.
  EXPECT_EQ(write_out(nullptr, 10, result), -1);
  EXPECT_STREQ(kivo::ffi::last_error(), "null output buffer");
  EXPECT_EQ(write_out(buf, 0, result), -1);
  EXPECT_STREQ(kivo::ffi::last_error(), "null output buffer");

  // "{\"a\":1}" is 7 bytes and needs 8 with the NUL, so capacity 7 fails and no byte is written.
  EXPECT_EQ(write_out(buf, result.size(), result), -1);
  EXPECT_STREQ(kivo::ffi::last_error(), "output buffer too small: need 8, have 7");
  EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '#'));  // untouched

  EXPECT_EQ(write_out(buf, result.size() + 1, result), 0);
  EXPECT_STREQ(buf, result.c_str());
  // Only size + 1 bytes are written: the byte after the NUL keeps its fill.
  EXPECT_EQ(buf[result.size() + 1], '#');
}

TEST(OutputBuffer, TextWithNulIsStoredAsError) {
  // A text holding a NUL cannot be returned as a C string, so the slot holds the fixed text
  // "error" instead.
  kivo::ffi::set_error(std::string_view("a\0b", 3));
  EXPECT_STREQ(kivo::ffi::last_error(), "error");
}

TEST(ModelInit, FailuresCarryTheLoaderText) {
  TempDir tmp;
  // An empty directory fails on the missing config, and the message names the directory.
  EXPECT_EQ(kivo_model_init(tmp.path().c_str()), nullptr);
  EXPECT_EQ(last_error_text(), "format: missing config.json in " + tmp.path().string());

  BundleWriter w;
  // The version is refused before any tensor is looked at.
  w.config()["format_version"] = 3;
  w.write(tmp / "v3");
  EXPECT_EQ(kivo_model_init((tmp / "v3").c_str()), nullptr);
  EXPECT_EQ(last_error_text(), "format: unsupported format_version 3");

  // Session-build refusals come through with their display text.
  BundleWriter moe;
  // Same default bundle as the cases below; only the directory name differs, and that name is what
  // the refusal cites.
  moe.write(tmp / "lfm2-8b-a1b");
  EXPECT_EQ(kivo_model_init((tmp / "lfm2-8b-a1b").c_str()), nullptr);
  EXPECT_EQ(last_error_text(),
            "unsupported: lfm/lfm2-8b-a1b: MoE family requires model.num_experts > 0 in bundle config");

  // A valid record without the model's tensors cannot be materialised.
  BundleWriter empty;
  empty.write(tmp / "qwen3-0.6b");
  EXPECT_EQ(kivo_model_init((tmp / "qwen3-0.6b").c_str()), nullptr);
  // Only the prefix is fixed, since the missing tensor's name is not asserted.
  EXPECT_THAT(last_error_text(), ::testing::StartsWith("format: "));
}

TEST(ModelInit, CompleteBundleGivesAHandleUntilDestroyed) {
  TempDir tmp;
  BundleWriter w;
  kivo::testing::add_model_tensors(w);
  w.write(tmp / "qwen3-0.6b");
  // The failure first, so the check after init shows that a successful init clears the slot.
  EXPECT_EQ(kivo_model_init(nullptr), nullptr);  // leaves an error behind
  KivoModel* model = kivo_model_init((tmp / "qwen3-0.6b").c_str());
  ASSERT_NE(model, nullptr) << last_error_text();
  EXPECT_EQ(kivo_last_error(), nullptr);

  // Handles are independent: a second one from another thread, both released.
  KivoModel* other = nullptr;
  // Init on a second thread must give a separate handle; both are destroyed, and destroy leaves no
  // error.
  std::thread([&] { other = kivo_model_init((tmp / "qwen3-0.6b").c_str()); }).join();
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, model);
  kivo_model_destroy(other);
  kivo_model_destroy(model);
  EXPECT_EQ(kivo_last_error(), nullptr);
}

// Sets or unsets an environment variable for one test, restoring it after.
class EnvVar {
 public:
  // The old value is saved before any change; a null value unsets the variable.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvVar() {
    // Restores the saved value, or unsets it when it was unset before; name_ is not copied, so the
    // name must outlive the object.
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ModelCacheDir, RootFromEnvironment) {
  // A non-empty, valid Unicode KIVO_COMPUTE_HOME gives root/models/id with a trailing slash
  // merged; otherwise HOME/.kivocompute/models is used, relative when HOME is empty, and an unset
  // or non-Unicode HOME fails.
  struct Case {
    const char* compute_home;
    const char* home;
    const char* id;
    const char* expected;  // nullptr: fails
  } cases[] = {
      {"/data/kc", "/home/u", "qwen/qwen3-0.6b", "/data/kc/models/qwen/qwen3-0.6b"},
      {"/data/kc/", "/home/u", "m", "/data/kc/models/m"},
      {"", "/home/u", "qwen/qwen3-0.6b", "/home/u/.kivocompute/models/qwen/qwen3-0.6b"},
      {nullptr, "/home/u", "m", "/home/u/.kivocompute/models/m"},
      {nullptr, "", "m", ".kivocompute/models/m"},
      {"\xff", "/home/u", "m", "/home/u/.kivocompute/models/m"},  // not Unicode: ignored
      {nullptr, "/home/u", "", "/home/u/.kivocompute/models/"},
      {nullptr, "/home/u", "a/..b/c..", "/home/u/.kivocompute/models/a/..b/c.."},
      {nullptr, nullptr, "m", nullptr},
      {nullptr, "\xff", "m", nullptr},
  };
  for (const auto& c : cases) {
    // Both guards live in the loop body, so each case starts from the environment as it was before
    // the test.
    EnvVar a("KIVO_COMPUTE_HOME", c.compute_home);
    EnvVar b("HOME", c.home);
    const char* p = kivo_model_cache_dir(c.id);
    if (c.expected) {
      ASSERT_NE(p, nullptr) << last_error_text();
      EXPECT_STREQ(p, c.expected);
      EXPECT_EQ(kivo_last_error(), nullptr);
    } else {
      EXPECT_EQ(p, nullptr);
      EXPECT_EQ(last_error_text(), "could not resolve home directory");
    }
  }
}

TEST(ModelCacheDir, IdsThatWouldLeaveTheCacheAreRefused) {
  EnvVar a("KIVO_COMPUTE_HOME", "/data/kc");
  // Absolute ids, a leading "..", and ".." that climbs to or above the cache root, even "a/.."
  // landing on the root itself, are refused; "..b" and "c.." above were kept, so only whole ".."
  // components count.
  for (const char* id : {"/opt/m", "..", "../x", "a/../../etc", "a/..", "//m"}) {
    EXPECT_EQ(kivo_model_cache_dir(id), nullptr) << id;
    EXPECT_THAT(last_error_text(), ::testing::StartsWith("invalid param: model id "));
    EXPECT_THAT(last_error_text(), HasSubstr(id));
  }
}

TEST(ModelCacheDir, ResultLivesUntilTheNextSuccessOnTheSameThread) {
  EnvVar a("KIVO_COMPUTE_HOME", "/r");
  const char* first = kivo_model_cache_dir("one");
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first, "/r/models/one");
  EXPECT_EQ(kivo_model_cache_dir(nullptr), nullptr);  // a failure keeps the text
  EXPECT_STREQ(first, "/r/models/one");
  // Another thread's success does not replace this thread's result text.
  std::thread([] {
    EXPECT_STREQ(kivo_model_cache_dir("two"), "/r/models/two");
  }).join();
  EXPECT_STREQ(first, "/r/models/one");
  // The next success on this thread may reuse that storage, so first is not read after it.
  EXPECT_STREQ(kivo_model_cache_dir("three"), "/r/models/three");
}

TEST(IsLocalPath, SeparatorsOrAnExistingEntry) {
  TempDir tmp;
  kivo::testing::write_file(tmp / "present.txt", "x");
  // A link to a missing target, to show that links are resolved rather than counted as entries.
  std::filesystem::create_symlink(tmp / "nowhere", tmp / "dangling");
  const auto old = std::filesystem::current_path();
  // Relative names below now resolve inside the temporary directory.
  std::filesystem::current_path(tmp.path());
  EXPECT_EQ(kivo_is_local_path("qwen/qwen3-0.6b"), 1);
  // A backslash counts as a separator, as well as a slash.
  EXPECT_EQ(kivo_is_local_path("C:\\models"), 1);
  EXPECT_EQ(kivo_is_local_path("present.txt"), 1);
  EXPECT_EQ(kivo_is_local_path("absent"), 0);
  EXPECT_EQ(kivo_is_local_path("dangling"), 0);  // links are followed
  EXPECT_EQ(kivo_is_local_path(""), 0);
  // Only EXPECT checks come before this line, so the working directory is restored even when one
  // of them fails.
  std::filesystem::current_path(old);
}

}  // namespace
