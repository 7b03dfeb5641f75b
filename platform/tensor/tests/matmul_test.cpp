// Matrix products, linear maps and the 8-bit block matrix against naive loops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "random_tensors.h"
#include "tensor/linear.h"
#include "tensor/ops.h"
#include "tensor/q8.h"

namespace tensor {
namespace {

using testing::expect_near;
using ::testing::HasSubstr;
using testing::random_tensor;
using testing::values;

// Naive (..., m, k) x (..., k, n) for rank-3 operands whose batch dimensions broadcast.
std::vector<float> naive_matmul(const Tensor& a, const Tensor& b) {
  // Paired batch dimensions are equal or one of them is 1, so the larger is the output's batch
  // count; the operand of size 1 is read at index 0 throughout.
  const std::size_t batch = std::max(a.shape()[0], b.shape()[0]);
  const std::size_t m = a.shape()[1], k = a.shape()[2], n = b.shape()[2];
  std::vector<float> out;
  for (std::size_t p = 0; p < batch; ++p)
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j < n; ++j) {
        // Stays 0 when k is 0, so the "empty k" case expects 2 * 3 * 4 = 24 zeros, not an empty
        // result. Summing in double keeps the reference's own rounding well below the tolerance.
        double acc = 0;
        for (std::size_t q = 0; q < k; ++q)
          acc += a.at({a.shape()[0] == 1 ? 0 : p, i, q}).value() *
                 b.at({b.shape()[0] == 1 ? 0 : p, q, j}).value();
        out.push_back(static_cast<float>(acc));
      }
  return out;
}

TEST(Matmul, StridedViewsAndBroadcastBatches) {
  struct Case {
    const char* name;
    Tensor a, b;
  };
  // Each name tells which layout or size the pair exercises. The narrowed operand keeps rows 2 to
  // 5 of 9, so its data does not begin at the start of the buffer, and selecting from a last
  // dimension of 3 leaves neighbouring elements apart.
  const Case cases[] = {
      {"contiguous", random_tensor({3, 4, 5}, 1), random_tensor({3, 5, 6}, 2)},
      {"transposed a", random_tensor({3, 5, 4}, 3).transpose(1, 2).value(),
       random_tensor({3, 5, 6}, 4)},
      {"transposed b", random_tensor({3, 4, 5}, 5),
       random_tensor({3, 6, 5}, 6).transpose(1, 2).value()},
      {"narrowed rows", random_tensor({2, 9, 5}, 7).narrow(1, 2, 4).value(),
       random_tensor({2, 5, 3}, 8)},
      {"no unit stride", random_tensor({2, 4, 5, 3}, 9).select(3, 1).value(),
       random_tensor({2, 5, 2}, 10)},
      {"broadcast batch", random_tensor({1, 4, 5}, 11), random_tensor({3, 5, 2}, 12)},
      {"single row", random_tensor({1, 1, 64}, 13), random_tensor({1, 64, 40}, 14)},
      {"single row, transposed b", random_tensor({1, 1, 64}, 15),
       random_tensor({1, 40, 64}, 16).transpose(1, 2).value()},
      {"large", random_tensor({1, 150, 130}, 17), random_tensor({1, 130, 140}, 18)},
      {"empty k", Tensor::zeros({2, 3, 0}).value(), Tensor::zeros({2, 0, 4}).value()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tensor y = matmul(c.a, c.b).value();
    expect_near(values(y), naive_matmul(c.a, c.b), 1e-5f);
  }
}

TEST(Matmul, ShapeErrors) {
  EXPECT_FALSE(matmul(random_tensor({2, 3}, 1), random_tensor({4, 2}, 2)));
  EXPECT_FALSE(matmul(random_tensor({3}, 1), random_tensor({3, 2}, 2)));
  // Batches of 2 and 3 do not broadcast, since neither is 1.
  EXPECT_FALSE(matmul(random_tensor({2, 2, 3}, 1), random_tensor({3, 3, 2}, 2)));
  EXPECT_EQ(matmul(random_tensor({2, 3}, 1), random_tensor({3, 2}, 2)).value().shape(),
            (Shape{2, 2}));
  // Leading dimensions line up from the right: (4, 1) against (5) gives (4, 5).
  EXPECT_EQ(matmul(random_tensor({4, 1, 2, 3}, 1), random_tensor({5, 3, 2}, 2)).value().shape(),
            (Shape{4, 5, 2, 2}));
}

// Flattens every leading dimension of x into rows, so one loop serves any rank. The weight is
// (out, in), and its column count must not be 0 because it divides the element count; an input
// without rows gives an empty result.
std::vector<float> naive_linear(const Tensor& x, const Tensor& w, const Tensor* bias) {
  const auto vx = values(x), vw = values(w);
  const std::size_t in = w.shape()[1], out = w.shape()[0], rows = vx.size() / in;
  std::vector<float> y(rows * out);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t o = 0; o < out; ++o) {
      double acc = bias ? bias->at({o}).value() : 0.0;
      for (std::size_t i = 0; i < in; ++i) acc += vx[r * in + i] * vw[o * in + i];
      y[r * out + o] = static_cast<float>(acc);
    }
  return y;
}

TEST(Linear, RowsOfAnyLayoutWithAndWithoutBias) {
  Tensor w = random_tensor({24, 40}, 1);
  Tensor bias = random_tensor({24}, 2);
  const Tensor inputs[] = {
      random_tensor({1, 1, 40}, 3),                          // batch-1 path
      random_tensor({2, 3, 40}, 4),                          // many rows
      random_tensor({3, 40, 2}, 5).transpose(1, 2).value(),  // strided rows
      random_tensor({5, 80}, 6).narrow(1, 20, 40).value(),   // rows apart by 80
      Tensor::zeros({0, 40}).value(),
  };
  for (const Tensor& x : inputs) {
    SCOPED_TRACE(shape_string(x.shape()));
    expect_near(values(linear(x, w).value()), naive_linear(x, w, nullptr), 1e-5f);
    expect_near(values(linear(x, w, bias).value()), naive_linear(x, w, &bias), 1e-5f);
  }
  auto bad = linear(random_tensor({2, 39}, 1), w);
  ASSERT_FALSE(bad);
  // The message has to show the shape of the refused input.
  EXPECT_THAT(bad.error().message(), HasSubstr("[2, 39]"));
  EXPECT_FALSE(linear(random_tensor({2, 40}, 1), w, random_tensor({23}, 1)));
}

// Linear::load takes the input size before the output size, while the weight is stored as (out,
// in): sizes 4 and 3 match a [3, 4] tensor. Swapping them must fail with a message that gives the
// full name, prefix included.
TEST(Linear, LayerLoadsFromAStoreAndChecksShapes) {
  auto store = std::make_shared<MemoryWeightStore>();
  store->insert("l.weight", random_tensor({3, 4}, 1));
  store->insert("l.bias", random_tensor({3}, 2));
  WeightView vb(store);
  Linear l = Linear::load(vb.sub("l"), 4, 3, true).value();
  Tensor x = random_tensor({2, 4}, 3);
  Tensor b = store->get("l.bias", {3}).value();
  expect_near(values(l.forward(x).value()),
              naive_linear(x, store->get("l.weight", {3, 4}).value(), &b));
  auto wrong = Linear::load(vb.sub("l"), 3, 4);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "tensor l.weight has shape [3, 4], expected [4, 3]");
}

