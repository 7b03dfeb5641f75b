// The flow language model: the streaming backbone, the text conditioner and the fixed non-text
// condition, the flow network and the small projections and latent statistics around them.
//
// Per 80 ms frame the engine runs the backbone one position further and hands its output (after
// `out_norm`) to `sample_from`, which returns the next audio latent and an end-of-speech logit:
// the latent is drawn from noise by integrating the flow network over a fixed time grid, or by
// one direct evaluation, depending on the flow type.
//
// Only the backbone depends on the weight kind (32-bit or 8-bit linear maps), so everything else
// lives in the non-template `FlowLMBase`; `FlowLM<Lin>` adds the backbone.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "conditioners.h"
#include "error.h"
#include "flow_rng.h"
#include "mlp.h"
#include "tensor/linear.h"
#include "tensor/ops.h"
#include "tensor/tensor.h"
#include "tensor/weights.h"
#include "tokenizer_iface.h"
#include "transformer.h"
#include "tts_config.h"

namespace zorv::flow_lm {

// How many time values the flow network takes under a flow type: 2, 1, 0, 0.
std::size_t num_time_conditions(FlowType type);

// A tensor of `shape` with its last dimension replaced by 1 ((1) for an empty shape), all t.
Result<tensor::Tensor> time_condition(const tensor::Shape& shape, float t);

// Integrates the flow network `net` from the noise x0 (B, L) under the condition c (B, K) with
// `steps` steps (ignored by the one-evaluation types); returns the latent (B, L). Generic over the
// network so that the integration rules can be checked against a recording stand-in.
template <typename Net>
Result<tensor::Tensor> decode(FlowType type, const Net& net, const tensor::Tensor& c,
                              const tensor::Tensor& x0, std::size_t steps) {
  using tensor::Tensor;
  if (type == FlowType::Drifting) return net.forward(c, std::span<const Tensor>{}, x0);
  if (type == FlowType::Pointwise) {
    return tensor::add(x0, TRY(net.forward(c, std::span<const Tensor>{}, x0)));
  }
  Tensor x = x0;
  if (steps == 0) return x;
  const auto n = static_cast<float>(steps);
  const float dt = 1.0f / n;
  const std::size_t arity = num_time_conditions(type);
  // A step's end time is the next step's start time, (float) (i + 1) / (float) n either way.
  Tensor start = TRY(time_condition(x0.shape(), 0.0f));
  for (std::size_t i = 0; i < steps; ++i) {
    Tensor end = TRY(time_condition(x0.shape(), static_cast<float>(i + 1) / n));
    const std::array<Tensor, 2> ts{start, end};
    const Tensor v = TRY(net.forward(c, std::span<const Tensor>(ts.data(), arity), x));
    x = TRY(tensor::add(x, TRY(tensor::scale(v, dt))));
    start = std::move(end);
  }
  return x;
}

// Everything of the flow language model but the backbone.
struct FlowLMBase {
  LUTConditioner conditioner;                      // text token embeddings (1, n, D)
  std::optional<tensor::Tensor> summed_condition;  // (1, 1, D), added to every frame input
  SimpleMLPAdaLN flow_net;                         // L -> L, condition width K
  tensor::Tensor emb_std;                // (L): latent × emb_std + emb_mean is the codec's
  tensor::Tensor emb_mean;               // (L)  latent space
  tensor::Tensor bos_emb;                // (L): the input latent of a segment's first frame
  tensor::Linear input_linear;           // L -> D, no bias
  LayerNorm out_norm;                    // over D, eps 1e-5
  std::optional<tensor::Linear> z_proj;  // D -> K, when the configuration gives z_dim
  tensor::Linear out_eos;                // K -> 1, with bias
  std::size_t ldim = 0;                  // L
  FlowType flow_type = FlowType::Lsd;

  // x the backbone output after `out_norm` (B, D), `batch` B, `steps` the decoding steps. Draws
  // exactly B × L noise values, row by row, after the end-of-speech logit and before the flow
  // network runs. Returns the latent (B, 1, L) and the raw end-of-speech logit (B, 1).
  template <Rng R>
  Result<std::pair<tensor::Tensor, tensor::Tensor>> sample_from(const tensor::Tensor& x,
                                                                std::size_t batch,
                                                                std::size_t steps, R& rng) const {
    auto [c, eos] = TRY(condition_and_eos(x));
    std::vector<float> noise = TRY(noise_buffer(batch));
    for (float& value : noise) value = rng.sample();
    const tensor::Tensor x0 = TRY(tensor::Tensor::from_vector(std::move(noise), {batch, ldim}));
    const tensor::Tensor latent = TRY(decode(flow_type, flow_net, c, x0, steps));
    return std::pair{TRY(latent.reshape({batch, 1, ldim})), std::move(eos)};
  }

  // The flow network's condition c (B, K) and the end-of-speech logit (B, 1) of x (B, D).
  Result<std::pair<tensor::Tensor, tensor::Tensor>> condition_and_eos(
      const tensor::Tensor& x) const;

 protected:
  // The conditioner, the summed condition and the flow network, in that order.
  Status load_conditioning(const tensor::WeightView& vb, const TTSConfig& config,
                           std::unique_ptr<Tokenizer> tokenizer, const ConditionValues& values);
  // The latent statistics and the projections around the backbone, in checkpoint order.
  Status load_projections(const tensor::WeightView& vb, const TTSConfig& config);

 private:
  // Room for B × L noise values, its size checked before anything is allocated.
  Result<std::vector<float>> noise_buffer(std::size_t batch) const;
};

template <typename Lin>
struct FlowLM : FlowLMBase {
  StreamingTransformer<Lin> transformer;  // the backbone, width D

  // Reads everything under `flow_lm` of the store's root view `vb`. The text conditioner keeps
  // `tokenizer`; `values` gives the non-text conditions (their defaults when absent).
  static Result<FlowLM> load(const tensor::WeightView& vb, const TTSConfig& config,
                             std::unique_ptr<Tokenizer> tokenizer, const ConditionValues& values);
};

extern template struct FlowLM<tensor::Linear>;
extern template struct FlowLM<tensor::QLinear>;

}  // namespace zorv::flow_lm
