// The 8-bit block-quantised matrix: each row is cut into blocks of 32 values, and each block is
// stored as 32 signed 8-bit integers with one 32-bit float scale (value = scale * integer).
// A row whose length is not a multiple of 32 ends in a zero-padded block. Built by quantising a
// 32-bit weight (scale = max |w| / 127 of the block, integers rounded to nearest, ties to even),
// or from blocks already quantised in that layout. The data is shared and immutable: copies of a
// Q8Matrix are cheap and may be used from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tensor/tensor.h"

namespace tensor {

class Q8Matrix {
 public:
  static constexpr std::size_t kBlock = 32;

  // An empty 0 x 0 matrix.
  Q8Matrix();

  // Quantises a 32-bit weight of shape (rows, cols).
  static Result<Q8Matrix> quantize(const Tensor& weight);
  // Takes blocks in the layout above: `values` holds rows * blocks_per_row * 32 integers,
  // `scales` rows * blocks_per_row scales, both row by row; padding integers must be 0.
  static Result<Q8Matrix> from_blocks(std::size_t rows, std::size_t cols,
                                      std::vector<std::int8_t> values, std::vector<float> scales);

  std::size_t rows() const;
  std::size_t cols() const;
  std::size_t blocks_per_row() const;
  Shape shape() const { return {rows(), cols()}; }
  std::span<const std::int8_t> values() const;
  std::span<const float> scales() const;
  // Bytes of weight data (integers and scales), what one product streams.
  std::size_t byte_size() const;

  // The 32-bit matrix (rows, cols) the blocks stand for.
  Result<Tensor> dequantize() const;

 private:
  struct Data;
  explicit Q8Matrix(std::shared_ptr<const Data> data);
  std::shared_ptr<const Data> data_;
};

// x (..., cols) · Wᵀ (+ bias (rows)): (..., rows). A few rows of x (up to 32, or 48 or 64)
// dequantise a dozen rows of W at a time in cache and multiply them with a kernel that reads W
// once; more rows dequantise tiles of about 2 MiB of W and use the float matrix product, in
// 32-bit float either way. One row of x streams the blocks once; on processors with AVX2 that row
// is held as 16-bit integers per block of 32 (each value within 1/65534 of its block's largest
// magnitude) so that the product runs in integers at memory speed; a row with a non-finite value
// is multiplied in float, so NaN and infinities propagate as usual.
Result<Tensor> linear(const Tensor& x, const Q8Matrix& weight,
                      const std::optional<Tensor>& bias = std::nullopt);

}  // namespace tensor
