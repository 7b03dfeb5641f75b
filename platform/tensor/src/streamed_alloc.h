// Allocation for buffers that are streamed whole, such as weight matrices read once per generated
// frame. Buffers of 2 MiB and more (when rounding them up to whole 2 MiB loses at most an eighth)
// are aligned to 2 MiB and, where the system offers it, advised to be backed by large pages: one
// translation entry then covers 2 MiB instead of 4 KiB, so a product that streams a matrix no
// longer walks the page tables every 4 KiB, and the hardware prefetchers, which stop at page
// boundaries, run on. Other buffers are ordinary aligned allocations. Free with std::free.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tensor {

inline constexpr std::size_t kLargePage = std::size_t{2} << 20;

// `alignment` is a power of two up to 2 MiB; `bytes` a multiple of it. Null when out of memory.
inline void* allocate_streamed(std::size_t bytes, std::size_t alignment) {
  if (bytes >= kLargePage && bytes <= SIZE_MAX - kLargePage) {
    const std::size_t rounded = (bytes + kLargePage - 1) / kLargePage * kLargePage;
    if (rounded - bytes <= bytes / 8) {
      void* p = std::aligned_alloc(kLargePage, rounded);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
      // Advice only: without large pages the buffer works the same.
      if (p != nullptr) (void)madvise(p, rounded, MADV_HUGEPAGE);
#endif
      return p;
    }
  }
  return std::aligned_alloc(alignment, bytes);
}

// The same as a standard allocator, for the vectors of weight data.
template <typename T>
struct StreamedAllocator {
  using value_type = T;

  StreamedAllocator() = default;
  template <typename U>
  StreamedAllocator(const StreamedAllocator<U>&) {}

  T* allocate(std::size_t n) {
    constexpr std::size_t kAlign = alignof(T) < 64 ? 64 : alignof(T);
    if (n > (SIZE_MAX - kLargePage) / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = (n * sizeof(T) + kAlign - 1) / kAlign * kAlign;
    void* p = allocate_streamed(bytes == 0 ? kAlign : bytes, kAlign);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) { std::free(p); }

  template <typename U>
  bool operator==(const StreamedAllocator<U>&) const {
    return true;
  }
};

}  // namespace tensor
