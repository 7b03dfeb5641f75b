/*
 * Checks that the streaming convolutions give the same samples whether a signal arrives whole or
 * in pieces. A layer is loaded from a recording weight store, its state comes from init_state, and
 * run_in_pieces threads that one state through successive forward calls; the joined output is
 * compared with a single plain convolution from the tensor library. For the ordinary convolutions
 * the state carries past input, for the transposed ones it carries output that later frames still
 * add to. The other tests pin the weight keys and shapes that load requests and the error texts of
 * load, make and forward.
 */
#include "conv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "tensor/ops.h"
#include "tensor/weights.h"
#include "tensor_fixtures.h"

namespace zorv {
namespace {

using tensor::RecordingWeightStore;
using tensor::Tensor;
using tensor::WeightView;
using testing::expect_near;
using testing::random_tensor;

// Builds a new store per call, so the request log a test inspects starts empty and holds that
// test's own reads.
std::shared_ptr<RecordingWeightStore> recording(std::uint64_t seed = 1) {
  RecordingWeightStore::Options options;
  options.seed = seed;
  return std::make_shared<RecordingWeightStore>(options);
}

// Runs a layer over x cut into pieces of the given lengths (along time) and joins the outputs.
template <typename Layer, typename State>
Tensor run_in_pieces(const Layer& layer, State& state, const Tensor& x,
                     const std::vector<std::size_t>& pieces) {
  std::vector<Tensor> outs;
  std::size_t at = 0;
  for (std::size_t len : pieces) {
    const Tensor piece = x.narrow(2, at, len).value();
    auto y = layer.forward(piece, state);
    // GoogleTest evaluates the streamed message only when the check fails, so error() is not
    // called on a Result that holds a value.
    EXPECT_TRUE(y.has_value()) << y.error().to_string();
    outs.push_back(*y);
    at += len;
  }
  // The pieces have to use up x exactly. With a shorter list the joined output would cover just a
  // prefix of the signal, and the callers' shape and value checks would compare different spans.
  EXPECT_EQ(at, x.shape()[2]);
  return tensor::cat(outs, 2).value();
}

Tensor zeros(tensor::Shape shape) { return Tensor::zeros(std::move(shape)).value(); }

// ---- StreamingConv1d ----

struct ConvCase {
  const char* name;
  std::size_t in, out, kernel, stride, dilation, groups;
  bool bias;
  // The expected value is (kernel - 1) × dilation + 1 - stride, the input a window needs beyond
  // one stride. The depthwise case gives (5 - 1) × 3 + 1 - 1 = 12, the stride 4 case (8 - 1) × 1 +
  // 1 - 4 = 4.
  std::size_t context;  // expected n
  // The lengths are multiples of the stride, so the outputs of the calls add up to total / stride.
  // Their sum must also be at least the context, because the test takes the last context samples
  // of x and total - context is unsigned.
  std::vector<std::size_t> pieces;
};

// The piece lists mix calls longer and shorter than the context. In the depthwise case the context
// is 12 but the first two pieces are 2 samples each, so old state has to be shifted along and
// kept, not simply replaced by the newest piece.
TEST(StreamingConv1d, PiecesEqualOneCallOverZeroPaddedSignal) {
  const ConvCase cases[] = {
      {"pointwise", 4, 3, 1, 1, 1, 1, true, 0, {5, 1, 4}},
      {"kernel 7", 3, 5, 7, 1, 1, 1, true, 6, {1, 9, 2, 4}},
      {"kernel 3 dilation 2", 4, 4, 3, 1, 2, 1, true, 4, {3, 1, 1, 7}},
      {"downsample stride 4", 2, 4, 8, 4, 1, 1, false, 4, {8, 12}},
      {"depthwise", 6, 6, 5, 1, 3, 6, true, 12, {2, 2, 10}},
      {"two groups stride 2", 4, 6, 4, 2, 1, 2, true, 2, {6, 2, 4}},
  };
  for (const ConvCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = recording();
    auto layer = StreamingConv1d::load(WeightView(store, "p"), c.in, c.out, c.kernel, c.stride,
                                       c.dilation, false, c.groups, c.bias);
    ASSERT_TRUE(layer.has_value()) << layer.error().to_string();
    EXPECT_EQ(layer->context(), c.context);
    const std::size_t total = std::accumulate(c.pieces.begin(), c.pieces.end(), std::size_t{0});
    // Two batch rows with different values, so a state that mixed up rows would change the result.
    const Tensor x = random_tensor({2, c.in, total}, 7);

    auto state = layer->init_state(2).value();
    // The time axis of the carried input has its full length before the first call. For the
    // pointwise case that length is 0, an empty tensor that still has batch and channel axes.
    EXPECT_EQ(state.prev.shape(), (tensor::Shape{2, c.in, c.context}));
    const Tensor streamed = run_in_pieces(*layer, state, x, c.pieces);
    // With n carried samples in front, the window count is (n + total - extent) / stride + 1,
    // which reduces to total / stride. The stride 4 case has 4 + 20 samples and a kernel of 8, so
    // (24 - 8) / 4 + 1 = 5 = 20 / 4.
    ASSERT_EQ(streamed.shape(), (tensor::Shape{2, c.out, total / c.stride}));

    // The whole signal behind n zeros, in one plain convolution.
    const Tensor padded = tensor::cat({zeros({2, c.in, c.context}), x}, 2).value();
    const Tensor whole = tensor::conv1d(padded, layer->conv().weight, layer->conv().bias,
                                        {c.stride, c.dilation, c.groups})
                             .value();
    expect_near(streamed, whole);
    // The state carries the signal's last n samples, in a buffer of its own.
    expect_near(state.prev, x.narrow(2, total - c.context, c.context).value());
    EXPECT_FALSE(state.prev.shares_storage_with(x));
  }
}

// A kernel of 1 with stride 1 needs no history, so forward has nothing to carry and must keep the
// existing empty tensor. The copy in before refers to the old storage, which makes a needless
// replacement visible.
TEST(StreamingConv1d, PointwiseLeavesTheStateUntouched) {
  auto layer = StreamingConv1d::load(WeightView(recording(), "p"), 3, 2, 1, 1, 1, false, 1, true);
  ASSERT_TRUE(layer.has_value());
  auto state = layer->init_state(1).value();
  const Tensor before = state.prev;
  ASSERT_TRUE(layer->forward(random_tensor({1, 3, 4}, 3), state).has_value());
  EXPECT_TRUE(state.prev.shares_storage_with(before));
  EXPECT_EQ(state.prev.shape(), (tensor::Shape{1, 3, 0}));
}

// The padding depends on the position in the stream: the first call fills the 16 missing samples
// with copies of its first sample, and later calls must take them from the state. Repeating the
// fill at a later piece would put a false constant run at the start of the 16 sample pieces.
TEST(StreamingConv1d, ReplicatePaddingUsesTheFirstSampleOnceThenTheTrueHistory) {
  // A downsampling by 16 carries n = 16 samples.
  auto down = ConvDownsample1d::load(WeightView(recording(), "down"), 16, 3, 2, false);
  ASSERT_TRUE(down.has_value()) << down.error().to_string();
  // The kernel is twice the stride, 32 for a stride of 16, which leaves 32 - 16 = 16 samples to
  // carry.
  ASSERT_EQ(down->conv().context(), 16u);
  const Tensor x = random_tensor({1, 3, 64}, 11);

  // As if 16 copies of the first sample preceded the signal.
  const Tensor first = x.narrow(2, 0, 1).value().broadcast_as({1, 3, 16}).value();
  const Tensor padded = tensor::cat({first, x}, 2).value();
  const Tensor expected =
      tensor::conv1d(padded, down->conv().conv().weight, std::nullopt, {16, 1, 1}).value();

  // A call without state treats x as a complete signal, so it must match a stream that starts from
  // a fresh state.
  expect_near(down->forward_no_state(x).value(), expected);
  auto state = down->init_state(1).value();
  expect_near(run_in_pieces(*down, state, x, {32, 16, 16}), expected);
  // The flag has to be cleared by the first call; it is what separates the replicated start from
  // the carried history.
  EXPECT_FALSE(state.first);
}

// ---- StreamingConvTranspose1d ----

struct ConvTrCase {
  const char* name;
  std::size_t in, out, kernel, stride, groups;
  bool bias;
  std::vector<std::size_t> pieces;
};

// A frame writes kernel positions but moves the output on by only stride, so the last kernel -
// stride positions stay open until later frames have added to them. With kernel 10 and stride 2,
// frame 0 reaches positions 0 to 9, while the five calls emit 0-1, 2-3, 4-5, 6-9 and 10-11.
TEST(StreamingConvTranspose1d, PiecesEqualTheWholeTransposedOutputWithoutItsEnd) {
  const ConvTrCase cases[] = {
      {"stride 6 kernel 12 with bias", 4, 3, 12, 6, 1, true, {1, 1, 3, 1}},
      {"kernel equal to stride", 3, 2, 4, 4, 1, true, {2, 1}},
      {"depthwise upsample", 5, 5, 32, 16, 5, false, {1, 2, 1}},
      // The held-back end is longer than one call's output: positions carry over twice.
      {"kernel 10 stride 2", 2, 3, 10, 2, 1, true, {1, 1, 1, 2, 1}},
  };
  for (const ConvTrCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto layer = StreamingConvTranspose1d::load(WeightView(recording(), "u"), c.in, c.out, c.kernel,
                                                c.stride, c.groups, c.bias);
    ASSERT_TRUE(layer.has_value()) << layer.error().to_string();
    const std::size_t total = std::accumulate(c.pieces.begin(), c.pieces.end(), std::size_t{0});
    const Tensor x = random_tensor({2, c.in, total}, 5);

    auto state = layer->init_state(2).value();
    const Tensor streamed = run_in_pieces(*layer, state, x, c.pieces);
    ASSERT_EQ(streamed.shape(), (tensor::Shape{2, c.out, total * c.stride}));

    // The whole transposed convolution, bias once at every position; the last kernel - stride
    // positions are still held back (without their bias).
    const Tensor whole = tensor::conv_transpose1d(x, layer->convtr().weight, layer->convtr().bias,
                                                  {c.stride, 1, c.groups})
                             .value();
    expect_near(streamed, whole.narrow(2, 0, total * c.stride).value());
    // The whole output has (total - 1) × stride + kernel positions, that is total × stride emitted
    // plus these n held back. Six frames with kernel 10 and stride 2 give 20 = 12 + 8. When the
    // kernel equals the stride n is 0 and both sides of the comparison are empty.
    const std::size_t n = c.kernel - c.stride;
    Tensor end = whole.narrow(2, total * c.stride, n).value();
    // The held part is a running sum that the next call adds to before emitting it with the bias.
    // If the bias were already inside, those positions would receive it twice.
    if (c.bias)
      end = tensor::sub(end, layer->convtr().bias->reshape({1, c.out, 1}).value()).value();
    expect_near(state.partial, end);
  }
}

// ---- weight keys ----

TEST(StreamingConvolutions, WeightKeysAndShapes) {
  // One store serves all five loads, and ElementsAre compares the whole log in order, so an extra
  // read, such as a bias for a layer loaded without one, fails too. Ordinary weights are (out, in
  // / groups, kernel), as in {6, 4 / 2, 3}; transposed ones are (in, out / groups, kernel), as in
  // {6, 4 / 2, 8}. The channel-wise downsampling uses one group per channel, hence {8, 1, 4}.
  auto store = recording();
  const WeightView root(store, "tovu");
  ASSERT_TRUE(StreamingConv1d::load(root.sub("a"), 4, 6, 3, 1, 1, false, 2, true).has_value());
  ASSERT_TRUE(StreamingConvTranspose1d::load(root.sub("b"), 6, 4, 8, 4, 2, true).has_value());
  ASSERT_TRUE(StreamingConvTranspose1d::load(root.sub("c"), 4, 4, 2, 1, 4, false).has_value());
  ASSERT_TRUE(ConvDownsample1d::load(root.sub("d"), 16, 8, 2, false).has_value());
  ASSERT_TRUE(ConvDownsample1d::load(root.sub("e"), 2, 8, 8, true).has_value());
  using R = RecordingWeightStore::Request;
  EXPECT_THAT(store->requests(),
              ::testing::ElementsAre(
                  R{"tovu.a.conv.weight", {6, 2, 3}}, R{"tovu.a.conv.bias", {6}},
                  R{"tovu.b.convtr.weight", {6, 2, 8}}, R{"tovu.b.convtr.bias", {4}},
                  R{"tovu.c.convtr.weight", {4, 1, 2}}, R{"tovu.d.conv.weight", {2, 8, 32}},
                  R{"tovu.e.conv.weight", {8, 1, 4}}));
}

TEST(StreamingConvolutions, MissingWeightIsTheStoresError) {
  const WeightView empty(std::make_shared<tensor::MemoryWeightStore>(), "x");
  auto conv = StreamingConv1d::load(empty, 1, 1, 3, 1, 1, false, 1, true);
  ASSERT_FALSE(conv.has_value());
  EXPECT_EQ(conv.error().to_string(),
            "cannot find tensor x.conv.weight (expected shape [1, 1, 3])");
}

// ---- refusals ----

TEST(StreamingConvolutions, LoadRefusesSizesThatBreakTheArithmeticBeforeReading) {
  // Loads of three layer types share one table by dropping the layer and keeping just success or
  // the error.
  struct Case {
    const char* name;
    std::function<Status(const WeightView&)> load;
    const char* message;
  };
  auto conv = [](std::size_t in, std::size_t out, std::size_t k, std::size_t s, std::size_t d,
                 std::size_t g) {
    // Captures by value because the returned function outlives the parameters of the outer lambda.
    return [=](const WeightView& vb) -> Status {
      auto r = StreamingConv1d::load(vb, in, out, k, s, d, false, g, true);
      if (!r) return std::unexpected(r.error());
      return {};
    };
  };
  auto convtr = [](std::size_t in, std::size_t out, std::size_t k, std::size_t s, std::size_t g) {
    return [=](const WeightView& vb) -> Status {
      auto r = StreamingConvTranspose1d::load(vb, in, out, k, s, g, false);
      if (!r) return std::unexpected(r.error());
      return {};
    };
  };
  auto down = [](std::size_t s, std::size_t in, std::size_t out, bool channel_wise) {
    return [=](const WeightView& vb) -> Status {
      auto r = ConvDownsample1d::load(vb, s, in, out, channel_wise);
      if (!r) return std::unexpected(r.error());
      return {};
    };
  };
  // Two rows guard the unsigned arithmetic. Kernel 3 with dilation 2 spans (3 - 1) × 2 + 1 = 5
  // samples, and 5 - 6 would wrap around instead of giving a negative context. A kernel of
  // SIZE_MAX with dilation 2 overflows in the span itself; its expected text assumes a 64-bit
  // size_t.
  const Case cases[] = {
      {"groups 0", conv(4, 4, 3, 1, 1, 0), "a convolution needs at least 1 group, not 0"},
      {"stride 0", conv(4, 4, 3, 0, 1, 1), "a convolution needs a stride of at least 1, not 0"},
      {"kernel 0", conv(4, 4, 0, 1, 1, 1),
       "a convolution needs a kernel size of at least 1, not 0"},
      {"dilation 0", conv(4, 4, 3, 1, 0, 1), "a convolution needs a dilation of at least 1, not 0"},
      {"groups not dividing", conv(4, 6, 3, 1, 1, 4),
       "a convolution's 4 groups do not divide its 4 input and 6 output channels"},
      {"kernel extent below stride", conv(2, 2, 3, 6, 2, 1),
       "a convolution's kernel spans 5 samples (kernel size 3, dilation 2), fewer than its "
       "stride 6"},
      {"kernel extent overflows", conv(2, 2, SIZE_MAX, 1, 2, 1),
       "a convolution's kernel size 18446744073709551615 with dilation 2 is too large"},
      {"transposed groups 0", convtr(4, 4, 4, 2, 0), "a convolution needs at least 1 group, not 0"},
      {"transposed kernel below stride", convtr(4, 4, 3, 4, 1),
       "a transposed convolution's kernel size 3 is smaller than its stride 4"},
      {"downsample stride 0", down(0, 4, 4, false),
       "a convolution needs a stride of at least 1, not 0"},
      {"channel-wise changes channels", down(16, 512, 32, true),
       "a channel-wise downsampling keeps its 512 channels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = recording();
    const Status r = c.load(WeightView(store, "p"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.message);
    // The sizes must be checked before the store is asked for a tensor, otherwise a bad
    // configuration would surface as a missing or misshapen weight.
    EXPECT_TRUE(store->requests().empty());
  }
}

// make receives finished weights, so the kernel size comes from the tensor and not from an
// argument; the checks made by load have to hold on this path as well.
TEST(StreamingConvolutions, MakeRefusesKernelsThatBreakTheArithmetic) {
  Conv1d short_kernel{random_tensor({2, 2, 2}, 1), std::nullopt, 3, 1, 1};
  auto conv = StreamingConv1d::make(short_kernel, false);
  ASSERT_FALSE(conv.has_value());
  EXPECT_EQ(conv.error().to_string(),
            "a convolution's kernel spans 2 samples (kernel size 2, dilation 1), fewer than its "
            "stride 3");
  Conv1d no_groups{random_tensor({2, 2, 2}, 1), std::nullopt, 1, 1, 0};
  EXPECT_FALSE(StreamingConv1d::make(no_groups, false).has_value());
  ConvTranspose1d short_tr{random_tensor({2, 2, 2}, 1), std::nullopt, 3, 1};
  auto tr = StreamingConvTranspose1d::make(short_tr, 2);
  ASSERT_FALSE(tr.has_value());
  EXPECT_EQ(tr.error().to_string(),
            "a transposed convolution's kernel size 2 is smaller than its stride 3");
}

TEST(StreamingConvolutions, CallsRefuseInputsTheArithmeticCannotTake) {
  auto store = recording();
  const WeightView vb(store, "p");
  auto down = StreamingConv1d::load(vb.sub("d"), 2, 2, 8, 4, 1, false, 1, false).value();
  auto up = StreamingConvTranspose1d::load(vb.sub("u"), 2, 2, 8, 4, 1, false).value();
  // Kernel 3 with stride 1 carries 2 positions where down carries 8 - 4 = 4, so its state has the
  // wrong length for down.
  auto other = StreamingConv1d::load(vb.sub("o"), 2, 2, 3, 1, 1, false, 1, false).value();

  struct Case {
    const char* name;
    std::function<Result<Tensor>()> call;
    const char* message;
  };
  // The lambdas below capture these states by reference, so a call that altered ds would be seen
  // by the cases after it.
  auto ds = down.init_state(1).value();
  auto us = up.init_state(1).value();
  auto foreign = other.init_state(1).value();
  const Case cases[] = {
      {"fewer samples than the stride",
       [&] {
         return down.forward(zeros({1, 2, 3}), ds);
       },
       "a convolution of stride 4 cannot take 3 samples in one call: it needs at least 4"},
      {"empty input",
       [&] {
         return down.forward(zeros({1, 2, 0}), ds);
       },
       "a convolution of stride 4 cannot take 0 samples in one call: it needs at least 4"},
      {"empty transposed input",
       [&] {
         return up.forward(zeros({1, 2, 0}), us);
       },
       "a transposed convolution needs at least one input frame per call"},
      {"state of another layer",
       [&] {
         return down.forward(zeros({1, 2, 8}), foreign);
       },
       "a convolution state's carried input holds 2 positions where this layer keeps 4: the "
       "state belongs to another layer"},
      {"input without three axes",
       [&] {
         return down.forward(zeros({2, 8}), ds);
       },
       "a streaming convolution takes (batch, channels, time), not [2, 8]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Shares storage with the current carry, so a refused call that stored a new tensor is caught
    // even if the values were equal.
    const Tensor before = ds.prev;
    auto r = c.call();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.message);
    EXPECT_TRUE(ds.prev.shares_storage_with(before));
  }
  // A wrong channel count is the tensor library's error, and leaves the state as it was.
  const Tensor before = ds.prev;
  // The 8 samples satisfy the layer's own length check, so the failure comes later, inside
  // forward. The new carry may therefore be stored only after the steps that can fail.
  EXPECT_FALSE(down.forward(zeros({1, 3, 8}), ds).has_value());
  EXPECT_TRUE(ds.prev.shares_storage_with(before));
}

}  // namespace
}  // namespace zorv
