// Batch-1 float products. The weight rows stream once through a dot-product kernel; output columns
// are cut into fixed blocks over the pool, so each output is one dot product in a fixed order.
#include "matvec.h"

#include <algorithm>

#include "cpu_features.h"
#include "tensor/pool.h"

#if TENSOR_HAVE_X86_KERNELS
#include <immintrin.h>
#endif

namespace tensor::matvec {

namespace {

// Outputs per chunk: four ranges per available thread, so that each reads long streams of
// weight rows with slack when a thread is late or preempted, but at least 32 KiB of weights per
// chunk. Each output is one dot product, so the cut changes no result.
std::size_t columns_per_chunk(std::size_t n, std::size_t k) {
  const std::size_t chunks = 4 * available_threads();
  const std::size_t even = (n + chunks - 1) / chunks;
  const std::size_t least =
      std::max<std::size_t>(1, (32u << 10) / std::max<std::size_t>(1, k * sizeof(float)));
  return std::max(even, least);
}

}  // namespace

namespace {

float dot_portable(const float* x, const float* y, std::size_t n) {
  float acc = 0.0f;
  for (std::size_t i = 0; i < n; ++i) acc += x[i] * y[i];
  return acc;
}

#if TENSOR_HAVE_X86_KERNELS
// Four accumulators of eight lanes hide the latency of the multiply-adds.
TENSOR_TARGET_AVX2 float dot_avx2(const float* x, const float* y, std::size_t n) {
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
  __m256 a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i), a0);
    a1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 8), _mm256_loadu_ps(y + i + 8), a1);
    a2 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 16), _mm256_loadu_ps(y + i + 16), a2);
    a3 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 24), _mm256_loadu_ps(y + i + 24), a3);
  }
  for (; i + 8 <= n; i += 8) {
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i), a0);
  }
  const __m256 sum = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(sum), _mm256_extractf128_ps(sum, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  float acc = _mm_cvtss_f32(s);
  for (; i < n; ++i) acc += x[i] * y[i];
  return acc;
}
#endif

}  // namespace

float dot(const float* x, const float* y, std::size_t n) {
#if TENSOR_HAVE_X86_KERNELS
  if (cpu::has_avx2_fma()) return dot_avx2(x, y, n);
#endif
  return dot_portable(x, y, n);
}

void gemv_rows(const blas::MatrixRef& a, const blas::MatrixRef& b, float* out) {
  const std::size_t k = a.cols, n = b.cols;
  if (n == 0) return;
  if (k == 0) {
    std::fill(out, out + n, 0.0f);
    return;
  }
  if (b.row_stride != 1 || (a.col_stride != 1 && k > 1)) {
    blas::gemm(a, b, out, n);
    return;
  }
  const float* x = a.data;
  parallel_for(n, columns_per_chunk(n, k), [&](std::size_t begin, std::size_t end) {
    for (std::size_t j = begin; j < end; ++j) out[j] = dot(x, b.data + j * b.col_stride, k);
  });
}

}  // namespace tensor::matvec
