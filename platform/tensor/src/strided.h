// Walking the elements of N operands that share one shape but have strides of their own (views,
// broadcasts). The shape is first collapsed (dimensions of size 1 dropped, dimensions merged where
// every operand is contiguous across them), then walked as rows of the last dimension.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "tensor/shape.h"

namespace tensor {

template <std::size_t N>
struct StridedWalk {
  std::vector<std::size_t> shape;                   // collapsed, rank >= 1
  std::array<std::vector<std::size_t>, N> strides;  // per operand, same rank
  std::size_t rows = 0;                             // product of all but the last dimension
  std::size_t run = 0;                              // the last dimension

  StridedWalk(const Shape& full,
              const std::array<const std::vector<std::size_t>*, N>& full_strides) {
    for (std::size_t d = 0; d < full.size(); ++d) {
      if (full[d] == 1) continue;
      bool merge = !shape.empty();
      if (merge) {
        for (std::size_t k = 0; k < N; ++k) {
          if (strides[k].back() != (*full_strides[k])[d] * full[d]) merge = false;
        }
      }
      if (merge) {
        shape.back() *= full[d];
        for (std::size_t k = 0; k < N; ++k) strides[k].back() = (*full_strides[k])[d];
      } else {
        shape.push_back(full[d]);
        for (std::size_t k = 0; k < N; ++k) strides[k].push_back((*full_strides[k])[d]);
      }
    }
    if (shape.empty()) {
      shape.push_back(1);
      for (std::size_t k = 0; k < N; ++k) strides[k].push_back(1);
    }
    for (std::size_t d : full) {
      if (d == 0) {
        rows = 0;
        run = 0;
        return;
      }
    }
    run = shape.back();
    rows = 1;
    for (std::size_t d = 0; d + 1 < shape.size(); ++d) rows *= shape[d];
  }

  // Calls f(offsets, run, inner_strides) for rows [begin, end), offsets being the element offset
  // of each operand at the row's first element.
  template <typename F>
  void for_rows(std::size_t begin, std::size_t end, F&& f) const {
    const std::size_t outer = shape.size() - 1;
    std::vector<std::size_t> index(outer, 0);
    std::array<std::size_t, N> off{};
    std::size_t r = begin;
    for (std::size_t d = outer; d-- > 0;) {
      index[d] = r % shape[d];
      r /= shape[d];
      for (std::size_t k = 0; k < N; ++k) off[k] += index[d] * strides[k][d];
    }
    std::array<std::size_t, N> inner{};
    for (std::size_t k = 0; k < N; ++k) inner[k] = strides[k].back();
    for (std::size_t row = begin; row < end; ++row) {
      f(off, run, inner);
      for (std::size_t d = outer; d-- > 0;) {
        ++index[d];
        for (std::size_t k = 0; k < N; ++k) off[k] += strides[k][d];
        if (index[d] < shape[d]) break;
        for (std::size_t k = 0; k < N; ++k) off[k] -= index[d] * strides[k][d];
        index[d] = 0;
      }
    }
  }
};

}  // namespace tensor
