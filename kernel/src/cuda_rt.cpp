#include "kivo/kernel/cuda_rt.hpp"

#include <dlfcn.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "kivo/base/utf8.hpp"

namespace kivo {

namespace {

// The C entry points we call, written from their documented signatures. The
// runtime's and cuBLAS's status and enum types are plain ints in the ABI.
using CudaMallocFn = int (*)(void** dev_ptr, std::size_t bytes);
using CudaFreeFn = int (*)(void* dev_ptr);
using CudaMemcpyFn = int (*)(void* dst, const void* src, std::size_t bytes, int kind);
using CudaGetErrorStringFn = const char* (*)(int status);
using CublasCreateFn = int (*)(void** handle);
using CublasDestroyFn = int (*)(void* handle);
using CublasSgemmFn = int (*)(void* handle, int transa, int transb, int m, int n, int k,
                              const float* alpha, const float* a, int lda, const float* b,
                              int ldb, const float* beta, float* c, int ldc);

constexpr int kHostToDevice = 1;
constexpr int kDeviceToHost = 2;
constexpr int kOpNone = 0;
constexpr int kOpTranspose = 1;

template <class Fn>
Fn entry(const DynLib& lib, const char* name) {
  return reinterpret_cast<Fn>(lib.symbol(name));
}

// std::mutex only fails to lock on a broken system; report it like a lock
// that another failing task left unusable.
std::unique_lock<std::mutex> lock_cache(std::mutex& mu) {
  try {
    return std::unique_lock<std::mutex>(mu);
  } catch (const std::system_error&) {
    throw EngineError::unsupported("poisoned lock: another task failed inside");
  }
}

}  // namespace

DynLib& DynLib::operator=(DynLib&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

void* DynLib::symbol(const char* name) const {
  dlerror();  // clear a stale error so the text below is this lookup's
  void* p = dlsym(handle_, name);
  if (p == nullptr) {
    const char* why = dlerror();
    throw EngineError::unsupported(why != nullptr ? utf8::lossy(why)
                                                  : std::string("undefined symbol: ") + name);
  }
  return p;
}

void* DynLib::find(const char* name) const noexcept {
  if (handle_ == nullptr) return nullptr;
  dlerror();
  return dlsym(handle_, name);
}

void DynLib::close() noexcept {
  if (handle_ != nullptr) {
    dlclose(handle_);
    handle_ = nullptr;
  }
}

DynLib open_first(std::span<const char* const> candidates) {
  std::string last = "no candidate loaded";
  for (const char* name : candidates) {
    // Once loaded, a CUDA library stays mapped: its start-up code keeps
    // allocations in its own statics that would dangle after an unload, and
    // loading it again costs far more than keeping it.
    if (void* h = dlopen(name, RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE)) return DynLib(h);
    const char* why = dlerror();
    last = std::string(name) + ": " + (why != nullptr ? utf8::lossy(why) : std::string("unknown error"));
  }
  throw EngineError::unsupported("dlopen: " + last);
}

struct CudaContext::State {
  DynLib runtime;
  DynLib cublas;
  CudaMallocFn cuda_malloc = nullptr;
  CudaFreeFn cuda_free = nullptr;
  CudaMemcpyFn cuda_memcpy = nullptr;
  CudaGetErrorStringFn cuda_get_error_string = nullptr;
  CublasSgemmFn cublas_sgemm = nullptr;
  void* handle = nullptr;

  mutable std::mutex mu;
  // host address of a weight's first float -> (device buffer, floats)
  std::unordered_map<std::uintptr_t, std::pair<void*, std::size_t>> cache;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  ~State() {
    {
      // Nobody else can hold the lock while the owner is being destroyed.
      std::lock_guard<std::mutex> g(mu);
      for (auto& [addr, entry] : cache) cuda_free(entry.first);
      cache.clear();
    }
    if (handle != nullptr) {
      if (auto destroy = reinterpret_cast<CublasDestroyFn>(cublas.find("cublasDestroy_v2"))) {
        destroy(handle);
      }
      handle = nullptr;
    }
    runtime.close();
    cublas.close();
  }
};

namespace {

// A device buffer freed on scope exit unless released.
class DeviceBuffer {
 public:
  explicit DeviceBuffer(CudaFreeFn free_fn) noexcept : free_(free_fn) {}
  ~DeviceBuffer() {
    if (ptr_ != nullptr) free_(ptr_);
  }
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;
  void** out() noexcept { return &ptr_; }
  void* get() const noexcept { return ptr_; }
  void* release() noexcept { return std::exchange(ptr_, nullptr); }

 private:
  CudaFreeFn free_;
  void* ptr_ = nullptr;
};

}  // namespace

CudaContext CudaContext::create() {
  auto s = std::make_unique<State>();
  s->runtime = open_first(kCudaRuntimeCandidates);
  s->cublas = open_first(kCublasCandidates);
  s->cuda_malloc = entry<CudaMallocFn>(s->runtime, "cudaMalloc");
  s->cuda_free = entry<CudaFreeFn>(s->runtime, "cudaFree");
  s->cuda_memcpy = entry<CudaMemcpyFn>(s->runtime, "cudaMemcpy");
  s->cuda_get_error_string = entry<CudaGetErrorStringFn>(s->runtime, "cudaGetErrorString");
  auto cublas_create = entry<CublasCreateFn>(s->cublas, "cublasCreate_v2");
  s->cublas_sgemm = entry<CublasSgemmFn>(s->cublas, "cublasSgemm_v2");
  void* handle = nullptr;
  const int status = cublas_create(&handle);
  if (status != 0 || handle == nullptr) {
    // A handle reported together with a failure is not ours to destroy.
    throw EngineError::unsupported("cublasCreate_v2 status=" + std::to_string(status));
  }
  s->handle = handle;
  return CudaContext(std::move(s));
}

CudaContext::CudaContext(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
CudaContext::CudaContext(CudaContext&&) noexcept = default;
CudaContext& CudaContext::operator=(CudaContext&&) noexcept = default;
CudaContext::~CudaContext() = default;

EngineError CudaContext::cuda_err(int status, std::string_view step) const {
  const char* text = state_->cuda_get_error_string(status);
  if (text != nullptr) {
    return EngineError::unsupported(std::string(step) + ": " + utf8::lossy(text));
  }
  return EngineError::unsupported(std::string(step) + " cuda status=" + std::to_string(status));
}

std::size_t CudaContext::cached_buffers() const {
  auto g = lock_cache(state_->mu);
  return state_->cache.size();
}

void CudaContext::upload(std::span<const float> w) {
  if (w.empty()) return;
  State& s = *state_;
  const auto key = reinterpret_cast<std::uintptr_t>(w.data());
  {
    auto g = lock_cache(s.mu);
    auto it = s.cache.find(key);
    if (it != s.cache.end() && it->second.second == w.size()) return;
  }
  // The lock is not held across device calls; a concurrent upload of the same
  // weight is resolved at insertion below.
  DeviceBuffer buf(s.cuda_free);
  const std::size_t bytes = w.size_bytes();
  if (int st = s.cuda_malloc(buf.out(), bytes); st != 0) {
    *buf.out() = nullptr;  // a failed allocation hands back nothing to free
    throw cuda_err(st, "cudaMalloc");
  }
  if (int st = s.cuda_memcpy(buf.get(), w.data(), bytes, kHostToDevice); st != 0) {
    throw cuda_err(st, "cudaMemcpy H2D");
  }
  void* old = nullptr;
  {
    auto g = lock_cache(s.mu);
    auto [it, inserted] = s.cache.try_emplace(key, buf.get(), w.size());
    if (!inserted) {
      old = it->second.first;
      it->second = {buf.get(), w.size()};
    }
    buf.release();
  }
  if (old != nullptr) s.cuda_free(old);
}

std::vector<float> CudaContext::linear(std::span<const float> x, std::span<const float> w,
                                       std::size_t out_f, std::size_t in_f) {
  if (in_f == 0 || x.size() % in_f != 0) throw EngineError::shape_mismatch("cuda linear x");
  std::size_t w_len = 0;
  if (__builtin_mul_overflow(out_f, in_f, &w_len) || w.size() != w_len) {
    throw EngineError::shape_mismatch("cuda linear w");
  }
  const std::size_t rows = x.size() / in_f;
  // cuBLAS takes 32-bit sizes; a silent narrowing would read the wrong memory.
  if (rows > INT_MAX || out_f > INT_MAX || in_f > INT_MAX) {
    throw EngineError::unsupported("cuda linear dimension exceeds 32-bit range");
  }

  upload(w);

  State& s = *state_;
  void* dw = nullptr;
  {
    auto g = lock_cache(s.mu);
    auto it = s.cache.find(reinterpret_cast<std::uintptr_t>(w.data()));
    if (w.empty() || it == s.cache.end()) throw EngineError::unsupported("cuda weight not uploaded");
    if (it->second.second != w.size()) throw EngineError::unsupported("cuda weight size drift");
    dw = it->second.first;
  }

  const std::size_t y_len = rows * out_f;
  DeviceBuffer dx(s.cuda_free);
  if (int st = s.cuda_malloc(dx.out(), x.size_bytes()); st != 0) {
    *dx.out() = nullptr;
    throw cuda_err(st, "cudaMalloc x");
  }
  DeviceBuffer dy(s.cuda_free);
  if (int st = s.cuda_malloc(dy.out(), y_len * sizeof(float)); st != 0) {
    *dy.out() = nullptr;
    throw cuda_err(st, "cudaMalloc y");
  }
  if (int st = s.cuda_memcpy(dx.get(), x.data(), x.size_bytes(), kHostToDevice); st != 0) {
    throw cuda_err(st, "cudaMemcpy x");
  }

  // Column-major C (out_f x rows) = W^T (W stored in_f x out_f) * X (in_f x rows),
  // which read row-major is y[rows][out_f].
  const float alpha = 1.0f;
  const float beta = 0.0f;
  const int m = static_cast<int>(out_f);
  const int n = static_cast<int>(rows);
  const int k = static_cast<int>(in_f);
  if (int st = s.cublas_sgemm(s.handle, kOpTranspose, kOpNone, m, n, k, &alpha,
                              static_cast<const float*>(dw), k, static_cast<const float*>(dx.get()),
                              k, &beta, static_cast<float*>(dy.get()), m);
      st != 0) {
    throw EngineError::unsupported("cublasSgemm_v2 status=" + std::to_string(st));
  }

  std::vector<float> y(y_len, 0.0f);
  if (int st = s.cuda_memcpy(y.data(), dy.get(), y_len * sizeof(float), kDeviceToHost); st != 0) {
    throw cuda_err(st, "cudaMemcpy y");
  }
  return y;
}

}  // namespace kivo
