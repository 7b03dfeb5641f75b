// Reductions over one dimension, softmax over the last dimension and layer norm.
#include <algorithm>
#include <cmath>
#include <limits>

#include "access.h"
#include "exp_kernels.h"
#include "strided.h"
#include "tensor/ops.h"
#include "tensor/pool.h"

namespace tensor {

namespace {

// Both reductions and row transforms split a tensor into 1-D lines and hand each whole line to a
// kernel lambda as pointer, length and stride. reduce_lines turns a line into one value,
// map_last_rows turns it into an output row, and for_each_line drives both, serially below this
// many elements and through parallel_for from there on. Since no line is split between tasks and
// each one writes its own output slots, results need no locking and don't depend on how the work
// is divided.
constexpr std::size_t kParallelElements = 1 << 15;

// Calls f(line, n, stride, index) for every line of x along dimension d, `index` counting the
// lines in row-major order of the other dimensions; large tensors go over the pool.
template <typename F>
void for_each_line(const Tensor& x, std::size_t d, F f) {
  // Dropping d leaves the shape and strides of the line starts. For a contiguous [2, 3, 4] tensor
  // and d = 1, outer is [2, 4] with strides [12, 4 - 3 = 1], n is 3 and stride is 4.
  Shape outer = x.shape();
  std::vector<std::size_t> outer_strides = x.strides();
  const std::size_t n = outer[d], stride = outer_strides[d];
  outer.erase(outer.begin() + static_cast<std::ptrdiff_t>(d));
  outer_strides.erase(outer_strides.begin() + static_cast<std::ptrdiff_t>(d));
  // Walking a second, contiguous set of strides beside the real ones makes off[0] the row-major
  // line number, even when x itself is a transposed or otherwise strided view. In the example
  // above, outer position (1, 1) has index 5 and starts at element 13.
  const auto index_strides = contiguous_strides(outer);
  const float* in = x.data();
  StridedWalk<2> walk(outer, {&index_strides, &outer_strides});
  auto rows = [&](std::size_t begin, std::size_t end) {
    walk.for_rows(begin, end,
                  [&](const std::array<std::size_t, 2>& off, std::size_t run,
                      const std::array<std::size_t, 2>& inner) {
                    for (std::size_t i = 0; i < run; ++i) {
                      f(in + off[1] + i * inner[1], n, stride, off[0] + i);
                    }
                  });
  };
  if (x.numel() < kParallelElements) {
    rows(0, walk.rows);
  } else {
    // The second argument aims at about 4096 elements of work: with run * n = 512 it is 8 rows.
    // The inner max avoids division by zero, the outer one keeps the value at 1 when a single row
    // exceeds 4096.
    parallel_for(walk.rows, std::max<std::size_t>(1, 4096 / std::max<std::size_t>(1, walk.run * n)),
                 rows);
  }
}

// out[i] = f(line i, length, stride) for every line of x along `dim`.
template <typename F>
Result<Tensor> reduce_lines(const char* op, const Tensor& x, int dim, bool keepdim, F f) {
  if (x.rank() == 0) return errors::fail("{}: a scalar has no dimension to reduce", op);
  const std::size_t d = TRY(resolve_dim(dim, x.shape()));
  Shape out_shape = x.shape();
  if (keepdim) {
    out_shape[d] = 1;
  } else {
    out_shape.erase(out_shape.begin() + static_cast<std::ptrdiff_t>(d));
  }
  Tensor out = TRY(TensorAccess::uninit(out_shape));
  // Only an empty output stops here. Reducing the empty dimension of a [2, 0] tensor still visits
  // two lines with n = 0, so f must cope with that or its caller must reject it first.
  if (out.numel() == 0) return out;
  float* o = TensorAccess::out(out);
  for_each_line(x, d, [&](const float* line, std::size_t n, std::size_t stride, std::size_t i) {
    // A kept dimension has size 1, so the line number addresses the right element with or without
    // keepdim.
    o[i] = f(line, n, stride);
  });
  return out;
}

// f(in line, out line, n, in stride) for every row of the last dimension; the output is
// contiguous of x's shape.
template <typename F>
Result<Tensor> map_last_rows(const char* op, const Tensor& x, F f) {
  if (x.rank() == 0) return errors::fail("{}: a scalar has no last dimension", op);
  Tensor out = TRY(TensorAccess::uninit(x.shape()));
  if (out.numel() == 0) return out;
  float* o = TensorAccess::out(out);
  for_each_line(x, x.rank() - 1,
                [&](const float* line, std::size_t n, std::size_t stride, std::size_t i) {
                  // Row i starts at i * n because the output is contiguous; only the input needs a
                  // stride.
                  f(line, o + i * n, n, stride);
                });
  return out;
}

}  // namespace

Result<Tensor> sum(const Tensor& x, int dim, bool keepdim) {
  return reduce_lines("sum", x, dim, keepdim, [](const float* p, std::size_t n, std::size_t s) {
    float acc = 0.0f;
    for (std::size_t i = 0; i < n; ++i) acc += p[i * s];
    return acc;
  });
}

Result<Tensor> mean(const Tensor& x, int dim, bool keepdim) {
  return reduce_lines("mean", x, dim, keepdim, [](const float* p, std::size_t n, std::size_t s) {
    float acc = 0.0f;
    for (std::size_t i = 0; i < n; ++i) acc += p[i * s];
    // An empty line gives 0 / 0, which is NaN, whereas sum gives 0.
    return acc / static_cast<float>(n);
  });
}

Result<Tensor> max(const Tensor& x, int dim, bool keepdim) {
  if (x.rank() > 0) {
    const std::size_t d = TRY(resolve_dim(dim, x.shape()));
    // The kernel reads p[0] unconditionally, so an empty dimension has to be refused before any
    // line is visited.
    if (x.shape()[d] == 0) return errors::fail("max: dimension {} is empty", dim);
  }
  return reduce_lines("max", x, dim, keepdim, [](const float* p, std::size_t n, std::size_t s) {
    float m = p[0];
    for (std::size_t i = 1; i < n; ++i) {
      const float v = p[i * s];
      // NaN wins over every number: comparisons with it are false, so it needs its own test, and
      // the loop stops once m is NaN, including when p[0] was.
      if (v > m || std::isnan(v)) m = v;
      if (std::isnan(m)) break;
    }
    return m;
  });
}

Result<Tensor> softmax_last(const Tensor& x) {
  return map_last_rows("softmax", x, [](const float* in, float* out, std::size_t n, std::size_t s) {
    float m = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < n; ++i) m = std::max(m, in[i * s]);
    if (m == -std::numeric_limits<float>::infinity()) {
      // Every entry masked: nothing to attend to, and no NaN from -inf - -inf.
      std::fill(out, out + n, 0.0f);
      return;
    }
    const float* row = in;
    // Strided input is gathered into out first, and the exponentials then run in place over it.
    if (s != 1) {
      for (std::size_t i = 0; i < n; ++i) out[i] = in[i * s];
      row = out;
    }
    // Shifting by the maximum makes the largest term exp(0) = 1, so large scores don't overflow:
    // [1000, 1000] becomes [0.5, 0.5].
    const float total = vexp::exp_shifted(row, m, out, n);
    const float inv = 1.0f / total;
    for (std::size_t i = 0; i < n; ++i) out[i] *= inv;
  });
}

