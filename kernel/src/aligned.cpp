/*
 * Gives AlignedBuffer zero-filled float storage from one of two allocators, picked by size.
 * Buffers of at least kHugeThresholdBytes are anonymous mappings trimmed to start on a 2 MiB
 * boundary and advised for huge pages; smaller ones come from aligned_alloc. A nonzero
 * mapped_bytes_ marks the mapped case, so release() knows whether to munmap or free. Moves hand
 * the storage over and leave the source empty.
 */
#include "kivo/kernel/aligned.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace kivo {
namespace {

constexpr std::size_t kHugePage = std::size_t{1} << 21;

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

}  // namespace

AlignedBuffer::AlignedBuffer(std::size_t n) {
  if (n == 0) return;
  // Caps n so that the byte count, rounded up plus one extra huge page, still fits in size_t.
  if (n > (std::numeric_limits<std::size_t>::max() - 2 * kHugePage) / sizeof(float))
    throw std::bad_alloc();
  const std::size_t bytes = n * sizeof(float);
  if (bytes >= kHugeThresholdBytes) {
    // Over-map by one huge page and trim, so the buffer starts on a 2 MiB
    // boundary and the kernel can back it with huge pages from the first byte.
    const std::size_t len = round_up(bytes, kHugePage);
    const std::size_t span_len = len + kHugePage;
    void* p = ::mmap(nullptr, span_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    auto base = reinterpret_cast<std::uintptr_t>(p);
    // Example: base 0x201000 rounds up to 0x400000, so head is 0x1FF000 and tail is kHugePage -
    // head.
    const std::uintptr_t aligned = (base + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
    const std::size_t head = aligned - base;
    const std::size_t tail = span_len - head - len;
    if (head != 0) ::munmap(p, head);
    if (tail != 0) ::munmap(reinterpret_cast<void*>(aligned + len), tail);
    // Advice only: without huge-page support the mapping still works.
    (void)::madvise(reinterpret_cast<void*>(aligned), len, MADV_HUGEPAGE);
    data_ = reinterpret_cast<float*>(aligned);  // anonymous mappings are zero-filled
    mapped_bytes_ = len;
  } else {
    // The size is rounded up because aligned_alloc expects a multiple of the alignment; only the
    // requested bytes are zeroed.
    void* p = std::aligned_alloc(kAlignment, round_up(bytes, kAlignment));
    if (p == nullptr) throw std::bad_alloc();
    std::memset(p, 0, bytes);
    data_ = static_cast<float*>(p);
  }
  size_ = n;
}

AlignedBuffer AlignedBuffer::copy_of(std::span<const float> src) {
  AlignedBuffer b(src.size());
  if (!src.empty()) std::memcpy(b.data_, src.data(), src.size_bytes());
  return b;
}

AlignedBuffer::~AlignedBuffer() { release(); }

AlignedBuffer::AlignedBuffer(AlignedBuffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      mapped_bytes_(std::exchange(o.mapped_bytes_, 0)) {}

AlignedBuffer& AlignedBuffer::operator=(AlignedBuffer&& o) noexcept {
  if (this != &o) {
    release();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    mapped_bytes_ = std::exchange(o.mapped_bytes_, 0);
  }
  return *this;
}

void AlignedBuffer::release() noexcept {
  if (data_ == nullptr) return;
  // len is mapped_bytes_, exactly the trimmed region that survives the two munmap calls above.
  if (mapped_bytes_ != 0)
    ::munmap(data_, mapped_bytes_);
  else
    std::free(data_);
  data_ = nullptr;
  size_ = 0;
  mapped_bytes_ = 0;
}

}  // namespace kivo
