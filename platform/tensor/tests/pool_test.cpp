// The compute pool: results do not depend on threads, and concurrent and nested submissions
// complete.
#include "tensor/pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "random_tensors.h"
#include "tensor/ops.h"
#include "tensor/q8.h"

namespace tensor {
namespace {

using testing::random_tensor;
using testing::values;

// A mix of the operations one generated frame runs, large enough to be split over the pool.
std::vector<float> workload(const Tensor& x, const Tensor& w, const Q8Matrix& q,
                            const Tensor& kernel) {
  // With the inputs of the test below, x of {1, 512} becomes 2048 values, narrow takes as many as
  // q has columns, and the quantised product gives 1024. The reshape needs a count divisible by 8,
  // here 8 channels of 128. Both y and the softmax result are returned, so a difference in the
  // quantised product shows directly.
  Tensor h = linear(x, w).value();
  Tensor g = gelu_erf(h).value();
  Tensor y = linear(g.narrow(-1, 0, q.cols()).value(), q).value();
  Tensor c = conv1d(y.reshape({1, 8, y.numel() / 8}).value(), kernel, std::nullopt).value();
  Tensor s = softmax_last(c).value();
  auto out = values(y);
  const auto vs = values(s);
  out.insert(out.end(), vs.begin(), vs.end());
  return out;
}

TEST(Pool, ConcurrentCallersGetTheSequentialResults) {
  Tensor x = random_tensor({1, 512}, 1);
  Tensor w = random_tensor({2048, 512}, 2);
  Q8Matrix q = Q8Matrix::quantize(random_tensor({1024, 2048}, 3)).value();
  Tensor kernel = random_tensor({8, 8, 5}, 4);
  std::vector<float> sequential;
  {
    // The limit lasts until the end of this block, so the reference is computed under it and the
    // threads below start after it is gone.
    ThreadLimit one(1);
    sequential = workload(x, w, q, kernel);
  }
  // Sized before any thread starts, so the threads write to separate elements of a vector that
  // never reallocates, and no lock is needed.
  std::vector<std::vector<float>> results(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < results.size(); ++t) {
    // The index is captured by value because the loop changes t while the threads run; the rest is
    // shared by reference and outlives them through the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) results[t] = workload(x, w, q, kernel);
    });
  }
  for (auto& t : threads) t.join();
  // Exact equality means that splitting work may not change the order in which floats are added
  // within an output.
  for (const auto& r : results) EXPECT_EQ(r, sequential);  // bit for bit
}

TEST(Pool, BatchedProductsDoNotDependOnTheWorkerCount) {
  Tensor a = random_tensor({300, 200}, 5);
  Tensor b = random_tensor({200, 250}, 6);
  Q8Matrix q = Q8Matrix::quantize(random_tensor({700, 200}, 7)).value();
  std::vector<float> one, many;
  {
    ThreadLimit limit(1);
    one = values(matmul(a, b).value());
    auto v = values(linear(a, q).value());
    one.insert(one.end(), v.begin(), v.end());
  }
  // The limit has ended with its block, so the same two products now run with the pool's own
  // worker count.
  many = values(matmul(a, b).value());
  auto v = values(linear(a, q).value());
  many.insert(many.end(), v.begin(), v.end());
  EXPECT_EQ(one, many);
}

TEST(Pool, NestedSubmissionsComplete) {
  std::atomic<std::size_t> total{0};
  // Each of the 16 outer indices submits a range of 100, cut into 14 chunks of 7 and one of 2, for
  // 1600 in total. An outer chunk waits inside pool work for its inner job, so a pool whose
  // waiting workers made no progress could hang here.
  parallel_for(16, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      parallel_for(100, 7, [&](std::size_t b, std::size_t e) { total += e - b; });
    }
  });
  EXPECT_EQ(total.load(), 1600u);
}

// More submitters than the pool offers jobs at once, each submitting many small jobs, some from
// inside pool work: every chunk runs exactly once and every submission returns.
TEST(Pool, ManySmallSubmissionsFromManyThreadsComplete) {
  constexpr std::size_t kThreads = 24, kJobs = 400;
  std::vector<std::size_t> totals(kThreads);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t j = 0; j < kJobs; ++j) {
        // The counter lives on this stack frame and the chunks refer to it, so parallel_for must
        // not return before its last chunk has finished.
        std::atomic<std::size_t> sum{0};
        parallel_for(16 + j % 5, 1 + j % 3, [&](std::size_t begin, std::size_t end) {
          // Adding i + 1 instead of i makes index 0 count too, so a skipped first element changes
          // the sum.
          for (std::size_t i = begin; i < end; ++i) sum += i + 1;
          if (j % 50 == 0) {
            parallel_for(8, 1, [&](std::size_t b, std::size_t e) { sum += 1000 * (e - b); });
          }
        });
        totals[t] += sum.load();
      }
    });
  }
  for (auto& t : threads) t.join();
  std::size_t want = 0;
  for (std::size_t j = 0; j < kJobs; ++j) {
    const std::size_t n = 16 + j % 5;
    want += n * (n + 1) / 2;
    // Each outer chunk adds 8000 through its nested job, so the number of chunks is needed: n
    // divided by the chunk size, rounded up. For j = 50, n is 16 and the chunk size 3, giving (16
    // + 2) / 3 = 6 chunks and 48000, on top of 16 * 17 / 2 = 136.
    if (j % 50 == 0) want += 8000 * ((n + j % 3) / (1 + j % 3));
  }
  for (std::size_t total : totals) EXPECT_EQ(total, want);
}

TEST(Pool, ChunksCoverTheRangeOnce) {
  std::vector<std::atomic<int>> hits(1000);
  // A chunk starts at a multiple of 33 and only the last may be shorter: 1000 makes 30 full chunks
  // and one of 10. The counters are atomic because chunks may run at the same time.
  parallel_for(hits.size(), 33, [&](std::size_t begin, std::size_t end) {
    EXPECT_EQ(begin % 33, 0u);
    EXPECT_LE(end - begin, 33u);
    for (std::size_t i = begin; i < end; ++i) ++hits[i];
  });
  for (const auto& h : hits) EXPECT_EQ(h.load(), 1);
  // An empty range must return without calling the body even once.
  parallel_for(0, 4, [&](std::size_t, std::size_t) { FAIL(); });
}

TEST(Pool, WorkerCountIsFixedOnceStarted) {
  const std::size_t n = num_threads();
  EXPECT_GE(n, 1u);
  // Asking again for the current count succeeds, so repeated identical set-up is harmless; a
  // different count, zero included, is refused.
  EXPECT_TRUE(set_num_threads(n));
  EXPECT_FALSE(set_num_threads(n + 1));
  EXPECT_FALSE(set_num_threads(0));
}

}  // namespace
}  // namespace tensor
