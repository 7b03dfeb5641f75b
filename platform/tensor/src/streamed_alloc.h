// An allocator for weight data that is streamed whole, once per generated frame. Buffers of 2 MiB
// and more (when rounding them up to whole 2 MiB loses at most an eighth) are aligned to 2 MiB and,
// where the system offers it, advised to be backed by large pages: one translation entry then
// covers 2 MiB instead of 4 KiB, so a product that streams a matrix no longer walks the page
// tables every 4 KiB, and the hardware prefetchers, which stop at page boundaries, run on. Other
// buffers are ordinary allocations aligned to a cache line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tensor {

template <typename T>
struct StreamedAllocator {
  using value_type = T;
  static constexpr std::size_t kLargePage = std::size_t{2} << 20;
  static constexpr std::size_t kLine = alignof(T) < 64 ? 64 : alignof(T);

  StreamedAllocator() = default;
  template <typename U>
  StreamedAllocator(const StreamedAllocator<U>&) {}

  T* allocate(std::size_t n) {
    if (n > (SIZE_MAX - kLargePage) / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = n * sizeof(T);
    const std::size_t pages = (bytes + kLargePage - 1) / kLargePage * kLargePage;
    void* p = nullptr;
    if (bytes >= kLargePage && pages - bytes <= bytes / 8) {
      p = std::aligned_alloc(kLargePage, pages);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
      // Advice only: without large pages the buffer works the same.
      if (p != nullptr) (void)madvise(p, pages, MADV_HUGEPAGE);
#endif
    } else {
      p = std::aligned_alloc(kLine, bytes == 0 ? kLine : (bytes + kLine - 1) / kLine * kLine);
    }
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
