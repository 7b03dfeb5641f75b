// The CPU tensor library: 32-bit float tensors and the numeric kernels the speech model runs on.
//
// Model
// - A `Tensor` is a cheap, reference-counted handle onto shared storage: copying a handle shares
//   the data, it never copies it. A handle carries its own shape, strides (in elements) and offset,
//   so views (`narrow`, `select`, `transpose`, `broadcast_as`, `unsqueeze`, `reshape` of a
//   contiguous tensor) cost no copy and share storage with their source. Data is row-major:
//   a freshly made tensor is contiguous.
// - Tensors are treated as immutable. Every operation returns a new tensor (or a view); the one
//   exception is `Tensor::write_slice`, which writes into the storage in place (the backbone's
//   key/value buffers) and is therefore seen by every handle onto that storage. Storage that
//   wraps foreign read-only memory (a memory-mapped checkpoint) refuses writes.
// - Dimensions of size 0 are allowed everywhere; a rank-0 tensor is a scalar of one element.
//   Dimension arguments are `int` and may count from the end (-1 is the last dimension).
// - Errors are values: every fallible function returns `errors::Result<Tensor>` (or `Status`).
//   Shapes and arguments are checked before anything is read or allocated; a mismatch is an error
//   naming the operation and the shapes, never a crash or an out-of-bounds read. Allocation
//   failures become errors too. Nothing throws.
// - Threads: handles and read-only use may be shared freely between threads. Operations may spread
//   their work over the compute pool (tensor/pool.h); the pool partitions work in a fixed way by
//   output elements only, so results never depend on timing or on the worker count, and any
//   number of threads may run operations at once.
//
// Headers: tensor.h (this: the handle, construction, views, layout operations), ops.h
// (element-wise, reductions, normalisation, matrix products, convolutions, rotary, attention),
// linear.h (the 32-bit `Linear` and 8-bit `QLinear` maps, `Q8Matrix`), weights.h (the weight
// store interface, prefix views, in-memory and recording stores), pool.h (the compute pool).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "errors/error.h"
#include "tensor/shape.h"

namespace tensor {

using errors::Result;
using errors::Status;

// Element kinds of raw little-endian data that can be turned into a tensor.
enum class DType { F32, F16, BF16 };

struct Storage;

class Tensor {
 public:
  // An empty tensor of shape [0].
  Tensor();

  // ---- construction ----
  static Result<Tensor> zeros(Shape shape);
  static Result<Tensor> full(Shape shape, float value);
  // Takes over `values`, which must hold exactly the shape's element count, in row-major order.
  static Result<Tensor> from_vector(std::vector<float> values, Shape shape);
  // Copies `values` (exactly the shape's element count).
  static Result<Tensor> from_data(std::span<const float> values, Shape shape);
  // Wraps foreign memory without copying; `owner` keeps it alive as long as any handle needs it.
  // The storage is read-only (write_slice refuses it). `data` must be aligned for float.
  static Result<Tensor> wrap_external(const float* data, Shape shape,
                                      std::shared_ptr<const void> owner);
  // Converts little-endian raw data of a kind into a new tensor; the byte count must be exactly
  // the element count times the element size. Unaligned data is fine.
  static Result<Tensor> from_le_bytes(std::span<const std::byte> bytes, DType dtype, Shape shape);

  // ---- inspection ----
  const Shape& shape() const { return shape_; }
  std::size_t rank() const { return shape_.size(); }
  std::size_t numel() const { return numel_; }
  // Size of one dimension (negative counts from the end), or the dimension error.
  Result<std::size_t> dim(int d) const;
  // All dimensions of a tensor of rank N, or the rank error "expected a tensor of rank N, got
  // shape [...]": `auto [b, t, d] = TRY(x.dims<3>());`.
  template <std::size_t N>
  Result<std::array<std::size_t, N>> dims() const {
    if (shape_.size() != N) return std::unexpected(rank_error(N));
    std::array<std::size_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = shape_[i];
    return out;
  }
  // The error of a tensor of this shape where rank `expected` is needed.
  errors::Error rank_error(std::size_t expected) const;
  // Strides in elements, one per dimension (0 for broadcast dimensions).
  const std::vector<std::size_t>& strides() const { return strides_; }
  bool is_contiguous() const;
  // Whether write_slice may write into this tensor's storage.
  bool is_writable() const;
  // Address of element (0, ..., 0); with strides() it addresses every element. Never written
  // through, except by write_slice.
  const float* data() const;
  // True when both handles refer to the same storage.
  bool shares_storage_with(const Tensor& other) const;

  // All elements in row-major order, whatever the layout.
  Result<std::vector<float>> to_vector() const;
  // One element by full index.
  Result<float> at(const std::vector<std::size_t>& index) const;

  // ---- views (no copy) ----
  // Positions [start, start + length) of a dimension.
  Result<Tensor> narrow(int dim, std::size_t start, std::size_t length) const;
  // Index `index` of a dimension, which is removed.
  Result<Tensor> select(int dim, std::size_t index) const;
  Result<Tensor> transpose(int dim0, int dim1) const;
  // Inserts a dimension of size 1 before position `dim` (-1 appends).
  Result<Tensor> unsqueeze(int dim) const;
  // Removes a dimension of size 1.
  Result<Tensor> squeeze(int dim) const;
  // Broadcasts to a shape by the usual rules (dimensions aligned at the end; a dimension of size 1
  // stretches with stride 0; missing leading dimensions are added).
  Result<Tensor> broadcast_as(const Shape& shape) const;
  // A view of another shape with the same element count; copies first when the tensor is not
  // contiguous.
  Result<Tensor> reshape(Shape shape) const;

  // ---- copies ----
  // This handle when already contiguous, else a contiguous copy.
  Result<Tensor> contiguous() const;
  // Always a new contiguous, writable copy.
  Result<Tensor> copy() const;
  // The rows of dimension 0 at the given indices, in order (ids may repeat); an index outside
  // [0, dim 0) is an error.
  Result<Tensor> select_rows(std::span<const std::int64_t> ids) const;

  // ---- in place ----
  // Writes `src` into positions [start, start + src.dim(dim)) of dimension `dim` of this tensor's
  // storage. `src` must have this tensor's shape except in `dim`; the range must fit and the
  // storage must be writable. On error nothing is written.
  Status write_slice(int dim, std::size_t start, const Tensor& src);

 private:
  friend struct TensorAccess;
  Tensor(std::shared_ptr<Storage> storage, std::size_t offset, Shape shape,
         std::vector<std::size_t> strides);

  std::shared_ptr<Storage> storage_;
  std::size_t offset_ = 0;
  Shape shape_;
  std::vector<std::size_t> strides_;
  std::size_t numel_ = 0;
};

// Concatenation along a dimension; all parts must agree in every other dimension. At least one
// part is needed.
Result<Tensor> cat(std::span<const Tensor> parts, int dim);
Result<Tensor> cat(std::initializer_list<Tensor> parts, int dim);

}  // namespace tensor
