// The narrow product: six rows of a against all of b at a time, sixteen columns of b per pair of
// vector registers, every a element broadcast once per column block.
#include "gemm_few_columns.h"

#include <algorithm>
#include <cstdint>

#include "avx2_lanes.h"
#include "cpu_features.h"
#include "tensor/pool.h"

#if TENSOR_HAVE_X86_KERNELS
#include <immintrin.h>
#endif

namespace tensor::blas {

namespace {

// Rows of a per register block: twelve accumulators, two b vectors and a broadcast fill the
// sixteen vector registers.
constexpr std::size_t kRows = 6;
// How far ahead along a row of a the kernel prefetches, in floats.
constexpr std::size_t kAhead = 128;

}  // namespace

void gemm_few_columns_portable(const MatrixRef& a, const NarrowRef& b, const OutputRef& c,
                               std::size_t row_begin, std::size_t row_end) {
  const std::size_t k = a.cols, n = b.cols;
  for (std::size_t i = row_begin; i < row_end; ++i) {
    float acc[kFewColumns] = {};
    const float* ai = a.data + i * a.row_stride;
    for (std::size_t p = 0; p < k; ++p) {
      const float av = ai[p * a.col_stride];
      const float* bp = b.data + p * b.row_stride;
      for (std::size_t j = 0; j < n; ++j) acc[j] += av * bp[j];
    }
    float* ci = c.data + i * c.row_stride;
    for (std::size_t j = 0; j < n; ++j) ci[j * c.col_stride] = acc[j];
  }
}

#if TENSOR_HAVE_X86_KERNELS

namespace {

// The sums of rows [0, MR) of a over kk consecutive columns, against columns [0, width) of b,
// all pointers already offset: 16 columns for a full block, else a tail of NV vectors whose last
// one is masked. The sums start from zero on the first columns of a and from c otherwise, so a
// product cut into runs of columns adds in exactly the order of one uncut run.
struct Panel {
  const float* a;
  std::size_t a_rs, a_cs;
  const float* b;
  std::size_t ldb;
  std::size_t kk;
  float* c;
  std::size_t c_rs, c_cs;
  bool first;
};

template <int MR, int NV, bool Masked>
TENSOR_TARGET_AVX2 void block(const Panel& q, std::size_t width) {
  const __m256i tail = Masked ? avx2::first_lanes(width - 8 * (NV - 1)) : _mm256_setzero_si256();
  const bool dense = q.c_cs == 1;
  __m256 acc[MR][NV];
  alignas(32) float values[8 * NV];
#pragma GCC unroll 8
  for (int i = 0; i < MR; ++i) {
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) acc[i][v] = _mm256_setzero_ps();
    if (q.first) continue;
    const float* ci = q.c + i * q.c_rs;
    if (dense) {
#pragma GCC unroll 8
      for (int v = 0; v < NV; ++v) {
        acc[i][v] = Masked && v == NV - 1 ? _mm256_maskload_ps(ci + 8 * v, tail)
                                          : _mm256_loadu_ps(ci + 8 * v);
      }
    } else {
      for (std::size_t j = 0; j < width; ++j) values[j] = ci[j * q.c_cs];
#pragma GCC unroll 8
      for (int v = 0; v < NV; ++v) {
        acc[i][v] = Masked && v == NV - 1 ? _mm256_maskload_ps(values + 8 * v, tail)
                                          : _mm256_load_ps(values + 8 * v);
      }
    }
  }
  const float* rows[MR];
#pragma GCC unroll 8
  for (int i = 0; i < MR; ++i) rows[i] = q.a + i * q.a_rs;
  const bool contiguous_rows = q.a_cs == 1;
  for (std::size_t p = 0; p < q.kk; ++p) {
    if (contiguous_rows && (p & 15) == 0) {
      // A line of each row ahead of the hardware prefetcher, which serves six streams slowly.
#pragma GCC unroll 8
      for (int i = 0; i < MR; ++i) {
        _mm_prefetch(reinterpret_cast<const char*>(rows[i] + p + kAhead), _MM_HINT_T0);
      }
    }
    const float* bp = q.b + p * q.ldb;
    __m256 bv[NV];
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) {
      bv[v] = Masked && v == NV - 1 ? _mm256_maskload_ps(bp + 8 * v, tail)
                                    : _mm256_loadu_ps(bp + 8 * v);
    }
    const std::size_t off = p * q.a_cs;
#pragma GCC unroll 8
    for (int i = 0; i < MR; ++i) {
      const __m256 av = _mm256_broadcast_ss(rows[i] + off);
#pragma GCC unroll 8
      for (int v = 0; v < NV; ++v) acc[i][v] = _mm256_fmadd_ps(av, bv[v], acc[i][v]);
    }
  }
#pragma GCC unroll 8
  for (int i = 0; i < MR; ++i) {
    float* ci = q.c + i * q.c_rs;
    if (dense) {
#pragma GCC unroll 8
      for (int v = 0; v < NV; ++v) {
        if (Masked && v == NV - 1) {
          _mm256_maskstore_ps(ci + 8 * v, tail, acc[i][v]);
        } else {
          _mm256_storeu_ps(ci + 8 * v, acc[i][v]);
        }
      }
    } else {
      // A transposed output (the rows of c are columns in memory): element by element.
#pragma GCC unroll 8
      for (int v = 0; v < NV; ++v) _mm256_store_ps(values + 8 * v, acc[i][v]);
      for (std::size_t j = 0; j < width; ++j) ci[j * q.c_cs] = values[j];
    }
  }
}

