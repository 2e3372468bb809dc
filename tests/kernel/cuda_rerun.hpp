// Running a test again in a fresh process of this binary, with the CUDA test
// double (or nothing) on the library path. The dynamic loader reads
// LD_LIBRARY_PATH only at process start, so the engine's real loading path
// can only be pointed at the double from a new process.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "double_control.h"
#include "kivo/kernel/error.hpp"
#include "expect_error.hpp"

extern char** environ;

namespace kivo::testing::cuda {

inline constexpr const char* kChildVar = "KIVO_CUDA_TEST_CHILD";

// True inside the re-run process.
inline bool in_child() { return std::getenv(kChildVar) != nullptr; }

// The folder holding the double; sub names a no_<symbol> variant folder.
inline std::string double_dir(const std::string& sub = "") {
  std::string d = KIVO_CUDA_DOUBLE_DIR;
  return sub.empty() ? d : d + "/" + sub;
}

struct ChildResult {
  int exit_status = -1;
  std::string output;
};

// Runs this binary with args and an environment: the current one minus
// LD_LIBRARY_PATH, plus set (NAME=value entries, replacing same-named ones).
inline ChildResult run_self(const std::vector<std::string>& args,
                            const std::vector<std::string>& set) {
  auto overridden = [&](const std::string& entry) {
    const auto name = entry.substr(0, entry.find('=') + 1);
    if (name == "LD_LIBRARY_PATH=") return true;
    for (const auto& s : set)
      if (s.compare(0, s.find('=') + 1, name) == 0) return true;
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (!overridden(*e)) env.emplace_back(*e);
  env.insert(env.end(), set.begin(), set.end());

  std::vector<std::string> argv_s{"/proc/self/exe"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  ChildResult r;
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error("cannot re-run the test binary");
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      r.output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// Runs the current test again in a child whose library path is lib_dirs and
// whose environment also holds set; expects the child to run it and pass.
inline void rerun_in_child(const std::vector<std::string>& lib_dirs,
                           std::vector<std::string> set = {}) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string path;
  for (const auto& d : lib_dirs) path += (path.empty() ? "" : ":") + d;
  if (!path.empty()) set.push_back("LD_LIBRARY_PATH=" + path);
  set.push_back(std::string(kChildVar) + "=1");
  const auto r = run_self(
      {std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()}, set);
  EXPECT_EQ(r.exit_status, 0) << r.output;
  if (r.exit_status == 0 && r.output.find("[  SKIPPED ] 1 test") != std::string::npos) {
    // Pass the child's reason on: the line after gtest's "Skipped" marker.
    std::string why = r.output;
    if (auto at = why.find("Skipped\n"); at != std::string::npos) {
      why = why.substr(at + 8);
      why = why.substr(0, why.find('\n'));
    }
    GTEST_SKIP() << why;
  }
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test."), std::string::npos)
      << "the child did not run and pass the test:\n"
      << r.output;
}

// The double as loaded in this process (the same instance the engine gets):
// its control and counting entry points.
class Double {
 public:
  Double() {
    rt_ = dlopen("libcudart.so.12", RTLD_LAZY | RTLD_LOCAL);
    blas_ = dlopen("libcublas.so.12", RTLD_LAZY | RTLD_LOCAL);
    if (rt_ == nullptr || blas_ == nullptr || dlsym(rt_, "kivo_double_rt_stats") == nullptr ||
        dlsym(blas_, "kivo_double_blas_stats") == nullptr) {
      throw std::runtime_error("the CUDA test double is not on the library path");
    }
  }
  ~Double() {
    dlclose(blas_);
    dlclose(rt_);
  }
  Double(const Double&) = delete;
  Double& operator=(const Double&) = delete;

  void fail(const char* fn, int nth, int status) const {
    fn_<KivoDoubleRtFailFn>(rt_, "kivo_double_rt_fail")(fn, nth, status);
  }
  void devices(int status, int count) const {
    fn_<KivoDoubleRtDevicesFn>(rt_, "kivo_double_rt_devices")(status, count);
  }
  void error_text(int mode) const {
    fn_<KivoDoubleRtErrorTextFn>(rt_, "kivo_double_rt_error_text")(mode);
  }
  void create(int status, int null_handle) const {
    fn_<KivoDoubleBlasCreateFn>(blas_, "kivo_double_blas_create")(status, null_handle);
  }
  void sgemm_fail(int nth, int status) const {
    fn_<KivoDoubleBlasSgemmFailFn>(blas_, "kivo_double_blas_sgemm_fail")(nth, status);
  }
  KivoDoubleRtStats rt() const {
    KivoDoubleRtStats s{};
    fn_<KivoDoubleRtStatsFn>(rt_, "kivo_double_rt_stats")(&s);
    return s;
  }
  KivoDoubleBlasStats blas() const {
    KivoDoubleBlasStats s{};
    fn_<KivoDoubleBlasStatsFn>(blas_, "kivo_double_blas_stats")(&s);
    return s;
  }

 private:
  template <class Fn>
  static Fn fn_(void* lib, const char* name) {
    void* p = dlsym(lib, name);
    if (p == nullptr) throw std::runtime_error(std::string("double lacks ") + name);
    return reinterpret_cast<Fn>(p);
  }
  void* rt_ = nullptr;
  void* blas_ = nullptr;
};

}  // namespace kivo::testing::cuda
