// CudaContext against the test double (device memory is host memory, sgemm a
// plain column-major loop): the product layout, the upload cache, release,
// and every failure path with the buffers it must give back.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cuda_rerun.hpp"
#include "kivo/kernel/cuda_rt.hpp"
#include "kivo/kernel/ops.hpp"

namespace kivo {
namespace {

using testing::cuda::Double;
using testing::cuda::double_dir;
using testing::expect_error;
using testing::cuda::in_child;
using testing::cuda::rerun_in_child;

std::vector<float> random_floats(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& f : v) f = dist(gen);
  return v;
}

TEST(CudaContext, ProductHasTheCpuLayout) {
  if (!in_child()) return rerun_in_child({double_dir()});
  Double d;
  auto ctx = CudaContext::create();
  struct Shape {
    std::size_t rows, out_f, in_f;
  };
  unsigned seed = 1;
  // The cache keys by address, so uploaded weights must outlive their use.
  std::vector<std::vector<float>> weights;
  for (const Shape s : {Shape{3, 2, 4}, Shape{1, 1, 1}, Shape{5, 7, 13}, Shape{2, 64, 33}}) {
    SCOPED_TRACE(::testing::Message() << s.rows << "x" << s.out_f << "x" << s.in_f);
    const auto x = random_floats(s.rows * s.in_f, seed++);
    const auto& w = weights.emplace_back(random_floats(s.out_f * s.in_f, seed++));
    const auto y = ctx.linear(x, w, s.out_f, s.in_f);
    const auto ref = linear_cpu(x, w, s.out_f, s.in_f);
    ASSERT_EQ(y.size(), ref.size());
    for (std::size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], ref[i], 1e-5f * s.in_f) << i;
  }
  // Exact small case: 3 rows of 2 outputs.
  const std::vector<float> x{1, 2, 3, 4, 0, 1, 0, -1, 2, 2, 2, 2};
  const std::vector<float> w{1, 0, 0, 0, 0.5f, 0.5f, 0.5f, 0.5f};
  EXPECT_EQ(ctx.linear(x, w, 2, 4), (std::vector<float>{1, 5, 0, 0, 2, 4}));
  // No rows: an empty result, not an error.
  EXPECT_TRUE(ctx.linear({}, w, 2, 4).empty());

  const auto rt = d.rt();
  EXPECT_EQ(rt.bad_copies, 0);
  EXPECT_EQ(d.blas().bad_sgemm, 0);
  EXPECT_EQ(rt.live, 5);  // only the five weights stay on the device
}

TEST(CudaContext, WeightsAreCachedByAddressActivationsCopiedEveryCall) {
  if (!in_child()) return rerun_in_child({double_dir()});
  Double d;
  auto ctx = CudaContext::create();
  const auto w = random_floats(6 * 4, 7);
  const auto x = random_floats(2 * 4, 8);

  ctx.upload(w);
  ctx.upload(w);
  EXPECT_EQ(d.rt().mallocs, 1);
  const auto y1 = ctx.linear(x, w, 6, 4);
  const auto y2 = ctx.linear(x, w, 6, 4);
  EXPECT_EQ(y1, y2);
  auto rt = d.rt();
  EXPECT_EQ(rt.mallocs, 1 + 2 * 2);  // per call: x and y
  EXPECT_EQ(rt.h2d, 1 + 2);          // the weight once, x per call
  EXPECT_EQ(rt.d2h, 2);
  EXPECT_EQ(rt.live, 1);

  // An equal copy elsewhere is another entry.
  const auto copy = w;
  ctx.upload(copy);
  EXPECT_EQ(ctx.cached_buffers(), 2u);

  // The same address with another length replaces the entry and frees the old buffer.
  ctx.upload(std::span<const float>(w.data(), 8));
  rt = d.rt();
  EXPECT_EQ(ctx.cached_buffers(), 2u);
  EXPECT_EQ(rt.live, 2);
  EXPECT_EQ(rt.frees, 2 * 2 + 1);
  // ... and the product re-uploads the full matrix rather than using 8 floats of it.
  EXPECT_EQ(ctx.linear(x, w, 6, 4), y1);
  EXPECT_EQ(d.rt().live, 2);

  ctx.upload({});
  EXPECT_EQ(ctx.cached_buffers(), 2u);
  EXPECT_EQ(d.rt().bad_frees, 0);
}