// Every column block of b for MR rows of a over one run of columns of a.
template <int MR>
TENSOR_TARGET_AVX2 void row_block(Panel q, std::size_t n) {
  std::size_t j = 0;
  const float* b0 = q.b;
  float* c0 = q.c;
  for (; j + 16 <= n; j += 16) {
    q.b = b0 + j;
    q.c = c0 + j * q.c_cs;
    block<MR, 2, false>(q, 16);
  }
  const std::size_t rest = n - j;
  q.b = b0 + j;
  q.c = c0 + j * q.c_cs;
  if (rest > 8) {
    block<MR, 2, true>(q, rest);
  } else if (rest > 0) {
    block<MR, 1, true>(q, rest);
  }
}

// Columns of a per run: the run's rows of b (at most 256 KiB) stay in the second-level cache
// while every row block of a passes over them, and the rows of a are read in long runs, which
// the prefetchers serve best (measured: 64 KiB runs of b made a 4096 x 1024 product over 16 to
// 64 columns a fifth slower, whole rows of b beyond the cache slower still).
std::size_t run_length(std::size_t k, std::size_t n) {
  return std::min(k,
                  std::max<std::size_t>(64, (std::size_t{64} << 10) / std::max<std::size_t>(n, 1)));
}

TENSOR_TARGET_AVX2 void gemm_few_columns_avx2(const MatrixRef& a, const NarrowRef& b,
                                              const OutputRef& c, std::size_t row_begin,
                                              std::size_t row_end) {
  const std::size_t k = a.cols, n = b.cols, kc = std::max<std::size_t>(1, run_length(k, n));
  for (std::size_t p0 = 0; p0 == 0 || p0 < k; p0 += kc) {
    const std::size_t kk = std::min(kc, k - p0);
    Panel q{nullptr,      a.row_stride, a.col_stride, b.data + p0 * b.row_stride,
            b.row_stride, kk,           nullptr,      c.row_stride,
            c.col_stride, p0 == 0};
    std::size_t i = row_begin;
    const auto at = [&](std::size_t row) {
      q.a = a.data + row * a.row_stride + p0 * a.col_stride;
      q.c = c.data + row * c.row_stride;
      return q;
    };
    for (; i + kRows <= row_end; i += kRows) row_block<6>(at(i), n);
    switch (row_end - i) {
      case 5: row_block<5>(at(i), n); break;
      case 4: row_block<4>(at(i), n); break;
      case 3: row_block<3>(at(i), n); break;
      case 2: row_block<2>(at(i), n); break;
      case 1: row_block<1>(at(i), n); break;
      default: break;
    }
  }
}

}  // namespace

#endif

void gemm_few_columns(const MatrixRef& a, const NarrowRef& b, const OutputRef& c,
                      std::size_t row_begin, std::size_t row_end) {
  if (row_begin >= row_end || b.cols == 0) return;
#if TENSOR_HAVE_X86_KERNELS
  if (cpu::has_avx2_fma()) return gemm_few_columns_avx2(a, b, c, row_begin, row_end);
#endif
  gemm_few_columns_portable(a, b, c, row_begin, row_end);
}

void gemm_few_columns_parallel(const MatrixRef& a, const NarrowRef& b, const OutputRef& c) {
  const std::size_t m = a.rows, k = a.cols, n = b.cols;
  if (m == 0 || n == 0) return;
  // At least 2^16 multiply-adds per chunk, below which a hand-off costs more than it saves, and
  // about four chunks per thread otherwise; whole register blocks of rows.
  const std::size_t per_row = std::max<std::size_t>(1, k * n);
  const std::size_t least = ((std::size_t{1} << 16) + per_row - 1) / per_row;
  const std::size_t chunks = 4 * available_threads();
  std::size_t rows = std::max(least, (m + chunks - 1) / chunks);
  rows = (rows + kRows - 1) / kRows * kRows;
  parallel_for(m, rows,
               [&](std::size_t begin, std::size_t end) { gemm_few_columns(a, b, c, begin, end); });
}

}  // namespace tensor::blas