TEST(Q8, QuantisationErrorIsWithinHalfAStep) {
  Tensor w = random_tensor({5, 70}, 21);  // 70 columns: a padded last block
  Q8Matrix q = Q8Matrix::quantize(w).value();
  EXPECT_EQ(q.blocks_per_row(), 3u);
  const auto deq = values(q.dequantize().value());
  const auto vw = values(w);
  for (std::size_t r = 0; r < 5; ++r)
    for (std::size_t c = 0; c < 70; ++c) {
      // Scales are stored row by row, one per block of 32 columns and three per row here, so
      // column 69 of row 1 uses scale 1 * 3 + 2 = 5. Rounding to the nearest multiple of the step
      // errs by at most half of it; the small constant covers float rounding.
      const float step = q.scales()[r * 3 + c / 32];
      EXPECT_LE(std::fabs(deq[r * 70 + c] - vw[r * 70 + c]), step * 0.5f + 1e-7f);
    }
  // The padding of the last block stays zero, and an all-zero block has scale 0.
  for (std::size_t r = 0; r < 5; ++r)
    for (std::size_t i = 6; i < 32; ++i) EXPECT_EQ(q.values()[(r * 3 + 2) * 32 + i], 0);
  Q8Matrix z = Q8Matrix::quantize(Tensor::zeros({1, 32}).value()).value();
  EXPECT_EQ(z.scales()[0], 0.0f);
  EXPECT_FALSE(Q8Matrix::quantize(random_tensor({2}, 1)));
  // A NaN has no 8-bit value, so quantising must fail rather than store something in its place.
  Tensor nan = Tensor::from_vector({1.0f, std::nanf("")}, {1, 2}).value();
  EXPECT_FALSE(Q8Matrix::quantize(nan));
}

