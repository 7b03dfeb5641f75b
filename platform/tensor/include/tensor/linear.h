// Linear maps as layers: `Linear` with a 32-bit weight and `QLinear` with an 8-bit block weight.
// Both have the same interface, so code that differs only in the weight kind is written once,
// generic over the map type:
//
//   template <typename Lin> ... TRY(Lin::load(vb.sub("linear1"), d_model, dim_ff)) ...
//   TRY(layer.linear1.forward(x))
//
// Both read the key "weight" of shape (out, in) and, when asked for, "bias" of shape (out), and
// compute x · weightᵀ (+ bias) over the last dimension. They are immutable after loading.
#pragma once

#include <cstddef>
#include <optional>

#include "tensor/q8.h"
#include "tensor/tensor.h"
#include "tensor/weights.h"

namespace tensor {

class Linear {
 public:
  Linear() = default;
  // weight (out, in), optional bias (out); shapes are checked.
  static Result<Linear> make(Tensor weight, std::optional<Tensor> bias = std::nullopt);
  static Result<Linear> load(const WeightView& vb, std::size_t in, std::size_t out,
                             bool with_bias = false);

  Result<Tensor> forward(const Tensor& x) const;

  const Tensor& weight() const { return weight_; }
  const std::optional<Tensor>& bias() const { return bias_; }
  std::size_t in_features() const { return weight_.shape()[1]; }
  std::size_t out_features() const { return weight_.shape()[0]; }

 private:
  Tensor weight_ = Tensor::zeros({0, 0}).value();
  std::optional<Tensor> bias_;
};

class QLinear {
 public:
  QLinear() = default;
  static Result<QLinear> make(Q8Matrix weight, std::optional<Tensor> bias = std::nullopt);
  // Quantises a 32-bit map.
  static Result<QLinear> quantize(const Linear& linear);
  // Uses an already quantised "weight" of shape (out, in) when the store holds one, else reads the
  // 32-bit "weight" and quantises it.
  static Result<QLinear> load(const WeightView& vb, std::size_t in, std::size_t out,
                              bool with_bias = false);

  Result<Tensor> forward(const Tensor& x) const;

  const Q8Matrix& weight() const { return weight_; }
  const std::optional<Tensor>& bias() const { return bias_; }
  std::size_t in_features() const { return weight_.cols(); }
  std::size_t out_features() const { return weight_.rows(); }

 private:
  Q8Matrix weight_;
  std::optional<Tensor> bias_;
};

}  // namespace tensor