Result<Tensor> layer_norm(const Tensor& x, const Tensor& weight, const Tensor& bias, float eps) {
  // This check must precede back(), which is undefined on an empty shape.
  if (x.rank() == 0) return errors::fail("layer_norm: a scalar has no last dimension");
  const std::size_t n = x.shape().back();
  if (weight.shape() != Shape{n} || bias.shape() != Shape{n}) {
    return errors::fail("layer_norm: input of shape {} with weight {} and bias {}",
                        shape_string(x.shape()), shape_string(weight.shape()),
                        shape_string(bias.shape()));
  }
  // w and b must outlive the map below, since the kernel indexes their raw pointers with unit
  // stride.
  const Tensor w = TRY(weight.contiguous());
  const Tensor b = TRY(bias.contiguous());
  const float* pw = w.data();
  const float* pb = b.data();
  return map_last_rows("layer_norm", x,
                       [&](const float* in, float* out, std::size_t len, std::size_t s) {
                         float total = 0.0f;
                         for (std::size_t i = 0; i < len; ++i) total += in[i * s];
                         const float mu = total / static_cast<float>(len);
                         float var = 0.0f;
                         for (std::size_t i = 0; i < len; ++i) {
                           const float c = in[i * s] - mu;
                           var += c * c;
                         }
                         // Divides by len, not len - 1: the row [1, 3] has mean 2 and variance 1.
                         // A constant row has variance 0, where a positive eps keeps the inverse
                         // finite and the output equals the bias.
                         var /= static_cast<float>(len);
                         const float inv = 1.0f / std::sqrt(var + eps);
                         for (std::size_t i = 0; i < len; ++i)
                           out[i] = (in[i * s] - mu) * inv * pw[i] + pb[i];
                       });
}

}  // namespace tensor
