// The CUDA backend: the CUDA runtime and cuBLAS, loaded at run time with the
// dynamic loader (nothing of CUDA is linked or included), and a context that
// keeps weight matrices on the device and runs matrix products there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "kivo/kernel/error.hpp"

namespace kivo {

// An open shared library, closed when the owner goes away.
class DynLib {
 public:
  DynLib() noexcept = default;
  explicit DynLib(void* handle) noexcept : handle_(handle) {}
  ~DynLib() { close(); }
  DynLib(DynLib&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  DynLib& operator=(DynLib&& other) noexcept;
  DynLib(const DynLib&) = delete;
  DynLib& operator=(const DynLib&) = delete;

  explicit operator bool() const noexcept { return handle_ != nullptr; }
  void* handle() const noexcept { return handle_; }

  // The address of an exported symbol; Unsupported with the loader's text
  // when the library lacks it.
  void* symbol(const char* name) const;
  // The address of an exported symbol, or null when absent.
  void* find(const char* name) const noexcept;
  void close() noexcept;

 private:
  void* handle_ = nullptr;
};

// File names tried in order; the first that loads wins.
inline constexpr std::array<const char*, 4> kCudaRuntimeCandidates{
    "libcudart.so.12", "libcudart.so", "nvcudart.dll", "libcudart.dylib"};
inline constexpr std::array<const char*, 4> kCublasCandidates{
    "libcublas.so.12", "libcublas.so", "cublas64_12.dll", "libcublas.dylib"};

// Opens the first candidate that loads, with lazy binding and symbols kept
// local to the library. When none loads: Unsupported "dlopen: " + the last
// candidate's name + ": " + the loader's text.
DynLib open_first(std::span<const char* const> candidates);

// The loaded runtime and cuBLAS, a cuBLAS handle and the device copies of the
// weights, keyed by the host address of their first float. The context owns
// the device buffers, not the host weights: an uploaded weight vector must
// stay alive and unmoved while the context lives.
//
// Movable (a moved-from context must not be used). One thread drives the
// products at a time; uploads may run concurrently.
class CudaContext {
 public:
  // Loads both libraries, looks up the entry points and creates the handle.
  static CudaContext create();

  CudaContext(CudaContext&&) noexcept;
  CudaContext& operator=(CudaContext&&) noexcept;
  // Frees every cached device buffer, destroys the handle, closes the libraries.
  ~CudaContext();

  // Copies w to the device unless its address is cached with the same length;
  // an entry with another length is replaced. Empty vectors are ignored.
  void upload(std::span<const float> w);

  // y[r][j] = sum_i w[j][i] * x[r][i] for the rows of x (rows * in_f floats);
  // w (out_f * in_f floats) is uploaded on first use. Returns rows * out_f floats.
  std::vector<float> linear(std::span<const float> x, std::span<const float> w,
                            std::size_t out_f, std::size_t in_f);

  // Unsupported "<step>: <runtime's text>", or "<step> cuda status=N" when the
  // runtime has no text for the status.
  EngineError cuda_err(int status, std::string_view step) const;

  // Number of weight buffers currently held on the device.
  std::size_t cached_buffers() const;

 private:
  struct State;
  explicit CudaContext(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

}  // namespace kivo
