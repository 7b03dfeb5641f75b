// The malloc family of this binary, forwarding to glibc's own entry points and counting the usable
// size of every block. Linked only into benchmarks that report heap peaks.
#include "heap_counter.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* p);
}

namespace {

std::atomic<std::size_t> g_current{0};
std::atomic<std::size_t> g_peak{0};

void* counted(void* p) {
  if (p == nullptr) return p;
  const std::size_t now = g_current.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t high = g_peak.load(std::memory_order_relaxed);
  while (now > high && !g_peak.compare_exchange_weak(high, now, std::memory_order_relaxed)) {
  }
  return p;
}

void uncount(void* p) {
  if (p != nullptr) g_current.fetch_sub(malloc_usable_size(p));
}

}  // namespace

namespace heap_counter {

std::size_t current() { return g_current.load(); }
std::size_t peak() { return g_peak.load(); }
void reset_peak() { g_peak.store(g_current.load()); }

}  // namespace heap_counter

extern "C" {

void* malloc(std::size_t size) { return counted(__libc_malloc(size)); }

void* calloc(std::size_t count, std::size_t size) { return counted(__libc_calloc(count, size)); }

void* realloc(void* p, std::size_t size) {
  const std::size_t before = p != nullptr ? malloc_usable_size(p) : 0;
  void* q = __libc_realloc(p, size);
  if (q == nullptr) {
    // glibc frees p on a realloc to size 0; on any other failure p is untouched.
    if (size == 0) g_current.fetch_sub(before);
    return q;
  }
  g_current.fetch_sub(before);
  return counted(q);
}

void free(void* p) {
  uncount(p);
  __libc_free(p);
}

void* memalign(std::size_t alignment, std::size_t size) {
  return counted(__libc_memalign(alignment, size));
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  return counted(__libc_memalign(alignment, size));
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = counted(p);
  return 0;
}

}  // extern "C"
