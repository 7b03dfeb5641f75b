// One-dimensional convolution and transposed convolution over (batch, channels, time), without
// padding. Grouped convolutions with more than one channel per group unfold the input (im2col)
// and multiply by the group's kernel matrix; one-channel groups (depthwise) run a direct loop.
// The products go through blas::gemm_parallel, which takes the narrow kernel for the few time
// steps of a decoded frame.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "access.h"
#include "blas.h"
#include "tensor/ops.h"
#include "tensor/pool.h"

namespace tensor {

namespace {

Status check_options(const char* op, const Conv1dOptions& o) {
  if (o.stride == 0 || o.dilation == 0 || o.groups == 0) {
    return errors::fail("{}: stride {}, dilation {} and groups {} must all be at least 1", op,
                        o.stride, o.dilation, o.groups);
  }
  return {};
}

Status check_bias(const char* op, const std::optional<Tensor>& bias, std::size_t channels) {
  if (bias && bias->shape() != Shape{channels}) {
    return errors::fail("{}: a bias of shape {} for {} output channels", op,
                        shape_string(bias->shape()), channels);
  }
  return {};
}

// Adds the bias to every position of its channel of a contiguous (b, c, l) tensor, over the pool
// when the tensor is large.
Status add_bias(Tensor& out, const std::optional<Tensor>& bias) {
  if (!bias) return {};
  const Tensor b = TRY(bias->contiguous());
  const std::size_t channels = out.shape()[1], len = out.shape()[2];
  const std::size_t rows = out.shape()[0] * channels;
  float* o = TensorAccess::out(out);
  const auto add_rows = [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      const float v = b.data()[r % channels];
      float* row = o + r * len;
      for (std::size_t t = 0; t < len; ++t) row[t] += v;
    }
  };
  if (out.numel() < (std::size_t{1} << 15)) {
    add_rows(0, rows);
  } else {
    parallel_for(rows, std::max<std::size_t>(1, 8192 / std::max<std::size_t>(len, 1)), add_rows);
  }
  return {};
}

bool overflows(std::size_t a, std::size_t b) { return b != 0 && a > SIZE_MAX / b; }

// Scratch that the caller fills before reading: left uninitialised, since clearing the unfolded
// input of a decoded frame cost as much as unfolding it.
Result<std::unique_ptr<float[]>> scratch_values(const char* op, std::size_t n) {
  std::unique_ptr<float[]> values(new (std::nothrow) float[n]);
  if (!values) return errors::fail("{}: cannot allocate {} values", op, n);
  return values;
}

// The kernel of a transposed convolution, (c_in, c_out / groups, k), as the matrix W_gᵀ of
// group 0, (c_out / groups · k, c_in / groups): element (o · k + i, c) is kernel (c, o, i). It is
// read over the kernel's own strides when its last two dimensions merge into one (a caller may
// keep the kernel in an (o, i, c) layout, which makes the matrix row-major and its product
// faster), else from a contiguous copy held here.
struct KernelMatrix {
  Tensor holder;
  blas::MatrixRef group;
};

Result<KernelMatrix> transposed_kernel(const Tensor& weight, std::size_t cin_g, std::size_t rows) {
  const std::size_t cout_g = weight.shape()[1], kernel = weight.shape()[2];
  const auto& s = weight.strides();
  const bool merge = cout_g == 1 || kernel == 1 || s[1] == kernel * s[2];
  const std::size_t row_stride = kernel > 1 ? s[2] : s[1];
  const blas::MatrixRef own{weight.data(), rows, cin_g, rows == 1 ? 1 : row_stride, s[0]};
  if (merge && blas::usable(own)) return KernelMatrix{weight, own};
  Tensor wc = TRY(weight.copy());
  const blas::MatrixRef copied{wc.data(), rows, cin_g, 1, rows};
  return KernelMatrix{std::move(wc), copied};
}

}  // namespace

