// Tovu, the speech model's neural audio codec.
//
// - `TovuDecoder` turns latent frames into samples, frame by frame with a streaming state:
//   latents (1, dimension, F) -> depthwise upsampling to the SEANet rate -> codec transformer ->
//   SEANet decoder -> (1, channels, F * stride * hop); 1920 samples per 80 ms frame with the
//   built-in sizes. The caller first applies `quantizer.output_proj` to its raw latents.
// - `TovuEncoder` turns a whole recording into latent frames: SEANet encoder -> codec transformer
//   -> downsampling to the frame rate, over audio padded to whole frames.
//
// Both are read-only after loading and may be used from several threads at once; a decoder
// state belongs to one stream (one text segment) and is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "conv.h"
#include "error.h"
#include "seanet.h"
#include "tensor/tensor.h"
#include "tensor/weights.h"
#include "transformer.h"
#include "tts_config.h"

namespace zorv::tovu {

// What the codec derives from its configuration's rates, checked so that no arithmetic on them
// can divide by zero or convert an out-of-range double.
struct CodecRates {
  std::uint64_t hop = 1;     // product of the ratios: samples per SEANet step
  double seanet_rate = 0.0;  // sample_rate / hop
  bool resample = false;     // |seanet_rate - frame_rate| > 0.01
  std::uint64_t stride = 1;  // SEANet steps per latent frame (1 without resampling)
};

// The rates of a configuration, or an error for a ratio of 0, a frame rate that is not a finite
// number above 0, or (when resampling is needed) a stride below 1 or too large to build.
Result<CodecRates> codec_rates(const TovuConfig& config);

// The latent output projection: a quantizer that does not quantize.
struct DummyQuantizer {
  tensor::Tensor weight;               // (quantizer_output_dimension, quantizer_dimension, 1)
  std::optional<tensor::Tensor> bias;  // (quantizer_output_dimension), when the store holds it

  // Reads "output_proj.weight" and, only when the store has it, "output_proj.bias" under `vb`.
  static Result<DummyQuantizer> load(const tensor::WeightView& vb, std::size_t quantizer_dimension,
                                     std::size_t quantizer_output_dimension);

  // The pointwise projection (b, quantizer_dimension, F) -> (b, quantizer_output_dimension, F),
  // plus the bias when there is one.
  Result<tensor::Tensor> output_proj(const tensor::Tensor& latents) const;
};

struct TovuDecoderState {
  SEANetDecoderState seanet;
  StreamingTransformerState transformer;
  std::optional<StreamingConvTr1dState> upsample;  // when the decoder resamples
};

struct TovuDecoder {
  SEANetDecoder seanet;
  ProjectedTransformer transformer;
  DummyQuantizer quantizer;
  std::optional<StreamingConvTranspose1d> upsample;  // frame rate to SEANet rate
  std::uint64_t sample_rate = 0;
  double frame_rate = 0.0;

  // Reads "decoder", "quantizer.output_proj", "decoder_transformer" and (when resampling)
  // "upsample.convtr.weight" under `vb` (the codec prefix, "tovu" in the model). The transformer
  // layers take the tanh GELU when config.gelu is tanh, else the erf form.
  static Result<TovuDecoder> load(const tensor::WeightView& vb, const TovuConfig& config);

  // A fresh stream of batch 1: zero-filled context in every layer.
  Result<TovuDecoderState> init_state() const;

  // Projected latents (1, dimension, F), F >= 1 -> samples (1, channels, F * samples_per_frame()).
  // Frames fed one per call give the samples of all frames at once. A state whose step failed is
  // not used again.
  Result<tensor::Tensor> decode_from_latent_step(const tensor::Tensor& latents,
                                                 TovuDecoderState& state) const;

  // Samples each latent frame decodes to: stride * hop.
  std::uint64_t samples_per_frame() const { return samples_per_frame_; }

 private:
  std::uint64_t samples_per_frame_ = 1;
};

struct TovuEncoder {
  SEANetEncoder seanet;
  ProjectedTransformer transformer;
  std::optional<ConvDownsample1d> downsample;  // SEANet rate to frame rate
  std::uint64_t frame_size = 0;                // samples per latent frame

  // Reads "encoder", "encoder_transformer" and (when resampling) "downsample.conv.weight" under
  // `vb`. Refuses an inner_dim other than dimension without resampling ("a Tovu inner_dim needs a
  // downsampling, which this frame rate does not have") and a frame of 0 samples.
  static Result<TovuEncoder> load(const tensor::WeightView& vb, const TovuConfig& config);

  // Audio (batch, channels, n), n >= 1, padded with zeros to whole frames -> latents
  // (batch, latent_dim(), ceil(n / frame_size)) with the built-in sizes. Nothing survives the
  // call: the same audio always gives the same latents. The recording is run through the stacks
  // in pieces of whole frames with one stream state, which gives the result of one call over the
  // whole padded signal while keeping memory bounded by the piece, not by the recording.
  Result<tensor::Tensor> encode_to_latent(const tensor::Tensor& audio) const;

  // The latent width: inner_dim when resampling and given, else dimension.
  std::size_t latent_dim() const { return latent_dim_; }

 private:
  std::uint64_t unit_ = 1;  // samples per encoder output position: hop * stride
  std::size_t latent_dim_ = 0;
};

}  // namespace zorv::tovu
