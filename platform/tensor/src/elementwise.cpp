// Element-wise operations: unary functions, scalar forms and broadcasting binary operations.
#include <algorithm>
#include <cmath>

#include "access.h"
#include "exp_kernels.h"
#include "strided.h"
#include "tensor/ops.h"
#include "tensor/pool.h"

namespace tensor {

namespace {

// Element counts below this stay on the calling thread.
constexpr std::size_t kParallelElements = 1 << 15;
// With kParallelElements at 32768, a contiguous tensor just large enough to go parallel spans four
// chunks of 8192 elements.
constexpr std::size_t kChunkElements = 1 << 13;

// Runs `walk` rows in chunks over the pool when the tensor is large.
template <typename Walk, typename F>
void for_all_rows(const Walk& walk, std::size_t numel, F&& row_fn) {
  if (walk.rows == 0) return;
  // Work is divided here by whole rows, so a walk with a single row stays on the calling thread
  // however long that row is.
  if (numel < kParallelElements || walk.rows == 1) {
    walk.for_rows(0, walk.rows, row_fn);
    return;
  }
  // The grain is counted in rows: a run of 100 elements gives 8192 / 100 = 81 rows, while a run of
  // 20000 gives 0 and is raised to 1. The inner max keeps a zero run from dividing by zero.
  const std::size_t grain =
      std::max<std::size_t>(1, kChunkElements / std::max<std::size_t>(1, walk.run));
  // The chunks share one row_fn by reference, so it must be callable from several threads at once
  // and write only to the rows it is handed.
  parallel_for(walk.rows, grain,
               [&](std::size_t begin, std::size_t end) { walk.for_rows(begin, end, row_fn); });
}

// out = f(x) element-wise through a kernel of contiguous runs, run(in, out, n). A contiguous
// tensor is one run, split by elements so that large ones go parallel too; strided rows are
// gathered into a small buffer first, so the kernel always sees contiguous data.
template <typename Run>
Result<Tensor> unary_runs(const Tensor& x, Run run) {
  // The output starts uninitialised, so the paths below must between them write every element.
  Tensor out = TRY(TensorAccess::uninit(x.shape()));
  if (x.numel() == 0) return out;
  float* o = TensorAccess::out(out);
  const float* in = x.data();
  // The same offset indexes input and output here, which relies on the fresh output being laid out
  // contiguously in the same element order.
  if (x.is_contiguous()) {
    const std::size_t n = x.numel();
    auto body = [&](std::size_t begin, std::size_t end) {
      run(in + begin, o + begin, end - begin);
    };
    if (n < kParallelElements) {
      body(0, n);
    } else {
      parallel_for(n, kChunkElements, body);
    }
    return out;
  }
  // Operand 0 is the output and operand 1 the input; off and inner in the row function follow this
  // order.
  StridedWalk<2> walk(x.shape(), {&out.strides(), &x.strides()});
  for_all_rows(walk, x.numel(),
               [&](const std::array<std::size_t, 2>& off, std::size_t len,
                   const std::array<std::size_t, 2>& inner) {
                 float* po = o + off[0];
                 const float* pi = in + off[1];
                 // Only the input's inner stride is tested: the output is written as a contiguous
                 // run in either case.
                 if (inner[1] == 1) {
                   run(pi, po, len);
                   return;
                 }
                 // The buffer is local to the row call, so rows running on different threads never
                 // share it. A row of 600 elements passes through it as 256, 256 and 88.
                 constexpr std::size_t kGather = 256;
                 float buffer[kGather];
                 for (std::size_t start = 0; start < len; start += kGather) {
                   const std::size_t count = std::min(kGather, len - start);
                   // A stride of 0 also works here: it repeats one input element across the
                   // buffer.
                   for (std::size_t i = 0; i < count; ++i) buffer[i] = pi[(start + i) * inner[1]];
                   run(buffer, po + start, count);
                 }
               });
  return out;
}

// The same for a scalar function.
template <typename F>
Result<Tensor> unary(const Tensor& x, F f) {
  return unary_runs(x, [&f](const float* in, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = f(in[i]);
  });
}

// Both operands are viewed in the common shape, then walked together with the output. Shapes that
// do not broadcast return their error before the output is allocated.
template <typename F>
Result<Tensor> binary(const char* op, const Tensor& a, const Tensor& b, F f) {
  const Shape shape = TRY(broadcast_shape(op, a.shape(), b.shape()));
  const Tensor av = TRY(a.broadcast_as(shape));
  const Tensor bv = TRY(b.broadcast_as(shape));
  Tensor out = TRY(TensorAccess::uninit(shape));
  if (out.numel() == 0) return out;
  float* o = TensorAccess::out(out);
  const float* pa = av.data();
  const float* pb = bv.data();
  StridedWalk<3> walk(shape, {&out.strides(), &av.strides(), &bv.strides()});
  for_all_rows(walk, out.numel(),
               [&](const std::array<std::size_t, 3>& off, std::size_t run,
                   const std::array<std::size_t, 3>& inner) {
                 float* po = o + off[0];
                 const float* xa = pa + off[1];
                 const float* xb = pb + off[2];
                 const std::size_t sa = inner[1], sb = inner[2];
                 // The four branches compute the same values. The first three fix the strides at 1
                 // or 0, giving the compiler simple loops to vectorise; the last takes any
                 // strides, including both 0.
                 if (sa == 1 && sb == 1) {
                   for (std::size_t i = 0; i < run; ++i) po[i] = f(xa[i], xb[i]);
                 } else if (sa == 1 && sb == 0) {
                   // Reading the repeated value once spares a reload per element, which the
                   // compiler might otherwise need because po could alias xb.
                   const float vb = *xb;
                   for (std::size_t i = 0; i < run; ++i) po[i] = f(xa[i], vb);
                 } else if (sa == 0 && sb == 1) {
                   const float va = *xa;
                   for (std::size_t i = 0; i < run; ++i) po[i] = f(va, xb[i]);
                 } else {
                   for (std::size_t i = 0; i < run; ++i) po[i] = f(xa[i * sa], xb[i * sb]);
                 }
               });
  return out;
}

}  // namespace

Result<Tensor> add(const Tensor& a, const Tensor& b) {
  return binary("add", a, b, [](float x, float y) { return x + y; });
}
Result<Tensor> sub(const Tensor& a, const Tensor& b) {
  return binary("sub", a, b, [](float x, float y) { return x - y; });
}
Result<Tensor> mul(const Tensor& a, const Tensor& b) {
  return binary("mul", a, b, [](float x, float y) { return x * y; });
}
// Division follows floating-point rules without a check: 1 / 0 gives infinity and 0 / 0 gives NaN.
Result<Tensor> div(const Tensor& a, const Tensor& b) {
  return binary("div", a, b, [](float x, float y) { return x / y; });
}

Result<Tensor> scale(const Tensor& x, float factor) {
  return unary(x, [factor](float v) { return v * factor; });
}
Result<Tensor> offset(const Tensor& x, float addend) {
  return unary(x, [addend](float v) { return v + addend; });
}
Result<Tensor> affine(const Tensor& x, float mul, float add) {
  return unary(x, [mul, add](float v) { return v * mul + add; });
}

// Negation flips the sign of zero too, which 0 - v would not do.
Result<Tensor> neg(const Tensor& x) {
  return unary(x, [](float v) { return -v; });
}
Result<Tensor> sqr(const Tensor& x) {
  return unary(x, [](float v) { return v * v; });
}
Result<Tensor> sqrt(const Tensor& x) {
  // The std:: qualifier matters: inside this namespace the plain name finds the tensor overload.
  return unary(x, [](float v) { return std::sqrt(v); });
}
// Zero gives an infinity of the same sign, and negative values give NaN.
Result<Tensor> rsqrt(const Tensor& x) {
  return unary(x, [](float v) { return 1.0f / std::sqrt(v); });
}
// The kernel takes whole runs rather than single values, hence unary_runs. Its results do not
// depend on an element's position, so cutting into chunks or gather buffers changes nothing.
Result<Tensor> exp(const Tensor& x) {
  return unary_runs(x, [](const float* in, float* out, std::size_t n) { vexp::exp(in, out, n); });
}
Result<Tensor> cos(const Tensor& x) {
  return unary(x, [](float v) { return std::cos(v); });
}
Result<Tensor> sin(const Tensor& x) {
  return unary(x, [](float v) { return std::sin(v); });
}
Result<Tensor> tanh(const Tensor& x) {
  return unary(x, [](float v) { return std::tanh(v); });
}
Result<Tensor> sigmoid(const Tensor& x) {
  return unary_runs(x,
                    [](const float* in, float* out, std::size_t n) { vexp::sigmoid(in, out, n); });
}
Result<Tensor> silu(const Tensor& x) {
  return unary_runs(x, [](const float* in, float* out, std::size_t n) { vexp::silu(in, out, n); });
}
Result<Tensor> elu(const Tensor& x, float alpha) {
  return unary_runs(
      x, [alpha](const float* in, float* out, std::size_t n) { vexp::elu(in, out, n, alpha); });
}
Result<Tensor> gelu_erf(const Tensor& x) {
  return unary_runs(x,
                    [](const float* in, float* out, std::size_t n) { vexp::gelu_erf(in, out, n); });
}

}  // namespace tensor
