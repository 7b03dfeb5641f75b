// Rotary position rotation and single-query attention.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "access.h"
#include "matvec.h"
#include "tensor/ops.h"
#include "tensor/pool.h"

namespace tensor {

Result<Tensor> rope_interleaved(const Tensor& x, const Tensor& cos, const Tensor& sin) {
  if (x.rank() < 2) {
    return errors::fail("rope: input of shape {} needs (..., t, d)", shape_string(x.shape()));
  }
  const std::size_t t = x.shape()[x.rank() - 2], d = x.shape().back();
  if (d % 2 != 0 || cos.shape() != Shape{t, d / 2} || sin.shape() != Shape{t, d / 2}) {
    return errors::fail("rope: input of shape {} does not fit tables {} and {}",
                        shape_string(x.shape()), shape_string(cos.shape()),
                        shape_string(sin.shape()));
  }
  const Tensor xc = TRY(x.contiguous());
  const Tensor cc = TRY(cos.contiguous());
  const Tensor sc = TRY(sin.contiguous());
  Tensor out = TRY(TensorAccess::uninit(x.shape()));
  if (out.numel() == 0) return out;
  const std::size_t half = d / 2;
  const std::size_t rows = out.numel() / d;  // (leading..., t) rows
  const float* in = xc.data();
  const float* pc = cc.data();
  const float* ps = sc.data();
  float* o = TensorAccess::out(out);
  parallel_for(rows, std::max<std::size_t>(1, 16384 / d), [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      const std::size_t pos = r % t;
      const float* row = in + r * d;
      float* dst = o + r * d;
      const float* c = pc + pos * half;
      const float* s = ps + pos * half;
      for (std::size_t i = 0; i < half; ++i) {
        const float x0 = row[2 * i], x1 = row[2 * i + 1];
        dst[2 * i] = x0 * c[i] - x1 * s[i];
        dst[2 * i + 1] = x0 * s[i] + x1 * c[i];
      }
    }
  });
  return out;
}

Result<Tensor> attention_single_query(const Tensor& q, const Tensor& k, const Tensor& v,
                                      float scale, const std::optional<Tensor>& mask) {
  if (q.rank() != 4 || k.rank() != 4 || v.rank() != 4 || q.shape()[1] != 1 ||
      k.shape() != v.shape() || k.shape()[0] != q.shape()[0] || k.shape()[3] != q.shape()[3] ||
      k.shape()[2] == 0 || q.shape()[2] % k.shape()[2] != 0) {
    return errors::fail(
        "attention: query {} with keys {} and values {}; expected (b, 1, H, D) and (b, T, G, D) "
        "with G dividing H",
        shape_string(q.shape()), shape_string(k.shape()), shape_string(v.shape()));
  }
  const std::size_t batch = q.shape()[0], heads = q.shape()[2], dim = q.shape()[3];
  const std::size_t len = k.shape()[1], kv_heads = k.shape()[2];
  const std::size_t group = heads / kv_heads;
  Tensor m;
  bool has_mask = false;
  if (mask) {
    auto view = mask->broadcast_as({batch, heads, 1, len});
    if (!view) {
      return errors::fail("attention: a mask of shape {} for {} heads over {} positions",
                          shape_string(mask->shape()), heads, len);
    }
    m = std::move(*view);
    has_mask = true;
  }
  Tensor out = TRY(Tensor::zeros({batch, 1, heads * dim}));
  if (out.numel() == 0 || len == 0) return out;
  // Keys and values are read in place (views of the cache buffers) when each vector is
  // contiguous.
  Tensor kc = k, vc = v;
  if (k.strides()[3] != 1 && dim != 1) kc = TRY(k.copy());
  if (v.strides()[3] != 1 && dim != 1) vc = TRY(v.copy());
  const Tensor qc = TRY(q.contiguous());
  const auto& ks = kc.strides();
  const auto& vs = vc.strides();
  const float* pq = qc.data();
  const float* pk = kc.data();
  const float* pv = vc.data();
  float* po = TensorAccess::out(out);
  std::vector<float> scratch;
  try {
    scratch.resize(batch * heads * len);
  } catch (const std::bad_alloc&) {
    return errors::fail("attention: cannot allocate scores for {} positions", len);
  }
  float* scores_all = scratch.data();
  parallel_for(batch * heads, std::max<std::size_t>(1, 65536 / (len * dim + 1)),
               [&](std::size_t begin, std::size_t end) {
                 for (std::size_t bh = begin; bh < end; ++bh) {
                   const std::size_t b = bh / heads, h = bh % heads, g = h / group;
                   const float* qv = pq + bh * dim;
                   const float* kb = pk + b * ks[0] + g * ks[2];
                   const float* vb = pv + b * vs[0] + g * vs[2];
                   float* scores = scores_all + bh * len;
                   float top = -std::numeric_limits<float>::infinity();
                   for (std::size_t j = 0; j < len; ++j) {
                     float s = scale * matvec::dot(qv, kb + j * ks[1], dim);
                     if (has_mask) {
                       s += m.data()[b * m.strides()[0] + h * m.strides()[1] + j * m.strides()[3]];
                     }
                     scores[j] = s;
                     top = std::max(top, s);
                   }
                   float* o = po + bh * dim;
                   if (top == -std::numeric_limits<float>::infinity()) continue;  // all masked
                   float total = 0.0f;
                   for (std::size_t j = 0; j < len; ++j) {
                     scores[j] = std::exp(scores[j] - top);
                     total += scores[j];
                   }
                   const float inv = 1.0f / total;
                   for (std::size_t j = 0; j < len; ++j) {
                     const float p = scores[j] * inv;
                     const float* vj = vb + j * vs[1];
                     for (std::size_t i = 0; i < dim; ++i) o[i] += p * vj[i];
                   }
                 }
               });
  return out;
}

}  // namespace tensor
