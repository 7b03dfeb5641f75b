// Batch-1 products, the hot path of every generated frame: one input row against a whole weight
// matrix, memory bound, split over the compute pool by blocks of output columns.
#pragma once

#include <cstddef>

#include "blas.h"

namespace tensor::matvec {

// out (n) = a (1 x k) · b (k x n). When b's rows are strided and its columns contiguous along k
// (b = Wᵀ of a row-major weight W), each output is a dot product with one row of W.
void gemv_rows(const blas::MatrixRef& a, const blas::MatrixRef& b, float* out);

// Dot product of n contiguous floats (AVX2 and FMA where the processor has them).
float dot(const float* x, const float* y, std::size_t n);

}  // namespace tensor::matvec
