// A learnt per-channel scale on a residual branch of the codec's transformer layers.
#pragma once

#include <cstddef>

#include "error.h"
#include "tensor/tensor.h"
#include "tensor/weights.h"

namespace zorv {

struct LayerScale {
  tensor::Tensor scale;  // (dim)

  // Reads "scale" of shape (dim) under `vb`.
  static Result<LayerScale> load(const tensor::WeightView& vb, std::size_t dim);

  // x (..., dim) times the scale, channel by channel.
  Result<tensor::Tensor> forward(const tensor::Tensor& x) const;
};

}  // namespace zorv
