// Shapes: formatting, checked element counts and dimension indices.
#include "tensor/shape.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tensor {

// Shape arithmetic that reports bad input as an error result rather than wrapping or clamping it.
// The checks share this formatter for their messages, which prints a shape as [2, 3] and a
// scalar's as [].
std::string shape_string(const Shape& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

errors::Result<std::size_t> element_count(const Shape& shape) {
  std::size_t n = 1;
  bool zero = false;
  for (std::size_t d : shape) {
    if (d == 0) zero = true;
  }
  // The product of the non-zero dimensions must fit too: strides are computed from it.
  for (std::size_t d : shape) {
    // Dividing first detects overflow before the multiplication could wrap. A scalar's empty shape
    // skips the loop and counts 1.
    if (d != 0 && n > SIZE_MAX / d) {
      return errors::fail("a tensor of shape {} has too many elements", shape_string(shape));
    }
    if (d != 0) n *= d;
  }
  return zero ? 0 : n;
}

errors::Result<std::size_t> resolve_dim(int dim, const Shape& shape) {
  const long r = static_cast<long>(shape.size());
  // With rank 3, -1 becomes 2, while -4 becomes -1 and is rejected; rank 0 accepts nothing.
  const long d = dim < 0 ? dim + r : dim;
  if (d < 0 || d >= r) {
    return errors::fail("dimension {} is out of range for a tensor of shape {}", dim,
                        shape_string(shape));
  }
  return static_cast<std::size_t>(d);
}

errors::Result<Shape> broadcast_shape(const char* op, const Shape& a, const Shape& b) {
  const std::size_t rank = std::max(a.size(), b.size());
  Shape out(rank);
  for (std::size_t i = 0; i < rank; ++i) {
    // Shapes align at their last dimensions, missing leading ones counting as 1: [4, 1, 3] and [5,
    // 3] give [4, 5, 3].
    const std::size_t da = i < rank - a.size() ? 1 : a[i - (rank - a.size())];
    const std::size_t db = i < rank - b.size() ? 1 : b[i - (rank - b.size())];
    if (da != db && da != 1 && db != 1) {
      return errors::fail("{}: shapes {} and {} do not broadcast", op, shape_string(a),
                          shape_string(b));
    }
    // A 1 against a 0 yields 0.
    out[i] = da == 1 ? db : da;
  }
  return out;
}

}  // namespace tensor
