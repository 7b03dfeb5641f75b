/*
 * Scales a residual branch by one learnt factor per channel, broadcast over the leading
 * dimensions.
 */
#include "layer_scale.h"

#include "tensor/ops.h"

namespace zorv {

Result<LayerScale> LayerScale::load(const tensor::WeightView& vb, std::size_t dim) {
  return LayerScale{TRY(vb.get({dim}, "scale"))};
}

Result<tensor::Tensor> LayerScale::forward(const tensor::Tensor& x) const {
  return tensor::mul(x, scale);
}

}  // namespace zorv
