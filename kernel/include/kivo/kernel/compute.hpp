// Choice of the backend that runs a session's matrix products: the CPU
// kernels, or CUDA when the runtime, cuBLAS and a device are usable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kivo/kernel/error.hpp"

namespace kivo {

// What a session build asks for; one byte.
enum class ComputeMode : std::uint8_t {
  Auto = 0,  // CUDA when a device is usable, otherwise the CPU
  Cpu = 1,   // never probes CUDA
  Cuda = 2,  // CUDA or an error
};

struct ComputeSelection {
  bool use_cuda = false;
  std::string backend;  // "cuda <device>" or "cpu simd=<instruction set>"
};

// The instruction set this build's CPU kernels target, from the compiler's
// predefined macros: "avx512", "avx2", "neon" or "scalar".
std::string_view simd_name() noexcept;

// "cpu simd=" + simd_name().
std::string cpu_backend_description();

// Auto falls back to the CPU silently; Cuda reports why the probe failed.
ComputeSelection resolve_compute(ComputeMode mode);

// Loads the runtime and cuBLAS (closing them again), counts the devices and
// names the first one: the nvidia-smi name, or "N device(s)".
std::string device_info();

// The first GPU's name as nvidia-smi reports it, or nothing when the tool is
// absent, fails or prints nothing.
std::optional<std::string> nvidia_smi_name();

}  // namespace kivo
