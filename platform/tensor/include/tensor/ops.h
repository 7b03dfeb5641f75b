// The numeric operations on tensors. Every operation takes tensors of any layout (views included),
// checks shapes and arguments first, and returns a new contiguous tensor or an error.
#pragma once

#include <cstddef>
#include <optional>

#include "tensor/tensor.h"

namespace tensor {

// ---- element-wise, with broadcasting of both operands (tensor/tensor.h, broadcast_as) ----
Result<Tensor> add(const Tensor& a, const Tensor& b);
Result<Tensor> sub(const Tensor& a, const Tensor& b);
Result<Tensor> mul(const Tensor& a, const Tensor& b);
Result<Tensor> div(const Tensor& a, const Tensor& b);

// ---- element-wise with a scalar ----
Result<Tensor> scale(const Tensor& x, float factor);           // x * factor
Result<Tensor> offset(const Tensor& x, float addend);          // x + addend
Result<Tensor> affine(const Tensor& x, float mul, float add);  // x * mul + add

// ---- element-wise functions ----
Result<Tensor> neg(const Tensor& x);
Result<Tensor> sqr(const Tensor& x);
Result<Tensor> sqrt(const Tensor& x);
Result<Tensor> rsqrt(const Tensor& x);  // 1 / sqrt(x)
Result<Tensor> exp(const Tensor& x);
Result<Tensor> cos(const Tensor& x);
Result<Tensor> sin(const Tensor& x);
Result<Tensor> tanh(const Tensor& x);
Result<Tensor> sigmoid(const Tensor& x);                  // 1 / (1 + exp(-x))
Result<Tensor> silu(const Tensor& x);                     // x * sigmoid(x)
Result<Tensor> elu(const Tensor& x, float alpha = 1.0f);  // x > 0 ? x : alpha * (exp(x) - 1)
Result<Tensor> gelu_erf(const Tensor& x);                 // exact: x * 0.5 * (1 + erf(x / sqrt(2)))

// ---- reductions over one dimension (summed in index order) ----
Result<Tensor> sum(const Tensor& x, int dim, bool keepdim = true);
Result<Tensor> mean(const Tensor& x, int dim, bool keepdim = true);
Result<Tensor> max(const Tensor& x, int dim, bool keepdim = true);

// ---- normalisation ----
// Softmax over the last dimension. A row whose entries are all -inf (nothing to attend to)
// gives all zeros rather than NaN. Rank 0 is refused.
Result<Tensor> softmax_last(const Tensor& x);
// Over the last dimension: (x - mean) / sqrt(var + eps) * weight + bias, with the biased
// variance (divided by the count). weight and bias have the last dimension's size.
Result<Tensor> layer_norm(const Tensor& x, const Tensor& weight, const Tensor& bias, float eps);

// ---- matrix products ----
// Batched product over the last two dimensions: (..., m, k) x (..., k, n) -> (..., m, n); the
// leading (batch) dimensions broadcast. Rank 2 or more for both.
Result<Tensor> matmul(const Tensor& a, const Tensor& b);
// x (..., in) · weightᵀ (+ bias) with weight (out, in) and bias (out): (..., out).
Result<Tensor> linear(const Tensor& x, const Tensor& weight,
                      const std::optional<Tensor>& bias = std::nullopt);

// ---- convolutions over (batch, channels, time), without padding ----
struct Conv1dOptions {
  std::size_t stride = 1;
  std::size_t dilation = 1;
  std::size_t groups = 1;
};
// x (b, c_in, L), weight (c_out, c_in / groups, k), bias (c_out): output length
// (L - (k - 1) * dilation - 1) / stride + 1; output j sums tap i times input j * stride +
// i * dilation (a correlation). An input shorter than the kernel extent is an error.
Result<Tensor> conv1d(const Tensor& x, const Tensor& weight, const std::optional<Tensor>& bias,
                      const Conv1dOptions& options = {});
// x (b, c_in, T), weight (c_in, c_out / groups, k), bias (c_out): output length
// (T - 1) * stride + (k - 1) * dilation + 1; input t adds tap i times x[t] into output
// t * stride + i * dilation. T = 0 gives an output of length 0.
Result<Tensor> conv_transpose1d(const Tensor& x, const Tensor& weight,
                                const std::optional<Tensor>& bias,
                                const Conv1dOptions& options = {});

// ---- attention ----
// Interleaved rotary rotation of x (..., t, d) by cos and sin tables (t, d / 2): for position k
// and pair i, y[2i] = x[2i]·cos[k][i] − x[2i+1]·sin[k][i], y[2i+1] = x[2i]·sin[k][i] +
// x[2i+1]·cos[k][i]. d must be even.
Result<Tensor> rope_interleaved(const Tensor& x, const Tensor& cos, const Tensor& sin);
// Single-query scaled dot-product attention. q (b, 1, H, D); k and v (b, T, G, D) with G dividing
// H: query head h reads key/value head h / (H / G). For each batch and head: softmax over j of
// scale·(q·k_j) + mask_j, weighting v_j. mask, when given, broadcasts to (b, H, 1, T).
// Result (b, 1, H·D). T = 0 gives zeros.
Result<Tensor> attention_single_query(const Tensor& q, const Tensor& k, const Tensor& v,
                                      float scale,
                                      const std::optional<Tensor>& mask = std::nullopt);

}  // namespace tensor
