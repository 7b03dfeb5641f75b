/*
 * Loads the parts of the flow language model around its backbone and prepares the inputs of a
 * sampling step. FlowLM::load runs load_conditioning, the backbone and load_projections in turn,
 * and the first failure ends the load with its error. When sampling, condition_and_eos and
 * noise_buffer run before decode, which needs a condition of the width the flow network was loaded
 * with.
 */
#include "flow_lm.h"

#include <limits>
#include <new>

namespace zorv::flow_lm {

using tensor::Linear;
using tensor::Tensor;
using tensor::WeightView;

std::size_t num_time_conditions(FlowType type) {
  switch (type) {
    case FlowType::Lsd: return 2;
    case FlowType::FlowMatching: return 1;
    case FlowType::Drifting:
    case FlowType::Pointwise: return 0;
  }
  return 0;
}

Result<Tensor> time_condition(const tensor::Shape& shape, float t) {
  tensor::Shape out = shape.empty() ? tensor::Shape{1} : shape;
  // A latent shape (2, 32) gives (2, 1), one time per row.
  out.back() = 1;
  return Tensor::full(std::move(out), t);
}

Result<std::pair<Tensor, Tensor>> FlowLMBase::condition_and_eos(const Tensor& x) const {
  // Without z_proj the condition is x itself, so K equals D, and the end-of-speech head reads the
  // same c as the flow network.
  Tensor c = z_proj ? TRY(z_proj->forward(x)) : x;
  Tensor eos = TRY(out_eos.forward(c));
  return std::pair{std::move(c), std::move(eos)};
}

Result<std::vector<float>> FlowLMBase::noise_buffer(std::size_t batch) const {
  // Dividing tests the product without forming it; a zero ldim is let through first because it
  // cannot be a divisor.
  if (ldim != 0 && batch > std::numeric_limits<std::size_t>::max() / ldim) {
    return errors::fail("cannot draw noise for a batch of {} latents of width {}", batch, ldim);
  }
  std::vector<float> noise;
  try {
    // A count that fits size_t may still exceed what a vector or memory can hold; the throw
    // becomes an error Result.
    noise.resize(batch * ldim);
  } catch (const std::exception&) {
    return errors::fail("cannot draw noise for a batch of {} latents of width {}", batch, ldim);
  }
  return noise;
}

Status FlowLMBase::load_conditioning(const WeightView& vb, const TTSConfig& config,
                                     std::unique_ptr<Tokenizer> tokenizer,
                                     const ConditionValues& values) {
  const flow_lm::FlowLMConfig& c = config.flow_lm;
  conditioner = TRY(LUTConditioner::load(vb.sub("conditioner"), c.n_bins, std::move(tokenizer),
                                         c.lut_dim, c.lut_rank, c.d_model));
  summed_condition =
      TRY(load_summed_conditions(vb.sub("condition_provider").sub("conditioners"), config, values));
  // The number of times comes from the same function decode uses, so the network's check on it
  // holds.
  flow_net = TRY(SimpleMLPAdaLN::load(vb.sub("flow_net"), c.ldim, c.flow_dim, c.ldim,
                                      c.z_dim.value_or(c.d_model), c.flow_depth,
                                      num_time_conditions(c.flow_type), c.time_rms_norm));
  return {};
}

Status FlowLMBase::load_projections(const WeightView& vb, const TTSConfig& config) {
  const flow_lm::FlowLMConfig& c = config.flow_lm;
  const std::size_t d = c.d_model;
  const std::size_t l = c.ldim;
  emb_std = TRY(vb.get({l}, "emb_std"));
  emb_mean = TRY(vb.get({l}, "emb_mean"));
  bos_emb = TRY(vb.get({l}, "bos_emb"));
  input_linear = TRY(Linear::load(vb.sub("input_linear"), l, d));
  out_norm = TRY(LayerNorm::load(vb.sub("out_norm"), d, 1e-5f));
  if (c.z_dim) {
    z_proj = TRY(Linear::load(vb.sub("z_proj"), d, *c.z_dim));
  } else {
    // A leftover projection would be applied by condition_and_eos, which tests only its presence.
    z_proj.reset();
  }
  out_eos = TRY(Linear::load(vb.sub("out_eos"), c.z_dim.value_or(d), 1, true));
  ldim = l;
  flow_type = c.flow_type;
  return {};
}

template <typename Lin>
Result<FlowLM<Lin>> FlowLM<Lin>::load(const WeightView& vb, const TTSConfig& config,
                                      std::unique_ptr<Tokenizer> tokenizer,
                                      const ConditionValues& values) {
  const WeightView p = vb.sub("flow_lm");
  const flow_lm::FlowLMConfig& c = config.flow_lm;
  FlowLM model;
  TRYV(model.load_conditioning(p, config, std::move(tokenizer), values));
  model.transformer = TRY(StreamingTransformer<Lin>::load(
      p.sub("transformer"), c.d_model, c.num_heads, AttentionOptions{c.attn_dim, c.num_kv_heads},
      c.num_layers, /*layer_scale=*/false, c.dim_feedforward, c.max_period, std::nullopt,
      /*backbone_kind=*/true));
  model.transformer.set_gelu(config.resolve_gelu(c.gelu));
  TRYV(model.load_projections(p, config));
  return model;
}

// The body of load is visible only here, so a further weight kind needs its own line.
template struct FlowLM<tensor::Linear>;
template struct FlowLM<tensor::QLinear>;

}  // namespace zorv::flow_lm
