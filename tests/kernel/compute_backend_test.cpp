// Backend selection: the CPU description, the CUDA probe against the real
// libraries of this machine (which has no device), against the test double,
// and against libraries that cannot load; the nvidia-smi name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kivo/kernel/compute.hpp"
#include "cuda_rerun.hpp"
#include "kivo/kernel/cuda_rt.hpp"
#include "test_paths.hpp"

namespace kivo {
namespace {

using testing::TempDir;
using testing::write_file;
using testing::cuda::Double;
using testing::cuda::double_dir;
using testing::expect_error;
using testing::cuda::in_child;
using testing::cuda::rerun_in_child;

constexpr const char* kCudaDemanded = "compute=cuda requested but CUDA/cuBLAS is unavailable: ";
// A search path on which no nvidia-smi can be found.
constexpr const char* kNoTools = "PATH=/nonexistent-kivo-tools";

bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }
bool ends_with(const std::string& s, const std::string& p) {
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

TEST(ComputeBackend, CpuModeDescribesInstructionSetWithoutProbing) {
  if (!in_child()) return rerun_in_child({double_dir()}, {kNoTools});
  Double d;
  const auto sel = resolve_compute(ComputeMode::Cpu);
  EXPECT_FALSE(sel.use_cuda);
  EXPECT_EQ(sel.backend, "cpu simd=" + std::string(simd_name()));
  EXPECT_TRUE((std::set<std::string>{"avx512", "avx2", "neon", "scalar"}.count(std::string(simd_name()))));
  EXPECT_EQ(d.rt().device_count_calls, 0);
}

TEST(ComputeBackend, DeviceCountNamesTheBackendWithoutNvidiaSmi) {
  if (!in_child()) return rerun_in_child({double_dir()}, {kNoTools});
  Double d;
  auto sel = resolve_compute(ComputeMode::Auto);
  EXPECT_TRUE(sel.use_cuda);
  EXPECT_EQ(sel.backend, "cuda 1 device(s)");
  d.devices(0, 3);
  sel = resolve_compute(ComputeMode::Cuda);
  EXPECT_TRUE(sel.use_cuda);
  EXPECT_EQ(sel.backend, "cuda 3 device(s)");
  EXPECT_EQ(d.rt().device_count_calls, 2);
  // The probe only checks for the handle's entry point; it creates none.
  EXPECT_EQ(d.blas().creates, 0);
}

TEST(ComputeBackend, NvidiaSmiNamesTheDevice) {
  if (!in_child()) {
    TempDir tools;
    write_file(tools / "nvidia-smi", "#!/bin/sh\nprintf ' Fake GPU 9000 \\r\\nOther GPU\\n'\n");
    std::filesystem::permissions(tools / "nvidia-smi", std::filesystem::perms::owner_all);
    return rerun_in_child({double_dir()}, {"PATH=" + tools.path().string()});
  }
  Double d;
  const auto sel = resolve_compute(ComputeMode::Auto);
  EXPECT_TRUE(sel.use_cuda);
  EXPECT_EQ(sel.backend, "cuda Fake GPU 9000");
}

// What the probe sees, and the text a demanded CUDA backend then fails with.
struct ProbeCase {
  std::string name;
  std::vector<std::string> lib_dirs;  // "@broken" is a folder of unloadable files
  std::vector<std::string> broken;    // file names made unloadable in that folder
  int device_status = 0;
  int device_count = 1;
  std::string prefix;  // expected message after kCudaDemanded
  std::string suffix;
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class ComputeProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ComputeProbe, AutoFallsBackAndCudaReportsWhy) {
  const ProbeCase& c = GetParam();
  if (!in_child()) {
    TempDir broken;
    for (const auto& f : c.broken) write_file(broken / f, "not a shared library\n");
    std::vector<std::string> dirs;
    for (const auto& d : c.lib_dirs) dirs.push_back(d == "@broken" ? broken.path().string() : d);
    return rerun_in_child(dirs, {kNoTools});
  }
  std::optional<Double> d;
  if (c.broken.empty()) {
    d.emplace();
    d->devices(c.device_status, c.device_count);
  }
  const auto sel = resolve_compute(ComputeMode::Auto);
  EXPECT_FALSE(sel.use_cuda);
  EXPECT_EQ(sel.backend, cpu_backend_description());

  const EngineError e = expect_error([] { resolve_compute(ComputeMode::Cuda); });
  EXPECT_EQ(e.kind(), ErrorKind::Unsupported);
  const std::string head = std::string(kCudaDemanded) + c.prefix;
  EXPECT_TRUE(starts_with(e.message(), head)) << e.message();
  EXPECT_TRUE(ends_with(e.message(), c.suffix)) << e.message();
  EXPECT_EQ(e.display(), "unsupported: " + e.message());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ComputeProbe,
    ::testing::Values(
        ProbeCase{"NoDevice", {double_dir()}, {}, 35, 0,
                  "unsupported: cudaGetDeviceCount status=35 count=0", ""},
        ProbeCase{"ZeroDevices", {double_dir()}, {}, 0, 0,
                  "unsupported: cudaGetDeviceCount status=0 count=0", ""},
        ProbeCase{"RuntimeLacksDeviceCount",
                  {double_dir("no_cudaGetDeviceCount"), double_dir()}, {}, 0, 1,
                  "unsupported: ", "undefined symbol: cudaGetDeviceCount"},
        ProbeCase{"CublasLacksCreate", {double_dir("no_cublasCreate_v2"), double_dir()}, {}, 0, 1,
                  "unsupported: ", "undefined symbol: cublasCreate_v2"},
        // Unloadable files found first on the path stand for absent libraries:
        // every candidate fails and the last one's loader text is reported.
        ProbeCase{"NoRuntime", {"@broken"}, {"libcudart.so.12", "libcudart.so"}, 0, 1,
                  "unsupported: dlopen: libcudart.dylib: libcudart.dylib: ",
                  "No such file or directory"},
        ProbeCase{"NoCublas", {"@broken", double_dir()}, {"libcublas.so.12", "libcublas.so"}, 0, 1,
                  "unsupported: dlopen: libcublas.dylib: libcublas.dylib: ",
                  "No such file or directory"}),
    [](const auto& info) { return info.param.name; });

// This machine has the real runtime and cuBLAS but no device (or driver).
// They run in a child of their own: they keep allocations past their unloading,
// which the leak checker of a sanitizer build would pin on this test.
TEST(ComputeBackend, RealLibrariesWithoutDeviceFallBackToCpu) {
  if (!in_child()) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return rerun_in_child({}, {std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                                   "detect_leaks=0"});
  }
  const auto sel = resolve_compute(ComputeMode::Auto);
  if (sel.use_cuda) GTEST_SKIP() << "a CUDA device is present: " << sel.backend;
  EXPECT_EQ(sel.backend, cpu_backend_description());
  // Without a device the automatic choice never loads cuBLAS (a loaded CUDA
  // library stays mapped, and cuBLAS alone is about 150 MB resident).
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) EXPECT_EQ(line.find("libcublas"), std::string::npos) << line;

