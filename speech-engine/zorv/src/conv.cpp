/*
 * Runs convolutions over a signal that arrives in pieces, carrying what one call must hand to the
 * next in a state object owned by the caller. The plain convolution carries its last input samples
 * and puts them before the next input; the transposed one carries the unfinished end of its output
 * and adds it to the start of the next. The layers are not changed by a call, so one layer can
 * serve several streams, each with its own state from init_state. Layers are built through load or
 * make, which check the sizes that the later length arithmetic depends on.
 */
#include "conv.h"

#include <cstdint>
#include <utility>

#include "tensor/ops.h"

namespace zorv {

namespace {

using tensor::Shape;
using tensor::Tensor;

// Sizes every convolution needs before its length arithmetic is safe.
Status check_common(std::size_t in_channels, std::size_t out_channels, std::size_t kernel_size,
                    std::size_t stride, std::size_t groups) {
  // Zero groups must be refused before the remainders below divide by it, and a zero kernel size
  // before kernel_extent subtracts 1 from it.
  if (groups == 0) return errors::fail("a convolution needs at least 1 group, not 0");
  if (stride == 0) return errors::fail("a convolution needs a stride of at least 1, not 0");
  if (kernel_size == 0) {
    return errors::fail("a convolution needs a kernel size of at least 1, not 0");
  }
  if (in_channels % groups != 0 || out_channels % groups != 0) {
    return errors::fail(
        "a convolution's {} groups do not divide its {} input and {} output channels", groups,
        in_channels, out_channels);
  }
  return {};
}

// The samples a kernel spans, (kernel_size - 1) * dilation + 1, which must reach the stride: a
// shorter kernel would skip input between outputs and make the carried context negative.
Result<std::size_t> kernel_extent(std::size_t kernel_size, std::size_t dilation,
                                  std::size_t stride) {
  if (dilation == 0) return errors::fail("a convolution needs a dilation of at least 1, not 0");
  // The bound is written as a division so that the check itself cannot overflow; dilation is known
  // to be nonzero by now. Kernel size 3 with dilation 2 spans (3 - 1) * 2 + 1 = 5 samples.
  if (kernel_size - 1 > (SIZE_MAX - 1) / dilation) {
    return errors::fail("a convolution's kernel size {} with dilation {} is too large", kernel_size,
                        dilation);
  }
  const std::size_t extent = (kernel_size - 1) * dilation + 1;
  if (extent < stride) {
    return errors::fail(
        "a convolution's kernel spans {} samples (kernel size {}, dilation {}), fewer than its "
        "stride {}",
        extent, kernel_size, dilation, stride);
  }
  return extent;
}

// A transposed kernel shorter than its stride would leave gaps between the frames' outputs and
// make the held-back length negative.
Status check_transposed_kernel(std::size_t kernel_size, std::size_t stride) {
  if (kernel_size < stride) {
    return errors::fail("a transposed convolution's kernel size {} is smaller than its stride {}",
                        kernel_size, stride);
  }
  return {};
}

// Compares the rank and the length of the time axis with what the layer keeps. The last argument
// names the tail in the message, since both kinds of layer use this check.
Status check_state_tail(const Tensor& tail, std::size_t expected, const char* what) {
  if (tail.rank() != 3) {
    return errors::fail("a convolution state's {} has shape {}, not (batch, channels, {})", what,
                        tensor::shape_string(tail.shape()), expected);
  }
  if (tail.shape()[2] != expected) {
    return errors::fail(
        "a convolution state's {} holds {} positions where this layer keeps {}: the state belongs "
        "to another layer",
        what, tail.shape()[2], expected);
  }
  return {};
}

Status check_input(const Tensor& x) {
  if (x.rank() != 3) {
    return errors::fail("a streaming convolution takes (batch, channels, time), not {}",
                        tensor::shape_string(x.shape()));
  }
  return {};
}

}  // namespace

// ---- StreamingConv1d ----

Result<StreamingConv1d> StreamingConv1d::make(Conv1d conv, bool pad_replicate) {
  // Only a reference into conv, which is moved into the layer further down. The sizes are
  // therefore copied out first, and w must not be used after the move.
  const Tensor& w = conv.weight;
  if (w.rank() != 3) {
    return errors::fail("a convolution kernel has shape {}, not (out, in / groups, kernel)",
                        tensor::shape_string(w.shape()));
  }
  const std::size_t out_channels = w.shape()[0], kernel_size = w.shape()[2];
  const std::size_t groups = conv.groups;
  // Zero groups passes this test on purpose of the division; check_common then reports it. The
  // product needs its own check because the input channel count is not stored in the kernel, only
  // its share per group.
  if (groups != 0 && w.shape()[1] > SIZE_MAX / groups) {
    return errors::fail("a convolution kernel of shape {} with {} groups is too large",
                        tensor::shape_string(w.shape()), groups);
  }
  const std::size_t in_channels = w.shape()[1] * groups;
  TRYV(check_common(in_channels, out_channels, kernel_size, conv.stride, groups));
  const std::size_t extent = TRY(kernel_extent(kernel_size, conv.dilation, conv.stride));
  if (conv.bias && conv.bias->shape() != Shape{out_channels}) {
    return errors::fail("a convolution bias has shape {}, not ({})",
                        tensor::shape_string(conv.bias->shape()), out_channels);
  }
  StreamingConv1d layer;
  // This much history gives one output per full stride of new input. With kernel size 4, dilation
  // 1 and stride 2 the context is 2, and 4 new samples make 6 in all, enough for (6 - 4) / 2 + 1 =
  // 2 outputs.
  layer.context_ = extent - conv.stride;
  layer.conv_ = std::move(conv);
  layer.kernel_size_ = kernel_size;
  layer.in_channels_ = in_channels;
  layer.out_channels_ = out_channels;
  layer.pad_replicate_ = pad_replicate;
  return layer;
}

Result<StreamingConv1d> StreamingConv1d::load(const tensor::WeightView& vb, std::size_t in_channels,
                                              std::size_t out_channels, std::size_t kernel_size,
                                              std::size_t stride, std::size_t dilation,
                                              bool pad_replicate, std::size_t groups, bool bias) {
  // These checks come before the weights are read because the expected kernel shape divides by
  // groups. The bias and the final shape are checked again in make.
  TRYV(check_common(in_channels, out_channels, kernel_size, stride, groups));
  TRY(kernel_extent(kernel_size, dilation, stride));
  const tensor::WeightView c = vb.sub("conv");
  Conv1d conv;
  conv.weight = TRY(c.get({out_channels, in_channels / groups, kernel_size}, "weight"));
  if (bias) conv.bias = TRY(c.get({out_channels}, "bias"));
  conv.stride = stride;
  conv.dilation = dilation;
  conv.groups = groups;
  return make(std::move(conv), pad_replicate);
}

// Zeros stand for silence before the stream. With replicate padding they are replaced at the first
// forward call, which the first flag marks.
Result<StreamingConv1dState> StreamingConv1d::init_state(std::size_t batch) const {
  StreamingConv1dState state;
  state.prev = TRY(Tensor::zeros({batch, in_channels_, context_}));
  state.first = true;
  return state;
}

Result<Tensor> StreamingConv1d::forward(const Tensor& x, StreamingConv1dState& state) const {
  TRYV(check_input(x));
  const std::size_t length = x.shape()[2];
  // Context plus fewer than stride samples is shorter than the kernel's span, so not even one
  // output would fit: with context 2 and span 4, one sample gives only 3.
  if (length < conv_.stride) {
    return errors::fail(
        "a convolution of stride {} cannot take {} samples in one call: it needs at least {}",
        conv_.stride, length, conv_.stride);
  }
  TRYV(check_state_tail(state.prev, context_, "carried input"));
  const std::size_t n = context_;
  const tensor::Conv1dOptions options{conv_.stride, conv_.dilation, conv_.groups};
  // A kernel that spans exactly one stride needs no history, so the state is left untouched.
  if (n == 0) return tensor::conv1d(x, conv_.weight, conv_.bias, options);

  Tensor prev = state.prev;
  if (pad_replicate_ && state.first) {
    // The first call's left context is its first sample, repeated.
    const Tensor head = TRY(x.narrow(2, 0, 1));
    // With context 2 and a first input of 5 6 7 8, the convolution sees 5 5 5 6 7 8. Each batch
    // entry and channel repeats its own first sample.
    prev = TRY(head.broadcast_as({x.shape()[0], x.shape()[1], n}));
  }
  // The new tail is cut from this joined signal and not from x, because a call may be shorter than
  // the context: with context 6 and 2 new samples, 4 old samples have to stay. Windows continue as
  // in an undivided run when each call's length is a multiple of the stride.
  const Tensor xc = TRY(tensor::cat({prev, x}, 2));
  Tensor y = TRY(tensor::conv1d(xc, conv_.weight, conv_.bias, options));
  // A copy of its own, so that the state never keeps the call's whole input alive.
  Tensor tail = TRY(TRY(xc.narrow(2, length, n)).copy());
  // Assigned after the last step that can fail, so a failed call leaves the state as it was.
  state.prev = std::move(tail);
  if (pad_replicate_) state.first = false;
  return y;
}

// ---- StreamingConvTranspose1d ----

Result<StreamingConvTranspose1d> StreamingConvTranspose1d::make(ConvTranspose1d convtr,
                                                                std::size_t out_channels) {
  // The kernel holds output channels per group, so the full count comes in as an argument and is
  // compared with it below. As in the plain convolution, this reference is read before convtr is
  // changed or moved.
  const Tensor& w = convtr.weight;
  if (w.rank() != 3) {
    return errors::fail(
        "a transposed convolution kernel has shape {}, not (in, out / groups, kernel)",
        tensor::shape_string(w.shape()));
  }
  const std::size_t in_channels = w.shape()[0], kernel_size = w.shape()[2];
  TRYV(check_common(in_channels, out_channels, kernel_size, convtr.stride, convtr.groups));
  if (w.shape()[1] != out_channels / convtr.groups) {
    return errors::fail(
        "a transposed convolution kernel of shape {} does not give {} channels in "
        "{} groups",
        tensor::shape_string(w.shape()), out_channels, convtr.groups);
  }
  TRYV(check_transposed_kernel(kernel_size, convtr.stride));
  if (convtr.bias && convtr.bias->shape() != Shape{out_channels}) {
    return errors::fail("a transposed convolution bias has shape {}, not ({})",
                        tensor::shape_string(convtr.bias->shape()), out_channels);
  }
  // The shape goes from (in, out, kernel) to (out, kernel, in), is laid out in memory that way,
  // and is then transposed back to (in, out, kernel). The two last transposes must undo the first
  // two in reverse order. With a single input channel the order in memory would not change, so the
  // step is skipped.
  if (convtr.groups == 1 && in_channels > 1) {
    // The product reads the kernel as rows of (out, tap) over the input channels; held in that
    // order, it streams contiguously. The tensor keeps its shape and values: a view of another
    // layout.
    const Tensor ordered = TRY(TRY(TRY(w.transpose(0, 1)).transpose(1, 2)).contiguous());
    convtr.weight = TRY(TRY(ordered.transpose(1, 2)).transpose(0, 1));
  }
  StreamingConvTranspose1d layer;
  layer.convtr_ = std::move(convtr);
  layer.kernel_size_ = kernel_size;
  layer.in_channels_ = in_channels;
  layer.out_channels_ = out_channels;
  return layer;
}

Result<StreamingConvTranspose1d> StreamingConvTranspose1d::load(
    const tensor::WeightView& vb, std::size_t in_channels, std::size_t out_channels,
    std::size_t kernel_size, std::size_t stride, std::size_t groups, bool bias) {
  // Groups must be known to be nonzero and to divide the output channels before the kernel shape
  // below is computed.
  TRYV(check_common(in_channels, out_channels, kernel_size, stride, groups));
  TRYV(check_transposed_kernel(kernel_size, stride));
  const tensor::WeightView c = vb.sub("convtr");
  ConvTranspose1d convtr;
  convtr.weight = TRY(c.get({in_channels, out_channels / groups, kernel_size}, "weight"));
  if (bias) convtr.bias = TRY(c.get({out_channels}, "bias"));
  convtr.stride = stride;
  convtr.groups = groups;
  return make(std::move(convtr), out_channels);
}

// The state has output channels, not input channels, since it holds unfinished output. Zeros add
// nothing to the first call's result.
Result<StreamingConvTr1dState> StreamingConvTranspose1d::init_state(std::size_t batch) const {
  StreamingConvTr1dState state;
  state.partial = TRY(Tensor::zeros({batch, out_channels_, held_back()}));
  return state;
}

Result<Tensor> StreamingConvTranspose1d::forward(const Tensor& x,
                                                 StreamingConvTr1dState& state) const {
  TRYV(check_input(x));
  if (x.shape()[2] == 0) {
    return errors::fail("a transposed convolution needs at least one input frame per call");
  }
  const std::size_t n = held_back();
  TRYV(check_state_tail(state.partial, n, "held-back output"));
  const tensor::Conv1dOptions options{convtr_.stride, 1, convtr_.groups};
  Tensor y = TRY(tensor::conv_transpose1d(x, convtr_.weight, convtr_.bias, options));
  if (n == 0) return y;
  const std::size_t length = y.shape()[2];  // (T - 1) * stride + kernel_size >= n + stride

  // Overlap-add the previous call's held-back positions into the start of this output. y is a
  // fresh buffer of this call, so it is written in place.
  const Tensor head = TRY(tensor::add(TRY(y.narrow(2, 0, n)), state.partial));
  // This must come before the end is cut off, because head and end can overlap. With one frame,
  // kernel size 6, stride 2 and 4 positions held back, the head covers 0 to 3 and the end 2 to 5,
  // so positions 2 and 3 carry earlier sums on into the next call.
  TRYV(y.write_slice(2, 0, head));

  // The end is not complete yet; the next call adds its own bias there, so hold it back without.
  const Tensor end = TRY(y.narrow(2, length - n, n));
  Tensor tail;
  // The bias has to count once per output position. With bias 0.5 and contributions 1 and 2 from
  // two calls, 1.5 - 0.5 = 1 is held back and the next call yields 2.5 + 1 = 3.5; without the
  // subtraction it would be 4.
  if (convtr_.bias) {
    const Tensor b = TRY(convtr_.bias->reshape({1, out_channels_, 1}));
    tail = TRY(tensor::sub(end, b));
  } else {
    // Copied so that the state does not hold on to this call's output buffer.
    tail = TRY(end.copy());
  }
  // These positions are complete, as no later frame reaches them. If kernel_size - stride
  // positions are held back, T frames yield exactly T * stride samples.
  Tensor out = TRY(y.narrow(2, 0, length - n));
  state.partial = std::move(tail);
  return out;
}

// ---- ConvDownsample1d ----

Result<ConvDownsample1d> ConvDownsample1d::load(const tensor::WeightView& vb, std::size_t stride,
                                                std::size_t in_channels, std::size_t out_channels,
                                                bool channel_wise) {
  // Channel-wise mode sets groups to the channel count, giving each channel a kernel of its own,
  // so input and output counts must agree.
  if (channel_wise && out_channels != in_channels) {
    return errors::fail("a channel-wise downsampling keeps its {} channels", in_channels);
  }
  if (stride == 0) return errors::fail("a convolution needs a stride of at least 1, not 0");
  // The kernel is twice the stride, and this keeps that product from wrapping around.
  if (stride > SIZE_MAX / 2) {
    return errors::fail("a downsampling stride of {} is too large", stride);
  }
  ConvDownsample1d layer;
  // With dilation 1 the context is 2 * stride - stride, one stride of history: stride 16 gives a
  // kernel of 32 and a context of 16. The first call fills that context with its first sample.
  layer.conv_ = TRY(StreamingConv1d::load(vb, in_channels, out_channels, 2 * stride, stride, 1,
                                          /*pad_replicate=*/true, channel_wise ? in_channels : 1,
                                          /*bias=*/false));
  return layer;
}

// Treats x as a whole signal: the state is new for each call and dropped afterwards, so nothing
// carries over. x needs at least one stride of samples, and an incomplete stride at the end yields
// no output.
Result<Tensor> ConvDownsample1d::forward_no_state(const Tensor& x) const {
  TRYV(check_input(x));
  StreamingConv1dState state = TRY(conv_.init_state(x.shape()[0]));
  return conv_.forward(x, state);
}

}  // namespace zorv
