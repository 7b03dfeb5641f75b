// The single-precision matrix product of the platform BLAS (OpenBLAS here, Accelerate on macOS),
// declared by us, and a row-major wrapper over it.
#pragma once

#include <cstddef>

#include "errors/error.h"

extern "C" void sgemm_(const char* transa, const char* transb, const int* m, const int* n,
                       const int* k, const float* alpha, const float* a, const int* lda,
                       const float* b, const int* ldb, const float* beta, float* c, const int* ldc);

namespace tensor::blas {

// A row-major matrix operand: element (i, j) at data[i * row_stride + j * col_stride].
struct MatrixRef {
  const float* data;
  std::size_t rows;
  std::size_t cols;
  std::size_t row_stride;
  std::size_t col_stride;
};

// Whether the BLAS can read the operand as it is (one unit stride, a valid leading dimension,
// sizes within its integer range).
bool usable(const MatrixRef& m);

// c (m x n, rows ldc apart, contiguous rows) = a (m x k) · b (k x n). Both operands must be
// usable; sizes must fit the BLAS integer. Runs on the calling thread. Products with a narrow
// side (gemm_few_columns.h) take the narrow kernel instead of the BLAS.
void gemm(const MatrixRef& a, const MatrixRef& b, float* c, std::size_t ldc);

// The same, with large products split into blocks of rows or columns of c over the compute pool.
// The blocks are cut by the problem size alone, so the result does not depend on the worker count.
void gemm_parallel(const MatrixRef& a, const MatrixRef& b, float* c, std::size_t ldc);

// Whether a product of these sizes fits the BLAS integer type.
bool fits(std::size_t m, std::size_t n, std::size_t k);

}  // namespace tensor::blas