// The batch-1 product may hold the input as 16-bit integers per block of 32: each input value
// is then off by at most 1/65534 of its block's largest magnitude.
std::vector<float> input_rounding_bound(const Tensor& x, const Tensor& w) {
  const auto vx = values(x), vw = values(w);
  const std::size_t in = w.shape()[1], out = w.shape()[0], rows = vx.size() / in;
  std::vector<float> bound(rows * out);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t o = 0; o < out; ++o) {
      // Adds up the worst case over the blocks: every input in a block may be off by the same
      // amount, and each error is weighted by the magnitude of its weight. A block with largest
      // input 1 and weight magnitudes summing to 16 allows 16 / 65534, about 0.00024.
      double b = 0;
      for (std::size_t blk = 0; blk < in; blk += 32) {
        double amax = 0, wsum = 0;
        // The last block may be short: with 70 inputs the third covers only 64 to 69.
        for (std::size_t i = blk; i < std::min(in, blk + 32); ++i) {
          amax = std::max(amax, std::fabs(static_cast<double>(vx[r * in + i])));
          wsum += std::fabs(vw[o * in + i]);
        }
        b += wsum * amax / 65534.0;
      }
      bound[r * out + o] = static_cast<float>(b);
    }
  return bound;
}

void expect_within(const std::vector<float>& actual, const std::vector<float>& expected,
                   const std::vector<float>& bound) {
  // Guards the indexing below. A failed ASSERT leaves only this helper, so the calling test goes
  // on to its next check.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    // The extra slack is relative above magnitude 1 and absolute below it, so results near zero
    // are not held to an impossibly tight limit.
    ASSERT_NEAR(actual[i], expected[i], bound[i] + 1e-5f * std::max(1.0f, std::fabs(expected[i])))
        << "at element " << i;
  }
}

// The reference uses the dequantised weights, not the original ones, so the error of quantising w
// does not enter and only the product itself is measured.
TEST(Q8, ProductsEqualTheDequantisedFloatProduct) {
  // One row, a few rows (tiles of a dozen weight rows), many rows (tiles of 2 MiB: at the widest
  // input, 32 weight rows, so 37 rows make two).
  for (std::size_t in : {32u, 70u, 256u, 16384u}) {
    Tensor w = random_tensor({37, in}, 31);
    Q8Matrix q = Q8Matrix::quantize(w).value();
    Tensor deq = q.dequantize().value();
    Tensor bias = random_tensor({37}, 32);
    for (const Shape& xs :
         {Shape{1, in}, Shape{1, 1, in}, Shape{3, 2, in}, Shape{2, 16, in}, Shape{40, in}}) {
      SCOPED_TRACE(shape_string(xs));
      Tensor x = random_tensor(xs, 33);
      // Computed from the same weights as the reference. The bias adds no input rounding, so one
      // bound serves both products.
      const auto bound = input_rounding_bound(x, deq);
      expect_within(values(linear(x, q).value()), naive_linear(x, deq, nullptr), bound);
      expect_within(values(linear(x, q, bias).value()), naive_linear(x, deq, &bias), bound);
    }
  }
  Q8Matrix q = Q8Matrix::quantize(random_tensor({4, 8}, 1)).value();
  EXPECT_FALSE(linear(random_tensor({1, 9}, 1), q));
}

