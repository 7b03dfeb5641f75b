// Shapes of tensors: a list of dimension sizes, outermost first. A dimension may be 0 and a shape
// may be empty (a scalar of one element). Element counts are computed with overflow checks, so a
// shape read from a file can never make an allocation wrap around.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "errors/error.h"

namespace tensor {

using Shape = std::vector<std::size_t>;

// "[2, 3, 4]"; "[]" for a scalar.
std::string shape_string(const Shape& shape);

// The number of elements of a shape (1 for a scalar), or an error when the product does not fit
// in a size_t.
errors::Result<std::size_t> element_count(const Shape& shape);

// Resolves a dimension index that may count from the end (-1 is the last dimension) against a
// rank, or fails with "dimension {d} is out of range for a tensor of shape {shape}".
errors::Result<std::size_t> resolve_dim(int dim, const Shape& shape);

// The shape two shapes broadcast to (dimensions aligned at the end, size 1 stretching), or an
// error naming `op` and both shapes.
errors::Result<Shape> broadcast_shape(const char* op, const Shape& a, const Shape& b);

}  // namespace tensor
