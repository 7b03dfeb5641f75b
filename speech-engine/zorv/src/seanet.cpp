/*
 * Builds the convolutional encoder and decoder of a SEANet codec from checkpoint weights and runs
 * them chunk by chunk. Loading first checks the ratios, then derives the channel widths and
 * dilations from the config, then walks a running index through the children of "model"; that
 * index has to follow the checkpoint's numbering, in which activations take a slot without having
 * weights. The loaded networks stay const while running: what has to survive between chunks lives
 * in a separate state object that init_state builds with the same nesting as the layers. The
 * forward functions pair layers with states by position, so a state belongs to the network that
 * made it.
 */
#include "seanet.h"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/ranges.h>

#include "tensor/ops.h"

namespace zorv {

namespace {

using tensor::Tensor;
using tensor::WeightView;

// n_filters * 2^k for k = 0 ... R, the channel widths of the stacks, checked for overflow.
Result<std::vector<std::size_t>> widths(const tovu::TovuConfig& config) {
  const std::size_t r = config.ratios.size();
  std::vector<std::size_t> w;
  w.reserve(r + 1);
  std::size_t width = config.n_filters;
  for (std::size_t k = 0; k <= r; ++k) {
    w.push_back(width);
    // The last width is not doubled, so a product nobody uses cannot cause a refusal. With 64
    // filters and three ratios the result is 64, 128, 256, 512, one entry more than there are
    // ratios.
    if (k < r) {
      if (width > SIZE_MAX / 2) {
        return errors::fail("the config's SEANet n_filters {} with {} ratios is too large",
                            config.n_filters, r);
      }
      width *= 2;
    }
  }
  return w;
}

// dilation_base^j for j = 0 ... n_residual_layers - 1.
Result<std::vector<std::size_t>> dilations(const tovu::TovuConfig& config) {
  std::vector<std::size_t> d;
  std::size_t power = 1;
  for (std::uint64_t j = 0; j < config.n_residual_layers; ++j) {
    d.push_back(power);
    if (j + 1 < config.n_residual_layers) {
      // The test for 0 keeps the division defined. Base 2 over three layers gives 1, 2, 4; zero
      // residual layers give an empty list, and the stages then hold no residual blocks.
      if (config.dilation_base != 0 && power > SIZE_MAX / config.dilation_base) {
        return errors::fail(
            "the config's SEANet dilation_base {} over {} residual layers is too "
            "large",
            config.dilation_base, config.n_residual_layers);
      }
      power *= config.dilation_base;
    }
  }
  return d;
}

// Kernel size of a resampling convolution: twice its stride, so neighbouring windows overlap by
// half. The bound also ensures that the 64-bit ratio fits std::size_t.
Result<std::size_t> double_ratio(std::uint64_t ratio) {
  if (ratio > SIZE_MAX / 2) return errors::fail("the config's SEANet ratio {} is too large", ratio);
  return 2 * ratio;
}

// A plain SEANet convolution: bias, groups 1, zero left padding.
Result<StreamingConv1d> seanet_conv(const WeightView& vb, std::size_t in, std::size_t out,
                                    std::size_t kernel, std::size_t stride = 1,
                                    std::size_t dilation = 1) {
  return StreamingConv1d::load(vb, in, out, kernel, stride, dilation, /*pad_replicate=*/false,
                               /*groups=*/1, /*bias=*/true);
}

// Loads one residual block per dilation from consecutive children. The index is taken by reference
// and left one past the last block, where the caller goes on counting. Only the first convolution
// of a block is dilated; the second has kernel size 1, so it sees a single frame.
Result<std::vector<SEANetResnetBlock>> load_blocks(const WeightView& model, std::size_t& index,
                                                   std::size_t width,
                                                   const std::vector<std::size_t>& dilation,
                                                   const tovu::TovuConfig& config) {
  std::vector<SEANetResnetBlock> blocks;
  for (std::size_t d : dilation) {
    blocks.push_back(TRY(SEANetResnetBlock::load(
        model.sub(index), width, {config.residual_kernel_size, 1}, {d, 1}, config.compress)));
    ++index;
  }
  return blocks;
}

// The states come out in block order, which run_blocks relies on.
Result<std::vector<SEANetResnetBlockState>> block_states(
    const std::vector<SEANetResnetBlock>& blocks, std::size_t batch) {
  std::vector<SEANetResnetBlockState> states;
  states.reserve(blocks.size());
  for (const SEANetResnetBlock& b : blocks) states.push_back(TRY(b.init_state(batch)));
  return states;
}

// Feeds y through the blocks in order, each updating its own state. With no blocks, y comes back
// unchanged.
Result<Tensor> run_blocks(const std::vector<SEANetResnetBlock>& blocks,
                          std::vector<SEANetResnetBlockState>& states, Tensor y) {
  const std::size_t n = std::min(blocks.size(), states.size());
  for (std::size_t i = 0; i < n; ++i) y = TRY(blocks[i].forward(y, states[i]));
  return y;
}

}  // namespace

// Product of the ratios, which is the total stride of the encoder and the total upsampling of the
// decoder: 6, 5, 4 gives 120, and an empty list gives 1. The zero check must come before the
// overflow check, which divides by the ratio.
Result<std::uint64_t> seanet_hop(const std::vector<std::uint64_t>& ratios) {
  std::uint64_t hop = 1;
  for (std::uint64_t r : ratios) {
    if (r == 0) {
      return errors::fail(
          "the config's SEANet ratios [{}] hold a 0; every ratio must be at least 1",
          fmt::join(ratios, ", "));
    }
    if (hop > UINT64_MAX / r) {
      return errors::fail("the config's SEANet ratios [{}] multiply beyond 64 bits",
                          fmt::join(ratios, ", "));
    }
    hop *= r;
  }
  return hop;
}

// ---- residual block ----

Result<SEANetResnetBlock> SEANetResnetBlock::load(const WeightView& vb, std::size_t dim,
                                                  std::array<std::size_t, 2> kernel_sizes,
                                                  std::array<std::size_t, 2> dilations,
                                                  std::size_t compress) {
  // Checked before the division below: 0 would divide by zero, and a value above dim would leave
  // no hidden channels.
  if (compress < 1 || compress > dim) {
    return errors::fail("the config's SEANet compress is {}; it must be from 1 to {}", compress,
                        dim);
  }
  const std::size_t hidden = dim / compress;
  const WeightView block = vb.sub("block");
  SEANetResnetBlock b;
  // Children 1 and 3 hold the convolutions because 0 and 2 are the activations that forward
  // applies before them.
  b.block.push_back(TRY(seanet_conv(block.sub(1), dim, hidden, kernel_sizes[0], 1, dilations[0])));
  b.block.push_back(TRY(seanet_conv(block.sub(3), hidden, dim, kernel_sizes[1], 1, dilations[1])));
  return b;
}

Result<SEANetResnetBlockState> SEANetResnetBlock::init_state(std::size_t batch) const {
  SEANetResnetBlockState state;
  for (const StreamingConv1d& c : block) state.convs.push_back(TRY(c.init_state(batch)));
  return state;
}

// The second convolution restores the dim channels and both have stride 1, so the branch can be
// added to the input.
Result<Tensor> SEANetResnetBlock::forward(const Tensor& x, SEANetResnetBlockState& state) const {
  Tensor y = x;
  const std::size_t n = std::min(block.size(), state.convs.size());
  for (std::size_t i = 0; i < n; ++i) {
    y = TRY(tensor::elu(y));
    y = TRY(block[i].forward(y, state.convs[i]));
  }
  return tensor::add(x, y);
}

// ---- encoder ----

Result<SEANetEncoder> SEANetEncoder::load(const WeightView& vb, const tovu::TovuConfig& config) {
  // Called only for its checks; the product is dropped. It stops a zero ratio before it becomes a
  // stride.
  TRY(seanet_hop(config.ratios));
  const std::vector<std::size_t> width = TRY(widths(config));
  const std::vector<std::size_t> dilation = TRY(dilations(config));
  const std::size_t r = config.ratios.size();
  const WeightView model = vb.sub("model");

  SEANetEncoder enc;
  // With three ratios and one residual layer, the first convolution is child 0, the stages take 1
  // to 3, 4 to 6 and 7 to 9 (block, ELU, downsampling), 10 is an ELU and 11 the last convolution.
  // A missed step would load the wrong weights or fail.
  std::size_t index = 0;
  enc.init_conv =
      TRY(seanet_conv(model.sub(index++), config.channels, width[0], config.kernel_size));
  for (std::size_t i = 0; i < r; ++i) {
    // Ratios 6, 5, 4 give strides 4, 5, 6 here, mirroring the decoder.
    const std::uint64_t ratio = config.ratios[r - 1 - i];  // the encoder takes them in reverse
    EncoderLayer layer;
    layer.residuals = TRY(load_blocks(model, index, width[i], dilation, config));
    ++index;  // ELU
    layer.downsample = TRY(
        seanet_conv(model.sub(index++), width[i], width[i + 1], TRY(double_ratio(ratio)), ratio));
    enc.layers.push_back(std::move(layer));
  }
  ++index;  // ELU
  enc.final_conv =
      TRY(seanet_conv(model.sub(index), width[r], config.dimension, config.last_kernel_size));
  return enc;
}

Result<SEANetEncoderState> SEANetEncoder::init_state(std::size_t batch) const {
  SEANetEncoderState state;
  state.init_conv = TRY(init_conv.init_state(batch));
  for (const EncoderLayer& layer : layers) {
    SEANetEncoderState::Layer s;
    s.residuals = TRY(block_states(layer.residuals, batch));
    s.downsample = TRY(layer.downsample.init_state(batch));
    state.layers.push_back(std::move(s));
  }
  state.final_conv = TRY(final_conv.init_state(batch));
  return state;
}

// Successive chunks of one stream need the same state object, since the convolutions carry their
// context in it.
Result<Tensor> SEANetEncoder::forward(const Tensor& x, SEANetEncoderState& state) const {
  Tensor y = TRY(init_conv.forward(x, state.init_conv));
  const std::size_t n = std::min(layers.size(), state.layers.size());
  for (std::size_t i = 0; i < n; ++i) {
    y = TRY(run_blocks(layers[i].residuals, state.layers[i].residuals, std::move(y)));
    y = TRY(tensor::elu(y));
    y = TRY(layers[i].downsample.forward(y, state.layers[i].downsample));
  }
  y = TRY(tensor::elu(y));
  return final_conv.forward(y, state.final_conv);
}

// ---- decoder ----

Result<SEANetDecoder> SEANetDecoder::load(const WeightView& vb, const tovu::TovuConfig& config) {
  TRY(seanet_hop(config.ratios));
  const std::vector<std::size_t> width = TRY(widths(config));
  const std::vector<std::size_t> dilation = TRY(dilations(config));
  const std::size_t r = config.ratios.size();
  const WeightView model = vb.sub("model");

  SEANetDecoder dec;
  // Same counting as in the encoder, but a stage is ELU, upsampling, blocks: with three ratios and
  // one residual layer, children 2, 5 and 8 are the upsamplings, 3, 6 and 9 the blocks, and 11 the
  // last convolution.
  std::size_t index = 0;
  dec.init_conv =
      TRY(seanet_conv(model.sub(index++), config.dimension, width[r], config.kernel_size));
  for (std::size_t i = 0; i < r; ++i) {
    const std::uint64_t ratio = config.ratios[i];
    DecoderLayer layer;
    ++index;  // ELU
    // Widths are walked downwards: with 64, 128, 256, 512 the first stage goes from 512 to 256
    // channels. Since i < r, the index r - i - 1 cannot wrap below 0.
    layer.upsample = TRY(StreamingConvTranspose1d::load(model.sub(index++), width[r - i],
                                                        width[r - i - 1], TRY(double_ratio(ratio)),
                                                        ratio, /*groups=*/1, /*bias=*/true));
    // The blocks run after the upsampling, so they use its output width.
    layer.residuals = TRY(load_blocks(model, index, width[r - i - 1], dilation, config));
    dec.layers.push_back(std::move(layer));
  }
  ++index;  // ELU
  dec.final_conv =
      TRY(seanet_conv(model.sub(index), width[0], config.channels, config.last_kernel_size));
  return dec;
}

Result<SEANetDecoderState> SEANetDecoder::init_state(std::size_t batch) const {
  SEANetDecoderState state;
  state.init_conv = TRY(init_conv.init_state(batch));
  for (const DecoderLayer& layer : layers) {
    SEANetDecoderState::Layer s;
    s.upsample = TRY(layer.upsample.init_state(batch));
    s.residuals = TRY(block_states(layer.residuals, batch));
    state.layers.push_back(std::move(s));
  }
  state.final_conv = TRY(final_conv.init_state(batch));
  return state;
}

// Each stage raises the rate before refining the result with its blocks, the reverse of the
// encoder's order.
Result<Tensor> SEANetDecoder::forward(const Tensor& x, SEANetDecoderState& state) const {
  Tensor y = TRY(init_conv.forward(x, state.init_conv));
  const std::size_t n = std::min(layers.size(), state.layers.size());
  for (std::size_t i = 0; i < n; ++i) {
    y = TRY(tensor::elu(y));
    y = TRY(layers[i].upsample.forward(y, state.layers[i].upsample));
    y = TRY(run_blocks(layers[i].residuals, state.layers[i].residuals, std::move(y)));
  }
  y = TRY(tensor::elu(y));
  return final_conv.forward(y, state.final_conv);
}

}  // namespace zorv
