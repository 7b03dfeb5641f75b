// Interleaved rotary position embedding: each adjacent channel pair (2i, 2i + 1) of a head is
// rotated by the angle f_i · position, with f_i = 1 / max_period^(i / half). Keys are stored after
// rotation, so positions keep counting across calls through the offset of each call's tables.
#pragma once

#include <cstddef>
#include <utility>

#include "error.h"
#include "tensor/tensor.h"

namespace zorv {

struct RotaryEmbedding {
  // (t, dim / 2) tables of the t positions offset .. offset + t - 1 of one call.
  tensor::Tensor cos;
  tensor::Tensor sin;

  // The tables for `t` positions starting at stream position `offset`, in f32 arithmetic.
  static Result<RotaryEmbedding> make(std::size_t dim, std::size_t offset, std::size_t t,
                                      float max_period);

  // Rotates x (batch, t, heads, dim); dim must be twice the tables' width.
  Result<tensor::Tensor> rotate(const tensor::Tensor& x) const;
  // Rotates queries and keys, each (batch, t, heads, dim), with the same tables.
  Result<std::pair<tensor::Tensor, tensor::Tensor>> forward(const tensor::Tensor& q,
                                                            const tensor::Tensor& k) const;
};

}  // namespace zorv
