// What the 32-bit and the 8-bit linear maps share: the shape checks, the output and the bias.
#pragma once

#include <cstddef>
#include <optional>

#include "tensor/tensor.h"

namespace tensor {

// Checks x (..., in) against a weight (out, in) and a bias (out), and makes the uninitialised
// output (..., out). `kind` names the weight in errors ("a weight", "an 8-bit weight").
Result<Tensor> linear_output(const Tensor& x, const Shape& weight, const char* kind,
                             const std::optional<Tensor>& bias);

// Adds the bias to each row of a contiguous (rows, bias size) output.
Status add_bias_rows(float* out, std::size_t rows, const std::optional<Tensor>& bias);

}  // namespace tensor
