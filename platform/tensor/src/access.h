// Internal access to tensor storage for the kernels of this library.
#pragma once

#include <cstddef>
#include <memory>

#include "tensor/tensor.h"

namespace tensor {

// Element buffer of a tensor: our own aligned allocation, a vector taken over from a caller
// (both writable), or foreign memory (read-only); `owner` keeps the latter two alive.
struct Storage {
  float* data = nullptr;
  std::size_t size = 0;
  bool owned = false;  // freed with std::free
  bool writable = false;
  std::shared_ptr<const void> owner;

  Storage() = default;
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  ~Storage();
};

struct TensorAccess {
  // A new contiguous tensor whose elements are left uninitialised; the caller fills every one.
  static Result<Tensor> uninit(Shape shape);
  // Writable address of element (0, ...) of a tensor the caller just made with uninit/zeros.
  static float* out(Tensor& t);
  static std::size_t offset(const Tensor& t) { return t.offset_; }
  static const std::shared_ptr<Storage>& storage(const Tensor& t) { return t.storage_; }
  static Tensor view(const Tensor& base, std::size_t offset, Shape shape,
                     std::vector<std::size_t> strides) {
    return Tensor(base.storage_, offset, std::move(shape), std::move(strides));
  }
};

// Row-major strides of a shape.
std::vector<std::size_t> contiguous_strides(const Shape& shape);

// Copies the elements of any layout into a contiguous buffer of numel() floats.
void copy_to_contiguous(const Tensor& src, float* dst);

}  // namespace tensor
