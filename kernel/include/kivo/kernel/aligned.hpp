// Weight storage: 64-byte aligned float buffers. Large ones are mapped on
// 2 MiB boundaries and asked for transparent huge pages, which lifts streaming
// reads of whole matrices noticeably (fewer TLB misses per byte).
#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace kivo {

class AlignedBuffer {
 public:
  // Buffers at or above this size are mapped separately and advised for huge pages.
  static constexpr std::size_t kHugeThresholdBytes = std::size_t{1} << 21;
  static constexpr std::size_t kAlignment = 64;

  AlignedBuffer() noexcept = default;
  // n floats, zero-filled. Throws std::bad_alloc when memory is exhausted or
  // n * sizeof(float) does not fit in a size_t.
  explicit AlignedBuffer(std::size_t n);
  ~AlignedBuffer();

  AlignedBuffer(AlignedBuffer&& o) noexcept;
  AlignedBuffer& operator=(AlignedBuffer&& o) noexcept;
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;

  // A zero-filled buffer of n floats.
  static AlignedBuffer zeros(std::size_t n) { return AlignedBuffer(n); }
  // A buffer holding a copy of src.
  static AlignedBuffer copy_of(std::span<const float> src);

  float* data() noexcept { return data_; }
  const float* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // True when the storage was mapped separately with the huge-page advice.
  bool huge() const noexcept { return mapped_bytes_ != 0; }

  std::span<float> span() noexcept { return {data_, size_}; }
  std::span<const float> span() const noexcept { return {data_, size_}; }
  operator std::span<const float>() const noexcept { return span(); }

  float& operator[](std::size_t i) noexcept { return data_[i]; }
  const float& operator[](std::size_t i) const noexcept { return data_[i]; }

 private:
  void release() noexcept;

  float* data_ = nullptr;
  std::size_t size_ = 0;
  // Non-zero when the storage is an anonymous mapping (length of the mapping).
  std::size_t mapped_bytes_ = 0;
};

// Immutable weights are shared, never copied (tied heads, reused projections).
using SharedWeights = std::shared_ptr<const AlignedBuffer>;

}  // namespace kivo
