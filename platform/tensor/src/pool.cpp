// The compute pool. A submitted job is a range of fixed chunks with an atomic cursor; the
// submitting thread claims chunks of its own job like any worker, so it finishes the job alone if
// every worker is busy (or is itself inside pool work), and no submission can wait on another.
#include "tensor/pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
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

std::atomic<std::size_t> requested_threads{0};
thread_local std::size_t thread_limit = 0;  // 0: no limit

struct Job {
  void (*body)(void*, std::size_t, std::size_t);
  void* context;
  std::size_t n;
  std::size_t grain;
  std::size_t chunks;
  std::size_t max_helpers;              // workers allowed besides the submitter
  std::atomic<std::size_t> next{0};     // next chunk to claim
  std::atomic<std::size_t> helpers{0};  // workers on this job; changed under the pool mutex

  // Claims and runs chunks until none is left.
  void work() {
    for (;;) {
      const std::size_t c = next.fetch_add(1, std::memory_order_relaxed);
      if (c >= chunks) return;
      const std::size_t begin = c * grain;
      const std::size_t end = std::min(n, begin + grain);
      body(context, begin, end);
    }
  }
  bool exhausted() const { return next.load(std::memory_order_relaxed) >= chunks; }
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
      for (std::size_t i = 1; i < count_; ++i) workers_.emplace_back([this] { run_worker(); });
    } catch (const std::system_error&) {
      count_ = workers_.size() + 1;  // run with the workers we could start
    }
  }

  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    work_cv_.notify_all();
    for (auto& t : workers_) t.join();
  }

  std::size_t count() const { return count_; }

  void run(Job& job) {
    if (job.max_helpers > 0 && job.chunks > 1) {
      {
        std::lock_guard lock(mutex_);
        queue_.push_back(&job);
        generation_.fetch_add(1, std::memory_order_release);
      }
      if (sleepers_.load(std::memory_order_relaxed) > 0) work_cv_.notify_all();
    }
    job.work();
    if (job.max_helpers == 0 || job.chunks <= 1) return;
    // No new helper may join once the job is off the queue; then wait for those that joined.
    std::unique_lock lock(mutex_);
    auto it = std::find(queue_.begin(), queue_.end(), &job);
    if (it != queue_.end()) queue_.erase(it);
    if (job.helpers == 0) return;
    lock.unlock();
    const auto deadline = std::chrono::steady_clock::now() + kSpin;
    while (helpers_on(job) && std::chrono::steady_clock::now() < deadline) TENSOR_CPU_RELAX();
    lock.lock();
    done_cv_.wait(lock, [&] { return job.helpers == 0; });
  }

 private:
  static bool helpers_on(const Job& job) {
    return job.helpers.load(std::memory_order_acquire) != 0;
  }

  // Takes a job that still has chunks and room for a helper; called with the mutex held.
  Job* take_job() {
    for (Job* job : queue_) {
      if (!job->exhausted() && job->helpers < job->max_helpers) {
        job->helpers.fetch_add(1, std::memory_order_relaxed);
        return job;
      }
    }
    return nullptr;
  }

  void run_worker() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (stop_) return;
      if (Job* job = take_job()) {
        lock.unlock();
        job->work();
        lock.lock();
        job->helpers.fetch_sub(1, std::memory_order_release);
        if (job->helpers == 0) done_cv_.notify_all();
        continue;
      }
      // Nothing to do: poll briefly for new work, then sleep.
      const std::uint64_t seen = generation_.load(std::memory_order_acquire);
      lock.unlock();
      const auto deadline = std::chrono::steady_clock::now() + kSpin;
      bool fresh = false;
      while (std::chrono::steady_clock::now() < deadline) {
        if (generation_.load(std::memory_order_acquire) != seen) {
          fresh = true;
          break;
        }
        TENSOR_CPU_RELAX();
      }
      lock.lock();
      if (fresh || stop_) continue;
      sleepers_.fetch_add(1, std::memory_order_relaxed);
      work_cv_.wait(lock,
                    [&] { return stop_ || generation_.load(std::memory_order_relaxed) != seen; });
      sleepers_.fetch_sub(1, std::memory_order_relaxed);
    }
  }

  std::size_t count_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<Job*> queue_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::size_t> sleepers_{0};
  bool stop_ = false;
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
