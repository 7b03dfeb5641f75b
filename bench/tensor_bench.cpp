// Speed of the tensor library's hot paths, each beside the machine's read bandwidth measured here:
// - read: streaming a buffer far larger than the caches (the ceiling of every batch-1 product);
// - linear_f32 / linear_q8: the batch-1 linear map (one row against a weight matrix) at the
//   backbone's shapes, reported as GB/s of weights streamed and as a share of the read bandwidth;
//   the weights rotate over enough copies to exceed the last-level cache, as in a real frame;
// - matmul / sgemm_plain: large batched products through the library against one plain call of
//   OpenBLAS sgemm_ with OpenBLAS's own threads.
// - the kernels of a decoded frame and of a generated frame at the model's sizes: single-query
//   attention over a backbone cache, the codec's convolutions and linear maps over the 16
//   positions of one frame, and ELU;
// - the pool's fixed cost of one parallel operation.
// Each runs on 1 and 4 threads (the argument "threads").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "tensor/ops.h"
#include "tensor/pool.h"
#include "tensor/q8.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

extern "C" void sgemm_(const char* transa, const char* transb, const int* m, const int* n,
                       const int* k, const float* alpha, const float* a, const int* lda,
                       const float* b, const int* ldb, const float* beta, float* c, const int* ldc);
extern "C" void openblas_set_num_threads(int num_threads);

namespace {

using tensor::Tensor;

constexpr std::size_t kColdBytes = std::size_t{512} << 20;  // well past any last-level cache

Tensor random_tensor(const tensor::Shape& shape, std::uint32_t seed) {
  std::size_t n = 1;
  for (std::size_t d : shape) n *= d;
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return Tensor::from_vector(std::move(v), shape).value();
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) float sum_floats(const float* p, std::size_t n) {
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
  __m256 a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    a0 = _mm256_add_ps(a0, _mm256_load_ps(p + i));
    a1 = _mm256_add_ps(a1, _mm256_load_ps(p + i + 8));
    a2 = _mm256_add_ps(a2, _mm256_load_ps(p + i + 16));
    a3 = _mm256_add_ps(a3, _mm256_load_ps(p + i + 24));
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
  float s = 0;
  for (float v : lanes) s += v;
  for (; i < n; ++i) s += p[i];
  return s;
}
#else
float sum_floats(const float* p, std::size_t n) {
  float s = 0;
  for (std::size_t i = 0; i < n; ++i) s += p[i];
  return s;
}
#endif

// One pass over a large buffer on `threads` threads, in chunks of 1 MiB through the pool.
double read_pass(const float* data, std::size_t n) {
  constexpr std::size_t kChunk = (1u << 20) / sizeof(float);
  std::vector<double> parts((n + kChunk - 1) / kChunk);
  tensor::parallel_for(n, kChunk, [&](std::size_t begin, std::size_t end) {
    parts[begin / kChunk] = sum_floats(data + begin, end - begin);
  });
  double s = 0;
  for (double v : parts) s += v;
  return s;
}

struct ReadBuffer {
  float* data;
  std::size_t n;
  ReadBuffer() : n(kColdBytes / sizeof(float)) {
    data = static_cast<float*>(std::aligned_alloc(64, kColdBytes));
    std::fill(data, data + n, 1.0f);
  }
  ~ReadBuffer() { std::free(data); }
};

ReadBuffer& read_buffer() {
  static ReadBuffer buffer;
  return buffer;
}

// The read bandwidth on a thread count, in GB/s: the best of three passes, measured right after
// each benchmark so that both figures see the same state of a shared machine.
double read_bandwidth(std::size_t threads) {
  tensor::ThreadLimit limit(threads);
  ReadBuffer& buf = read_buffer();
  double best = 0;
  for (int pass = 0; pass < 3; ++pass) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(read_pass(buf.data, buf.n));
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::max(best, static_cast<double>(kColdBytes) / s / 1e9);
  }
  return best;
}

// GB/s of `bytes_per_iteration` over the measured loop, beside the read bandwidth.
void report(benchmark::State& state, double bytes_per_iteration, std::size_t threads,
            double seconds) {
  const double rate = bytes_per_iteration * static_cast<double>(state.iterations()) / seconds / 1e9;
  const double read = read_bandwidth(threads);
  state.counters["GBps"] = rate;
  state.counters["read_GBps"] = read;
  state.counters["pct_of_read"] = 100.0 * rate / read;
}

// Wall time of a benchmark loop.
struct LoopTimer {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
};

void BM_read(benchmark::State& state) {
  const std::size_t threads = state.range(0);
  tensor::ThreadLimit limit(threads);
  ReadBuffer& buf = read_buffer();
  LoopTimer timer;
  for (auto _ : state) benchmark::DoNotOptimize(read_pass(buf.data, buf.n));
  report(state, kColdBytes, threads, timer.seconds());
}

