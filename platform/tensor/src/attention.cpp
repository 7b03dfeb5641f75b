// Rotary position rotation and single-query attention.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include "access.h"
#include "attention_kernels.h"
#include "exp_kernels.h"
#include "tensor/ops.h"
#include "tensor/pool.h"

namespace tensor {

// Makes the input and both tables contiguous so that plain row offsets work, then treats all
// leading dimensions as one list of rows of d values and rotates each row on its own into a new
// tensor.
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
  // Leaving here on an empty result keeps d and t nonzero for the divisions and the modulo below.
  if (out.numel() == 0) return out;
  const std::size_t half = d / 2;
  const std::size_t rows = out.numel() / d;  // (leading..., t) rows
  const float* in = xc.data();
  const float* pc = cc.data();
  const float* ps = sc.data();
  float* o = TensorAccess::out(out);
  // A chunk holds about 16384 values: d = 512 gives 32 rows. The lower bound of 1 covers rows
  // longer than that.
  parallel_for(rows, std::max<std::size_t>(1, 16384 / d), [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      // The tables repeat for every leading index: with t = 10, row 23 is position 3 of the third
      // sequence.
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

// Checks the shapes, brings the inputs into a layout the kernels can read, then handles heads
// under one flat index, b * heads + h, which selects a head's query, scores and output slice.
Result<Tensor> attention_single_query(const Tensor& q, const Tensor& k, const Tensor& v,
                                      float scale, const std::optional<Tensor>& mask) {
  // The rank tests come first because the later ones index the shapes, and G = 0 is ruled out
  // before the modulo.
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
    // Stretched mask dimensions get stride 0, so one mask shared by all heads is read through the
    // strides without being expanded.
    auto view = mask->broadcast_as({batch, heads, 1, len});
    if (!view) {
      return errors::fail("attention: a mask of shape {} for {} heads over {} positions",
                          shape_string(mask->shape()), heads, len);
    }
    m = std::move(*view);
    has_mask = true;
  }
  // Must start as zeros: a head whose positions are all masked is skipped and never written.
  Tensor out = TRY(Tensor::zeros({batch, 1, heads * dim}));
  // Also protects the divisions below, by len in the size check and by group, which is 0 when
  // there are no heads.
  if (out.numel() == 0 || len == 0) return out;
  // Keys and values are read in place (views of the cache buffers) when each vector is
  // contiguous.
  Tensor kc = k, vc = v;
  // The kernels get only a stride between positions, so the dim values of one vector must be
  // adjacent. With dim = 1 that stride does not matter.
  if (k.strides()[3] != 1 && dim != 1) kc = TRY(k.copy());
  if (v.strides()[3] != 1 && dim != 1) vc = TRY(v.copy());
  const Tensor qc = TRY(q.contiguous());
  const auto& ks = kc.strides();
  const auto& vs = vc.strides();
  const auto& ms = m.strides();
  const float* pq = qc.data();
  const float* pm = has_mask ? m.data() : nullptr;
  float* po = TensorAccess::out(out);
  std::vector<float> scratch;
  try {
    // Tested by division because the product itself could wrap; the throw ends in the same error
    // as a failed allocation.
    if (batch * heads > SIZE_MAX / len) throw std::bad_alloc();
    scratch.resize(batch * heads * len);
  } catch (const std::exception&) {
    return errors::fail("attention: cannot allocate scores for {} positions", len);
  }
  float* scores_all = scratch.data();
  // The query heads of one key/value head, [h0, h1) of batch b: their scores in one pass over
  // the keys, then per head the softmax and the weighted sum of the values.
  const auto attend_group = [&](std::size_t b, std::size_t h0, std::size_t h1) {
    // The range must stay inside one group: with groups of 4, heads 4 to 7 all read key/value head
    // 1.
    const std::size_t g = h0 / group;
    const attend::Rows keys{kc.data() + b * ks[0] + g * ks[2], len, ks[1]};
    const attend::Rows values{vc.data() + b * vs[0] + g * vs[2], len, vs[1]};
    const std::size_t first = b * heads + h0;
    attend::scores(pq + first * dim, h1 - h0, keys, dim, scale, scores_all + first * len);
    for (std::size_t h = h0; h < h1; ++h) {
      float* scores = scores_all + (b * heads + h) * len;
      if (has_mask) {
        const float* mh = pm + b * ms[0] + h * ms[1];
        for (std::size_t j = 0; j < len; ++j) scores[j] += mh[j * ms[3]];
      }
      float top = -std::numeric_limits<float>::infinity();
      for (std::size_t j = 0; j < len; ++j) top = std::max(top, scores[j]);
      if (top == -std::numeric_limits<float>::infinity()) continue;  // all masked: zeros
      // Subtracting the largest score leaves the softmax unchanged but keeps exp from overflowing:
      // 100 and 99 become 0 and -1.
      const float inv = 1.0f / vexp::exp_shifted(scores, top, scores, len);
      for (std::size_t j = 0; j < len; ++j) scores[j] *= inv;
      attend::weighted_sum(scores, values, dim, po + (b * heads + h) * dim);
    }
  };
  // Chunks of whole groups where there are enough of them for every thread, so that each group's
  // keys are read once; each head's result is the same whichever chunk computes it.
  const std::size_t total = batch * heads;
  const std::size_t threads = available_threads();
  // Aims at two chunks per thread, rounded up: 16 heads on 4 threads give 2. With groups of 4
  // there are enough groups, so the next line raises it to 4.
  std::size_t grain = std::max<std::size_t>(1, (total + 2 * threads - 1) / (2 * threads));
  if (total / group >= threads) grain = (grain + group - 1) / group * group;
  // Small problems run as a single chunk, where splitting would gain little.
  if (total * len * dim < (std::size_t{1} << 15)) grain = total;
  parallel_for(total, grain, [&](std::size_t begin, std::size_t end) {
    // Splits a chunk at group and batch ends. With 8 heads in groups of 4, chunk [6, 12) becomes
    // heads 6 to 7 of batch 0, then heads 0 to 3 of batch 1.
    while (begin < end) {
      const std::size_t b = begin / heads, h0 = begin % heads;
      const std::size_t h1 = std::min({heads, (h0 / group + 1) * group, h0 + (end - begin)});
      attend_group(b, h0, h1);
      begin += h1 - h0;
    }
  });
  return out;
}

}  // namespace tensor
