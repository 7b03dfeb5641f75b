// Row-major products over the column-major sgemm_: c = a · b is computed as cᵀ = bᵀ · aᵀ, reading
// each row-major operand as a column-major one, transposed or not by which stride is the unit.
#include "blas.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

#include "tensor/pool.h"

// OpenBLAS's thread control; weak, since other BLAS libraries (Accelerate) do not have it.
extern "C" void openblas_set_num_threads(int num_threads) __attribute__((weak));

namespace tensor::blas {

namespace {

constexpr std::size_t kMax = INT_MAX;

// Our pool does the threading: OpenBLAS's own threads would multiply with ours.
void single_threaded_blas() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (openblas_set_num_threads != nullptr) openblas_set_num_threads(1);
  });
}

struct Operand {
  char trans;
  int ld;
};

// The column-major reading of a row-major operand whose transpose is needed (see file comment):
// for x (r x c) we need xᵀ (c x r) in column-major form.
Operand as_transposed_column_major(const MatrixRef& x) {
  if (x.col_stride == 1 || x.cols <= 1) {
    // xᵀ(j, i) = x[i * rs + j]: column-major c x r with leading dimension rs.
    const std::size_t ld = x.rows <= 1 ? std::max<std::size_t>(x.cols, 1) : x.row_stride;
    return {'N', static_cast<int>(std::max<std::size_t>(ld, std::max<std::size_t>(x.cols, 1)))};
  }
  // x[i + j * cs]: column-major r x c with leading dimension cs, transposed.
  const std::size_t ld = x.cols <= 1 ? std::max<std::size_t>(x.rows, 1) : x.col_stride;
  return {'T', static_cast<int>(std::max<std::size_t>(ld, std::max<std::size_t>(x.rows, 1)))};
}

}  // namespace

bool fits(std::size_t m, std::size_t n, std::size_t k) {
  return m <= kMax && n <= kMax && k <= kMax;
}

bool usable(const MatrixRef& m) {
  if (!fits(m.rows, m.cols, 1)) return false;
  if (m.rows <= 1 || m.cols <= 1) {
    // A vector: the stride along it must be a unit one or usable as a leading dimension.
    if (m.rows <= 1 && m.cols <= 1) return true;
    if (m.rows <= 1) return m.col_stride == 1 || (m.col_stride >= 1 && m.col_stride <= kMax);
    return m.row_stride == 1 || (m.row_stride >= 1 && m.row_stride <= kMax);
  }
  if (m.col_stride == 1) return m.row_stride >= m.cols && m.row_stride <= kMax;
  if (m.row_stride == 1) return m.col_stride >= m.rows && m.col_stride <= kMax;
  return false;
}

void gemm(const MatrixRef& a, const MatrixRef& b, float* c, std::size_t ldc) {
  const std::size_t m = a.rows, k = a.cols, n = b.cols;
  if (m == 0 || n == 0) return;
  if (k == 0) {
    for (std::size_t i = 0; i < m; ++i) std::memset(c + i * ldc, 0, n * sizeof(float));
    return;
  }
  single_threaded_blas();
  // cᵀ (n x m, leading dimension ldc) = bᵀ (n x k) · aᵀ (k x m).
  const Operand ob = as_transposed_column_major(b);
  const Operand oa = as_transposed_column_major(a);
  const int im = static_cast<int>(n), in = static_cast<int>(m), ik = static_cast<int>(k);
  const int ildc = static_cast<int>(std::max<std::size_t>(ldc, std::max<std::size_t>(n, 1)));
  const float one = 1.0f, zero = 0.0f;
  sgemm_(&ob.trans, &oa.trans, &im, &in, &ik, &one, b.data, &ob.ld, a.data, &oa.ld, &zero, c,
         &ildc);
}

void gemm_parallel(const MatrixRef& a, const MatrixRef& b, float* c, std::size_t ldc) {
  const std::size_t m = a.rows, k = a.cols, n = b.cols;
  // Below a few million multiply-adds a split costs more than it gains.
  const double work = static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
  if (work < 4.0e6 || std::max(m, n) < 128) {
    gemm(a, b, c, ldc);
    return;
  }
  // Up to four blocks of whole 16-row (or 16-column) strips along the longer side of c, sized
  // by the problem alone; each block is one BLAS call, which packs the other operand again, so
  // fewer blocks pack less.
  const auto block_of = [](std::size_t extent) {
    const std::size_t size = std::max<std::size_t>(64, (extent + 3) / 4);
    return (size + 15) / 16 * 16;
  };
  if (m >= n) {
    parallel_for(m, block_of(m), [&](std::size_t begin, std::size_t end) {
      MatrixRef part = a;
      part.data = a.data + begin * a.row_stride;
      part.rows = end - begin;
      gemm(part, b, c + begin * ldc, ldc);
    });
  } else {
    parallel_for(n, block_of(n), [&](std::size_t begin, std::size_t end) {
      MatrixRef part = b;
      part.data = b.data + begin * b.col_stride;
      part.cols = end - begin;
      gemm(a, part, c + begin, ldc);
    });
  }
}

}  // namespace tensor::blas