// The NaN sits in the first block only, yet each output sums over the whole row, so all three must
// be NaN. Integers cannot hold a NaN, so a product that rounds its input to 16 bits has to carry
// it some other way.
TEST(Q8, NonFiniteInputsPropagate) {
  Q8Matrix q = Q8Matrix::quantize(random_tensor({3, 64}, 1)).value();
  auto x = testing::random_values(64, 2);
  x[5] = std::numeric_limits<float>::quiet_NaN();
  for (float v : values(linear(Tensor::from_vector(x, {1, 64}).value(), q).value())) {
    EXPECT_TRUE(std::isnan(v));
  }
  // Tiny inputs whose block scale underflows still give the float result (zero here).
  Tensor tiny = Tensor::full({1, 64}, 1e-44f).value();
  // Dividing 1e-44 by 32767 falls below the smallest subnormal float, about 1.4e-45, and gives 0;
  // using that as a divisor would not yield a finite value.
  for (float v : values(linear(tiny, q).value())) EXPECT_NEAR(v, 0.0f, 1e-40f);
}

TEST(Q8, FromBlocksChecksTheLayout) {
  std::vector<std::int8_t> v(2 * 2 * 32, 1);
  // With 40 columns the second block of each row holds 8 values and 24 of padding, which must be
  // zero for from_blocks to accept it.
  for (std::size_t r = 0; r < 2; ++r)
    for (std::size_t i = 8; i < 32; ++i) v[(r * 2 + 1) * 32 + i] = 0;
  Q8Matrix q = Q8Matrix::from_blocks(2, 40, v, {0.5f, 1.0f, 2.0f, 4.0f}).value();
  // Columns 30 to 33 straddle the border between blocks. Every stored value there is 1, so the
  // result shows the scale in use: 0.5 then 1 in row 0, 2 then 4 in row 1.
  EXPECT_THAT(values(q.dequantize().value().narrow(1, 30, 4).value()),
              ::testing::ElementsAre(0.5f, 0.5f, 1.0f, 1.0f, 2.0f, 2.0f, 4.0f, 4.0f));
  // Two rows of two blocks need four scales.
  EXPECT_FALSE(Q8Matrix::from_blocks(2, 40, v, {0.5f, 1.0f, 2.0f}));
  v[2 * 32 - 1] = 3;  // padding of row 0
  EXPECT_FALSE(Q8Matrix::from_blocks(2, 40, v, {0.5f, 1.0f, 2.0f, 4.0f}));
}

TEST(Q8, LayerUsesAStoredQuantisedWeightOrQuantisesAFloatOne) {
  auto store = std::make_shared<MemoryWeightStore>();
  Tensor w = random_tensor({3, 64}, 41);
  store->insert("f.weight", w);
  Q8Matrix stored = Q8Matrix::quantize(random_tensor({3, 64}, 42)).value();
  store->insert_q8("q.weight", stored);
  WeightView vb(store);
  QLinear from_float = QLinear::load(vb.sub("f"), 64, 3).value();
  const Q8Matrix direct = Q8Matrix::quantize(w).value();
  EXPECT_TRUE(std::ranges::equal(from_float.weight().scales(), direct.scales()));
  EXPECT_TRUE(std::ranges::equal(from_float.weight().values(), direct.values()));
  QLinear from_q8 = QLinear::load(vb.sub("q"), 64, 3).value();
  // Equal data pointers show that the layer shares the stored blocks instead of copying or
  // requantising them.
  EXPECT_EQ(from_q8.weight().values().data(), stored.values().data());
  // The stored matrix has 64 columns, so asking for 32 must fail, as must a name the store does
  // not hold.
  EXPECT_FALSE(QLinear::load(vb.sub("q"), 32, 3));
  EXPECT_FALSE(QLinear::load(vb.sub("missing"), 64, 3));
}

}  // namespace
}  // namespace tensor
