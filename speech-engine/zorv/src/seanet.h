// The codec's convolutional stacks: the SEANet encoder (audio to features at the audio rate
// divided by the hop, the product of the ratios) and the SEANet decoder (features back to
// audio). Both are made only of streaming convolutions, ELU activations and residual blocks, so
// both run piece by piece with a state: the encoder exactly when every call's length is a
// multiple of the hop, the decoder for any number of positions per call.
//
// Weights sit under "<prefix>.model.<index>", the index counting as in a sequential list in which
// every ELU takes an index of its own (it has no weights); a residual block keeps its two
// convolutions at "block.1" and "block.3".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "conv.h"
#include "error.h"
#include "tensor/tensor.h"
#include "tensor/weights.h"
#include "tts_config.h"

namespace zorv {

struct SEANetResnetBlockState {
  std::vector<StreamingConv1dState> convs;
};

// x + conv1(elu(conv0(elu(x)))): keeps length and channels.
struct SEANetResnetBlock {
  std::vector<StreamingConv1d> block;

  // compress must lie in 1 ... dim ("the config's SEANet compress is {}; it must be from 1 to
  // {}"), checked before anything is read; the hidden width is dim / compress, rounded down.
  static Result<SEANetResnetBlock> load(const tensor::WeightView& vb, std::size_t dim,
                                        std::array<std::size_t, 2> kernel_sizes,
                                        std::array<std::size_t, 2> dilations, std::size_t compress);
  Result<SEANetResnetBlockState> init_state(std::size_t batch) const;
  Result<tensor::Tensor> forward(const tensor::Tensor& x, SEANetResnetBlockState& state) const;
};

struct EncoderLayer {
  std::vector<SEANetResnetBlock> residuals;
  StreamingConv1d downsample;
};

struct DecoderLayer {
  StreamingConvTranspose1d upsample;
  std::vector<SEANetResnetBlock> residuals;
};

struct SEANetEncoderState {
  struct Layer {
    std::vector<SEANetResnetBlockState> residuals;
    StreamingConv1dState downsample;
  };
  StreamingConv1dState init_conv;
  std::vector<Layer> layers;
  StreamingConv1dState final_conv;
};

struct SEANetDecoderState {
  struct Layer {
    StreamingConvTr1dState upsample;
    std::vector<SEANetResnetBlockState> residuals;
  };
  StreamingConv1dState init_conv;
  std::vector<Layer> layers;
  StreamingConv1dState final_conv;
};

// (batch, channels, T) -> (batch, dimension, T / hop).
struct SEANetEncoder {
  StreamingConv1d init_conv;
  std::vector<EncoderLayer> layers;
  StreamingConv1d final_conv;

  static Result<SEANetEncoder> load(const tensor::WeightView& vb, const tovu::TovuConfig& config);
  Result<SEANetEncoderState> init_state(std::size_t batch) const;
  Result<tensor::Tensor> forward(const tensor::Tensor& x, SEANetEncoderState& state) const;
};

// (batch, dimension, T) -> (batch, channels, T * hop), the raw output of the last convolution.
struct SEANetDecoder {
  StreamingConv1d init_conv;
  std::vector<DecoderLayer> layers;
  StreamingConv1d final_conv;

  static Result<SEANetDecoder> load(const tensor::WeightView& vb, const tovu::TovuConfig& config);
  Result<SEANetDecoderState> init_state(std::size_t batch) const;
  Result<tensor::Tensor> forward(const tensor::Tensor& x, SEANetDecoderState& state) const;
};

// The product of the ratios (1 for none), or an error for a ratio of 0 or a product that does not
// fit: "the config's SEANet ratios [6, 0, 4] hold a 0; every ratio must be at least 1".
Result<std::uint64_t> seanet_hop(const std::vector<std::uint64_t>& ratios);

}  // namespace zorv
