#include "rope.h"

#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

#include "tensor/ops.h"

namespace zorv {

Result<RotaryEmbedding> RotaryEmbedding::make(std::size_t dim, std::size_t offset, std::size_t t,
                                              float max_period) {
  const std::size_t half = dim / 2;
  std::vector<float> freqs(half);
  for (std::size_t i = 0; i < half; ++i) {
    freqs[i] = 1.0f / std::pow(max_period, static_cast<float>(i) / static_cast<float>(half));
  }
  if (t != 0 && half > SIZE_MAX / t) {
    return errors::fail("rotary tables of {} positions by {} pairs are too large", t, half);
  }
  std::vector<float> c, s;
  try {
    c.resize(t * half);
    s.resize(t * half);
  } catch (const std::bad_alloc&) {
    return errors::fail("cannot allocate rotary tables of {} positions", t);
  }
  for (std::size_t k = 0; k < t; ++k) {
    // The position is formed as an integer first, then converted, so tables of a later call
    // match the same rows of one long call.
    const float pos = static_cast<float>(offset + k);
    for (std::size_t i = 0; i < half; ++i) {
      const float angle = freqs[i] * pos;
      c[k * half + i] = std::cos(angle);
      s[k * half + i] = std::sin(angle);
    }
  }
  RotaryEmbedding rope;
  rope.cos = TRY(tensor::Tensor::from_vector(std::move(c), {t, half}));
  rope.sin = TRY(tensor::Tensor::from_vector(std::move(s), {t, half}));
  return rope;
}

Result<tensor::Tensor> RotaryEmbedding::rotate(const tensor::Tensor& x) const {
  if (x.rank() != 4) {
    return errors::fail("rotary input of shape {} is not (batch, time, heads, dim)",
                        tensor::shape_string(x.shape()));
  }
  // The rotation works on (..., t, dim) rows; with one position the (b, 1, H, D) layout already is
  // (b, H, 1, D), so only a reshape is needed.
  const tensor::Shape& s = x.shape();
  if (s[1] == 1) {
    const tensor::Tensor heads = TRY(x.reshape({s[0], s[2], 1, s[3]}));
    const tensor::Tensor y = TRY(tensor::rope_interleaved(heads, cos, sin));
    return y.reshape(s);
  }
  const tensor::Tensor heads = TRY(TRY(x.transpose(1, 2)).contiguous());
  const tensor::Tensor y = TRY(tensor::rope_interleaved(heads, cos, sin));
  return TRY(y.transpose(1, 2)).contiguous();
}

Result<std::pair<tensor::Tensor, tensor::Tensor>> RotaryEmbedding::forward(
    const tensor::Tensor& q, const tensor::Tensor& k) const {
  tensor::Tensor qr = TRY(rotate(q));
  tensor::Tensor kr = TRY(rotate(k));
  return std::pair{std::move(qr), std::move(kr)};
}

}  // namespace zorv
