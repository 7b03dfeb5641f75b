// Streaming one-dimensional convolutions over (batch, channels, time): the layers the codec's
// convolutional stacks are built from. Each keeps, between calls, exactly what the next call
// needs, so a signal fed in pieces gives the output of one call over the whole signal:
//
// - `StreamingConv1d`: a causal convolution that carries the last n input samples of each call
//   into the next (n = (kernel_size - 1) * dilation - stride + 1). The first call's left context
//   is zeros, or copies of the first input sample with pad_replicate.
// - `StreamingConvTranspose1d`: a transposed (upsampling) convolution that holds back the last
//   kernel_size - stride output positions, which later input still adds to, without their bias.
// - `ConvDownsample1d`: a strided, replicate-padded StreamingConv1d run once over a whole signal.
//
// Layers are immutable after loading and may serve many streams at once; a stream owns one state
// per layer, made by that layer's `init_state` and passed back to the same layer on every call.
// Sizes are checked at load, so the length arithmetic can never wrap: a plain layer's kernel must
// span at least its stride, a transposed kernel must be at least its stride, and kernel size,
// stride, dilation and groups must be at least 1. A call needs at least `stride` samples (a
// transposed call at least one frame).
#pragma once

#include <cstddef>
#include <optional>

#include "error.h"
#include "tensor/tensor.h"
#include "tensor/weights.h"

namespace zorv {

// A plain convolution and its weights: weight (out_channels, in_channels / groups, kernel_size).
struct Conv1d {
  tensor::Tensor weight;
  std::optional<tensor::Tensor> bias;  // (out_channels)
  std::size_t stride = 1;
  std::size_t dilation = 1;
  std::size_t groups = 1;
};

// A transposed convolution and its weights: weight (in_channels, out_channels / groups,
// kernel_size).
struct ConvTranspose1d {
  tensor::Tensor weight;
  std::optional<tensor::Tensor> bias;  // (out_channels)
  std::size_t stride = 1;
  std::size_t groups = 1;
};

struct StreamingConv1dState {
  // The last n input samples of the previous call: (batch, in_channels, n).
  tensor::Tensor prev;
  // True until the first call of a pad_replicate layer has consumed it.
  bool first = true;
};

struct StreamingConvTr1dState {
  // The end of the previous call's output, without bias: (batch, out_channels,
  // kernel_size - stride).
  tensor::Tensor partial;
};

class StreamingConv1d {
 public:
  StreamingConv1d() = default;

  // Reads "conv.weight" (out_channels, in_channels / groups, kernel_size) and, with `bias`,
  // "conv.bias" (out_channels) under `vb`. Sizes that break the layer's arithmetic are refused
  // before anything is read.
  static Result<StreamingConv1d> load(const tensor::WeightView& vb, std::size_t in_channels,
                                      std::size_t out_channels, std::size_t kernel_size,
                                      std::size_t stride, std::size_t dilation, bool pad_replicate,
                                      std::size_t groups, bool bias);
  // The same from weights in hand (weight and bias shapes are checked).
  static Result<StreamingConv1d> make(Conv1d conv, bool pad_replicate);

  // prev = zeros (batch, in_channels, context()), first = true.
  Result<StreamingConv1dState> init_state(std::size_t batch) const;

  // One step over x (batch, in_channels, T), T >= stride: floor(T / stride) outputs, exactly
  // T / stride when T is a multiple of the stride (which callers feed). The state is replaced only
  // when the step succeeds.
  Result<tensor::Tensor> forward(const tensor::Tensor& x, StreamingConv1dState& state) const;

  // n, the samples carried between calls.
  std::size_t context() const { return context_; }
  std::size_t in_channels() const { return in_channels_; }
  std::size_t out_channels() const { return out_channels_; }
  std::size_t kernel_size() const { return kernel_size_; }
  std::size_t stride() const { return conv_.stride; }
  std::size_t dilation() const { return conv_.dilation; }
  std::size_t groups() const { return conv_.groups; }
  bool pad_replicate() const { return pad_replicate_; }
  const Conv1d& conv() const { return conv_; }

 private:
  Conv1d conv_;
  std::size_t kernel_size_ = 1;
  std::size_t in_channels_ = 0;
  std::size_t out_channels_ = 0;
  std::size_t context_ = 0;
  bool pad_replicate_ = false;
};

class StreamingConvTranspose1d {
 public:
  StreamingConvTranspose1d() = default;

  // Reads "convtr.weight" (in_channels, out_channels / groups, kernel_size) and, with `bias`,
  // "convtr.bias" (out_channels) under `vb`.
  static Result<StreamingConvTranspose1d> load(const tensor::WeightView& vb,
                                               std::size_t in_channels, std::size_t out_channels,
                                               std::size_t kernel_size, std::size_t stride,
                                               std::size_t groups, bool bias);
  static Result<StreamingConvTranspose1d> make(ConvTranspose1d convtr, std::size_t out_channels);

  // partial = zeros (batch, out_channels, kernel_size - stride).
  Result<StreamingConvTr1dState> init_state(std::size_t batch) const;

  // One step over x (batch, in_channels, T), T >= 1: exactly T * stride outputs. The last
  // kernel_size - stride positions of the full transposed output stay in the state until more
  // input arrives. The result may be a view onto a buffer of the call.
  Result<tensor::Tensor> forward(const tensor::Tensor& x, StreamingConvTr1dState& state) const;

  // kernel_size - stride, the output positions held back between calls.
  std::size_t held_back() const { return kernel_size_ - convtr_.stride; }
  std::size_t in_channels() const { return in_channels_; }
  std::size_t out_channels() const { return out_channels_; }
  std::size_t kernel_size() const { return kernel_size_; }
  std::size_t stride() const { return convtr_.stride; }
  std::size_t groups() const { return convtr_.groups; }
  const ConvTranspose1d& convtr() const { return convtr_; }

 private:
  ConvTranspose1d convtr_;
  std::size_t kernel_size_ = 1;
  std::size_t in_channels_ = 0;
  std::size_t out_channels_ = 0;
};

class ConvDownsample1d {
 public:
  ConvDownsample1d() = default;

  // A StreamingConv1d under `vb` (kernel "conv.weight") with kernel 2 * stride, the stride,
  // dilation 1, pad_replicate, groups in_channels when channel_wise (else 1) and no bias. A
  // channel-wise downsampling that would change the channel count is refused before anything is
  // read.
  static Result<ConvDownsample1d> load(const tensor::WeightView& vb, std::size_t stride,
                                       std::size_t in_channels, std::size_t out_channels,
                                       bool channel_wise);

  // One call over the whole of x with a fresh state.
  Result<tensor::Tensor> forward_no_state(const tensor::Tensor& x) const;

  // The streaming form, for callers that feed a long signal in pieces (multiples of the stride):
  // the joined outputs equal forward_no_state over the whole signal.
  Result<StreamingConv1dState> init_state(std::size_t batch) const {
    return conv_.init_state(batch);
  }
  Result<tensor::Tensor> forward(const tensor::Tensor& x, StreamingConv1dState& state) const {
    return conv_.forward(x, state);
  }

  const StreamingConv1d& conv() const { return conv_; }

 private:
  StreamingConv1d conv_;
};

}  // namespace zorv
