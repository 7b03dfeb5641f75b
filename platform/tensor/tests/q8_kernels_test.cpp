// The batch-1 8-bit kernels against each other and against a naive sum: the portable kernel,
// the AVX2 float kernel and the AVX2 and AVX-512 kernels over 16-bit inputs (each when the
// processor has it).
#include "q8_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace tensor::q8 {
namespace {

// Runs the 8-bit matrix-vector kernels on random data and holds them to a double-precision sum. A
// row is cut into blocks of 32 weights, and block b of row r has its weights at (r * blocks + b) *
// 32 in q and its scale at r * blocks + b, while x is shared by all rows. The float kernels read x
// directly; the 16-bit kernels first need quantize_input to turn x into integers with one scale
// per block, which costs accuracy and earns them a wider tolerance. The input quantiser is also
// compared with its portable form.
struct Data {
  std::size_t rows, blocks;
  std::vector<std::int8_t> q;
  std::vector<float> scales, x;
};

Data make(std::size_t rows, std::size_t blocks, std::uint32_t seed) {
  std::mt19937 gen(seed);
  // The full signed range is drawn, including -128, whose negation does not fit in 8 bits, so a
  // kernel that takes absolute values of the weights is put to the test.
  std::uniform_int_distribution<int> qi(-128, 127);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  Data d{rows, blocks, {}, {}, {}};
  for (std::size_t i = 0; i < rows * blocks * 32; ++i)
    d.q.push_back(static_cast<std::int8_t>(qi(gen)));
  for (std::size_t i = 0; i < rows * blocks; ++i) d.scales.push_back(u(gen) * 0.01f);
  // Blocks of very different magnitudes, as activations have.
  for (std::size_t i = 0; i < blocks * 32; ++i)
    d.x.push_back(u(gen) * std::ldexp(1.0f, static_cast<int>(i / 32 % 7) - 3));
  return d;
}

TEST(Q8Kernels, AllFormsAgreeWithANaiveSum) {
  for (auto [rows, blocks] :
       {std::pair<std::size_t, std::size_t>{1, 1}, {5, 3}, {9, 32}, {4, 128}, {70, 7}}) {
    SCOPED_TRACE(::testing::Message() << rows << " rows of " << blocks << " blocks");
    const Data d = make(rows, blocks, static_cast<std::uint32_t>(rows * 31 + blocks));
    std::vector<double> want(rows), bound(rows), magnitude(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t b = 0; b < blocks; ++b) {
        double block = 0, wsum = 0, amax = 0;
        for (std::size_t i = 0; i < 32; ++i) {
          const double w =
              d.q[(r * blocks + b) * 32 + i] * static_cast<double>(d.scales[r * blocks + b]);
          block += w * d.x[b * 32 + i];
          magnitude[r] += std::fabs(w * d.x[b * 32 + i]);
          wsum += std::fabs(w);
          amax = std::max(amax, std::fabs(static_cast<double>(d.x[b * 32 + i])));
        }
        want[r] += block;
        // The largest input of a block maps to 32767, so one step is amax / 32767 and rounding is
        // off by at most half of that, amax / 65534. Multiplied by the sum of absolute weights,
        // this bounds the block's error. With amax = 1 and wsum = 2 it is about 3.1e-5.
        bound[r] += wsum * amax / 65534.0;
      }
    }
    // Float rounding of sums in another order: a few ulps of the sum of magnitudes.
    std::vector<double> tol(rows);
    // The tolerance follows the magnitudes and not the result, because positive and negative terms
    // can cancel to a small sum that still carries the rounding of large ones.
    for (std::size_t r = 0; r < rows; ++r) tol[r] = 1e-6 * magnitude[r] + 1e-7;
    std::vector<float> out(rows);
    gemv_portable(d.q.data(), d.scales.data(), d.x.data(), blocks, rows, out.data());
    for (std::size_t r = 0; r < rows; ++r) EXPECT_NEAR(out[r], want[r], tol[r]);
    // A false return means that the kernel did not run on this processor, so its output is
    // compared only on true.
    if (gemv_avx2_float(d.q.data(), d.scales.data(), d.x.data(), blocks, rows, out.data())) {
      for (std::size_t r = 0; r < rows; ++r) EXPECT_NEAR(out[r], want[r], tol[r]);
    }
    std::vector<std::int16_t> x16(blocks * 32);
    std::vector<float> xs(blocks);
    ASSERT_TRUE(quantize_input(d.x.data(), blocks, x16.data(), xs.data()));
    for (auto* kernel : {gemv_avx2_int16, gemv_avx512_int16}) {
      // Clears the results of the previous kernel. A kernel that returned true without writing
      // some row would leave NaN there, which fails the comparison.
      std::fill(out.begin(), out.end(), NAN);
      if (kernel(d.q.data(), d.scales.data(), x16.data(), xs.data(), blocks, rows, out.data())) {
        for (std::size_t r = 0; r < rows; ++r) EXPECT_NEAR(out[r], want[r], bound[r] + tol[r]);
      }
    }
  }
}

TEST(Q8Kernels, InputQuantisationFormsAgree) {
  const Data d = make(1, 64, 5);
  std::vector<float> x = d.x;
  x[7] = 1e-42f;  // a subnormal
  x[40] = 0.0f;
  // Dividing 1e-40 by 32767 gives about 3e-45, close to the smallest float above zero, so both
  // forms must treat such a scale alike.
  for (std::size_t i = 64; i < 96; ++i) x[i] = 1e-40f;  // a block whose scale underflows
  // Signs alternate while magnitudes grow from 0 to 31 / 62 = 0.5. With 0.5 mapped to 32767, the
  // entry at offset k becomes k * 1057 in size, so the block reaches both ends, and its first
  // entry is a negative zero.
  for (std::size_t i = 96; i < 128; ++i) x[i] = (i % 2 ? 1.0f : -1.0f) * (i - 96) / 62.0f;
  std::vector<std::int16_t> a(x.size()), b(x.size());
  std::vector<float> sa(64), sb(64);
  ASSERT_TRUE(quantize_input(x.data(), 64, a.data(), sa.data()));
  ASSERT_TRUE(quantize_input_portable(x.data(), 64, b.data(), sb.data()));
  // Integers and scales must be identical, not just close, so the result of a model does not hang
  // on which form was used.
  EXPECT_EQ(a, b);
  EXPECT_EQ(sa, sb);
}

TEST(Q8Kernels, InputQuantisationRefusesNonFiniteValues) {
  std::vector<float> x(32, 0.5f);
  std::vector<std::int16_t> x16(32);
  float scale = 0;
  ASSERT_TRUE(quantize_input(x.data(), 1, x16.data(), &scale));
  // The largest magnitude in the block takes the largest 16-bit value, whatever its own size: here
  // 0.5 becomes 32767.
  EXPECT_EQ(x16[0], 32767);
  x[3] = INFINITY;
  EXPECT_FALSE(quantize_input(x.data(), 1, x16.data(), &scale));
  EXPECT_FALSE(quantize_input_portable(x.data(), 1, x16.data(), &scale));
  // NaN compares false with everything, so a plain running maximum can pass over it where infinity
  // would show up; it has to be refused all the same.
  x[3] = NAN;
  EXPECT_FALSE(quantize_input(x.data(), 1, x16.data(), &scale));
}

}  // namespace
}  // namespace tensor::q8