TEST(CudaContext, ReleaseFreesEverythingOnce) {
  if (!in_child()) return rerun_in_child({double_dir()});
  Double d;
  std::vector<std::vector<float>> ws;
  for (unsigned i = 0; i < 4; ++i) ws.push_back(random_floats(16 * (i + 1), i));
  {
    auto ctx = CudaContext::create();
    for (const auto& w : ws) ctx.upload(w);
    ctx.linear(random_floats(16, 9), ws[0], 4, 4);
    // Moving hands the buffers and handle over without freeing anything.
    CudaContext moved = std::move(ctx);
    EXPECT_EQ(d.rt().live, 4);
    EXPECT_EQ(moved.cached_buffers(), 4u);
    EXPECT_EQ(d.blas().destroys, 0);
  }
  const auto rt = d.rt();
  EXPECT_EQ(rt.live, 0);
  EXPECT_EQ(rt.frees, rt.mallocs);
  EXPECT_EQ(rt.bad_frees, 0);
  const auto blas = d.blas();
  EXPECT_EQ(blas.creates, 1);
  EXPECT_EQ(blas.destroys, 1);
  EXPECT_EQ(blas.bad_destroys, 0);
}

TEST(CudaContext, ReleaseWithoutDestroyEntryPointStillFreesBuffers) {
  if (!in_child()) return rerun_in_child({double_dir("no_cublasDestroy_v2"), double_dir()});
  Double d;
  {
    auto ctx = CudaContext::create();
    const auto w = random_floats(8, 1);
    ctx.upload(w);
  }
  EXPECT_EQ(d.rt().live, 0);
  EXPECT_EQ(d.rt().bad_frees, 0);
  EXPECT_EQ(d.blas().creates, 1);
}

TEST(CudaContext, ConcurrentUploadsOfOneWeightKeepOneBuffer) {
  if (!in_child()) return rerun_in_child({double_dir()});
  Double d;
  auto ctx = CudaContext::create();
  std::vector<std::vector<float>> ws;
  for (unsigned i = 0; i < 8; ++i) ws.push_back(random_floats(64, i));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int rep = 0; rep < 50; ++rep)
        for (const auto& w : ws) ctx.upload(w);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ctx.cached_buffers(), 8u);
  const auto rt = d.rt();
  EXPECT_EQ(rt.live, 8);
  EXPECT_EQ(rt.bad_frees, 0);
}

// A failure injected into the double, the call that meets it, and what must
// be left on the device afterwards.
struct FailCase {
  std::string name;
  std::function<void(const Double&)> inject;
  bool weight_cached_first;  // upload the weight before injecting
  ErrorKind kind;
  std::string message;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class CudaContextFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(CudaContextFailure, ReportsAndGivesBackItsBuffers) {
  if (!in_child()) return rerun_in_child({double_dir()});
  const FailCase& c = GetParam();
  Double d;
  auto ctx = CudaContext::create();
  const auto w = random_floats(2 * 4, 1);
  const auto x = random_floats(3 * 4, 2);
  if (c.weight_cached_first) ctx.upload(w);
  c.inject(d);
  const EngineError e = expect_error([&] { ctx.linear(x, w, 2, 4); });
  EXPECT_EQ(e.kind(), c.kind);
  EXPECT_EQ(e.message(), c.message);
  // Transient buffers are gone; a weight cached before stays until release.
  EXPECT_EQ(d.rt().live, c.weight_cached_first ? 1 : 0);
  EXPECT_EQ(d.rt().bad_frees, 0);
  // The context stays usable after the failure.
  const auto y = ctx.linear(x, w, 2, 4);
  const auto ref = linear_cpu(x, w, 2, 4);
  ASSERT_EQ(y.size(), ref.size());
  for (std::size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], ref[i], 1e-5f);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CudaContextFailure,
    ::testing::Values(
        FailCase{"UploadMalloc", [](const Double& d) { d.fail("cudaMalloc", 1, 2); }, false,
                 ErrorKind::Unsupported, "cudaMalloc: fake cuda error 2"},
        FailCase{"UploadCopy", [](const Double& d) { d.fail("cudaMemcpy", 1, 1); }, false,
                 ErrorKind::Unsupported, "cudaMemcpy H2D: fake cuda error 1"},
        FailCase{"MallocX", [](const Double& d) { d.fail("cudaMalloc", 1, 2); }, true,
                 ErrorKind::Unsupported, "cudaMalloc x: fake cuda error 2"},
        FailCase{"MallocY", [](const Double& d) { d.fail("cudaMalloc", 2, 2); }, true,
                 ErrorKind::Unsupported, "cudaMalloc y: fake cuda error 2"},
        FailCase{"CopyX", [](const Double& d) { d.fail("cudaMemcpy", 1, 700); }, true,
                 ErrorKind::Unsupported, "cudaMemcpy x: fake cuda error 700"},
        FailCase{"Sgemm", [](const Double& d) { d.sgemm_fail(1, 13); }, true,
                 ErrorKind::Unsupported, "cublasSgemm_v2 status=13"},
        FailCase{"CopyY", [](const Double& d) { d.fail("cudaMemcpy", 2, 4); }, true,
                 ErrorKind::Unsupported, "cudaMemcpy y: fake cuda error 4"},
        FailCase{"NoErrorText",
                 [](const Double& d) {
                   d.error_text(1);
                   d.fail("cudaMalloc", 1, 2);
                 },
                 false, ErrorKind::Unsupported, "cudaMalloc cuda status=2"},
        FailCase{"ErrorTextNotUtf8",
                 [](const Double& d) {
                   d.error_text(2);
                   d.fail("cudaMemcpy", 1, 1);
                 },
                 true, ErrorKind::Unsupported, "cudaMemcpy x: bad \xEF\xBF\xBD text"}),
    [](const auto& info) { return info.param.name; });