  const EngineError e = expect_error([] { resolve_compute(ComputeMode::Cuda); });
  EXPECT_EQ(e.kind(), ErrorKind::Unsupported);
  const std::string head = std::string(kCudaDemanded) + "unsupported: ";
  ASSERT_TRUE(starts_with(e.message(), head)) << e.message();
  const std::string inner = e.message().substr(head.size());
  if (starts_with(inner, "dlopen: ")) GTEST_SKIP() << "no CUDA runtime or cuBLAS loadable: " << inner;
  // The status depends on the driver situation (no driver, no device); the
  // count stays 0 either way.
  EXPECT_TRUE(starts_with(inner, "cudaGetDeviceCount status=")) << inner;
  EXPECT_TRUE(ends_with(inner, " count=0")) << inner;
  EXPECT_FALSE(ends_with(inner, "status=0 count=0")) << inner;
}

TEST(ComputeBackend, OpenFirstTriesCandidatesInOrder) {
  const std::vector<const char*> some{"libkivo_absent_1.so", "libm.so.6", "libkivo_absent_2.so",
                                      "libc.so.6"};
  const DynLib m = open_first(some);
  ASSERT_TRUE(m);
  EXPECT_NE(m.find("cos"), nullptr);
  EXPECT_EQ(m.find("kivo_no_such_symbol"), nullptr);
  const EngineError missing = expect_error([&] { m.symbol("kivo_no_such_symbol"); });
  EXPECT_EQ(missing.kind(), ErrorKind::Unsupported);
  EXPECT_TRUE(ends_with(missing.message(), "undefined symbol: kivo_no_such_symbol")) << missing.message();

  const std::vector<const char*> none{"libkivo_absent_1.so", "libkivo_absent_2.so"};
  const EngineError e = expect_error([&] { open_first(none); });
  EXPECT_EQ(e.kind(), ErrorKind::Unsupported);
  EXPECT_EQ(e.message(),
            "dlopen: libkivo_absent_2.so: libkivo_absent_2.so: cannot open shared object file: No "
            "such file or directory");
  EXPECT_EQ(expect_error([] { open_first({}); }).message(), "dlopen: no candidate loaded");
}

struct SmiCase {
  std::string name;
  std::string script;  // body after the shebang; empty: no nvidia-smi at all
  std::optional<std::string> expected;
};

void PrintTo(const SmiCase& c, std::ostream* os) { *os << c.name; }

class NvidiaSmi : public ::testing::TestWithParam<SmiCase> {};

TEST_P(NvidiaSmi, FirstLineTrimmedOrNothing) {
  const SmiCase& c = GetParam();
  if (!in_child()) {
    TempDir tools;
    if (!c.script.empty()) {
      write_file(tools / "nvidia-smi", "#!/bin/sh\n" + c.script + "\n");
      std::filesystem::permissions(tools / "nvidia-smi", std::filesystem::perms::owner_all);
    }
    return rerun_in_child({}, {"PATH=" + tools.path().string()});
  }
  EXPECT_EQ(nvidia_smi_name(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NvidiaSmi,
    ::testing::Values(
        SmiCase{"FirstGpu", "printf '  Fake GPU 9000 \\r\\nSecond GPU\\n'", "Fake GPU 9000"},
        SmiCase{"ArgumentsPassed", "[ \"$1\" = --query-gpu=name ] && [ \"$2\" = --format=csv,noheader ] && [ $# = 2 ] && echo ok",
                "ok"},
        SmiCase{"NoTrailingNewline", "printf 'GPU'", "GPU"},
        SmiCase{"StderrIgnored", "echo noise >&2; echo GPU", "GPU"},
        SmiCase{"InvalidUtf8Replaced", "printf 'GPU \\377 X\\n'", "GPU \xEF\xBF\xBD X"},
        SmiCase{"FailingExit", "echo GPU; exit 3", std::nullopt},
        SmiCase{"BlankOutput", "printf '  \\t\\n'", std::nullopt},
        SmiCase{"BlankFirstLine", "printf '\\nGPU\\n'", std::nullopt},
        SmiCase{"Absent", "", std::nullopt}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kivo
