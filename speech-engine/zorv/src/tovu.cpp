/*
 * Derives the codec's rates from its configuration, loads its two halves and runs them: latents to
 * samples step by step, and a whole recording to latents. Both loaders start from codec_rates,
 * which decides whether a resampling layer exists and how many SEANet steps a latent frame spans.
 * Decoding runs upsampling, transformer, SEANet; encoding runs the reverse order. The loaded
 * objects stay constant while running; context lives in separate state objects, so steps and
 * pieces must be fed in time order.
 */
#include "tovu.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include "tensor/ops.h"

namespace zorv::tovu {

namespace {

using tensor::Tensor;
using tensor::WeightView;

// Doubles at or above this do not convert to a 64-bit unsigned integer, and kernels of twice
// such a stride could not be built anyway.
constexpr double kMaxStride = 4503599627370496.0;  // 2^52

// Samples per piece of the encoder, rounded down to whole output positions (3840 samples, two
// frames, with the built-in sizes): a 30-second prompt then peaks at about 12 MB of working
// memory instead of the 1.2 GB of one call over the whole signal, at the same speed.
constexpr std::uint64_t kEncodePieceSamples = 4096;

// Input width and the single output width are both config.dimension, so the stack fits between the
// SEANet and the resampling layer whatever its inner width is.
Result<ProjectedTransformer> load_transformer(const WeightView& vb, const TovuConfig& config) {
  const std::array<std::size_t, 1> outputs{config.dimension};
  ProjectedTransformer t = TRY(ProjectedTransformer::load(
      vb, config.dimension, outputs, config.transformer_d_model, config.transformer_num_heads,
      config.transformer_num_layers, config.transformer_context, config.transformer_max_period,
      config.transformer_dim_feedforward));
  // Loading leaves the layers on the erf form, so the configured choice has to be applied after
  // it.
  t.set_gelu(config.gelu == Gelu::Tanh ? Gelu::Tanh : Gelu::Erf);
  return t;
}

Result<Tensor> first_output(Result<std::vector<Tensor>> outputs) {
  std::vector<Tensor> list = TRY(std::move(outputs));
  if (list.empty()) return errors::fail("the Tovu transformer gave no output");
  return std::move(list.front());
}

}  // namespace

// The hop comes first because the divisions need it, and seanet_hop refuses a ratio of 0. For
// 24000 samples per second, a hop of 120 and 12.5 frames per second, the SEANet rate is 200,
// resampling is on and the stride is 200 / 12.5 = 16.
Result<CodecRates> codec_rates(const TovuConfig& config) {
  CodecRates rates;
  rates.hop = TRY(seanet_hop(config.ratios));
  if (!(std::isfinite(config.frame_rate) && config.frame_rate > 0.0)) {
    return errors::fail("the config's Tovu frame_rate {} must be a finite number above 0",
                        config.frame_rate);
  }
  rates.seanet_rate = static_cast<double>(config.sample_rate) / static_cast<double>(rates.hop);
  rates.resample = std::fabs(rates.seanet_rate - config.frame_rate) > 0.01;
  if (rates.resample) {
    const double stride = rates.seanet_rate / config.frame_rate;
    // The negated comparison would refuse a NaN too, and the upper bound below also catches an
    // infinite quotient from a tiny frame rate, so the cast to an integer stays in range.
    if (!(stride >= 1.0)) {
      return errors::fail(
          "the config's Tovu frame_rate {} is above its SEANet rate {} (sample_rate {} over a hop "
          "of {}): the resampling stride {} must be at least 1",
          config.frame_rate, rates.seanet_rate, config.sample_rate, rates.hop, stride);
    }
    if (!(stride < kMaxStride)) {
      return errors::fail(
          "the config's Tovu frame_rate {} is too far below its SEANet rate {}: a resampling "
          "stride of {} is too large",
          config.frame_rate, rates.seanet_rate, stride);
    }
    rates.stride = static_cast<std::uint64_t>(stride);  // truncated toward zero
  }
  return rates;
}

// ---- quantizer ----

Result<DummyQuantizer> DummyQuantizer::load(const WeightView& vb, std::size_t quantizer_dimension,
                                            std::size_t quantizer_output_dimension) {
  const WeightView proj = vb.sub("output_proj");
  DummyQuantizer q;
  q.weight = TRY(proj.get({quantizer_output_dimension, quantizer_dimension, 1}, "weight"));
  if (proj.contains("bias")) q.bias = TRY(proj.get({quantizer_output_dimension}, "bias"));
  return q;
}

// The kernel has width 1, so an output frame depends on its own latent frame alone and no
// streaming state is needed.
Result<Tensor> DummyQuantizer::output_proj(const Tensor& latents) const {
  return tensor::conv1d(latents, weight, bias, {1, 1, 1});
}

// ---- decoder ----

Result<TovuDecoder> TovuDecoder::load(const WeightView& vb, const TovuConfig& config) {
  const CodecRates rates = TRY(codec_rates(config));
  TovuDecoder dec;
  dec.seanet = TRY(SEANetDecoder::load(vb.sub("decoder"), config));
  dec.quantizer = TRY(DummyQuantizer::load(vb.sub("quantizer"), config.quantizer_dimension,
                                           config.quantizer_output_dimension));
  dec.transformer = TRY(load_transformer(vb.sub("decoder_transformer"), config));
  if (rates.resample) {
    // One filter per channel; kernel - stride = stride positions are held back between frames.
    dec.upsample =
        TRY(StreamingConvTranspose1d::load(vb.sub("upsample"), config.dimension, config.dimension,
                                           2 * rates.stride, rates.stride, config.dimension,
                                           /*bias=*/false));
  }
  dec.sample_rate = config.sample_rate;
  dec.frame_rate = config.frame_rate;
  // Dividing detects a product beyond 64 bits without computing it; hop is at least 1 here, so the
  // division is defined.
  if (rates.stride > UINT64_MAX / rates.hop) {
    return errors::fail("the config's Tovu frames of {} SEANet steps of {} samples are too long",
                        rates.stride, rates.hop);
  }
  dec.samples_per_frame_ = rates.stride * rates.hop;
  return dec;
}

Result<TovuDecoderState> TovuDecoder::init_state() const {
  TovuDecoderState state;
  if (upsample) state.upsample = TRY(upsample->init_state(1));
  state.seanet = TRY(seanet.init_state(1));
  state.transformer = TRY(transformer.init_state(1));
  return state;
}

Result<Tensor> TovuDecoder::decode_from_latent_step(const Tensor& latents,
                                                    TovuDecoderState& state) const {
  if (latents.rank() != 3 || latents.shape()[2] == 0) {
    return errors::fail(
        "a Tovu decoding step takes latents (1, channels, frames) of at least one "
        "frame, not {}",
        tensor::shape_string(latents.shape()));
  }
  Tensor x = latents;
  // With a stride of 16, one latent frame becomes 16 positions for the transformer. Each stage
  // advances its own state as it runs, so an error in a later stage leaves the earlier ones a step
  // ahead.
  if (upsample && state.upsample) x = TRY(upsample->forward(latents, *state.upsample));
  const Tensor y = TRY(first_output(transformer.forward(x, state.transformer)));
  return seanet.forward(y, state.seanet);
}

// ---- encoder ----

Result<TovuEncoder> TovuEncoder::load(const WeightView& vb, const TovuConfig& config) {
  const CodecRates rates = TRY(codec_rates(config));
  // The downsampling layer is where the width changes from dimension to inner_dim; without that
  // layer a different inner_dim could not take effect.
  if (!rates.resample && config.inner_dim && *config.inner_dim != config.dimension) {
    return errors::fail(
        "a Tovu inner_dim needs a downsampling, which this frame rate does not have");
  }
  // Rounded to the nearest integer, halves away from zero.
  const double frame = std::round(static_cast<double>(config.sample_rate) / config.frame_rate);
  if (!(frame >= 1.0 && frame < kMaxStride)) {
    return errors::fail(
        "the config's Tovu sample_rate {} at a frame_rate of {} gives frames of {} samples, which "
        "cannot be encoded",
        config.sample_rate, config.frame_rate, frame);
  }
  if (rates.stride > UINT64_MAX / rates.hop) {
    return errors::fail("the config's Tovu frames of {} SEANet steps of {} samples are too long",
                        rates.stride, rates.hop);
  }

  TovuEncoder enc;
  enc.seanet = TRY(SEANetEncoder::load(vb.sub("encoder"), config));
  enc.transformer = TRY(load_transformer(vb.sub("encoder_transformer"), config));
  enc.latent_dim_ = config.dimension;
  if (rates.resample) {
    enc.latent_dim_ = config.inner_dim.value_or(config.dimension);
    enc.downsample =
        TRY(ConvDownsample1d::load(vb.sub("downsample"), rates.stride, config.dimension,
                                   enc.latent_dim_, config.downsample_channel_wise));
  }
  enc.frame_size = static_cast<std::uint64_t>(frame);
  enc.unit_ = rates.stride * rates.hop;
  return enc;
}

Result<Tensor> TovuEncoder::encode_to_latent(const Tensor& audio) const {
  if (audio.rank() != 3) {
    return errors::fail("the Tovu encoder takes audio (batch, channels, samples), not {}",
                        tensor::shape_string(audio.shape()));
  }
  const std::size_t batch = audio.shape()[0], channels = audio.shape()[1];
  const std::size_t n = audio.shape()[2];
  if (n == 0) return errors::fail("cannot encode an empty signal: it has no samples");
  if (frame_size == 0) return errors::fail("the Tovu encoder is not loaded");

  // The smallest multiple of the frame size that holds the signal.
  const std::uint64_t frames = (n - 1) / frame_size + 1;
  // The ceiling division relies on n being at least 1: 2000 samples with frames of 1920 give 1999
  // / 1920 + 1 = 2 frames, hence a target of 3840.
  if (frames > UINT64_MAX / frame_size) {
    return errors::fail("a signal of {} samples is too long to encode", n);
  }
  const std::uint64_t target = frames * frame_size;

  // Pieces of whole encoder output positions run exactly as one call over the padded signal; the
  // last piece takes whatever remains, so it is never shorter than a piece.
  const std::uint64_t piece = unit_ * std::max<std::uint64_t>(1, kEncodePieceSamples / unit_);
  // These states are made once, outside the loop, so that context flows from piece to piece; fresh
  // ones inside it would restart the stacks from empty context at each seam.
  SEANetEncoderState seanet_state = TRY(seanet.init_state(batch));
  StreamingTransformerState transformer_state = TRY(transformer.init_state(batch));
  std::optional<StreamingConv1dState> downsample_state;
  if (downsample) downsample_state = TRY(downsample->init_state(batch));

  std::vector<Tensor> outputs;
  for (std::uint64_t at = 0; at < target;) {
    const std::uint64_t rest = target - at;
    // A remainder shorter than a piece is taken along with the current one. With pieces of 3840, a
    // target of 13440 splits into 3840, 3840 and 5760, while a target of 1920 runs as one short
    // piece; the min keeps the subtraction from wrapping there.
    const std::uint64_t len = rest - std::min(rest, piece) < piece ? rest : piece;
    Tensor x;
    if (at + len <= n) {
      x = TRY(audio.narrow(2, at, len));
    } else {
      // Zeros past the end of the signal.
      x = TRY(Tensor::zeros({batch, channels, len}));
      // A piece that starts at or past n stays zero; the test also keeps n - at from wrapping.
      if (at < n) TRYV(x.write_slice(2, 0, TRY(audio.narrow(2, at, n - at))));
    }
    Tensor y = TRY(seanet.forward(x, seanet_state));
    y = TRY(first_output(transformer.forward(y, transformer_state)));
    if (downsample) y = TRY(downsample->forward(y, *downsample_state));
    outputs.push_back(std::move(y));
    at += len;
  }
  if (outputs.size() == 1) return std::move(outputs.front());
  return tensor::cat(outputs, 2);
}

}  // namespace zorv::tovu
