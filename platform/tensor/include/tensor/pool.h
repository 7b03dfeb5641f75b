// The compute pool: the worker threads that tensor operations spread their work over.
//
// The worker count is fixed when the pool starts (at the first operation that uses it): the count
// given to set_num_threads when the program called it before, else the environment variable
// TENSOR_NUM_THREADS (a positive integer), else the number of processors capped at 4. A count of 1
// runs everything on the calling thread.
//
// Work is cut into chunks by the size of the problem alone, never by the worker count or timing,
// and every output element is computed by one chunk in a fixed order, so results are the same on
// any number of workers. Any number of threads may submit work at once, from inside pool work
// too: a submitting thread always works on its own chunks, so it never waits for a busy pool.
// The pool's threads are joined when the program ends. OpenBLAS runs single-threaded under it.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "errors/error.h"

namespace tensor {

// The environment variable read when the pool starts.
inline constexpr const char* kNumThreadsEnv = "TENSOR_NUM_THREADS";

// Sets the worker count (at least 1) for when the pool starts. Fails once the pool has started
// with another count.
errors::Status set_num_threads(std::size_t count);
// The worker count the pool has (starting it when it has not started yet).
std::size_t num_threads();

// While alive, limits the work submitted by this thread to `count` threads (itself included), at
// most the pool's worker count. Results do not change: only the speed does. Benchmarks use it to
// measure 1 and 4 threads in one process.
class ThreadLimit {
 public:
  explicit ThreadLimit(std::size_t count);
  ~ThreadLimit();
  ThreadLimit(const ThreadLimit&) = delete;
  ThreadLimit& operator=(const ThreadLimit&) = delete;

 private:
  std::size_t previous_;
};

// How many threads work submitted from this thread may use: the pool's worker count, or less
// under a ThreadLimit. Kernels whose outputs do not depend on how the work is cut (each output
// computed whole by one chunk) may size their chunks by it, e.g. one long stream per thread.
std::size_t available_threads();

// Runs body(begin, end) over consecutive chunks of [0, n) of `grain` items each (the last may be
// shorter), in parallel, and returns when all are done. `body` must not throw.
void parallel_for_chunks(std::size_t n, std::size_t grain,
                         void (*body)(void*, std::size_t, std::size_t), void* context);

template <typename F>
void parallel_for(std::size_t n, std::size_t grain, F&& body) {
  using Fn = std::remove_reference_t<F>;
  parallel_for_chunks(
      n, grain,
      [](void* ctx, std::size_t begin, std::size_t end) { (*static_cast<Fn*>(ctx))(begin, end); },
      const_cast<void*>(static_cast<const void*>(&body)));
}

}  // namespace tensor
