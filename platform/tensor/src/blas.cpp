// Row-major products over the column-major sgemm_: c = a · b is computed as cᵀ = bᵀ · aᵀ, reading
// each row-major operand as a column-major one, transposed or not by which stride is the unit.
#include "blas.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "gemm_few_columns.h"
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

// A product with a narrow side, as the narrow kernel takes it: c = a · b with b narrow, or
// cᵀ = bᵀ · aᵀ with aᵀ narrow. The narrow operand needs contiguous columns; where it has not,
// it is copied (it is the small one) into `scratch`.
struct Narrow {
  MatrixRef wide;
  NarrowRef narrow;
  OutputRef out;
};

bool narrow_ready(const MatrixRef& x) { return x.col_stride == 1 || x.cols <= 1; }

// Which form suits a product, if any: the one that needs no copy, else the narrower one. False
// when neither suits (no narrow side, or a wide operand whose rows are strided, which the BLAS
// packs better) or the copy cannot be allocated.
bool as_narrow(const MatrixRef& a, const MatrixRef& b, float* c, std::size_t ldc,
               std::unique_ptr<float[]>& scratch, Narrow& out) {
  const std::size_t m = a.rows, k = a.cols, n = b.cols;
  // The wide operand streams along its rows: a for c = a · b, bᵀ for cᵀ = bᵀ · aᵀ.
  const bool by_columns = narrow_pays(n) && (a.col_stride == 1 || k <= 1);
  const bool by_rows = narrow_pays(m) && (b.row_stride == 1 || k <= 1);
  if (!by_columns && !by_rows) return false;
  const MatrixRef at{a.data, k, m, a.col_stride, a.row_stride};  // aᵀ (k × m)
  bool use_columns = by_columns;
  if (by_columns && by_rows) {
    const bool copy_columns = !narrow_ready(b), copy_rows = !narrow_ready(at);
    use_columns = copy_columns != copy_rows ? !copy_columns : n <= m;
  }
  const MatrixRef& thin = use_columns ? b : at;
  NarrowRef narrow{thin.data, thin.rows, thin.cols, thin.row_stride};
  if (!narrow_ready(thin)) {
    // Every element is written below: no clearing.
    scratch.reset(new (std::nothrow) float[thin.rows * thin.cols]);
    if (!scratch) return false;
    // Read along the operand's unit stride (its rows are the strided side).
    for (std::size_t j = 0; j < thin.cols; ++j)
      for (std::size_t p = 0; p < thin.rows; ++p)
        scratch[p * thin.cols + j] = thin.data[p * thin.row_stride + j * thin.col_stride];
    narrow = {scratch.get(), thin.rows, thin.cols, thin.cols};
  }
  if (use_columns) {
    out = {a, narrow, {c, ldc, 1}};
  } else {
    // bᵀ (n × k) streams; cᵀ (j, i) is c[i * ldc + j].
    out = {{b.data, n, k, b.col_stride, b.row_stride}, narrow, {c, 1, ldc}};
  }
  return true;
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
  std::unique_ptr<float[]> scratch;
  Narrow narrow;
  if (as_narrow(a, b, c, ldc, scratch, narrow)) {
    gemm_few_columns(narrow.wide, narrow.narrow, narrow.out, 0, narrow.wide.rows);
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
  if (m == 0 || n == 0) return;
  if (k > 0) {
    std::unique_ptr<float[]> scratch;
    Narrow narrow;
    if (as_narrow(a, b, c, ldc, scratch, narrow)) {
      gemm_few_columns_parallel(narrow.wide, narrow.narrow, narrow.out);
      return;
    }
  }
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
