// The narrow product against a chain of fused multiply-adds in index order (which the vector form
// must equal bit for bit, however it cuts the sum into runs) and against the portable form.
#include "gemm_few_columns.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "cpu_features.h"
#include "tensor/pool.h"

namespace tensor::blas {
namespace {

struct Case {
  std::size_t m, k, n;
  bool a_column_major;  // a (m × k) stored as columns
  bool c_transposed;    // c (m × n) stored as columns
};

struct Operands {
  std::vector<float> a, b;
  MatrixRef ra;
  NarrowRef rb;
};

Operands make(const Case& c, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  Operands o;
  o.a.resize(c.m * c.k);
  o.b.resize(c.k * (c.n + 1));  // rows one longer than n: a row stride that is not n
  for (float& v : o.a) v = u(gen);
  for (float& v : o.b) v = u(gen);
  const std::size_t ldb = c.n + 1;
  o.ra = c.a_column_major ? MatrixRef{o.a.data(), c.m, c.k, 1, c.m}
                          : MatrixRef{o.a.data(), c.m, c.k, c.k, 1};
  o.rb = {o.b.data(), c.k, c.n, ldb};
  return o;
}

float a_at(const MatrixRef& a, std::size_t i, std::size_t p) {
  return a.data[i * a.row_stride + p * a.col_stride];
}

const Case kCases[] = {
    // m, k, n, a by columns, c by columns
    {1, 1, 1, false, false},      {7, 5, 3, false, false}, {13, 40, 16, false, false},
    {6, 33, 17, false, false},    {11, 9, 8, true, false}, {5, 70, 31, false, true},
    {12, 9000, 16, false, false},  // several runs of columns of a
    {9, 2500, 64, true, true},     // several runs, a and c by columns
    {25, 1, 48, false, false},    {4, 0, 5, false, false},
};

TEST(GemmFewColumns, VectorFormIsTheFusedChainInIndexOrder) {
  if (!cpu::has_avx2_fma()) GTEST_SKIP() << "no AVX2 on this processor";
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.m << " x " << c.k << " x " << c.n);
    const Operands o = make(c, static_cast<std::uint32_t>(c.m * 7 + c.k + c.n));
    const std::size_t sentinel_rows = c.m + 2;  // rows outside [1, m - 1) must stay untouched
    std::vector<float> out(sentinel_rows * c.n, 42.0f);
    const OutputRef rc =
        c.c_transposed ? OutputRef{out.data(), 1, sentinel_rows} : OutputRef{out.data(), c.n, 1};
    const std::size_t begin = c.m > 2 ? 1 : 0, end = c.m > 2 ? c.m - 1 : c.m;
    gemm_few_columns(o.ra, o.rb, rc, begin, end);
    for (std::size_t i = 0; i < sentinel_rows; ++i)
      for (std::size_t j = 0; j < c.n; ++j) {
        const float got = out[i * rc.row_stride + j * rc.col_stride];
        if (i < begin || i >= end) {
          ASSERT_EQ(got, 42.0f) << i << ", " << j;
          continue;
        }
        float want = 0.0f;
        for (std::size_t p = 0; p < c.k; ++p)
          want = std::fma(a_at(o.ra, i, p), o.rb.data[p * o.rb.row_stride + j], want);
        ASSERT_EQ(got, want) << i << ", " << j;
      }
  }
}

TEST(GemmFewColumns, PortableFormAndPoolAgree) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.m << " x " << c.k << " x " << c.n);
    const Operands o = make(c, static_cast<std::uint32_t>(c.m + c.k * 3 + c.n));
    std::vector<float> portable(c.m * c.n), vector(c.m * c.n), pooled(c.m * c.n);
    const OutputRef rp{portable.data(), c.n, 1}, rv{vector.data(), c.n, 1},
        rq{pooled.data(), c.n, 1};
    gemm_few_columns_portable(o.ra, o.rb, rp, 0, c.m);
    gemm_few_columns(o.ra, o.rb, rv, 0, c.m);
    {
      ThreadLimit limit(4);
      gemm_few_columns_parallel(o.ra, o.rb, rq);
    }
    EXPECT_EQ(pooled, vector);  // the cut over the pool changes nothing
    for (std::size_t i = 0; i < c.m; ++i)
      for (std::size_t j = 0; j < c.n; ++j) {
        double want = 0, magnitude = 0;
        for (std::size_t p = 0; p < c.k; ++p) {
          const double t =
              static_cast<double>(a_at(o.ra, i, p)) * o.rb.data[p * o.rb.row_stride + j];
          want += t;
          magnitude += std::fabs(t);
        }
        const double tol = 1e-6 * magnitude + 1e-7;
        ASSERT_NEAR(portable[i * c.n + j], want, tol);
        ASSERT_NEAR(vector[i * c.n + j], want, tol);
      }
  }
}

}  // namespace
}  // namespace tensor::blas
