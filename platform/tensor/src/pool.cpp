// The compute pool. A submitted job is a range of fixed chunks with an atomic cursor; the
// submitting thread claims chunks of its own job like any worker, so it finishes the job alone if
// every worker is busy (or is itself inside pool work), and no submission can wait on another.
//
// Jobs are published through a fixed table of slots, without a lock: a worker joins the job of a
// slot by counting itself in the slot's helpers and then checking that the slot still holds that
// job; the submitter closes its slot and waits until the slot's helpers are gone. One of the two
// always sees the other (both steps are sequentially consistent), so no worker touches a job whose
// submitter has returned. A lock here made every dispatch cost microseconds: the workers woke
// together and queued on it, several of them through the kernel.
#include "tensor/pool.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TENSOR_CPU_RELAX() _mm_pause()
#elif defined(__aarch64__)
#define TENSOR_CPU_RELAX() asm volatile("yield")
#else
#define TENSOR_CPU_RELAX() ((void)0)
#endif

namespace tensor {

namespace {

constexpr std::size_t kDefaultMaxThreads = 4;
// How long an idle worker or a waiting submitter polls before it sleeps: long enough to bridge the
// gap between the small operations of one generated frame, short enough not to burn a core.
constexpr auto kSpin = std::chrono::microseconds(200);
// Jobs that can be offered to the workers at once. A submission that finds every slot taken (many
// threads submitting, or deep nesting) runs on its own thread, which gives the same results.
constexpr std::size_t kSlots = 16;

std::atomic<std::size_t> requested_threads{0};
thread_local std::size_t thread_limit = 0;  // 0: no limit

struct Job {
  void (*body)(void*, std::size_t, std::size_t);
  void* context;
  std::size_t n;
  std::size_t grain;
  std::size_t chunks;
  std::size_t max_helpers;           // workers allowed besides the submitter
  std::atomic<std::size_t> next{0};  // next chunk to claim

  // Claims and runs chunks until none is left; whether it ran any.
  bool work() {
    bool ran = false;
    for (;;) {
      const std::size_t c = next.fetch_add(1, std::memory_order_relaxed);
      if (c >= chunks) return ran;
      const std::size_t begin = c * grain;
      const std::size_t end = std::min(n, begin + grain);
      body(context, begin, end);
      ran = true;
    }
  }
};

// Polls `done` with a pause between reads until it holds or `kSpin` has passed; whether it held.
// The clock is read every 64 polls only.
template <typename Done>
bool spin_until(Done&& done) {
  const auto deadline = std::chrono::steady_clock::now() + kSpin;
  for (unsigned i = 1;; ++i) {
    if (done()) return true;
    TENSOR_CPU_RELAX();
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= deadline) return done();
  }
}

struct alignas(64) Slot {
  std::atomic<bool> taken{false};  // owned by a submitter, from publishing until its helpers left
  std::atomic<Job*> job{nullptr};  // the job on offer; null once closed
  std::atomic<std::uint32_t> helpers{0};  // workers counted in, including ones about to leave
};

std::size_t threads_from_environment() {
  if (const char* env = std::getenv(kNumThreadsEnv)) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(env, &end, 10);
    if (end != env && *end == '\0' && v >= 1 && v <= 1024) return static_cast<std::size_t>(v);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(hw, 1, kDefaultMaxThreads);
}

class Pool {
 public:
  explicit Pool(std::size_t count) : count_(count) {
    try {
      for (std::size_t i = 1; i < count_; ++i) {
        workers_.emplace_back([this, i] { run_worker(i); });
      }
    } catch (const std::system_error&) {
      count_ = workers_.size() + 1;  // run with the workers we could start
    }
  }

  ~Pool() {
    stop_.store(true);
    generation_.fetch_add(1);
    generation_.notify_all();
    for (auto& t : workers_) t.join();
  }

  std::size_t count() const { return count_; }

