// Shape checks and bias of the linear maps.
#include "linear_output.h"

#include "access.h"

namespace tensor {

// Rejects shapes that do not fit before a product runs, and adds the bias afterwards. In between
// the caller must write every output element, because the tensor starts uninitialised and the bias
// is added in place.
Result<Tensor> linear_output(const Tensor& x, const Shape& weight, const char* kind,
                             const std::optional<Tensor>& bias) {
  if (x.rank() == 0 || weight.size() != 2 || x.shape().back() != weight[1]) {
    return errors::fail("linear: input of shape {} does not fit {} of shape {}",
                        shape_string(x.shape()), kind, shape_string(weight));
  }
  if (bias && bias->shape() != Shape{weight[0]}) {
    return errors::fail("linear: a bias of shape {} for {} of shape {}",
                        shape_string(bias->shape()), kind, shape_string(weight));
  }
  Shape shape = x.shape();
  // Only the last dimension changes: x (2, 7, 5) with weight (3, 5) gives (2, 7, 3).
  shape.back() = weight[0];
  return TensorAccess::uninit(std::move(shape));
}

Status add_bias_rows(float* out, std::size_t rows, const std::optional<Tensor>& bias) {
  if (!bias) return {};
  // The loop steps through pb one float at a time, so a strided bias needs a contiguous form
  // first.
  const Tensor b = TRY(bias->contiguous());
  const std::size_t n = b.numel();
  const float* pb = b.data();
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = out + r * n;
    for (std::size_t j = 0; j < n; ++j) row[j] += pb[j];
  }
  return {};
}

}  // namespace tensor
