// The exponential-based kernels against std::exp and against values computed in double: the
// documented ulp bounds over a sweep of float bit patterns, the special values, and tails.
#include "exp_kernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "tensor/ops.h"

namespace tensor::vexp {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Distance in representable floats (both finite or equal infinities).
std::int64_t ulps(float a, float b) {
  const auto ordered = [](float f) {
    const auto i = std::bit_cast<std::int32_t>(f);
    return i < 0 ? -static_cast<std::int64_t>(i & 0x7fffffff) : static_cast<std::int64_t>(i);
  };
  const std::int64_t d = ordered(a) - ordered(b);
  return d < 0 ? -d : d;
}

// The spacing of floats at |v| (the subnormal spacing below the normal range).
double ulp_of(float v) {
  v = std::fabs(v);
  if (v < std::numeric_limits<float>::min()) return std::ldexp(1.0, -149);
  return std::ldexp(1.0, std::ilogb(v) - 23);
}

// Every 4099th bit pattern (all signs, exponents and many mantissas), without NaN.
std::vector<float> sweep() {
  std::vector<float> v;
  for (std::uint64_t u = 0; u < (std::uint64_t{1} << 32); u += 4099) {
    const float f = std::bit_cast<float>(static_cast<std::uint32_t>(u));
    if (!std::isnan(f)) v.push_back(f);
  }
  return v;
}

TEST(ExpKernels, ExponentialWithinItsBound) {
  const std::vector<float> x = sweep();
  std::vector<float> y(x.size());
  exp(x.data(), y.data(), x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    const float exact = static_cast<float>(std::exp(static_cast<double>(x[i])));
    ASSERT_LE(ulps(y[i], exact), kExpUlpBound) << "exp(" << x[i] << ") = " << y[i];
    // std::exp is within half an ulp itself, so one more ulp from it at most.
    ASSERT_LE(ulps(y[i], std::exp(x[i])), kExpUlpBound + 1) << "exp(" << x[i] << ")";
  }
}

TEST(ExpKernels, ExponentialSpecialValues) {
  struct Case {
    float x, want;
  };
  const Case cases[] = {
      {0.0f, 1.0f},    {-0.0f, 1.0f},       {kInf, kInf},    {-kInf, 0.0f},  {89.0f, kInf},
      {1000.0f, kInf}, {88.7228394f, kInf}, {-104.0f, 0.0f}, {-1e30f, 0.0f}, {1.0f, std::exp(1.0f)},
  };
  for (const Case& c : cases) {
    float y = 0;
    exp(&c.x, &y, 1);
    EXPECT_EQ(y, c.want) << "exp(" << c.x << ")";
  }
  // The largest finite result and the smallest subnormal one.
  const float big = 88.7228317f, tiny = -103.9f;
  float y = 0;
  exp(&big, &y, 1);
  EXPECT_LE(ulps(y, std::exp(big)), kExpUlpBound + 1);
  EXPECT_TRUE(std::isfinite(y));
  exp(&tiny, &y, 1);
  EXPECT_EQ(y, std::exp(tiny));
  float nan_out = 0;
  exp(&kNaN, &nan_out, 1);
  EXPECT_TRUE(std::isnan(nan_out));
}

TEST(ExpKernels, SigmoidAndSiluWithinTwoAndFourUlpsOfExact) {
  std::vector<float> x = sweep();
  for (float s : {0.0f, -0.0f, kInf, -kInf, -88.8f, -100.0f, 100.0f, 1e-30f, -1e-30f})
    x.push_back(s);
  std::vector<float> s(x.size()), si(x.size());
  sigmoid(x.data(), s.data(), x.size());
  silu(x.data(), si.data(), x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    const float v = x[i];
    // Where exp(-x) overflows, the formula gives 0 (and -0 or NaN times x) as in plain float.
    const float formula = 1.0f / (1.0f + std::exp(-v));
    if (!std::isfinite(std::exp(-v))) {
      ASSERT_EQ(s[i], formula) << "sigmoid(" << v << ")";
      ASSERT_EQ(std::bit_cast<std::uint32_t>(si[i]), std::bit_cast<std::uint32_t>(v * formula))
          << "silu(" << v << ")";
      continue;
    }
    const double exact = 1.0 / (1.0 + std::exp(-static_cast<double>(v)));
    ASSERT_LE(ulps(s[i], static_cast<float>(exact)), 2) << "sigmoid(" << v << ")";
    if (std::isinf(v)) {
      ASSERT_EQ(si[i], v * formula) << "silu(" << v << ")";
    } else {
      ASSERT_LE(ulps(si[i], static_cast<float>(v * exact)), 4) << "silu(" << v << ")";
    }
  }
  float nan_out[2];
  sigmoid(&kNaN, nan_out, 1);
  silu(&kNaN, nan_out + 1, 1);
  EXPECT_TRUE(std::isnan(nan_out[0]));
  EXPECT_TRUE(std::isnan(nan_out[1]));
}

TEST(ExpKernels, EluFollowsExpMinusOne) {
  std::vector<float> x = sweep();
  for (float alpha : {1.0f, 0.5f}) {
    SCOPED_TRACE(alpha);
    std::vector<float> y(x.size());
    elu(x.data(), y.data(), x.size(), alpha);
    for (std::size_t i = 0; i < x.size(); ++i) {
      const float v = x[i];
      if (v > 0.0f) {
        ASSERT_EQ(y[i], v);
        continue;
      }
      // The exponential's error, carried through the subtraction and the product.
      const double exact = alpha * std::expm1(static_cast<double>(v));
      const double bound =
          alpha * (kExpUlpBound * ulp_of(std::exp(v)) + ulp_of(std::exp(v) - 1.0f)) +
          ulp_of(static_cast<float>(exact));
      ASSERT_LE(std::fabs(y[i] - exact), bound) << "elu(" << v << ")";
    }
  }
  // Exact at 0 and at the ends; NaN passes.
  const float special[] = {0.0f, -0.0f, kInf, -kInf, kNaN};
  float out[5];
  elu(special, out, 5, 1.0f);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(out[0]), 0u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(out[1]), 0u);
  EXPECT_EQ(out[2], kInf);
  EXPECT_EQ(out[3], -1.0f);
  EXPECT_TRUE(std::isnan(out[4]));
}