  // Runs a job of at least two chunks that allows at least one helper.
  void run(Job& job) {
    Slot* slot = publish(job);
    job.work();
    if (slot == nullptr) return;
    slot->job.store(nullptr);
    // The helpers still counted are finishing their last chunk (or leaving without one).
    if (!spin_until([&] { return slot->helpers.load() == 0; })) {
      for (std::uint32_t h; (h = slot->helpers.load()) != 0;) slot->helpers.wait(h);
    }
    slot->taken.store(false, std::memory_order_release);
  }

 private:
  Slot* publish(Job& job) {
    for (Slot& slot : slots_) {
      bool expected = false;
      if (slot.taken.load(std::memory_order_relaxed) ||
          !slot.taken.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
        continue;
      }
      slot.job.store(&job);
      generation_.fetch_add(1);
      generation_.notify_all();  // a system call only when a worker sleeps
      return &slot;
    }
    return nullptr;
  }

  // Helps with the job in `slot` if it is still on offer and has room; whether a chunk ran.
  bool help(Slot& slot) {
    Job* job = slot.job.load(std::memory_order_acquire);
    if (job == nullptr) return false;
    const std::uint32_t before = slot.helpers.fetch_add(1);
    bool ran = false;
    // Still the same job after counting in: its submitter waits for us before it returns.
    if (slot.job.load() == job && before < job->max_helpers) ran = job->work();
    if (slot.helpers.fetch_sub(1, std::memory_order_release) == 1) slot.helpers.notify_all();
    return ran;
  }

  void run_worker(std::size_t index) {
    for (;;) {
      const std::uint32_t seen = generation_.load();
      if (stop_.load(std::memory_order_relaxed)) return;
      bool ran = false;
      // Workers start their scan at different slots, so that jobs offered at once share them.
      for (std::size_t k = 0; k < kSlots; ++k) ran |= help(slots_[(index + k) % kSlots]);
      if (ran) continue;
      // Nothing to do: poll briefly for a new job, then sleep until one is published.
      if (spin_until([&] { return generation_.load(std::memory_order_relaxed) != seen; })) continue;
      generation_.wait(seen);
    }
  }

  std::size_t count_;
  std::vector<std::thread> workers_;
  std::array<Slot, kSlots> slots_;
  alignas(64) std::atomic<std::uint32_t> generation_{0};  // bumped by every publication
  std::atomic<bool> stop_{false};
};

std::once_flag pool_started;
std::atomic<Pool*> pool_instance{nullptr};

Pool& pool() {
  std::call_once(pool_started, [] {
    std::size_t count = requested_threads.load();
    if (count == 0) count = threads_from_environment();
    static Pool instance(count);
    pool_instance.store(&instance);
  });
  return *pool_instance.load();
}

}  // namespace

errors::Status set_num_threads(std::size_t count) {
  if (count == 0) return errors::fail("the compute pool needs at least 1 thread");
  if (Pool* p = pool_instance.load()) {
    if (p->count() == count) return {};
    return errors::fail("the compute pool has already started with {} threads", p->count());
  }
  requested_threads.store(count);
  return {};
}

std::size_t num_threads() { return pool().count(); }

std::size_t available_threads() {
  const std::size_t n = pool().count();
  return thread_limit != 0 ? std::min(n, thread_limit) : n;
}

ThreadLimit::ThreadLimit(std::size_t count) : previous_(thread_limit) {
  thread_limit = std::max<std::size_t>(1, count);
}
ThreadLimit::~ThreadLimit() { thread_limit = previous_; }

void parallel_for_chunks(std::size_t n, std::size_t grain,
                         void (*body)(void*, std::size_t, std::size_t), void* context) {
  if (n == 0) return;
  if (grain == 0) grain = 1;
  const std::size_t chunks = (n - 1) / grain + 1;
  Pool& p = pool();
  std::size_t threads = p.count();
  if (thread_limit != 0) threads = std::min(threads, thread_limit);
  if (chunks == 1 || threads <= 1) {
    // The same chunks as on many threads, so kernels that tile by chunk give the same results.
    for (std::size_t begin = 0; begin < n; begin += grain)
      body(context, begin, std::min(n, begin + grain));
    return;
  }
  Job job{body, context, n, grain, chunks, std::min(threads - 1, chunks - 1)};
  p.run(job);
}

}  // namespace tensor
