// Element-wise operations, reductions, softmax and layer norm against naive loops.
#include "tensor/ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "random_tensors.h"

namespace tensor {
namespace {

using testing::expect_near;
using testing::random_tensor;
using testing::values;

// Compares tensor operations with plain scalar loops over the same data. The tests build seeded
// random or hand-written tensors, run an operation, and flatten both input and result with
// values(), which reads in row-major order of the logical shape, so a flat index names the same
// element on both sides even for a transposed view. Expected numbers come from the standard math
// functions or from constants. Refusals are checked through the Result converting to false. The
// infinity here starts running maxima and marks masked softmax entries.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Each case pairs a tensor operation with the scalar function it must equal, so a new operation
// needs one more row in the table. The parameters of elu, scale, offset and affine are fixed
// inside the lambdas and repeated as literals in the reference, so both must change together.
TEST(Elementwise, UnaryFunctionsOnStridedInput) {
  struct Case {
    const char* name;
    std::function<Result<Tensor>(const Tensor&)> op;
    std::function<float(float)> want;
  };
  const Case cases[] = {
      {"neg", [](const Tensor& x) { return neg(x); }, [](float v) { return -v; }},
      {"sqr", [](const Tensor& x) { return sqr(x); }, [](float v) { return v * v; }},
      {"sqrt", [](const Tensor& x) { return sqrt(x); }, [](float v) { return std::sqrt(v); }},
      {"rsqrt", [](const Tensor& x) { return rsqrt(x); },
       [](float v) { return 1.0f / std::sqrt(v); }},
      {"exp", [](const Tensor& x) { return exp(x); }, [](float v) { return std::exp(v); }},
      {"cos", [](const Tensor& x) { return cos(x); }, [](float v) { return std::cos(v); }},
      {"sin", [](const Tensor& x) { return sin(x); }, [](float v) { return std::sin(v); }},
      {"tanh", [](const Tensor& x) { return tanh(x); }, [](float v) { return std::tanh(v); }},
      {"sigmoid", [](const Tensor& x) { return sigmoid(x); },
       [](float v) { return 1.0f / (1.0f + std::exp(-v)); }},
      {"silu", [](const Tensor& x) { return silu(x); },
       [](float v) { return v / (1.0f + std::exp(-v)); }},
      {"elu", [](const Tensor& x) { return elu(x, 1.0f); },
       [](float v) { return v > 0 ? v : std::exp(v) - 1.0f; }},
      {"gelu_erf", [](const Tensor& x) { return gelu_erf(x); },
       [](float v) { return 0.5f * v * (1.0f + std::erf(v / std::sqrt(2.0f))); }},
      {"scale", [](const Tensor& x) { return scale(x, -2.5f); }, [](float v) { return v * -2.5f; }},
      {"offset", [](const Tensor& x) { return offset(x, 0.5f); }, [](float v) { return v + 0.5f; }},
      {"affine", [](const Tensor& x) { return affine(x, 3.0f, -1.0f); },
       [](float v) { return v * 3.0f - 1.0f; }},
  };
  // Positive inputs keep sqrt and rsqrt finite; a transposed view checks strided reads.
  Tensor base = affine(random_tensor({5, 7}, 11), 2.0f, 2.5f).value();
  // The base values lie in about 0.5 to 4.5 (2 * [-1, 1) + 2.5). The view has shape {7, 5} while
  // memory still holds rows of 7, so neighbours in a row of x are 7 floats apart.
  Tensor x = base.transpose(0, 1).value();
  const auto in = values(x);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tensor y = c.op(x).value();
    EXPECT_EQ(y.shape(), x.shape());
    std::vector<float> want(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) want[i] = c.want(in[i]);
    // The tolerance grows with the expected value: exp(4.5) is about 90, which allows an error
    // near 9e-5, while results below 1 in magnitude get 1e-6.
    expect_near(values(y), want, 1e-6f);
  }
}

// The constants are v times the normal distribution function at v. The tanh approximation of GELU
// gives about 0.84119 at 1 instead of 0.84134, a gap far above the tolerance, so an implementation
// that switched to it would fail here.
TEST(Elementwise, GeluIsTheExactForm) {
  Tensor x = Tensor::from_vector({0.0f, 1.0f, -1.0f, 3.0f}, {4}).value();
  expect_near(values(gelu_erf(x).value()), {0.0f, 0.8413447f, -0.1586553f, 2.9959502f}, 1e-6f);
}

// Shapes are aligned from the right: {4, 1} acts as {1, 4, 1} against {2, 1, 3}, and the result is
// {2, 4, 3}. Both operands are stretched, in different dimensions, so the reference reads a at j =
// 0 and b at its only column.
TEST(Elementwise, BinaryOperationsBroadcast) {
  Tensor a = random_tensor({2, 1, 3}, 1);
  Tensor b = random_tensor({4, 1}, 2);
  struct Case {
    const char* name;
    Result<Tensor> (*op)(const Tensor&, const Tensor&);
    float (*want)(float, float);
  };
  const Case cases[] = {
      {"add", add, [](float p, float q) { return p + q; }},
      {"sub", sub, [](float p, float q) { return p - q; }},
      {"mul", mul, [](float p, float q) { return p * q; }},
      {"div", div, [](float p, float q) { return p / q; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tensor y = c.op(a, b).value();
    // This must stop the test on a mismatch, because the loops below index y with these bounds.
    ASSERT_EQ(y.shape(), (Shape{2, 4, 3}));
    for (std::size_t i = 0; i < 2; ++i)
      for (std::size_t j = 0; j < 4; ++j)
        for (std::size_t k = 0; k < 3; ++k)
          EXPECT_FLOAT_EQ(y.at({i, j, k}).value(),
                          c.want(a.at({i, 0, k}).value(), b.at({j, 0}).value()));
  }
  // Trailing sizes 3 and 4 differ and neither is 1, so the shapes cannot be broadcast. A size of 0
  // is no error: the next check expects an empty result that keeps its shape.
  EXPECT_FALSE(add(random_tensor({2, 3}, 1), random_tensor({4}, 2)));
  EXPECT_EQ(add(Tensor::zeros({0, 3}).value(), random_tensor({3}, 1)).value().shape(),
            (Shape{0, 3}));
}

// With 77100 elements the work is large enough to split. The comparison can be exact because each
// output is a single float product, which does not depend on where chunks begin. i % 257 is the
// column, which is also the index into the broadcast b.
TEST(Elementwise, LargeTensorsGoParallelWithTheSameResult) {
  Tensor a = random_tensor({300, 257}, 3);
  Tensor b = random_tensor({257}, 4);
  const auto y = values(mul(a, b).value());
  const auto va = values(a), vb = values(b);
  for (std::size_t i = 0; i < 300 * 257; ++i) ASSERT_EQ(y[i], va[i] * vb[i % 257]);
}

// The sum and maximum keep the reduced dimension with size 1 and the mean drops it. Dropping a
// dimension of size 1 leaves the row-major order alone, so one running index serves all three
// results.
TEST(Reductions, SumMeanMaxOverEachDimension) {
  Tensor x = random_tensor({3, 4, 5}, 7).transpose(0, 2).value();  // (5, 4, 3), strided
  for (int dim = 0; dim < 3; ++dim) {
    SCOPED_TRACE(dim);
    Tensor s = sum(x, dim, true).value();
    Tensor m = mean(x, dim, false).value();
    Tensor mx = max(x, dim, true).value();
    Shape kept = x.shape();
    kept[dim] = 1;
    EXPECT_EQ(s.shape(), kept);
    EXPECT_EQ(mx.shape(), kept);
    EXPECT_EQ(m.rank(), 2u);
    const auto vs = values(s), vm = values(m), vx = values(mx);
    std::size_t out = 0;
    // The reduced dimension is visited once here and walked by r further in. For dim = 1 this
    // makes 5 * 1 * 3 = 15 outputs, and i = 2, k = 1 is output 7.
    for (std::size_t i = 0; i < (dim == 0 ? 1u : 5u); ++i)
      for (std::size_t j = 0; j < (dim == 1 ? 1u : 4u); ++j)
        for (std::size_t k = 0; k < (dim == 2 ? 1u : 3u); ++k, ++out) {
          float acc = 0.0f, top = -kInf;
          for (std::size_t r = 0; r < x.shape()[dim]; ++r) {
            std::vector<std::size_t> idx{i, j, k};
            // Replaces the placeholder 0 at the reduced dimension, so idx runs along the line of
            // elements that collapse into this output.
            idx[dim] = r;
            const float v = x.at(idx).value();
            acc += v;
            top = std::max(top, v);
          }
          EXPECT_NEAR(vs[out], acc, 1e-5f);
          EXPECT_NEAR(vm[out], acc / x.shape()[dim], 1e-6f);
          // The maximum is one of the inputs, with no rounding involved, so it must match exactly,
          // unlike the sum and mean, whose order of addition may differ.
          EXPECT_EQ(vx[out], top);
        }
  }
  EXPECT_FALSE(sum(x, 3));
  // A rank-0 tensor holds one element but has no dimension 0 to reduce.
  EXPECT_FALSE(sum(Tensor::zeros({}).value(), 0));
  // Reducing an empty dimension gives the identity of addition for each of the two rows. The
  // maximum has no such value among the elements, so the same shape is refused there.
  EXPECT_EQ(values(sum(Tensor::zeros({2, 0}).value(), -1).value()), (std::vector<float>{0, 0}));
  EXPECT_FALSE(max(Tensor::zeros({2, 0}).value(), -1));
}

// A row made up wholly of -inf would give NaN by the plain formula, since its maximum subtracted
// from itself is undefined. The contract here is a row of zeros, which callers must not expect to
// sum to 1.
TEST(Softmax, RowsMatchNaiveAndMaskedRowsAreDefined) {
  Tensor x = Tensor::from_vector({1.0f, 2.0f, 3.0f,             // plain
                                  -kInf, 0.5f, -kInf,           // one entry left
                                  -kInf, -kInf, -kInf,          // all masked: zeros
                                  1000.0f, 1000.0f, -1000.0f},  // large values stay finite
                                 {4, 3})
                 .value();
  const auto y = values(softmax_last(x).value());
  // The row 1, 2, 3 is shifted by its maximum, which leaves the ratios alone: exp(-2), exp(-1) and
  // 1 add up to about 1.503, giving roughly 0.090, 0.245 and 0.665. In the last row the same shift
  // turns 1000 into 0, where exp(1000) would overflow a float.
  const float e1 = std::exp(-2.0f), e2 = std::exp(-1.0f), t = e1 + e2 + 1.0f;
  expect_near(y, {e1 / t, e2 / t, 1.0f / t, 0, 1, 0, 0, 0, 0, 0.5f, 0.5f, 0.0f}, 1e-6f);
  EXPECT_FALSE(softmax_last(Tensor::zeros({}).value()));
  EXPECT_EQ(softmax_last(Tensor::zeros({0, 3}).value()).value().numel(), 0u);
}

TEST(Softmax, StridedRowsOfAttentionScores) {
  Tensor x = random_tensor({2, 5, 3}, 9).transpose(1, 2).value();  // rows of 5, strided
  const auto y = values(softmax_last(x).value());
  const auto in = values(x);
  // The view has shape {2, 3, 5}, hence 6 rows of 5. Since in and y are already flattened in
  // logical order, the row start is r * 5, though row neighbours in x's storage are 3 floats
  // apart.
  for (std::size_t r = 0; r < 6; ++r) {
    float m = -kInf, total = 0;
    for (std::size_t j = 0; j < 5; ++j) m = std::max(m, in[r * 5 + j]);
    for (std::size_t j = 0; j < 5; ++j) total += std::exp(in[r * 5 + j] - m);
    for (std::size_t j = 0; j < 5; ++j)
      EXPECT_NEAR(y[r * 5 + j], std::exp(in[r * 5 + j] - m) / total, 1e-6f);
  }
}

// The mean and variance are taken over the last dimension for each of the 2 * 3 rows. The variance
// divides by n = 16, not n - 1, and the epsilon is added inside the square root; either change
// would shift the results. The reference accumulates in double to keep its own rounding well below
// the tolerance.
TEST(LayerNorm, BiasedVarianceWithWeightAndBias) {
  const std::size_t rows = 6, n = 16;
  Tensor x = affine(random_tensor({2, 3, n}, 5), 3.0f, 1.0f).value();
  Tensor w = random_tensor({n}, 6);
  Tensor b = random_tensor({n}, 7);
  const auto y = values(layer_norm(x, w, b, 1e-5f).value());
  const auto vx = values(x), vw = values(w), vb = values(b);
  for (std::size_t r = 0; r < rows; ++r) {
    double mu = 0, var = 0;
    for (std::size_t i = 0; i < n; ++i) mu += vx[r * n + i];
    mu /= n;
    for (std::size_t i = 0; i < n; ++i) var += (vx[r * n + i] - mu) * (vx[r * n + i] - mu);
    var /= n;
    for (std::size_t i = 0; i < n; ++i) {
      const double want = (vx[r * n + i] - mu) / std::sqrt(var + 1e-5) * vw[i] + vb[i];
      EXPECT_NEAR(y[r * n + i], want, 1e-5);
    }
  }
  // The weight must have exactly n entries. The bias in the next check has the right number of
  // elements but rank 2, and is refused as well, so it is not broadcast.
  EXPECT_FALSE(layer_norm(x, random_tensor({n + 1}, 1), b, 1e-5f));
  EXPECT_FALSE(layer_norm(x, w, random_tensor({1, n}, 1), 1e-5f));
}

}  // namespace
}  // namespace tensor