TEST(ExpKernels, ErfWithinItsBoundAndGeluFollowsIt) {
  std::vector<float> x = sweep();
  for (float v : {0.0f, -0.0f, 1.0f, -1.0f, 3.9f, 4.0f, 4.5f, 1e-40f, -1e-40f, kInf, -kInf})
    x.push_back(v);
  std::vector<float> e(x.size()), g(x.size());
  erf(x.data(), e.data(), x.size());
  gelu_erf(x.data(), g.data(), x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    const float v = x[i];
    const float exact = static_cast<float>(std::erf(static_cast<double>(v)));
    ASSERT_LE(ulps(e[i], exact), kErfUlpBound) << "erf(" << v << ") = " << e[i];
    ASSERT_EQ(std::signbit(e[i]), std::signbit(v)) << "erf(" << v << ")";
    // The formula x · 0.5 · (1 + erf(x / √2)) with std::erf, and the erf's error carried by it.
    const float z = v * static_cast<float>(M_SQRT1_2);
    const float want = v * 0.5f * (1.0f + std::erf(z));
    if (std::isnan(want)) {
      ASSERT_TRUE(std::isnan(g[i])) << "gelu(" << v << ") = " << g[i];
      continue;
    }
    if (std::isinf(want)) {
      ASSERT_EQ(g[i], want) << "gelu(" << v << ")";
      continue;
    }
    const double bound = std::fabs(0.5 * v) * ((kErfUlpBound + 1) * ulp_of(std::erf(z)) +
                                               ulp_of(1.0f + std::erf(z))) +
                         2 * ulp_of(want);
    ASSERT_LE(std::fabs(static_cast<double>(g[i]) - want), bound) << "gelu(" << v << ")";
  }
  float nan_out[2];
  erf(&kNaN, nan_out, 1);
  gelu_erf(&kNaN, nan_out + 1, 1);
  EXPECT_TRUE(std::isnan(nan_out[0]));
  EXPECT_TRUE(std::isnan(nan_out[1]));
}

// Runs of every length from 1 to 19 give each element the value it has in a long run, and leave
// the memory after the run alone.
TEST(ExpKernels, TailsMatchFullLanes) {
  std::vector<float> x(19);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = -3.0f + 0.37f * static_cast<float>(i);
  std::vector<float> whole(x.size());
  elu(x.data(), whole.data(), x.size(), 1.0f);
  for (std::size_t n = 1; n <= x.size(); ++n) {
    std::vector<float> part(x.size() + 1, 42.0f);
    elu(x.data(), part.data(), n, 1.0f);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(part[i], whole[i]) << n << " " << i;
    ASSERT_EQ(part[n], 42.0f);
    std::vector<float> e(n);
    const float total = exp_shifted(x.data(), 1.0f, e.data(), n);
    double want = 0;
    for (std::size_t i = 0; i < n; ++i) want += std::exp(static_cast<double>(x[i]) - 1.0);
    ASSERT_NEAR(total, want, 1e-6 * want);
  }
}

// The public operations use these kernels on views too, and the softmax keeps its exact zeros.
TEST(ExpKernels, OperationsOnStridedViewsAndSoftmaxZeros) {
  std::vector<float> v(3 * 37);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::sin(static_cast<float>(i)) * 6.0f;
  const Tensor base = Tensor::from_vector(v, {3, 37}).value();
  const Tensor x = base.transpose(0, 1).value();  // (37, 3), columns of stride 37
  const auto in = x.to_vector().value();
  const auto y = tensor::elu(x).value().to_vector().value();
  std::vector<float> want(in.size());
  elu(in.data(), want.data(), in.size(), 1.0f);
  EXPECT_EQ(y, want);

  std::vector<float> row(1003);
  for (std::size_t i = 0; i < row.size(); ++i) row[i] = i % 5 == 0 ? -kInf : std::cos(i * 0.1f);
  const auto p =
      softmax_last(Tensor::from_vector(row, {1, 1003}).value()).value().to_vector().value();
  double top = -1e30, total = 0;
  for (float r : row) top = std::max<double>(top, r);
  for (float r : row) total += std::exp(r - top);
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i % 5 == 0) {
      ASSERT_EQ(p[i], 0.0f);
    } else {
      ASSERT_NEAR(p[i], std::exp(row[i] - top) / total, 1e-7);
    }
  }
}

}  // namespace
}  // namespace tensor::vexp
