// The flow network: a small residual MLP that maps a latent-sized input, the backbone's condition
// vector and zero, one or two time values to a latent-sized output. Its blocks are modulated
// (scaled, shifted and gated) by the sum of the condition embedding and the time embedding.
// Always 32-bit float, whatever the backbone's weight kind. Immutable after load.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "error.h"
#include "tensor/linear.h"
#include "tensor/tensor.h"
#include "tensor/weights.h"
#include "tts_config.h"

namespace zorv {

// x · (scale + 1) + shift, with broadcasting.
Result<tensor::Tensor> modulate(const tensor::Tensor& x, const tensor::Tensor& shift,
                                const tensor::Tensor& scale);

// Sinusoidal embedding of a time value over 128 checkpoint frequencies, two linear layers with a
// SiLU between them and a root-mean-square normalisation.
struct TimestepEmbedder {
  static constexpr std::size_t kFrequencies = 128;

  tensor::Linear mlp0;   // 256 -> C
  tensor::Linear mlp2;   // C -> C
  tensor::Tensor alpha;  // (C), gain of the normalisation
  tensor::Tensor freqs;  // (128)
  TimeRmsNorm norm = TimeRmsNorm::RmsVar;
  // The normalisation's divisors C and C − 1 as scalars, made once at load.
  tensor::Tensor width;
  tensor::Tensor width_minus_one;

  static Result<TimestepEmbedder> load(const tensor::WeightView& vb, std::size_t model_dim,
                                       TimeRmsNorm norm);
  // t (..., 1) -> (..., C).
  Result<tensor::Tensor> forward(const tensor::Tensor& t) const;
};

struct ResBlock {
  tensor::Tensor in_ln_weight;  // (C), layer norm eps 1e-6
  tensor::Tensor in_ln_bias;    // (C)
  tensor::Linear mlp0;          // C -> C
  tensor::Linear mlp2;          // C -> C
  tensor::Linear ada_ln;        // C -> 3C: shift, scale, gate

  static Result<ResBlock> load(const tensor::WeightView& vb, std::size_t model_dim);
  // x (..., C), y the modulation input (..., C): x + gate · mlp(modulate(in_ln(x))).
  Result<tensor::Tensor> forward(const tensor::Tensor& x, const tensor::Tensor& y) const;
  // The same with SiLU(y) already applied; the network shares it between all its layers.
  Result<tensor::Tensor> forward_activated(const tensor::Tensor& x,
                                           const tensor::Tensor& silu_y) const;
};

struct FinalLayer {
  tensor::Tensor norm_weight;  // (C) ones: the layer norm has no learnt affine part
  tensor::Tensor norm_bias;    // (C) zeros
  tensor::Linear linear;       // C -> out
  tensor::Linear ada_ln;       // C -> 2C: shift, scale

  static Result<FinalLayer> load(const tensor::WeightView& vb, std::size_t model_dim,
                                 std::size_t out_dim);
  Result<tensor::Tensor> forward(const tensor::Tensor& x, const tensor::Tensor& y) const;
  Result<tensor::Tensor> forward_activated(const tensor::Tensor& x,
                                           const tensor::Tensor& silu_y) const;
};

struct SimpleMLPAdaLN {
  std::vector<TimestepEmbedder> time_embed;  // one per time condition
  tensor::Linear cond_embed;                 // K -> C
  tensor::Linear input_proj;                 // in -> C
  std::vector<ResBlock> res_blocks;
  FinalLayer final_layer;
  std::size_t num_time_conds = 0;

  // The flow types use zero, one or two time conditions; with more, their embeddings are
  // averaged the same way.
  static Result<SimpleMLPAdaLN> load(const tensor::WeightView& vb, std::size_t in_dim,
                                     std::size_t model_dim, std::size_t out_dim,
                                     std::size_t cond_dim, std::size_t num_res_blocks,
                                     std::size_t num_time_conds, TimeRmsNorm norm);

  // c (..., K), one (..., 1) tensor per time condition, x (..., in) -> (..., out).
  Result<tensor::Tensor> forward(const tensor::Tensor& c, std::span<const tensor::Tensor> ts,
                                 const tensor::Tensor& x) const;
};

}  // namespace zorv
