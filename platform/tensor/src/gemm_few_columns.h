// Products with one narrow side: c (m × n) = a (m × k) · b (k × n) with n at most kFewColumns.
//
// The BLAS packs both operands of every call into panels of its own. When one side is narrow (a
// convolution over the 16 positions of a decoded frame, a linear map over a few positions) the
// wide operand is the large one, and packing it costs as much as the arithmetic. This kernel
// reads the wide operand `a` once, in place, in blocks of six rows, while the narrow `b` stays in
// cache: each element of c is one sum over k in index order, with fused multiply-adds on AVX2.
#pragma once

#include <cstddef>

#include "blas.h"

namespace tensor::blas {

inline constexpr std::size_t kFewColumns = 64;

// Whether the kernel beats the BLAS for a narrow side of n columns and a wide operand with
// contiguous rows. Its last, partial block of 16 columns costs about a whole one, so beyond 32
// columns only multiples of 16 pay (measured on the codec's and the backbone's shapes).
constexpr bool narrow_pays(std::size_t n) { return n <= 32 || (n <= kFewColumns && n % 16 == 0); }

// The narrow operand: rows `row_stride` apart, columns contiguous.
struct NarrowRef {
  const float* data;
  std::size_t rows;
  std::size_t cols;  // at most kFewColumns
  std::size_t row_stride;
};

// An output: element (i, j) at data[i * row_stride + j * col_stride].
struct OutputRef {
  float* data;
  std::size_t row_stride;
  std::size_t col_stride;
};

// Rows [row_begin, row_end) of c = a · b, on the calling thread. `a` may have any strides.
void gemm_few_columns(const MatrixRef& a, const NarrowRef& b, const OutputRef& c,
                      std::size_t row_begin, std::size_t row_end);

// All rows of c = a · b, in blocks of rows over the compute pool. Each element is computed whole
// by one block, so the cut changes no result.
void gemm_few_columns_parallel(const MatrixRef& a, const NarrowRef& b, const OutputRef& c);

// The portable form, for tests that compare the two.
void gemm_few_columns_portable(const MatrixRef& a, const NarrowRef& b, const OutputRef& c,
                               std::size_t row_begin, std::size_t row_end);

}  // namespace tensor::blas
