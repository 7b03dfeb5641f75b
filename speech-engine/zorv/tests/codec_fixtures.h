// Codec configurations for the codec tests and the codec benchmark: the built-in english sizes
// and a small codec of the same shape that runs in microseconds.
#pragma once

#include <memory>

#include "tensor/weights.h"
#include "tts_config.h"

namespace zorv::testing {

// The codec section of the built-in english configuration, as the engine maps it (its
// transformer context 250 becomes 249).
inline tovu::TovuConfig english_codec() {
  tovu::TovuConfig c;
  c.channels = 1;
  c.sample_rate = 24000;
  c.frame_rate = 12.5;
  c.dimension = 512;
  c.quantizer_dimension = 32;
  c.quantizer_output_dimension = 512;
  c.n_filters = 64;
  c.n_residual_layers = 1;
  c.ratios = {6, 5, 4};
  c.kernel_size = 7;
  c.last_kernel_size = 3;
  c.residual_kernel_size = 3;
  c.dilation_base = 2;
  c.compress = 2;
  c.transformer_d_model = 512;
  c.transformer_num_heads = 8;
  c.transformer_num_layers = 2;
  c.transformer_layer_scale = 0.01;
  c.transformer_context = 249;
  c.transformer_max_period = 10000.0f;
  c.transformer_dim_feedforward = 2048;
  c.downsample_channel_wise = false;
  c.inner_dim = 32;
  c.gelu = Gelu::Tanh;
  return c;
}

// Hop 6 (ratios 3, 2) at 600 Hz and 25 frames per second: seanet rate 100, stride 4, frames of
// 24 samples.
inline tovu::TovuConfig small_codec() {
  tovu::TovuConfig c;
  c.channels = 1;
  c.sample_rate = 600;
  c.frame_rate = 25.0;
  c.dimension = 8;
  c.quantizer_dimension = 4;
  c.quantizer_output_dimension = 8;
  c.n_filters = 2;
  c.n_residual_layers = 2;
  c.ratios = {3, 2};
  c.kernel_size = 5;
  c.last_kernel_size = 3;
  c.residual_kernel_size = 3;
  c.dilation_base = 2;
  c.compress = 2;
  c.transformer_d_model = 8;
  c.transformer_num_heads = 2;
  c.transformer_num_layers = 2;
  c.transformer_layer_scale = 0.01;
  c.transformer_context = 6;
  c.transformer_max_period = 10000.0f;
  c.transformer_dim_feedforward = 16;
  c.downsample_channel_wise = false;
  c.inner_dim = 4;
  c.gelu = Gelu::Tanh;
  return c;
}

inline std::shared_ptr<tensor::RecordingWeightStore> random_store(std::uint64_t seed = 3) {
  tensor::RecordingWeightStore::Options options;
  options.seed = seed;
  return std::make_shared<tensor::RecordingWeightStore>(options);
}

}  // namespace zorv::testing
