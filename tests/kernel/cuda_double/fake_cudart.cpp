// Stand-in for the CUDA runtime: "device" memory is host memory, every buffer
// is tracked so tests can see leaks, double frees and stray copies, and each
// call can be made to fail on demand.
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "double_control.h"

#define KIVO_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex mu;
std::map<const char*, std::size_t> live;  // buffer start -> bytes
KivoDoubleRtStats stats{};
int device_status = 0;
int device_count = 1;
int error_text_mode = 0;

struct Failure {
  int countdown = 0;
  int status = 0;
  // True when this call is the one chosen to fail.
  bool hit() {
    if (countdown <= 0) return false;
    return --countdown == 0;
  }
};
Failure malloc_failure;
Failure memcpy_failure;

// True when [p, p + bytes) lies inside one live buffer.
bool in_live_buffer(const void* p, std::size_t bytes) {
  const char* c = static_cast<const char*>(p);
  auto it = live.upper_bound(c);
  if (it == live.begin()) return false;
  --it;
  const std::size_t off = static_cast<std::size_t>(c - it->first);
  return off <= it->second && bytes <= it->second - off;
}

}  // namespace

KIVO_EXPORT int cudaMalloc(void** dev_ptr, std::size_t bytes) {
  std::lock_guard<std::mutex> g(mu);
  if (malloc_failure.hit()) return malloc_failure.status;
  // Uninitialised device memory: all-ones bytes read back as NaN floats.
  void* p = std::malloc(bytes == 0 ? 1 : bytes);
  if (p == nullptr) return 2;
  std::memset(p, 0xFF, bytes == 0 ? 1 : bytes);
  live[static_cast<const char*>(p)] = bytes;
  ++stats.mallocs;
  ++stats.live;
  *dev_ptr = p;
  return 0;
}

KIVO_EXPORT int cudaFree(void* dev_ptr) {
  std::lock_guard<std::mutex> g(mu);
  if (dev_ptr == nullptr) return 0;
  auto it = live.find(static_cast<const char*>(dev_ptr));
  if (it == live.end()) {
    ++stats.bad_frees;
    return 1;
  }
  live.erase(it);
  std::free(dev_ptr);
  ++stats.frees;
  --stats.live;
  return 0;
}

KIVO_EXPORT int cudaMemcpy(void* dst, const void* src, std::size_t bytes, int kind) {
  std::lock_guard<std::mutex> g(mu);
  if (memcpy_failure.hit()) return memcpy_failure.status;
  const bool ok = (kind == 1 && in_live_buffer(dst, bytes)) || (kind == 2 && in_live_buffer(src, bytes));
  if (!ok) {
    ++stats.bad_copies;
    return 1;
  }
  if (bytes != 0) std::memcpy(dst, src, bytes);
  ++(kind == 1 ? stats.h2d : stats.d2h);
  return 0;
}

#ifndef KIVO_DOUBLE_OMIT_cudaGetErrorString
KIVO_EXPORT const char* cudaGetErrorString(int status) {
  thread_local std::string text;
  switch (error_text_mode) {
    case 1:
      return nullptr;
    case 2:
      return "bad \xff text";
    default:
      text = "fake cuda error " + std::to_string(status);
      return text.c_str();
  }
}
#endif

#ifndef KIVO_DOUBLE_OMIT_cudaGetDeviceCount
KIVO_EXPORT int cudaGetDeviceCount(int* count) {
  std::lock_guard<std::mutex> g(mu);
  ++stats.device_count_calls;
  if (device_status != 0) return device_status;
  *count = device_count;
  return 0;
}
#endif

KIVO_EXPORT void kivo_double_rt_fail(const char* fn, int nth, int status) {
  std::lock_guard<std::mutex> g(mu);
  Failure* f = std::strcmp(fn, "cudaMalloc") == 0   ? &malloc_failure
               : std::strcmp(fn, "cudaMemcpy") == 0 ? &memcpy_failure
                                                    : nullptr;
  if (f == nullptr) std::abort();  // a typo in a test must not pass silently
  *f = Failure{nth, status};
}

KIVO_EXPORT void kivo_double_rt_devices(int status, int count) {
  std::lock_guard<std::mutex> g(mu);
  device_status = status;
  device_count = count;
}

KIVO_EXPORT void kivo_double_rt_error_text(int mode) {
  std::lock_guard<std::mutex> g(mu);
  error_text_mode = mode;
}

KIVO_EXPORT void kivo_double_rt_stats(KivoDoubleRtStats* out) {
  std::lock_guard<std::mutex> g(mu);
  *out = stats;
}