Result<Tensor> conv1d(const Tensor& x, const Tensor& weight, const std::optional<Tensor>& bias,
                      const Conv1dOptions& options) {
  TRYV(check_options("conv1d", options));
  if (x.rank() != 3 || weight.rank() != 3) {
    return errors::fail("conv1d: input {} and kernel {} need three dimensions",
                        shape_string(x.shape()), shape_string(weight.shape()));
  }
  const std::size_t batch = x.shape()[0], cin = x.shape()[1], len = x.shape()[2];
  const std::size_t cout = weight.shape()[0], kernel = weight.shape()[2];
  const std::size_t groups = options.groups, stride = options.stride, dil = options.dilation;
  if (cin % groups != 0 || cout % groups != 0 || weight.shape()[1] != cin / groups || kernel == 0) {
    return errors::fail("conv1d: input {} does not fit kernel {} with {} groups",
                        shape_string(x.shape()), shape_string(weight.shape()), groups);
  }
  TRYV(check_bias("conv1d", bias, cout));
  if (overflows(kernel - 1, dil) || (kernel - 1) * dil >= len) {
    return errors::fail(
        "conv1d: input of length {} is shorter than the kernel extent of {} taps "
        "with dilation {}",
        len, kernel, dil);
  }
  const std::size_t extent = (kernel - 1) * dil + 1;
  const std::size_t out_len = (len - extent) / stride + 1;
  Tensor out = TRY(TensorAccess::uninit({batch, cout, out_len}));
  if (out.numel() == 0) {
    return out;
  }
  const Tensor xc = TRY(x.contiguous());
  const Tensor wc = TRY(weight.contiguous());
  const std::size_t cin_g = cin / groups, cout_g = cout / groups;
  const float* px = xc.data();
  const float* pw = wc.data();
  float* po = TensorAccess::out(out);

  if (cin_g == 1 && cout_g == 1) {
    // Depthwise: one input and one output channel per group.
    parallel_for(batch * cout, std::max<std::size_t>(1, 8192 / (out_len * kernel + 1)),
                 [&](std::size_t begin, std::size_t end) {
                   for (std::size_t r = begin; r < end; ++r) {
                     const std::size_t c = r % cout;
                     const float* in = px + r * len;
                     const float* w = pw + c * kernel;
                     float* o = po + r * out_len;
                     for (std::size_t j = 0; j < out_len; ++j) {
                       float acc = 0.0f;
                       const float* base = in + j * stride;
                       for (std::size_t i = 0; i < kernel; ++i) acc += w[i] * base[i * dil];
                       o[j] = acc;
                     }
                   }
                 });
    TRYV(add_bias(out, bias));
    return out;
  }

  const std::size_t rows = cin_g * kernel;
  if (!blas::fits(cout_g, out_len, rows) || overflows(rows, out_len)) {
    return errors::fail("conv1d: input {} is too large", shape_string(x.shape()));
  }
  const bool pointwise = kernel == 1 && stride == 1;
  std::unique_ptr<float[]> cols;
  if (!pointwise) cols = TRY(scratch_values("conv1d", rows * out_len));
  for (std::size_t n = 0; n < batch; ++n) {
    for (std::size_t g = 0; g < groups; ++g) {
      const float* xg = px + (n * cin + g * cin_g) * len;
      blas::MatrixRef b{xg, rows, out_len, len, 1};
      if (!pointwise) {
        float* pc = cols.get();
        parallel_for(rows, std::max<std::size_t>(1, 16384 / out_len),
                     [&](std::size_t begin, std::size_t end) {
                       for (std::size_t r = begin; r < end; ++r) {
                         const std::size_t c = r / kernel, i = r % kernel;
                         const float* in = xg + c * len + i * dil;
                         float* dst = pc + r * out_len;
                         if (stride == 1) {
                           std::memcpy(dst, in, out_len * sizeof(float));
                         } else {
                           for (std::size_t j = 0; j < out_len; ++j) dst[j] = in[j * stride];
                         }
                       }
                     });
        b = {pc, rows, out_len, out_len, 1};
      }
      const blas::MatrixRef a{pw + g * cout_g * rows, cout_g, rows, rows, 1};
      blas::gemm_parallel(a, b, po + (n * cout + g * cout_g) * out_len, out_len);
    }
  }
  TRYV(add_bias(out, bias));
  return out;
}

