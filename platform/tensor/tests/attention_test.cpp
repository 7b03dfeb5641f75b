// Interleaved rotary rotation and single-query attention against naive loops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "attention_kernels.h"
#include "random_tensors.h"
#include "tensor/ops.h"

namespace tensor {
namespace {

using testing::expect_near;
using testing::random_tensor;
using testing::values;

// Checks the rotation and attention operations against plain loops that read elements one at a
// time through at(), so strides are resolved independently of the kernels. Inputs are seeded
// random tensors, often strided views, to catch code that assumes packed memory. Further cases
// cover masks, empty key ranges and rejected shapes, and the last test compares the vector kernels
// with their portable forms directly.
TEST(Rope, RotatesAdjacentPairsByPosition) {
  const std::size_t b = 2, h = 3, t = 4, d = 6;
  Tensor x = random_tensor({b, t, h, d}, 1).transpose(1, 2).value();  // (b, h, t, d), strided
  // c and s are unrelated random values, not the cosine and sine of one angle. The check is on the
  // arithmetic, which does not depend on c² + s² = 1.
  Tensor c = random_tensor({t, d / 2}, 2);
  Tensor s = random_tensor({t, d / 2}, 3);
  const auto y = values(rope_interleaved(x, c, s).value());
  std::size_t idx = 0;
  for (std::size_t n = 0; n < b; ++n)
    for (std::size_t hh = 0; hh < h; ++hh)
      for (std::size_t k = 0; k < t; ++k)
        for (std::size_t i = 0; i < d / 2; ++i, idx += 2) {
          // idx advances by 2 per pair in the order (b, h, t, d), so this also checks that the
          // output is laid out by the view's shape and not by the memory order of x.
          const float x0 = x.at({n, hh, k, 2 * i}).value(),
                      x1 = x.at({n, hh, k, 2 * i + 1}).value();
          const float cc = c.at({k, i}).value(), ss = s.at({k, i}).value();
          EXPECT_FLOAT_EQ(y[idx], x0 * cc - x1 * ss);
          EXPECT_FLOAT_EQ(y[idx + 1], x0 * ss + x1 * cc);
        }
  EXPECT_FALSE(rope_interleaved(random_tensor({1, 4, 5}, 1), random_tensor({4, 2}, 2),
                                random_tensor({4, 2}, 3)));  // odd width
  // The tables must cover the sequence: c has 3 positions where x has 4.
  EXPECT_FALSE(rope_interleaved(x, random_tensor({3, 3}, 2), s));
}

// Naive attention of q (b, 1, H, D) over k, v (b, T, G, D) with an optional (b, H, 1, T) mask.
std::vector<float> naive_attention(const Tensor& q, const Tensor& k, const Tensor& v, float scale,
                                   const Tensor* mask) {
  const std::size_t b = q.shape()[0], H = q.shape()[2], D = q.shape()[3];
  const std::size_t T = k.shape()[1], G = k.shape()[2];
  std::vector<float> out;
  for (std::size_t n = 0; n < b; ++n)
    for (std::size_t h = 0; h < H; ++h) {
      // Consecutive query heads share one key head. With H = 8 and G = 2 each group has 4, so
      // heads 0 to 3 use 0 and heads 4 to 7 use 1. G has to divide H.
      const std::size_t g = h / (H / G);
      std::vector<double> s(T);
      double top = -std::numeric_limits<double>::infinity();
      for (std::size_t j = 0; j < T; ++j) {
        double acc = 0;
        for (std::size_t i = 0; i < D; ++i)
          acc += q.at({n, 0, h, i}).value() * k.at({n, j, g, i}).value();
        // The mask is added to the score before the softmax, so 0 leaves a position alone and
        // minus infinity removes it.
        s[j] = scale * acc + (mask ? mask->at({n, h, 0, j}).value() : 0.0);
        top = std::max(top, s[j]);
      }
      double total = 0;
      // Subtracting the largest score makes the biggest term exp(0) = 1, so nothing overflows and
      // total is at least 1. With every position masked this would be NaN, which is why that case
      // is tested against literal zeros instead.
      for (double& e : s) total += (e = std::exp(e - top));
      for (std::size_t i = 0; i < D; ++i) {
        double acc = 0;
        for (std::size_t j = 0; j < T; ++j) acc += s[j] / total * v.at({n, j, g, i}).value();
        out.push_back(static_cast<float>(acc));
      }
    }
  return out;
}

TEST(Attention, SingleQueryWithGroupedHeadsOverCacheViews) {
  struct Case {
    std::size_t b, heads, kv_heads, dim, len;
  };
  // The cases cover one key head per query head, groups, a single shared key head, a lone key, a
  // long key range and widths such as 12 and 130 that are not multiples of 8.
  for (const Case& c : {Case{1, 4, 4, 8, 5}, Case{2, 8, 2, 16, 11}, Case{1, 6, 1, 4, 1},
                        Case{1, 16, 4, 64, 300}, Case{1, 6, 3, 12, 19}, Case{2, 4, 2, 130, 9}}) {
    SCOPED_TRACE(::testing::Message() << c.heads << " heads over " << c.kv_heads);
    Tensor q = random_tensor({c.b, 1, c.heads, c.dim}, 1);
    // Keys and values as the filled part of larger cache buffers.
    Tensor kbuf = random_tensor({c.b, c.len + 7, c.kv_heads, c.dim}, 2);
    Tensor vbuf = random_tensor({c.b, c.len + 7, c.kv_heads, c.dim}, 3);
    // Narrowing keeps the buffer's strides, so with b = 2 there are 7 unused positions between the
    // batches. A kernel that took the view as packed would read them for the second batch.
    Tensor k = kbuf.narrow(1, 0, c.len).value();
    Tensor v = vbuf.narrow(1, 0, c.len).value();
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.dim));
    Tensor y = attention_single_query(q, k, v, scale).value();
    ASSERT_EQ(y.shape(), (Shape{c.b, 1, c.heads * c.dim}));
    expect_near(values(y), naive_attention(q, k, v, scale, nullptr), 1e-5f);
    // A mask of shape (T) broadcast over batch and heads.
    Tensor mask = random_tensor({c.len}, 4);
    // The naive loop indexes all four mask dimensions and needs the expanded view, while the
    // kernel gets the {len} mask and has to broadcast it itself.
    Tensor full = mask.broadcast_as({c.b, c.heads, 1, c.len}).value();
    expect_near(values(attention_single_query(q, k, v, scale, mask).value()),
                naive_attention(q, k, v, scale, &full), 1e-5f);
  }
}

