// The exponential-based element-wise kernels: a portable form over std::exp and an AVX2 form that
// evaluates the exponential eight lanes at a time (see exp_kernels.h for its accuracy).
#include "exp_kernels.h"

#include <cmath>
#include <cstdint>

#include "avx2_lanes.h"
#include "cpu_features.h"

#if TENSOR_HAVE_X86_KERNELS
#include <immintrin.h>
#endif

namespace tensor::vexp {

void exp_portable(const float* in, float* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = std::exp(in[i]);
}

void elu_portable(const float* in, float* out, std::size_t n, float alpha) {
  for (std::size_t i = 0; i < n; ++i) {
    const float v = in[i];
    out[i] = v > 0.0f ? v : alpha * (std::exp(v) - 1.0f);
  }
}

void sigmoid_portable(const float* in, float* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = 1.0f / (1.0f + std::exp(-in[i]));
}

void silu_portable(const float* in, float* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const float v = in[i];
    out[i] = v * (1.0f / (1.0f + std::exp(-v)));
  }
}

float exp_shifted_portable(const float* in, float shift, float* out, std::size_t n) {
  float total = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = std::exp(in[i] - shift);
    total += out[i];
  }
  return total;
}

#if TENSOR_HAVE_X86_KERNELS

namespace {

// exp of eight lanes. Inputs are clamped to [-104, 89] first: below, the result rounds to 0;
// above, it overflows to +inf as it should; NaN passes the clamp (min and max return their second
// operand when either is NaN) and stays NaN.
TENSOR_TARGET_AVX2 inline __m256 exp8(__m256 x) {
  x = _mm256_max_ps(_mm256_set1_ps(-104.0f), _mm256_min_ps(_mm256_set1_ps(89.0f), x));
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  // ln 2 = hi + lo, hi with few enough bits that n · hi is exact for |n| < 256.
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693145751953125f), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(1.42860682030941723212e-6f), r);
  // exp(r) = 1 + r + r² (1/2! + r/3! + ... + r⁵/7!); the first omitted term is below 0.1 ulp.
  __m256 u = _mm256_set1_ps(1.0f / 5040.0f);
  u = _mm256_fmadd_ps(u, r, _mm256_set1_ps(1.0f / 720.0f));
  u = _mm256_fmadd_ps(u, r, _mm256_set1_ps(1.0f / 120.0f));
  u = _mm256_fmadd_ps(u, r, _mm256_set1_ps(1.0f / 24.0f));
  u = _mm256_fmadd_ps(u, r, _mm256_set1_ps(1.0f / 6.0f));
  u = _mm256_fmadd_ps(u, r, _mm256_set1_ps(0.5f));
  const __m256 p = _mm256_add_ps(_mm256_set1_ps(1.0f), _mm256_fmadd_ps(_mm256_mul_ps(r, r), u, r));
  // 2^n as 2^(n/2) · 2^(n − n/2): both factors are normal for n in [-150, 128], the first product
  // is exact and the second rounds once, into the subnormals where it must.
  const __m256i ni = _mm256_cvtps_epi32(n);
  const __m256i n1 = _mm256_srai_epi32(ni, 1);
  const __m256i n2 = _mm256_sub_epi32(ni, n1);
  const __m256i bias = _mm256_set1_epi32(127);
  const __m256 s1 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n1, bias), 23));
  const __m256 s2 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n2, bias), 23));
  return _mm256_mul_ps(_mm256_mul_ps(p, s1), s2);
}

struct ExpOp {
  TENSOR_TARGET_AVX2 __m256 operator()(__m256 x) const { return exp8(x); }
};

struct EluOp {
  float alpha;
  TENSOR_TARGET_AVX2 __m256 operator()(__m256 x) const {
    const __m256 e =
        _mm256_mul_ps(_mm256_set1_ps(alpha), _mm256_sub_ps(exp8(x), _mm256_set1_ps(1.0f)));
    // x > 0 is false for NaN, which then comes out of the exponential.
    return _mm256_blendv_ps(e, x, _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_GT_OQ));
  }
};

TENSOR_TARGET_AVX2 inline __m256 sigmoid8(__m256 x) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 minus_x = _mm256_xor_ps(x, _mm256_set1_ps(-0.0f));
  return _mm256_div_ps(one, _mm256_add_ps(one, exp8(minus_x)));
}

struct SigmoidOp {
  TENSOR_TARGET_AVX2 __m256 operator()(__m256 x) const { return sigmoid8(x); }
};

struct SiluOp {
  TENSOR_TARGET_AVX2 __m256 operator()(__m256 x) const { return _mm256_mul_ps(x, sigmoid8(x)); }
};

template <typename Op>
TENSOR_TARGET_AVX2 void map8(const float* in, float* out, std::size_t n, const Op& op) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, op(_mm256_loadu_ps(in + i)));
  if (i < n) {
    const __m256i mask = avx2::first_lanes(n - i);
    _mm256_maskstore_ps(out + i, mask, op(_mm256_maskload_ps(in + i, mask)));
  }
}

TENSOR_TARGET_AVX2 float exp_shifted_avx2(const float* in, float shift, float* out, std::size_t n) {
  const __m256 s = _mm256_set1_ps(shift);
  __m256 total = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 e = exp8(_mm256_sub_ps(_mm256_loadu_ps(in + i), s));
    _mm256_storeu_ps(out + i, e);
    total = _mm256_add_ps(total, e);
  }
  if (i < n) {
    const __m256i mask = avx2::first_lanes(n - i);
    const __m256 e = _mm256_and_ps(exp8(_mm256_sub_ps(_mm256_maskload_ps(in + i, mask), s)),
                                   _mm256_castsi256_ps(mask));
    _mm256_maskstore_ps(out + i, mask, e);
    total = _mm256_add_ps(total, e);
  }
  __m128 h = _mm_add_ps(_mm256_castps256_ps128(total), _mm256_extractf128_ps(total, 1));
  h = _mm_add_ps(h, _mm_movehl_ps(h, h));
  h = _mm_add_ss(h, _mm_movehdup_ps(h));
  return _mm_cvtss_f32(h);
}

}  // namespace

#endif

bool vectorised() { return cpu::has_avx2_fma(); }

void exp(const float* in, float* out, std::size_t n) {
#if TENSOR_HAVE_X86_KERNELS
  if (cpu::has_avx2_fma()) return map8(in, out, n, ExpOp{});
#endif
  exp_portable(in, out, n);
}

void elu(const float* in, float* out, std::size_t n, float alpha) {
#if TENSOR_HAVE_X86_KERNELS
  if (cpu::has_avx2_fma()) return map8(in, out, n, EluOp{alpha});
#endif
  elu_portable(in, out, n, alpha);
}

void sigmoid(const float* in, float* out, std::size_t n) {
#if TENSOR_HAVE_X86_KERNELS
  if (cpu::has_avx2_fma()) return map8(in, out, n, SigmoidOp{});
#endif
  sigmoid_portable(in, out, n);
}

void silu(const float* in, float* out, std::size_t n) {
#if TENSOR_HAVE_X86_KERNELS
  if (cpu::has_avx2_fma()) return map8(in, out, n, SiluOp{});
#endif
  silu_portable(in, out, n);
}

float exp_shifted(const float* in, float shift, float* out, std::size_t n) {
#if TENSOR_HAVE_X86_KERNELS
  if (cpu::has_avx2_fma()) return exp_shifted_avx2(in, shift, out, n);
#endif
  return exp_shifted_portable(in, shift, out, n);
}

}  // namespace tensor::vexp