Result<Tensor> conv_transpose1d(const Tensor& x, const Tensor& weight,
                                const std::optional<Tensor>& bias, const Conv1dOptions& options) {
  TRYV(check_options("conv_transpose1d", options));
  if (x.rank() != 3 || weight.rank() != 3) {
    return errors::fail("conv_transpose1d: input {} and kernel {} need three dimensions",
                        shape_string(x.shape()), shape_string(weight.shape()));
  }
  const std::size_t batch = x.shape()[0], cin = x.shape()[1], len = x.shape()[2];
  const std::size_t cout_g = weight.shape()[1], kernel = weight.shape()[2];
  const std::size_t groups = options.groups, stride = options.stride, dil = options.dilation;
  if (weight.shape()[0] != cin || cin % groups != 0 || kernel == 0 || overflows(cout_g, groups)) {
    return errors::fail("conv_transpose1d: input {} does not fit kernel {} with {} groups",
                        shape_string(x.shape()), shape_string(weight.shape()), groups);
  }
  const std::size_t cout = cout_g * groups, cin_g = cin / groups;
  TRYV(check_bias("conv_transpose1d", bias, cout));
  std::size_t out_len = 0;
  if (len > 0) {
    if (overflows(len - 1, stride) || overflows(kernel - 1, dil) ||
        (len - 1) * stride > SIZE_MAX - (kernel - 1) * dil - 1) {
      return errors::fail("conv_transpose1d: input {} is too large", shape_string(x.shape()));
    }
    out_len = (len - 1) * stride + (kernel - 1) * dil + 1;
  }
  // With unit dilation and a kernel at least as long as the stride, the first `stride` taps of
  // every channel write each output position but the last k − stride once, so the output needs
  // no clearing (a frame's last upsampling writes half a megabyte).
  const bool unfolded = !(cin_g == 1 && cout_g == 1);
  const bool covered = unfolded && len > 0 && dil == 1 && kernel >= stride;
  Tensor out = covered ? TRY(TensorAccess::uninit({batch, cout, out_len}))
                       : TRY(Tensor::zeros({batch, cout, out_len}));
  if (out.numel() == 0 || len == 0) {
    if (out.numel() > 0) TRYV(add_bias(out, bias));
    return out;
  }
  const Tensor xc = TRY(x.contiguous());
  const float* px = xc.data();
  float* po = TensorAccess::out(out);

  if (cin_g == 1 && cout_g == 1) {
    const Tensor wc = TRY(weight.contiguous());
    const float* pw = wc.data();
    parallel_for(batch * cout, std::max<std::size_t>(1, 8192 / (len * kernel + 1)),
                 [&](std::size_t begin, std::size_t end) {
                   for (std::size_t r = begin; r < end; ++r) {
                     const std::size_t c = r % cout;
                     const float* in = px + r * len;
                     const float* w = pw + c * kernel;
                     float* o = po + r * out_len;
                     for (std::size_t t = 0; t < len; ++t) {
                       const float v = in[t];
                       float* base = o + t * stride;
                       for (std::size_t i = 0; i < kernel; ++i) base[i * dil] += v * w[i];
                     }
                   }
                 });
    TRYV(add_bias(out, bias));
    return out;
  }

  const std::size_t rows = cout_g * kernel;
  if (!blas::fits(rows, len, cin_g) || overflows(rows, len)) {
    return errors::fail("conv_transpose1d: input {} is too large", shape_string(x.shape()));
  }
  const std::unique_ptr<float[]> cols = TRY(scratch_values("conv_transpose1d", rows * len));
  const KernelMatrix w = TRY(transposed_kernel(weight, cin_g, rows));
  Tensor bias_values;
  if (bias) bias_values = TRY(bias->contiguous());
  const float* pb = bias ? bias_values.data() : nullptr;
  for (std::size_t n = 0; n < batch; ++n) {
    for (std::size_t g = 0; g < groups; ++g) {
      // cols (cout_g * K, T) = W_gᵀ · x_g.
      blas::MatrixRef a = w.group;
      a.data += g * cin_g * w.group.col_stride;
      const blas::MatrixRef b{px + (n * cin + g * cin_g) * len, cin_g, len, len, 1};
      blas::gemm_parallel(a, b, cols.get(), len);
      float* og = po + (n * cout + g * cout_g) * out_len;
      const float* pc = cols.get();
      // Overlap-add of the taps in index order, then the bias, channel by channel. A position's
      // first tap adds to 0 whether it is written or added, so both give the same sums.
      parallel_for(cout_g, std::max<std::size_t>(1, 16384 / (rows / cout_g * len + 1)),
                   [&](std::size_t begin, std::size_t end) {
                     for (std::size_t o = begin; o < end; ++o) {
                       float* dst = og + o * out_len;
                       std::size_t i = 0;
                       if (covered) {
                         std::fill(dst + len * stride, dst + out_len, 0.0f);
                         for (; i < stride; ++i) {
                           const float* src = pc + (o * kernel + i) * len;
                           for (std::size_t t = 0; t < len; ++t)
                             dst[t * stride + i] = 0.0f + src[t];
                         }
                       }
                       for (; i < kernel; ++i) {
                         const float* src = pc + (o * kernel + i) * len;
                         float* d = dst + i * dil;
                         for (std::size_t t = 0; t < len; ++t) d[t * stride] += src[t];
                       }
                       if (pb != nullptr) {
                         const float v = pb[g * cout_g + o];
                         for (std::size_t t = 0; t < out_len; ++t) dst[t] += v;
                       }
                     }
                   });
    }
  }
  return out;
}

}  // namespace tensor
