// The 32-bit and 8-bit linear maps as loadable layers.
#include "tensor/linear.h"

#include "tensor/ops.h"

namespace tensor {

// Builds float and 8-bit layers whose weight and bias shapes agree, then runs each through the
// matching linear overload. Loading and quantising both end in make, so a mismatch is reported
// before a layer is returned. Weights are laid out (out, in), and forward leaves the check of the
// input's width to linear.
Result<Linear> Linear::make(Tensor weight, std::optional<Tensor> bias) {
  if (weight.rank() != 2) {
    return errors::fail("a linear map needs a weight matrix, got shape {}",
                        shape_string(weight.shape()));
  }
  // One bias value per weight row: a (3, 5) weight takes a bias of shape (3), not (5) or (1, 3).
  if (bias && bias->shape() != Shape{weight.shape()[0]}) {
    return errors::fail("a linear map with weight {} cannot take a bias of shape {}",
                        shape_string(weight.shape()), shape_string(bias->shape()));
  }
  Linear l;
  l.weight_ = std::move(weight);
  l.bias_ = std::move(bias);
  return l;
}

Result<Linear> Linear::load(const WeightView& vb, std::size_t in, std::size_t out, bool with_bias) {
  Tensor weight = TRY(vb.get({out, in}, "weight"));
  std::optional<Tensor> bias;
  if (with_bias) bias = TRY(vb.get({out}, "bias"));
  return make(std::move(weight), std::move(bias));
}

Result<Tensor> Linear::forward(const Tensor& x) const { return linear(x, weight_, bias_); }

Result<QLinear> QLinear::make(Q8Matrix weight, std::optional<Tensor> bias) {
  if (bias && bias->shape() != Shape{weight.rows()}) {
    return errors::fail("a linear map with weight {} cannot take a bias of shape {}",
                        shape_string(weight.shape()), shape_string(bias->shape()));
  }
  QLinear l;
  l.weight_ = std::move(weight);
  l.bias_ = std::move(bias);
  return l;
}

Result<QLinear> QLinear::quantize(const Linear& linear) {
  Q8Matrix w = TRY(Q8Matrix::quantize(linear.weight()));
  // Only the weight is rounded to 8 bits; the bias stays in float and is added after the product.
  return make(std::move(w), linear.bias());
}

Result<QLinear> QLinear::load(const WeightView& vb, std::size_t in, std::size_t out,
                              bool with_bias) {
  Q8Matrix weight;
  // Stored 8-bit values are preferred; without them the float weight is quantised during the load,
  // which fails if it holds a non-finite value.
  if (vb.contains_q8("weight")) {
    weight = TRY(vb.get_q8({out, in}, "weight"));
  } else {
    const Tensor w = TRY(vb.get({out, in}, "weight"));
    weight = TRY(Q8Matrix::quantize(w));
  }
  std::optional<Tensor> bias;
  if (with_bias) bias = TRY(vb.get({out}, "bias"));
  return make(std::move(weight), std::move(bias));
}

Result<Tensor> QLinear::forward(const Tensor& x) const { return linear(x, weight_, bias_); }

}  // namespace tensor