TEST(Attention, MaskedOutPositionsAndErrors) {
  Tensor q = random_tensor({1, 1, 2, 4}, 1);
  Tensor k = random_tensor({1, 3, 2, 4}, 2);
  Tensor v = random_tensor({1, 3, 2, 4}, 3);
  const float inf = std::numeric_limits<float>::infinity();
  // Only position 1 visible: the output is v at position 1.
  Tensor mask = Tensor::from_vector({-inf, 0.0f, -inf}, {3}).value();
  const auto y = values(attention_single_query(q, k, v, 0.5f, mask).value());
  // One visible position gets weight exactly 1 whatever its score, so v comes through unchanged.
  for (std::size_t h = 0; h < 2; ++h)
    for (std::size_t i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(y[h * 4 + i], v.at({0, 1, h, i}).value());
  // Nothing visible: zeros, not NaN.
  Tensor none = Tensor::full({3}, -inf).value();
  EXPECT_EQ(values(attention_single_query(q, k, v, 0.5f, none).value()),
            std::vector<float>(8, 0.0f));
  // No keys at all must behave like all keys masked: zeros of the full output size, 2 heads times
  // 4.
  EXPECT_EQ(
      values(attention_single_query(q, k.narrow(1, 0, 0).value(), v.narrow(1, 0, 0).value(), 0.5f)
                 .value()),
      std::vector<float>(8, 0.0f));
  EXPECT_FALSE(attention_single_query(q, random_tensor({1, 3, 3, 4}, 1),
                                      random_tensor({1, 3, 3, 4}, 1), 1.0f));  // 3 ∤ 2
  // The remaining rejections are a query of length 2, 4 values for 3 keys, and a mask of 4
  // positions over 3 keys.
  EXPECT_FALSE(attention_single_query(random_tensor({1, 2, 2, 4}, 1), k, v, 1.0f));
  EXPECT_FALSE(attention_single_query(q, k, random_tensor({1, 4, 2, 4}, 1), 1.0f));
  EXPECT_FALSE(attention_single_query(q, k, v, 1.0f, random_tensor({4}, 1)));
}

// The vector kernels against the portable ones over widths with and without a partial vector and
// key counts around the blocks of eight.
TEST(AttentionKernels, VectorFormsAgreeWithPortable) {
  for (std::size_t dim : {1u, 5u, 8u, 12u, 64u, 70u, 130u}) {
    for (std::size_t len : {1u, 7u, 8u, 9u, 17u}) {
      SCOPED_TRACE(::testing::Message() << "dim " << dim << ", " << len << " keys");
      // The 5 extra floats after each row are random as well, so a kernel that steps by dim
      // instead of stride gives different results from the second key on.
      const std::size_t heads = 3, stride = dim + 5;  // rows of a wider cache buffer
      const auto q = testing::random_values(heads * dim, 1);
      const auto kv = testing::random_values(len * stride, 2);
      const attend::Rows rows{kv.data(), len, stride};
      // One score per head and key. Both forms get the same inputs but separate outputs, so
      // neither can pass on the other's results.
      std::vector<float> s(heads * len), sp(heads * len);
      attend::scores(q.data(), heads, rows, dim, 0.3f, s.data());
      attend::scores_portable(q.data(), heads, rows, dim, 0.3f, sp.data());
      expect_near(s, sp, 1e-5f);
      const auto p = testing::random_values(len, 3, 0.0f, 1.0f);
      std::vector<float> o(dim), op(dim);
      attend::weighted_sum(p.data(), rows, dim, o.data());
      attend::weighted_sum_portable(p.data(), rows, dim, op.data());
      expect_near(o, op, 1e-5f);
    }
  }
}

}  // namespace
}  // namespace tensor
