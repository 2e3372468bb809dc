// Stand-in for cuBLAS over the runtime double's host-memory "device": handles
// are counted, and cublasSgemm_v2 is a plain column-major sgemm that honours
// the transpose flags and rejects invalid sizes the way the real one does.
#include <mutex>
#include <set>

#include "double_control.h"

#define KIVO_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex mu;
std::set<void*> handles;
KivoDoubleBlasStats stats{};
int create_status = 0;
int create_null_handle = 0;
int sgemm_countdown = 0;
int sgemm_status = 0;
constexpr int kMaxHandles = 1024;
[[maybe_unused]] int handle_slots[kMaxHandles];
[[maybe_unused]] int next_handle_id = 0;

constexpr int kOpN = 0;
constexpr int kOpT = 1;
constexpr int kOpC = 2;  // conjugate transpose: the transpose for real data
constexpr int kInvalidValue = 7;

[[maybe_unused]] bool valid_op(int op) { return op == kOpN || op == kOpT || op == kOpC; }
[[maybe_unused]] int max1(int v) { return v < 1 ? 1 : v; }

}  // namespace

#ifndef KIVO_DOUBLE_OMIT_cublasCreate_v2
KIVO_EXPORT int cublasCreate_v2(void** handle) {
  std::lock_guard<std::mutex> g(mu);
  if (create_status != 0) return create_status;
  if (create_null_handle != 0) {
    *handle = nullptr;
    return 0;
  }
  // Handles are slots of a static table, so one the engine never destroys
  // shows in the counts without leaking memory.
  if (next_handle_id == kMaxHandles) return 1;
  void* h = &handle_slots[next_handle_id++];
  handles.insert(h);
  ++stats.creates;
  *handle = h;
  return 0;
}
#endif

#ifndef KIVO_DOUBLE_OMIT_cublasDestroy_v2
KIVO_EXPORT int cublasDestroy_v2(void* handle) {
  std::lock_guard<std::mutex> g(mu);
  if (handles.erase(handle) == 0) {
    ++stats.bad_destroys;
    return kInvalidValue;
  }
  ++stats.destroys;
  return 0;
}
#endif

#ifndef KIVO_DOUBLE_OMIT_cublasSgemm_v2
KIVO_EXPORT int cublasSgemm_v2(void* handle, int transa, int transb, int m, int n, int k,
                               const float* alpha, const float* a, int lda, const float* b,
                               int ldb, const float* beta, float* c, int ldc) {
  {
    std::lock_guard<std::mutex> g(mu);
    if (sgemm_countdown > 0 && --sgemm_countdown == 0) return sgemm_status;
    const bool ta = transa != kOpN;
    const bool tb = transb != kOpN;
    const bool ok = handles.count(handle) != 0 && valid_op(transa) && valid_op(transb) && m >= 0 &&
                    n >= 0 && k >= 0 && lda >= max1(ta ? k : m) && ldb >= max1(tb ? n : k) &&
                    ldc >= max1(m);
    if (!ok) {
      ++stats.bad_sgemm;
      return kInvalidValue;
    }
    ++stats.sgemm_calls;
  }
  const bool ta = transa != kOpN;
  const bool tb = transb != kOpN;
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < m; ++i) {
      float sum = 0.0f;
      for (int l = 0; l < k; ++l) {
        const float av = ta ? a[l + static_cast<long>(i) * lda] : a[i + static_cast<long>(l) * lda];
        const float bv = tb ? b[j + static_cast<long>(l) * ldb] : b[l + static_cast<long>(j) * ldb];
        sum += av * bv;
      }
      float& out = c[i + static_cast<long>(j) * ldc];
      // With beta 0 the output is write-only: its old contents may be garbage.
      out = *beta == 0.0f ? *alpha * sum : *alpha * sum + *beta * out;
    }
  }
  return 0;
}
#endif

KIVO_EXPORT void kivo_double_blas_create(int status, int null_handle) {
  std::lock_guard<std::mutex> g(mu);
  create_status = status;
  create_null_handle = null_handle;
}

KIVO_EXPORT void kivo_double_blas_sgemm_fail(int nth, int status) {
  std::lock_guard<std::mutex> g(mu);
  sgemm_countdown = nth;
  sgemm_status = status;
}

KIVO_EXPORT void kivo_double_blas_stats(KivoDoubleBlasStats* out) {
  std::lock_guard<std::mutex> g(mu);
  *out = stats;
}
