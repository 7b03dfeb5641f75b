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

void erf_portable(const float* in, float* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = std::erf(in[i]);
}

void gelu_erf_portable(const float* in, float* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const float v = in[i];
    out[i] = v * 0.5f * (1.0f + std::erf(v * static_cast<float>(M_SQRT1_2)));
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

// erf(z) / z − 1 = Q(z²) on [0, 1), highest power first; erf(z) = z + z · Q(z²) rounds once.
constexpr float kErfSmall[7] = {7.87587506269e-5f, -0.000801686428717f, 0.00518908742343f,
                                -0.0268542120106f, 0.112835947152f,     -0.376126266667f,
                                0.128379165848f};
// erfc(z) · exp(z²) on [1, 4) in six intervals of width 1/2: row k holds the coefficient of u^(6 −
// k), u = z − centre, for each interval (two unused lanes).
alignas(32) constexpr float kErfcCentre[8] = {1.25f, 1.75f, 2.25f, 2.75f, 3.25f, 3.75f, 0.0f, 0.0f};
alignas(32) constexpr float kErfcScaled[7][8] = {
    {0.003605415482f, 0.001051268342f, 0.0003517648463f, 0.0001321643651f, 5.475411742e-5f,
     2.464092032e-5f, 0.0f, 0.0f},
    {-0.009228037873f, -0.003058838778f, -0.001155033588f, -0.0004860095272f, -0.0002238109128f,
     -0.0001111642159f, 0.0f, 0.0f},
    {0.02200972533f, 0.008403941398f, 0.003618894257f, 0.001719551136f, 0.0008859941366f,
     0.0004882184846f, 0.0f, 0.0f},
    {-0.05021368588f, -0.02225880926f, -0.01100170681f, -0.005934218515f, -0.003435426609f,
     -0.002107264581f, 0.0f, 0.0f},
    {0.1067955843f, 0.05576363304f, 0.03199262820f, 0.01975859323f, 0.01293729096f, 0.008878755558f,
     0.0f, 0.0f},
    {-0.2088219118f, -0.1309763548f, -0.08848650558f, -0.06323763849f, -0.04719940267f,
     -0.03645625768f, 0.0f, 0.0f},
    {0.3678229165f, 0.2849722347f, 0.2310872587f, 0.1936620963f, 0.1663353484f, 0.1455897213f, 0.0f,
     0.0f},
};

TENSOR_TARGET_AVX2 inline __m256 erf8(__m256 x) {
  const __m256 sign = _mm256_and_ps(x, _mm256_set1_ps(-0.0f));
  // |x| up to 4, past which erf rounds to 1; NaN passes (min returns its second operand).
  const __m256 a = _mm256_min_ps(_mm256_set1_ps(4.0f), _mm256_andnot_ps(_mm256_set1_ps(-0.0f), x));
  const __m256 t = _mm256_mul_ps(a, a);
  __m256 p = _mm256_set1_ps(kErfSmall[0]);
  for (int k = 1; k < 7; ++k) p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(kErfSmall[k]));
  const __m256 small = _mm256_fmadd_ps(a, p, a);
  // The interval of each lane, 0 below 1 (those lanes take the small form) and 5 at 4.
  __m256i idx = _mm256_cvttps_epi32(
      _mm256_mul_ps(_mm256_sub_ps(a, _mm256_set1_ps(1.0f)), _mm256_set1_ps(2.0f)));
  idx = _mm256_min_epi32(_mm256_max_epi32(idx, _mm256_setzero_si256()), _mm256_set1_epi32(5));
  const __m256 u = _mm256_sub_ps(a, _mm256_permutevar8x32_ps(_mm256_load_ps(kErfcCentre), idx));
  __m256 h = _mm256_permutevar8x32_ps(_mm256_load_ps(kErfcScaled[0]), idx);
  for (int k = 1; k < 7; ++k) {
    h = _mm256_fmadd_ps(h, u, _mm256_permutevar8x32_ps(_mm256_load_ps(kErfcScaled[k]), idx));
  }
  // exp(−a²) = exp(−t) · exp(−e) with a² = t + e exactly, exp(−e) ≈ 1 − e.
  const __m256 e = _mm256_fmsub_ps(a, a, t);
  const __m256 erfc =
      _mm256_mul_ps(exp8(_mm256_xor_ps(t, _mm256_set1_ps(-0.0f))), _mm256_fnmadd_ps(h, e, h));
  const __m256 large = _mm256_sub_ps(_mm256_set1_ps(1.0f), erfc);
  const __m256 r =
      _mm256_blendv_ps(large, small, _mm256_cmp_ps(a, _mm256_set1_ps(1.0f), _CMP_LT_OQ));
  return _mm256_or_ps(r, sign);
}

struct ErfOp {
  TENSOR_TARGET_AVX2 __m256 operator()(__m256 x) const { return erf8(x); }
};

struct GeluErfOp {
  TENSOR_TARGET_AVX2 __m256 operator()(__m256 x) const {
    const __m256 z = _mm256_mul_ps(x, _mm256_set1_ps(static_cast<float>(M_SQRT1_2)));
    const __m256 half_x = _mm256_mul_ps(x, _mm256_set1_ps(0.5f));
    return _mm256_mul_ps(half_x, _mm256_add_ps(_mm256_set1_ps(1.0f), erf8(z)));
  }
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

void erf(const float* in, float* out, std::size_t n) {
#if TENSOR_HAVE_X86_KERNELS
  if (cpu::has_avx2_fma()) return map8(in, out, n, ErfOp{});
#endif
  erf_portable(in, out, n);
}

void gelu_erf(const float* in, float* out, std::size_t n) {
#if TENSOR_HAVE_X86_KERNELS
  if (cpu::has_avx2_fma()) return map8(in, out, n, GeluErfOp{});
#endif
  gelu_erf_portable(in, out, n);
}

float exp_shifted(const float* in, float shift, float* out, std::size_t n) {
#if TENSOR_HAVE_X86_KERNELS
  if (cpu::has_avx2_fma()) return exp_shifted_avx2(in, shift, out, n);
#endif
  return exp_shifted_portable(in, shift, out, n);
}

}  // namespace tensor::vexp
