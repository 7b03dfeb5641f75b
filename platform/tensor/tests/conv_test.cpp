// Convolution and transposed convolution against naive loops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "random_tensors.h"
#include "tensor/ops.h"

namespace tensor {
namespace {

using testing::expect_near;
using testing::random_tensor;
using testing::values;

// Compares conv1d and conv_transpose1d with plain loops that compute the same sums one element at
// a time. A ConvCase fixes the sizes; each table-driven test builds random tensors from it, works
// out the expected output length, runs the operation and compares the values with a naive loop
// given that same length. The naive loops read tensors by index through at(), so they give the
// same answer for any memory layout, which lets the tests pass transposed and spaced views.
// Kernels are shaped (cout, cin / groups, kernel) for the convolution and (cin, cout / groups,
// kernel) for the transposed one. Shapes that do not fit are expected to yield a failed result.
struct ConvCase {
  std::size_t batch, cin, cout, kernel, len, stride, dilation, groups;
  bool bias;
};

// Gathers: each output element sums its own kernel window. Results are appended by batch, then
// channel, then position, the order the comparison with values(y) relies on.
std::vector<float> naive_conv1d(const Tensor& x, const Tensor& w, const Tensor* bias,
                                const ConvCase& c, std::size_t out_len) {
  const std::size_t cin_g = c.cin / c.groups, cout_g = c.cout / c.groups;
  std::vector<float> out;
  for (std::size_t n = 0; n < c.batch; ++n)
    for (std::size_t o = 0; o < c.cout; ++o)
      for (std::size_t j = 0; j < out_len; ++j) {
        // Output channel o reads only the cin_g input channels of its own group. With 6 inputs, 9
        // outputs and 3 groups, cin_g is 2 and cout_g is 3, so o = 4 falls in group 1 and reads
        // channels 2 and 3.
        const std::size_t g = o / cout_g;
        double acc = bias ? bias->at({o}).value() : 0.0;
        for (std::size_t ci = 0; ci < cin_g; ++ci)
          for (std::size_t i = 0; i < c.kernel; ++i)
            acc += w.at({o, ci, i}).value() *
                   x.at({n, g * cin_g + ci, j * c.stride + i * c.dilation}).value();
        out.push_back(static_cast<float>(acc));
      }
  return out;
}

// Scatters instead of gathering: each input frame adds a scaled copy of the kernel to the output,
// and copies overlap when the stride is shorter than the kernel. The sums therefore need a zeroed
// buffer, and the bias waits for a second pass so that it is added once per element.
std::vector<float> naive_conv_transpose1d(const Tensor& x, const Tensor& w, const Tensor* bias,
                                          const ConvCase& c, std::size_t out_len) {
  const std::size_t cin_g = c.cin / c.groups, cout_g = c.cout / c.groups;
  std::vector<double> out(c.batch * c.cout * out_len, 0.0);
  for (std::size_t n = 0; n < c.batch; ++n)
    for (std::size_t ci = 0; ci < c.cin; ++ci)
      for (std::size_t t = 0; t < c.len; ++t)
        for (std::size_t o = 0; o < cout_g; ++o)
          for (std::size_t i = 0; i < c.kernel; ++i) {
            const std::size_t g = ci / cin_g, oc = g * cout_g + o;
            // The largest offset, at t = len - 1 and i = kernel - 1, is out_len - 1, so a
            // contribution stays within its channel's row.
            out[(n * c.cout + oc) * out_len + t * c.stride + i * c.dilation] +=
                x.at({n, ci, t}).value() * w.at({ci, o, i}).value();
          }
  std::vector<float> result(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Recovers the channel from the flat index. With out_len 17 and 4 channels, i = 100 lies in
    // row 5, which is channel 1 of the second batch.
    const std::size_t oc = (i / out_len) % c.cout;
    result[i] = static_cast<float>(out[i] + (bias ? bias->at({oc}).value() : 0.0));
  }
  return result;
}

const ConvCase kCases[] = {
    // batch, cin, cout, kernel, len, stride, dilation, groups, bias
    {1, 1, 4, 7, 20, 1, 1, 1, true},   // SEANet-style first layer
    {2, 6, 4, 3, 17, 1, 2, 1, true},   // dilation
    {1, 4, 8, 8, 24, 4, 1, 1, false},  // strided downsampling
    {2, 6, 6, 4, 13, 2, 1, 6, false},  // depthwise
    {1, 6, 9, 3, 11, 2, 2, 3, true},   // groups of two channels
    {1, 8, 8, 1, 9, 1, 1, 1, true},    // pointwise
    {1, 3, 2, 3, 3, 1, 1, 1, false},   // input exactly one kernel extent
};

TEST(Conv1d, MatchesNaiveWithStrideDilationGroups) {
  for (const ConvCase& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "k=" << c.kernel << " s=" << c.stride
                                      << " d=" << c.dilation << " g=" << c.groups);
    // A strided input view checks that layouts are honoured.
    Tensor x = random_tensor({c.batch, c.len, c.cin}, 1).transpose(1, 2).value();
    Tensor w = random_tensor({c.cout, c.cin / c.groups, c.kernel}, 2);
    Tensor b = random_tensor({c.cout}, 3);
    std::optional<Tensor> bias;
    if (c.bias) bias = b;
    Tensor y = conv1d(x, w, bias, {c.stride, c.dilation, c.groups}).value();
    // The kernel spans (kernel - 1) * dilation + 1 frames, and the division drops a last step that
    // does not fit: length 13, kernel 4 and stride 2 give 9 / 2 + 1 = 5, leaving frame 12 unread.
    // The subtraction is unsigned, so every case needs an input at least as long as that span.
    const std::size_t out_len = (c.len - (c.kernel - 1) * c.dilation - 1) / c.stride + 1;
    ASSERT_EQ(y.shape(), (Shape{c.batch, c.cout, out_len}));
    expect_near(values(y), naive_conv1d(x, w, c.bias ? &b : nullptr, c, out_len), 1e-5f);
  }
}

TEST(Conv1d, RefusesShapesThatDoNotFit) {
  Tensor x = random_tensor({1, 4, 10}, 1);
  EXPECT_FALSE(conv1d(x, random_tensor({2, 4, 11}, 2), std::nullopt));            // input too short
  EXPECT_FALSE(conv1d(x, random_tensor({2, 4, 4}, 2), std::nullopt, {1, 4, 1}));  // extent 13
  EXPECT_TRUE(conv1d(x, random_tensor({2, 4, 4}, 2), std::nullopt, {1, 3, 1}));   // extent 10
  EXPECT_FALSE(conv1d(x, random_tensor({2, 3, 3}, 2), std::nullopt));  // channel mismatch
  // Two channels per group is right for 4 inputs in 2 groups, so only the output count is at
  // fault.
  EXPECT_FALSE(conv1d(x, random_tensor({3, 2, 3}, 2), std::nullopt, {1, 1, 2}));  // 3 % 2
  // Three bias values for two output channels.
  EXPECT_FALSE(conv1d(x, random_tensor({2, 4, 3}, 2), random_tensor({3}, 3)));
  // A zero stride, and below it zero groups, must be refused before either is used as a divisor.
  EXPECT_FALSE(conv1d(x, random_tensor({2, 4, 3}, 2), std::nullopt, {0, 1, 1}));
  EXPECT_FALSE(conv1d(x, random_tensor({2, 4, 3}, 2), std::nullopt, {1, 1, 0}));
  EXPECT_FALSE(conv1d(random_tensor({4, 10}, 1), random_tensor({2, 4, 3}, 2), std::nullopt));
  // Even a kernel of one tap needs one frame, so an empty input is an error here, unlike in the
  // transposed case.
  EXPECT_FALSE(conv1d(random_tensor({1, 4, 0}, 1), random_tensor({2, 4, 1}, 2), std::nullopt));
}

TEST(ConvTranspose1d, MatchesNaiveWithStrideDilationGroups) {
  const ConvCase cases[] = {
      {1, 4, 2, 12, 5, 6, 1, 1, true},  // upsampling by 6
      {2, 6, 4, 3, 7, 2, 2, 2, true},   // groups and dilation
      {1, 5, 5, 8, 4, 4, 1, 5, false},  // depthwise upsampling
      {1, 3, 2, 4, 6, 4, 1, 1, false},  // kernel = stride
      {1, 3, 2, 4, 1, 2, 1, 1, true},   // one input frame
  };
  for (const ConvCase& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "k=" << c.kernel << " s=" << c.stride << " g=" << c.groups);
    Tensor x = random_tensor({c.batch, c.cin, c.len}, 4);
    Tensor w = random_tensor({c.cin, c.cout / c.groups, c.kernel}, 5);
    Tensor b = random_tensor({c.cout}, 6);
    std::optional<Tensor> bias;
    if (c.bias) bias = b;
    Tensor y = conv_transpose1d(x, w, bias, {c.stride, c.dilation, c.groups}).value();
    // The last frame starts at (len - 1) * stride and its kernel copy runs to the end: 5 frames,
    // stride 6 and 12 taps give 24 + 11 + 1 = 36.
    const std::size_t out_len = (c.len - 1) * c.stride + (c.kernel - 1) * c.dilation + 1;
    ASSERT_EQ(y.shape(), (Shape{c.batch, c.cout, out_len}));
    expect_near(values(y), naive_conv_transpose1d(x, w, c.bias ? &b : nullptr, c, out_len), 1e-5f);
  }
  // No frames in gives no frames out, not an error. It stands outside the table because len - 1
  // would wrap around for a length of 0.
  EXPECT_EQ(conv_transpose1d(Tensor::zeros({1, 3, 0}).value(), random_tensor({3, 2, 4}, 1),
                             std::nullopt, {2, 1, 1})
                .value()
                .shape(),
            (Shape{1, 2, 0}));
  EXPECT_FALSE(
      conv_transpose1d(random_tensor({1, 3, 4}, 1), random_tensor({2, 2, 4}, 2), std::nullopt));
  EXPECT_FALSE(conv_transpose1d(random_tensor({1, 3, 4}, 1), random_tensor({3, 2, 4}, 2),
                                random_tensor({3}, 3)));
  // Two groups cannot divide 3 input channels.
  EXPECT_FALSE(conv_transpose1d(random_tensor({1, 3, 4}, 1), random_tensor({3, 2, 4}, 2),
                                std::nullopt, {1, 1, 2}));
}

