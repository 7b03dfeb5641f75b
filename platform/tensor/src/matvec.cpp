// Batch-1 float products. The weight rows stream once through a dot-product kernel; output columns
// are cut into fixed blocks over the pool, so each output is one dot product in a fixed order.
#include "matvec.h"

#include <algorithm>

#include "tensor/pool.h"

namespace tensor::matvec {

namespace {

// Outputs per chunk: a few hundred kilobytes of weights, enough to amortise a hand-off.
std::size_t columns_per_chunk(std::size_t k) {
  const std::size_t bytes_per_column = std::max<std::size_t>(1, k * sizeof(float));
  return std::max<std::size_t>(16, (256u << 10) / bytes_per_column);
}

}  // namespace

float dot(const float* x, const float* y, std::size_t n) {
  float acc = 0.0f;
  for (std::size_t i = 0; i < n; ++i) acc += x[i] * y[i];
  return acc;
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
  parallel_for(n, columns_per_chunk(k), [&](std::size_t begin, std::size_t end) {
    for (std::size_t j = begin; j < end; ++j) out[j] = dot(x, b.data + j * b.col_stride, k);
  });
}

}  // namespace tensor::matvec
