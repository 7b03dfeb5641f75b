// Matrix products: the batched product and the linear map, over the BLAS.
#include <algorithm>
#include <cstring>

#include "access.h"
#include "blas.h"
#include "linear_output.h"
#include "matvec.h"
#include "tensor/ops.h"
#include "tensor/pool.h"

namespace tensor {

namespace {

blas::MatrixRef matrix_of(const float* data, std::size_t rows, std::size_t cols,
                          std::size_t row_stride, std::size_t col_stride) {
  return {data, rows, cols, row_stride, col_stride};
}

// The last two dimensions of a tensor as a BLAS operand, copying the tensor first when its layout
// does not suit the BLAS. `holder` keeps a copy alive.
Result<blas::MatrixRef> operand(const Tensor& t, Tensor& holder) {
  const std::size_t r = t.rank();
  auto ref = matrix_of(t.data(), t.shape()[r - 2], t.shape()[r - 1], t.strides()[r - 2],
                       t.strides()[r - 1]);
  if (blas::usable(ref)) {
    holder = t;
    return ref;
  }
  holder = TRY(t.copy());
  return matrix_of(holder.data(), ref.rows, ref.cols, holder.strides()[r - 2],
                   holder.strides()[r - 1]);
}

// x (..., in) as a matrix (rows, in) without a copy when its leading dimensions collapse into one
// row stride; else a contiguous copy.
Result<blas::MatrixRef> rows_of(const Tensor& x, Tensor& holder) {
  const std::size_t in = x.shape().back();
  const std::size_t rows = in == 0 ? 0 : x.numel() / in;
  // Collapse the leading dimensions: every non-trivial one must step by the next one's extent.
  std::size_t row_stride = 0;
  bool ok = true;
  bool seen = false;
  std::size_t expect = 0;
  for (std::size_t d = x.rank() - 1; d-- > 0;) {
    if (x.shape()[d] == 1) continue;
    if (!seen) {
      row_stride = x.strides()[d];
      expect = row_stride * x.shape()[d];
      seen = true;
    } else if (x.strides()[d] != expect) {
      ok = false;
    } else {
      expect *= x.shape()[d];
    }
  }
  if (!seen) row_stride = std::max<std::size_t>(in, 1);
  auto ref = matrix_of(x.data(), rows, in, row_stride, x.strides().back());
  if (ok && blas::usable(ref)) {
    holder = x;
    return ref;
  }
  holder = TRY(x.copy());
  return matrix_of(holder.data(), rows, in, in, 1);
}

}  // namespace

Result<Tensor> matmul(const Tensor& a, const Tensor& b) {
  if (a.rank() < 2 || b.rank() < 2) {
    return errors::fail("matmul: shapes {} and {} need two dimensions or more",
                        shape_string(a.shape()), shape_string(b.shape()));
  }
  const std::size_t m = a.shape()[a.rank() - 2], k = a.shape()[a.rank() - 1];
  const std::size_t k2 = b.shape()[b.rank() - 2], n = b.shape()[b.rank() - 1];
  if (k != k2 || !blas::fits(m, n, k)) {
    return errors::fail("matmul: shapes {} and {} do not multiply", shape_string(a.shape()),
                        shape_string(b.shape()));
  }
  // Broadcast the batch dimensions.
  const Shape ba(a.shape().begin(), a.shape().end() - 2);
  const Shape bb(b.shape().begin(), b.shape().end() - 2);
  const Shape batch = TRY(broadcast_shape("matmul", ba, bb));
  const std::size_t rank = batch.size();
  Shape sa = batch, sb = batch, so = batch;
  sa.insert(sa.end(), {m, k});
  sb.insert(sb.end(), {k, n});
  so.insert(so.end(), {m, n});
  Tensor av = TRY(a.broadcast_as(sa));
  Tensor bv = TRY(b.broadcast_as(sb));
  Tensor out = TRY(TensorAccess::uninit(so));
  if (out.numel() == 0) return out;
  Tensor ha, hb;
  const blas::MatrixRef ra = TRY(operand(av, ha));
  const blas::MatrixRef rb = TRY(operand(bv, hb));
  const std::size_t batches = m * n == 0 ? 0 : out.numel() / (m * n);
  float* o = TensorAccess::out(out);
  // Offsets of batch i in each operand, from the (possibly zero) batch strides of the views.
  const auto batch_offset = [&](const Tensor& t, std::size_t i) {
    std::size_t off = 0;
    for (std::size_t d = rank; d-- > 0;) {
      off += (i % batch[d]) * t.strides()[d];
      i /= batch[d];
    }
    return off;
  };
  const auto one = [&](std::size_t i) {
    blas::MatrixRef pa = ra, pb = rb;
    pa.data = ha.data() + batch_offset(ha, i);
    pb.data = hb.data() + batch_offset(hb, i);
    return std::pair{pa, pb};
  };
  if (batches == 1) {
    auto [pa, pb] = one(0);
    if (m == 1) {
      matvec::gemv_rows(pa, pb, o);
    } else {
      blas::gemm_parallel(pa, pb, o, n);
    }
    return out;
  }
  const double work = static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
  const std::size_t grain = std::max<std::size_t>(1, static_cast<std::size_t>(1.0e6 / (work + 1)));
  parallel_for(batches, grain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      auto [pa, pb] = one(i);
      blas::gemm(pa, pb, o + i * m * n, n);
    }
  });
  return out;
}

Result<Tensor> linear(const Tensor& x, const Tensor& weight, const std::optional<Tensor>& bias) {
  Tensor out = TRY(linear_output(x, weight.shape(), "a weight", bias));
  const std::size_t out_features = weight.shape()[0], in = weight.shape()[1];
  if (out.numel() == 0) return out;
  const std::size_t rows = out.numel() / out_features;
  if (!blas::fits(rows, out_features, in)) {
    return errors::fail("linear: input of shape {} is too large", shape_string(x.shape()));
  }
  Tensor hx, hw;
  const blas::MatrixRef rx = TRY(rows_of(x, hx));
  // weightᵀ: (in, out) with element (p, j) = weight[j][p].
  Tensor wt = TRY(weight.transpose(0, 1));
  const blas::MatrixRef rw = TRY(operand(wt, hw));
  float* o = TensorAccess::out(out);
  if (rows == 1) {
    matvec::gemv_rows(rx, rw, o);
  } else {
    blas::gemm_parallel(rx, rw, o, out_features);
  }
  TRYV(add_bias_rows(o, rows, bias));
  return out;
}

}  // namespace tensor
