#include "kivo/kernel/compute.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kivo/kernel/cuda_rt.hpp"
#include "kivo/base/utf8.hpp"

extern char** environ;

namespace kivo {

namespace {

using CudaGetDeviceCountFn = int (*)(int* count);

// Only the first line matters; a tool that prints more is drained, not stored.
constexpr std::size_t kMaxCapture = 64 * 1024;

class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Runs argv[0] from PATH directly (no shell) with stdin and stderr on
// /dev/null; returns its standard output when it exits with status 0.
std::optional<std::string> run_capture(char* const argv[]) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  Fd rd(fds[0]);
  Fd wr(fds[1]);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
  bool ok = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
            posix_spawn_file_actions_adddup2(&actions, wr.get(), 1) == 0 &&
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0;
  pid_t pid = -1;
  if (ok) ok = posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!ok) return std::nullopt;
  wr.reset();  // so the read below sees end of file when the child exits

  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(rd.get(), buf, sizeof buf);
    if (n > 0) {
      const auto room = kMaxCapture - out.size();
      out.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  rd.reset();

  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string_view simd_name() noexcept {
#if defined(__AVX512F__)
  return "avx512";
#elif defined(__AVX2__)
  return "avx2";
#elif defined(__aarch64__) || defined(__ARM_NEON)
  return "neon";
#else
  return "scalar";
#endif
}

std::string cpu_backend_description() { return "cpu simd=" + std::string(simd_name()); }

std::optional<std::string> nvidia_smi_name() {
  char tool[] = "nvidia-smi";
  char query[] = "--query-gpu=name";
  char format[] = "--format=csv,noheader";
  char* const argv[] = {tool, query, format, nullptr};
  const auto out = run_capture(argv);
  if (!out) return std::nullopt;

  std::string text = utf8::lossy(*out);
  if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  if (!text.empty() && text.back() == '\r') text.pop_back();
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  if (b == e) return std::nullopt;
  return text.substr(b, e - b);
}

namespace {

// The runtime's device count; Unsupported when it fails or finds none.
int count_devices(const DynLib& runtime) {
  auto device_count = reinterpret_cast<CudaGetDeviceCountFn>(runtime.symbol("cudaGetDeviceCount"));
  int count = 0;
  const int status = device_count(&count);
  if (status != 0 || count < 1) {
    throw EngineError::unsupported("cudaGetDeviceCount status=" + std::to_string(status) +
                                   " count=" + std::to_string(count));
  }
  return count;
}

// What device_info answers once both libraries are open and a device counted.
std::string describe_device(const DynLib& cublas, int count) {
  // Only its presence matters here; the context creates the handle later.
  cublas.symbol("cublasCreate_v2");
  if (auto name = nvidia_smi_name()) return *name;
  return std::to_string(count) + " device(s)";
}

// device_info's outcome with the device asked for before cuBLAS is loaded.
// Success needs both libraries, a device and the handle's entry point either
// way, so the answer is the same; only the failure text could differ, and
// the automatic choice never shows it. It matters on machines with the CUDA
// libraries but no device: cuBLAS maps and allocates about 150 MB in its
// start-up code, and a loaded CUDA library is never unloaded (see
// open_first), so the engine would carry it for nothing.
std::string device_info_device_first() {
  const DynLib runtime = open_first(kCudaRuntimeCandidates);
  const int count = count_devices(runtime);
  const DynLib cublas = open_first(kCublasCandidates);
  return describe_device(cublas, count);
}

}  // namespace

std::string device_info() {
  const DynLib runtime = open_first(kCudaRuntimeCandidates);
  const DynLib cublas = open_first(kCublasCandidates);
  return describe_device(cublas, count_devices(runtime));
}

ComputeSelection resolve_compute(ComputeMode mode) {
  switch (mode) {
    case ComputeMode::Cpu:
      return {false, cpu_backend_description()};
    case ComputeMode::Auto:
      try {
        return {true, "cuda " + device_info_device_first()};
      } catch (const EngineError&) {
        return {false, cpu_backend_description()};
      }
    case ComputeMode::Cuda:
      try {
        return {true, "cuda " + device_info()};
      } catch (const EngineError& e) {
        throw EngineError::unsupported(
            "compute=cuda requested but CUDA/cuBLAS is unavailable: " + e.display());
      }
  }
  throw EngineError::invalid_param("unknown compute mode " +
                                   std::to_string(static_cast<unsigned>(mode)));
}

}  // namespace kivo