// Shape checks come before any device work: nothing is allocated or copied.
TEST(CudaContext, ShapeErrorsBeforeAnyDeviceWork) {
  if (!in_child()) return rerun_in_child({double_dir()});
  Double d;
  auto ctx = CudaContext::create();
  const std::vector<float> x(12, 1.0f);
  const std::vector<float> w(8, 1.0f);
  struct Case {
    std::span<const float> x, w;
    std::size_t out_f, in_f;
    ErrorKind kind;
    const char* message;
  };
  const std::size_t huge = std::size_t{1} << 31;
  const Case cases[] = {
      {x, w, 2, 0, ErrorKind::ShapeMismatch, "cuda linear x"},
      {std::span(x).first(11), w, 2, 4, ErrorKind::ShapeMismatch, "cuda linear x"},
      {x, std::span(w).first(7), 2, 4, ErrorKind::ShapeMismatch, "cuda linear w"},
      {x, w, 3, 4, ErrorKind::ShapeMismatch, "cuda linear w"},
      // out_f * in_f wraps to 8 in 64 bits; it must not pass as a match.
      {x, w, (std::size_t{1} << 62) + 2, 4, ErrorKind::ShapeMismatch, "cuda linear w"},
      // Empty weights are never uploaded.
      {x, {}, 0, 4, ErrorKind::Unsupported, "cuda weight not uploaded"},
      {{}, {}, 0, 4, ErrorKind::Unsupported, "cuda weight not uploaded"},
      // Sizes past cuBLAS's 32-bit arguments are refused, never narrowed.
      // (The spans are never read: the check comes first.)
      {std::span<const float>(x.data(), huge), std::span<const float>(w.data(), huge), 1, huge,
       ErrorKind::Unsupported, "cuda linear dimension exceeds 32-bit range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const EngineError e = expect_error([&] { ctx.linear(c.x, c.w, c.out_f, c.in_f); });
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.message(), c.message);
  }
  const auto rt = d.rt();
  EXPECT_EQ(rt.mallocs, 0);
  EXPECT_EQ(rt.h2d, 0);
}

struct CreateCase {
  std::string name;
  std::vector<std::string> variant;  // folders searched before the double
  int create_status;
  int null_handle;
  std::string suffix;  // of the message
};

void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.name; }

class CudaContextCreate : public ::testing::TestWithParam<CreateCase> {};

TEST_P(CudaContextCreate, FailsWithoutLeaking) {
  const CreateCase& c = GetParam();
  if (!in_child()) {
    auto dirs = c.variant;
    dirs.push_back(double_dir());
    return rerun_in_child(dirs);
  }
  Double d;
  d.create(c.create_status, c.null_handle);
  const EngineError e = expect_error([] { CudaContext::create(); });
  EXPECT_EQ(e.kind(), ErrorKind::Unsupported);
  EXPECT_GE(e.message().size(), c.suffix.size());
  EXPECT_EQ(e.message().substr(e.message().size() - std::min(e.message().size(), c.suffix.size())),
            c.suffix);
  EXPECT_EQ(d.blas().creates, 0);
  EXPECT_EQ(d.rt().mallocs, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CudaContextCreate,
    ::testing::Values(
        CreateCase{"HandleStatus", {}, 3, 0, "cublasCreate_v2 status=3"},
        CreateCase{"NullHandle", {}, 0, 1, "cublasCreate_v2 status=0"},
        CreateCase{"RuntimeLacksErrorString", {double_dir("no_cudaGetErrorString")}, 0, 0,
                   "undefined symbol: cudaGetErrorString"},
        CreateCase{"CublasLacksSgemm", {double_dir("no_cublasSgemm_v2")}, 0, 0,
                   "undefined symbol: cublasSgemm_v2"},
        CreateCase{"CublasLacksCreate", {double_dir("no_cublasCreate_v2")}, 0, 0,
                   "undefined symbol: cublasCreate_v2"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kivo