// A kernel held in (out, tap, in) order and passed as a view of shape (in, out, taps) gives the
// same result as a contiguous one; so does one without unit strides.
TEST(ConvTranspose1d, KernelViewsOfAnyLayout) {
  const ConvCase cases[] = {
      {1, 32, 24, 12, 16, 6, 1, 1, true},  // a decoder upsampling at a frame's length
      {2, 6, 4, 3, 7, 2, 2, 2, false},     // groups
  };
  for (const ConvCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "g=" << c.groups);
    const std::size_t cout_g = c.cout / c.groups;
    Tensor x = random_tensor({c.batch, c.cin, c.len}, 7);
    Tensor b = random_tensor({c.cout}, 8);
    std::optional<Tensor> bias;
    if (c.bias) bias = b;
    // (out, taps, in) storage viewed as (in, out, taps).
    Tensor ordered = random_tensor({cout_g, c.kernel, c.cin}, 9);
    // The first transpose gives (out, in, taps), the second (in, out, taps); neither changes which
    // value belongs to which index triple.
    Tensor w = ordered.transpose(1, 2).value().transpose(0, 1).value();
    // Every other element of a wider buffer: no unit stride at all.
    Tensor spaced = random_tensor({c.cin, cout_g, c.kernel, 2}, 10).select(3, 0).value();
    const std::size_t out_len = (c.len - 1) * c.stride + (c.kernel - 1) * c.dilation + 1;
    for (const Tensor& kernel : {w, spaced}) {
      Tensor y = conv_transpose1d(x, kernel, bias, {c.stride, c.dilation, c.groups}).value();
      expect_near(values(y), naive_conv_transpose1d(x, kernel, c.bias ? &b : nullptr, c, out_len),
                  1e-5f);
    }
  }
}

}  // namespace
}  // namespace tensor