void BM_linear_f32(benchmark::State& state) {
  const std::size_t out = state.range(0), in = state.range(1), threads = state.range(2);
  const std::size_t bytes = out * in * sizeof(float);
  std::vector<Tensor> ws;
  for (std::size_t i = 0; i < std::max<std::size_t>(2, kColdBytes / bytes); ++i) {
    ws.push_back(random_tensor({out, in}, static_cast<std::uint32_t>(i)));
  }
  const Tensor x = random_tensor({1, 1, in}, 99);
  tensor::ThreadLimit limit(threads);
  std::size_t i = 0;
  LoopTimer timer;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tensor::linear(x, ws[i]).value());
    i = (i + 1) % ws.size();
  }
  report(state, static_cast<double>(bytes), threads, timer.seconds());
}

void BM_linear_q8(benchmark::State& state) {
  const std::size_t out = state.range(0), in = state.range(1), threads = state.range(2);
  const Tensor w = random_tensor({out, in}, 1);
  const tensor::Q8Matrix q = tensor::Q8Matrix::quantize(w).value();
  const std::size_t count = std::max<std::size_t>(2, kColdBytes / q.byte_size());
  std::vector<tensor::Q8Matrix> qs;
  for (std::size_t i = 0; i < count; ++i) {
    // Distinct buffers with the same contents: copying the blocks is enough to defeat the cache.
    qs.push_back(tensor::Q8Matrix::from_blocks(out, in, {q.values().begin(), q.values().end()},
                                               {q.scales().begin(), q.scales().end()})
                     .value());
  }
  const Tensor x = random_tensor({1, 1, in}, 99);
  tensor::ThreadLimit limit(threads);
  std::size_t i = 0;
  LoopTimer timer;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tensor::linear(x, qs[i]).value());
    i = (i + 1) % qs.size();
  }
  report(state, static_cast<double>(q.byte_size()), threads, timer.seconds());
}

void gemm_counters(benchmark::State& state, std::size_t m, std::size_t n, std::size_t k) {
  state.counters["GFLOPS"] =
      benchmark::Counter(2.0 * m * n * k * state.iterations() / 1e9, benchmark::Counter::kIsRate);
}

void BM_matmul(benchmark::State& state) {
  const std::size_t m = state.range(0), k = state.range(1), n = state.range(2);
  const std::size_t threads = state.range(3);
  const Tensor a = random_tensor({m, k}, 1), b = random_tensor({k, n}, 2);
  tensor::ThreadLimit limit(threads);
  for (auto _ : state) benchmark::DoNotOptimize(tensor::matmul(a, b).value());
  gemm_counters(state, m, n, k);
}

void BM_sgemm_plain(benchmark::State& state) {
  const int m = state.range(0), k = state.range(1), n = state.range(2);
  const int threads = state.range(3);
  const Tensor a = random_tensor({std::size_t(m), std::size_t(k)}, 1);
  const Tensor b = random_tensor({std::size_t(k), std::size_t(n)}, 2);
  std::vector<float> c(std::size_t(m) * n);
  tensor::matmul(a, b).value();  // the library sets OpenBLAS to one thread once; undo it here
  openblas_set_num_threads(threads);
  const float one = 1, zero = 0;
  for (auto _ : state) {
    // Row-major c = a · b as column-major cᵀ = bᵀ · aᵀ.
    sgemm_("N", "N", &n, &m, &k, &one, b.data(), &n, a.data(), &k, &zero, c.data(), &n);
    benchmark::DoNotOptimize(c.data());
  }
  openblas_set_num_threads(1);
  gemm_counters(state, m, n, k);
}

// One generated frame's attention in one backbone layer: 16 query heads of 64 over `len`
// positions of a cache buffer of 1024, with `kv_heads` key/value heads.
void BM_attention_single_query(benchmark::State& state) {
  const std::size_t len = state.range(0), kv_heads = state.range(1), threads = state.range(2);
  const Tensor q = random_tensor({1, 1, 16, 64}, 1);
  const Tensor k = random_tensor({1, 1024, kv_heads, 64}, 2).narrow(1, 0, len).value();
  const Tensor v = random_tensor({1, 1024, kv_heads, 64}, 3).narrow(1, 0, len).value();
  tensor::ThreadLimit limit(threads);
  for (auto _ : state) benchmark::DoNotOptimize(tensor::attention_single_query(q, k, v, 0.125f));
  state.counters["GBps"] = benchmark::Counter(2.0 * len * kv_heads * 64 * 4 * state.iterations(),
                                              benchmark::Counter::kIsRate);
}

// The decoder's convolutions over one frame: the first one (512 channels, kernel 7, over 16
// positions and the carried 6) and a residual block's first one (256 to 128, kernel 3, over 96
// positions and the carried 2).
void BM_conv1d_frame(benchmark::State& state) {
  const std::size_t cin = state.range(0), cout = state.range(1), kernel = state.range(2);
  const std::size_t len = state.range(3), threads = state.range(4);
  const Tensor x = random_tensor({1, cin, len + kernel - 1}, 1);
  const Tensor w = random_tensor({cout, cin, kernel}, 2);
  const Tensor b = random_tensor({cout}, 3);
  tensor::ThreadLimit limit(threads);
  for (auto _ : state) benchmark::DoNotOptimize(tensor::conv1d(x, w, b).value());
  gemm_counters(state, cout, len, cin * kernel);
}

