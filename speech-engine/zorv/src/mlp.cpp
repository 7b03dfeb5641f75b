/*
 * Computes the flow network's output from a latent, a condition and a list of times.
 * SimpleMLPAdaLN::forward projects the latent to the model width, adds the mean time embedding to
 * the embedded condition, and lets that sum steer each residual block and the final layer through
 * modulate. The blocks run in load order, each on the previous one's output, and the final layer
 * maps to the output width. Loading fixes how many times a call must pass.
 */
#include "mlp.h"

#include <limits>
#include <utility>

#include "tensor/ops.h"

namespace zorv {

using tensor::Linear;
using tensor::Tensor;
using tensor::WeightView;

namespace {

constexpr float kTimeNormEps = 1e-5f;
constexpr float kLayerNormEps = 1e-6f;

// The three equal parts (shift, scale and gate, or the first two of them) of a modulation along
// its last dimension, as views.
Result<Tensor> part(const Tensor& m, std::size_t index, std::size_t width) {
  // With width 512, index 2 covers channels 1024 to 1535.
  return m.narrow(-1, index * width, width);
}

}  // namespace

// The result is x * (1 + scale) + shift, so a zero shift and scale leave x as it is.
Result<Tensor> modulate(const Tensor& x, const Tensor& shift, const Tensor& scale) {
  const Tensor gain = TRY(tensor::offset(scale, 1.0f));
  const Tensor scaled = TRY(tensor::mul(x, gain));
  return tensor::add(scaled, shift);
}

Result<TimestepEmbedder> TimestepEmbedder::load(const WeightView& vb, std::size_t model_dim,
                                                TimeRmsNorm norm) {
  const WeightView mlp = vb.sub("mlp");
  TimestepEmbedder e;
  e.mlp0 = TRY(Linear::load(mlp.sub(0), 2 * kFrequencies, model_dim, true));
  e.mlp2 = TRY(Linear::load(mlp.sub(2), model_dim, model_dim, true));
  e.alpha = TRY(mlp.sub(3).get({model_dim}, "alpha"));
  e.freqs = TRY(vb.get({kFrequencies}, "freqs"));
  e.norm = norm;
  const auto width = static_cast<float>(model_dim);
  // Both divisors are rank-0 tensors made once at load, so forward can divide by them through
  // broadcasting.
  e.width = TRY(Tensor::full({}, width));
  e.width_minus_one = TRY(Tensor::full({}, width - 1.0f));
  return e;
}

Result<Tensor> TimestepEmbedder::forward(const Tensor& t) const {
  const Tensor a = TRY(tensor::mul(t, freqs));                                        // (..., 128)
  // Cosines come first; mlp0's weights fit this order of its inputs, so swapping the halves would
  // change the result.
  const Tensor s = TRY(tensor::cat({TRY(tensor::cos(a)), TRY(tensor::sin(a))}, -1));  // (..., 256)
  const Tensor h = TRY(mlp2.forward(TRY(tensor::silu(TRY(mlp0.forward(s))))));        // (..., C)
  Tensor r;
  // For h = (3, 1) the Rms branch gives r = (9 + 1) / 2 = 5; the other has mean 2 and deviations 1
  // and -1, so r = 2 / 1 = 2.
  if (norm == TimeRmsNorm::Rms) {
    r = TRY(tensor::div(TRY(tensor::sum(TRY(tensor::sqr(h)), -1)), width));
  } else {
    // Only the variance is taken about the mean; the unshifted h is what gets scaled.
    const Tensor mu = TRY(tensor::div(TRY(tensor::sum(h, -1)), width));
    const Tensor dev = TRY(tensor::sub(h, mu));
    r = TRY(tensor::div(TRY(tensor::sum(TRY(tensor::sqr(dev)), -1)), width_minus_one));
  }
  // The epsilon sits inside the root: an h of zeros has r = 0 and is multiplied by about 316, not
  // by infinity.
  const Tensor inv = TRY(tensor::rsqrt(TRY(tensor::offset(r, kTimeNormEps))));
  return tensor::mul(TRY(tensor::mul(h, inv)), alpha);
}

Result<ResBlock> ResBlock::load(const WeightView& vb, std::size_t model_dim) {
  ResBlock b;
  const WeightView ln = vb.sub("in_ln");
  b.in_ln_weight = TRY(ln.get({model_dim}, "weight"));
  b.in_ln_bias = TRY(ln.get({model_dim}, "bias"));
  const WeightView mlp = vb.sub("mlp");
  b.mlp0 = TRY(Linear::load(mlp.sub(0), model_dim, model_dim, true));
  b.mlp2 = TRY(Linear::load(mlp.sub(2), model_dim, model_dim, true));
  // SimpleMLPAdaLN::load bounds the width first, so the tripled size cannot wrap on that path.
  b.ada_ln = TRY(Linear::load(vb.sub("adaLN_modulation").sub(1), model_dim, 3 * model_dim, true));
  return b;
}

Result<Tensor> ResBlock::forward(const Tensor& x, const Tensor& y) const {
  // forward_activated expects SiLU already applied; handing its silu_y to this method would apply
  // it twice.
  return forward_activated(x, TRY(tensor::silu(y)));
}

Result<Tensor> ResBlock::forward_activated(const Tensor& x, const Tensor& silu_y) const {
  const std::size_t c = TRY(x.dim(-1));
  const Tensor m = TRY(ada_ln.forward(silu_y));  // (..., 3C)
  const Tensor normed = TRY(tensor::layer_norm(x, in_ln_weight, in_ln_bias, kLayerNormEps));
  // The first C channels of m are the shift, the next C the scale, and the last C the gate used
  // below.
  Tensor h = TRY(modulate(normed, TRY(part(m, 0, c)), TRY(part(m, 1, c))));
  h = TRY(mlp2.forward(TRY(tensor::silu(TRY(mlp0.forward(h))))));
  // A gate of zero makes the block return x unchanged, since only the branch is gated.
  return tensor::add(x, TRY(tensor::mul(TRY(part(m, 2, c)), h)));
}

Result<FinalLayer> FinalLayer::load(const WeightView& vb, std::size_t model_dim,
                                    std::size_t out_dim) {
  FinalLayer f;
  // These are constants, not stored weights: the normalisation has no learnt scale or bias of its
  // own, so shift and gain come only from the modulation.
  f.norm_weight = TRY(Tensor::full({model_dim}, 1.0f));
  f.norm_bias = TRY(Tensor::zeros({model_dim}));
  f.linear = TRY(Linear::load(vb.sub("linear"), model_dim, out_dim, true));
  f.ada_ln = TRY(Linear::load(vb.sub("adaLN_modulation").sub(1), model_dim, 2 * model_dim, true));
  return f;
}

Result<Tensor> FinalLayer::forward(const Tensor& x, const Tensor& y) const {
  return forward_activated(x, TRY(tensor::silu(y)));
}

Result<Tensor> FinalLayer::forward_activated(const Tensor& x, const Tensor& silu_y) const {
  const std::size_t c = TRY(x.dim(-1));
  const Tensor m = TRY(ada_ln.forward(silu_y));  // (..., 2C)
  const Tensor normed = TRY(tensor::layer_norm(x, norm_weight, norm_bias, kLayerNormEps));
  // Unlike a block, this has no gate and no residual sum, so the output may differ in width from
  // x.
  return linear.forward(TRY(modulate(normed, TRY(part(m, 0, c)), TRY(part(m, 1, c)))));
}

Result<SimpleMLPAdaLN> SimpleMLPAdaLN::load(const WeightView& vb, std::size_t in_dim,
                                            std::size_t model_dim, std::size_t out_dim,
                                            std::size_t cond_dim, std::size_t num_res_blocks,
                                            std::size_t num_time_conds, TimeRmsNorm norm) {
  // The modulation layers are 3C wide; a width that cannot be tripled is no real network.
  if (model_dim > std::numeric_limits<std::size_t>::max() / 3) {
    return errors::fail("a flow net of width {} is too large", model_dim);
  }
  SimpleMLPAdaLN net;
  const WeightView time_vb = vb.sub("time_embed");
  for (std::size_t i = 0; i < num_time_conds; ++i) {
    net.time_embed.push_back(TRY(TimestepEmbedder::load(time_vb.sub(i), model_dim, norm)));
  }
  net.cond_embed = TRY(Linear::load(vb.sub("cond_embed"), cond_dim, model_dim, true));
  net.input_proj = TRY(Linear::load(vb.sub("input_proj"), in_dim, model_dim, true));
  const WeightView blocks_vb = vb.sub("res_blocks");
  for (std::size_t k = 0; k < num_res_blocks; ++k) {
    net.res_blocks.push_back(TRY(ResBlock::load(blocks_vb.sub(k), model_dim)));
  }
  net.final_layer = TRY(FinalLayer::load(vb.sub("final_layer"), model_dim, out_dim));
  net.num_time_conds = num_time_conds;
  return net;
}

Result<Tensor> SimpleMLPAdaLN::forward(const Tensor& c, std::span<const Tensor> ts,
                                       const Tensor& x) const {
  // Loading made exactly num_time_conds embedders, so this check also keeps the indexing of
  // time_embed in range.
  if (ts.size() != num_time_conds) {
    return errors::fail("the flow net takes {} time conditions, got {}", num_time_conds, ts.size());
  }
  Tensor h = TRY(input_proj.forward(x));
  const Tensor cond = TRY(cond_embed.forward(c));
  // With no times, the embedded condition alone drives the modulation.
  Tensor y = cond;
  if (!ts.empty()) {
    Tensor e = TRY(time_embed[0].forward(ts[0]));
    for (std::size_t i = 1; i < ts.size(); ++i) {
      e = TRY(tensor::add(e, TRY(time_embed[i].forward(ts[i]))));
    }
    // The mean of the embeddings; a single one is its own mean.
    if (ts.size() > 1) e = TRY(tensor::scale(e, 1.0f / static_cast<float>(ts.size())));
    y = TRY(tensor::add(e, cond));
  }
  // Every layer modulates from SiLU(y): computed once for all of them.
  const Tensor silu_y = TRY(tensor::silu(y));
  for (const ResBlock& block : res_blocks) h = TRY(block.forward_activated(h, silu_y));
  return final_layer.forward_activated(h, silu_y);
}

}  // namespace zorv