// The decoder's first upsampling over one frame (512 to 256 channels, kernel 12, stride 6, 16
// positions), with the kernel in the (out, tap, in) layout the streaming layer keeps.
void BM_conv_transpose1d_frame(benchmark::State& state) {
  const std::size_t cin = state.range(0), cout = state.range(1), kernel = state.range(2);
  const std::size_t len = state.range(3), threads = state.range(4);
  const Tensor x = random_tensor({1, cin, len}, 1);
  const Tensor w =
      random_tensor({cout, kernel, cin}, 2).transpose(1, 2).value().transpose(0, 1).value();
  const Tensor b = random_tensor({cout}, 3);
  tensor::ThreadLimit limit(threads);
  for (auto _ : state) {
    benchmark::DoNotOptimize(tensor::conv_transpose1d(x, w, b, {kernel / 2, 1, 1}).value());
  }
  gemm_counters(state, cout * kernel, len, cin);
}

// A linear map over a few positions: the codec transformer's feed-forward maps over one frame's
// 16 positions, and the backbone's over a 50-token text prompt.
void BM_linear_rows(benchmark::State& state) {
  const std::size_t rows = state.range(0), in = state.range(1), out = state.range(2);
  const std::size_t threads = state.range(3);
  const Tensor x = random_tensor({1, rows, in}, 1);
  const Tensor w = random_tensor({out, in}, 2);
  tensor::ThreadLimit limit(threads);
  for (auto _ : state) benchmark::DoNotOptimize(tensor::linear(x, w).value());
  gemm_counters(state, rows, out, in);
}

// ELU over the decoder's widest activation (64 channels of one frame's 1920 samples).
void BM_elu(benchmark::State& state) {
  const Tensor x = random_tensor({1, 64, 1920}, 1);
  tensor::ThreadLimit limit(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(tensor::elu(x).value());
  state.counters["ns_per_value"] = benchmark::Counter(
      64.0 * 1920 * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The fixed cost of one parallel operation: 16 chunks of no work.
void BM_parallel_for(benchmark::State& state) {
  tensor::ThreadLimit limit(state.range(0));
  std::atomic<std::size_t> sink{0};
  for (auto _ : state) {
    tensor::parallel_for(16, 1, [&](std::size_t begin, std::size_t) {
      sink.fetch_add(begin, std::memory_order_relaxed);
    });
  }
  benchmark::DoNotOptimize(sink.load());
}

void linear_shapes(benchmark::internal::Benchmark* b) {
  for (long threads : {1, 4}) {
    for (auto [out, in] : {std::pair{1024L, 1024L}, {4096L, 1024L}, {1024L, 4096L}}) {
      b->Args({out, in, threads});
    }
  }
  b->ArgNames({"out", "in", "threads"})->UseRealTime();
}

void gemm_shapes(benchmark::internal::Benchmark* b) {
  for (long threads : {1, 4}) {
    for (auto [m, k, n] : {std::tuple{512L, 1024L, 1024L},
                           {1024L, 1024L, 4096L},
                           {2048L, 1024L, 1024L},
                           {256L, 512L, 1920L}}) {
      b->Args({m, k, n, threads});
    }
  }
  b->ArgNames({"m", "k", "n", "threads"})->UseRealTime();
}

BENCHMARK(BM_read)->ArgName("threads")->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_linear_f32)->Apply(linear_shapes);
BENCHMARK(BM_linear_q8)->Apply(linear_shapes);
BENCHMARK(BM_matmul)->Apply(gemm_shapes);
BENCHMARK(BM_attention_single_query)
    ->ArgNames({"len", "kv_heads", "threads"})
    ->ArgsProduct({{401, 1000}, {16, 4}, {1, 4}})
    ->UseRealTime();
BENCHMARK(BM_conv1d_frame)
    ->ArgNames({"cin", "cout", "kernel", "len", "threads"})
    ->ArgsProduct({{512}, {512}, {7}, {16, 64}, {1, 4}})
    ->ArgsProduct({{256}, {128}, {3}, {96}, {1, 4}})
    ->UseRealTime();
BENCHMARK(BM_conv_transpose1d_frame)
    ->ArgNames({"cin", "cout", "kernel", "len", "threads"})
    ->ArgsProduct({{512}, {256}, {12}, {16, 64}, {1, 4}})
    ->UseRealTime();
BENCHMARK(BM_linear_rows)
    ->ArgNames({"rows", "in", "out", "threads"})
    ->ArgsProduct({{16}, {512}, {2048}, {1, 4}})
    ->ArgsProduct({{50}, {1024}, {4096}, {1, 4}})
    ->UseRealTime();
BENCHMARK(BM_elu)->ArgName("threads")->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_parallel_for)->ArgName("threads")->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_sgemm_plain)->Apply(gemm_shapes);

}  // namespace

int main(int argc, char** argv) {
  // Four workers, whatever the environment says: the benchmarks limit themselves per run.
  if (!tensor::set_num_threads(4)) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
