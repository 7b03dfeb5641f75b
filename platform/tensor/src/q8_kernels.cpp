// The batch-1 8-bit kernels. The fast ones (AVX-512 where the processor has its byte and word
// instructions, else AVX2) multiply the weight integers with the input held as 16-bit integers
// per block, summing exactly in 32-bit integers, and scale each block sum by the product of the
// two block scales: the weights stream at memory speed where widening them to float would make
// the kernel compute bound. Inputs with a non-finite value take the float form, which widens the
// weights to float; the portable form sums in plain order. The choice depends only on the
// processor and the input, never on the thread count.
#include "q8_kernels.h"

#include <algorithm>
#include <cmath>

#include "cpu_features.h"

#if TENSOR_HAVE_X86_KERNELS
#include <immintrin.h>
#endif

namespace tensor::q8 {

void gemv_portable(const std::int8_t* q, const float* scales, const float* x, std::size_t blocks,
                   std::size_t count, float* out) {
  for (std::size_t r = 0; r < count; ++r) {
    const std::int8_t* qr = q + r * blocks * 32;
    const float* sr = scales + r * blocks;
    float acc = 0.0f;
    for (std::size_t b = 0; b < blocks; ++b) {
      float block = 0.0f;
      for (std::size_t i = 0; i < 32; ++i) {
        block += static_cast<float>(qr[b * 32 + i]) * x[b * 32 + i];
      }
      acc += sr[b] * block;
    }
    out[r] = acc;
  }
}

namespace {

#if TENSOR_HAVE_X86_KERNELS

TENSOR_TARGET_AVX2 inline float horizontal_sum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// Eight integers widened to floats, loaded and sign-extended in one step.
TENSOR_TARGET_AVX2 inline __m256 widen8(const std::int8_t* q) {
  return _mm256_cvtepi32_ps(
      _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q))));
}

// 16 weights and 16 inputs: pairwise products summed into eight 32-bit lanes.
TENSOR_TARGET_AVX2 inline __m256i pair_products(const std::int8_t* q, const std::int16_t* x) {
  const __m256i w = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)));
  return _mm256_madd_epi16(w, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x)));
}

// Block b of a row as eight lanes of partial sums, and the row's scale of that block to multiply
// them by: float inputs.
struct ScaledLanes {
  __m256 lanes;
  __m256 scale;
};

struct FloatBlock {
  const float* x;
  TENSOR_TARGET_AVX2 ScaledLanes operator()(const std::int8_t* q, const float* row_scales,
                                            std::size_t b) const {
    const float* xb = x + b * 32;
    const __m256 s01 = _mm256_fmadd_ps(widen8(q + 8), _mm256_loadu_ps(xb + 8),
                                       _mm256_mul_ps(widen8(q), _mm256_loadu_ps(xb)));
    const __m256 s23 = _mm256_fmadd_ps(widen8(q + 24), _mm256_loadu_ps(xb + 24),
                                       _mm256_mul_ps(widen8(q + 16), _mm256_loadu_ps(xb + 16)));
    return {_mm256_add_ps(s01, s23), _mm256_broadcast_ss(row_scales + b)};
  }
};

// The same over 16-bit inputs. |products| stay below 2 · 128 · 32767 per lane and pair, so the
// block's integer sum is exact in 32 bits; it is scaled by the input's block scale here and by
// the row's in the accumulation (both broadcast straight from memory).
struct Int16Block {
  const std::int16_t* x;
  const float* xs;
  TENSOR_TARGET_AVX2 ScaledLanes operator()(const std::int8_t* q, const float* row_scales,
                                            std::size_t b) const {
    const std::int16_t* xb = x + b * 32;
    const __m256i p = _mm256_add_epi32(pair_products(q, xb), pair_products(q + 16, xb + 16));
    return {_mm256_mul_ps(_mm256_cvtepi32_ps(p), _mm256_broadcast_ss(xs + b)),
            _mm256_broadcast_ss(row_scales + b)};
  }
};

// How far ahead of the weights being read the kernels prefetch, in bytes.
constexpr std::size_t kAhead = 2048;

// Asks for every cache line of [p, p + bytes): the start of a stream, which the hardware
// prefetchers have not seen yet, and the scales, which stream beside the weights.
inline void prefetch_start(const void* p, std::size_t bytes) {
  const char* c = static_cast<const char*>(p);
  for (std::size_t i = 0; i < bytes; i += 64) _mm_prefetch(c + i, _MM_HINT_T0);
}

// Rows run one after another, so the weights are read as one sequential stream (interleaving
// rows makes several short streams, which the hardware prefetcher serves far worse), with a
// software prefetch a couple of kilobytes ahead to keep enough reads in flight. Even and odd
// blocks go to two accumulators.
template <typename Block>
TENSOR_TARGET_AVX2 inline void stream_rows(const std::int8_t* q, const float* scales,
                                           std::size_t blocks, std::size_t count, float* out,
                                           const Block& block) {
  const std::size_t stride = blocks * 32;
  for (std::size_t r = 0; r < count; ++r) {
    const std::int8_t* qr = q + r * stride;
    const float* sr = scales + r * blocks;
    __m256 even = _mm256_setzero_ps(), odd = _mm256_setzero_ps();
    std::size_t b = 0;
    for (; b + 2 <= blocks; b += 2) {
      _mm_prefetch(reinterpret_cast<const char*>(qr + b * 32 + kAhead), _MM_HINT_T0);
      const ScaledLanes e = block(qr + b * 32, sr, b);
      const ScaledLanes o = block(qr + b * 32 + 32, sr, b + 1);
      even = _mm256_fmadd_ps(e.lanes, e.scale, even);
      odd = _mm256_fmadd_ps(o.lanes, o.scale, odd);
    }
    if (b < blocks) {
      const ScaledLanes e = block(qr + b * 32, sr, b);
      even = _mm256_fmadd_ps(e.lanes, e.scale, even);
    }
    out[r] = horizontal_sum(_mm256_add_ps(even, odd));
  }
}

TENSOR_TARGET_AVX2 void float_kernel(const std::int8_t* q, const float* scales, const float* x,
                                     std::size_t blocks, std::size_t count, float* out) {
  stream_rows(q, scales, blocks, count, out, FloatBlock{x});
}

TENSOR_TARGET_AVX2 void int16_kernel(const std::int8_t* q, const float* scales,
                                     const std::int16_t* x16, const float* xs, std::size_t blocks,
                                     std::size_t count, float* out) {
  stream_rows(q, scales, blocks, count, out, Int16Block{x16, xs});
}

// GCC 12 warns about the undefined registers its own AVX-512 headers start from.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// Block b of a row, scaled by the input's block scale, multiplied by the row's block scale and
// added to `acc`; both scales are broadcast from memory within the instructions.
TENSOR_TARGET_AVX512 inline __m512 add_block_avx512(__m512 acc, const std::int8_t* qb,
                                                    const std::int16_t* xb, const float* xs,
                                                    const float* rs) {
  const __m512i w = _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(qb)));
  const __m512i p = _mm512_madd_epi16(w, _mm512_loadu_si512(xb));
  return _mm512_fmadd_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(p), _mm512_set1_ps(*xs)),
                         _mm512_set1_ps(*rs), acc);
}

// The 16-bit form with AVX-512: one block of 32 weights fills one register, so a block costs a
// widening load, a multiply-add of pairs, a conversion and two scalings with the scales broadcast
// from memory, about half the instructions of the AVX2 form; the weights keep streaming at memory
// speed when several threads share the memory bus. Integer block sums are exact as above.
TENSOR_TARGET_AVX512 void int16_kernel_avx512(const std::int8_t* q, const float* scales,
                                              const std::int16_t* x16, const float* xs,
                                              std::size_t blocks, std::size_t count, float* out) {
  const std::size_t stride = blocks * 32;
  // The scales stream beside the weights, as far ahead in rows.
  const std::size_t rows_ahead = (kAhead + stride - 1) / stride;
  const std::size_t scale_bytes = blocks * sizeof(float);
  prefetch_start(q, std::min(kAhead, count * stride));
  prefetch_start(scales, std::min(rows_ahead, count) * scale_bytes);
  for (std::size_t r = 0; r < count; ++r) {
    const std::int8_t* qr = q + r * stride;
    const float* sr = scales + r * blocks;
    if (r + rows_ahead < count) prefetch_start(sr + rows_ahead * blocks, scale_bytes);
    __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps();
    __m512 a2 = _mm512_setzero_ps(), a3 = _mm512_setzero_ps();
    std::size_t b = 0;
    for (; b + 4 <= blocks; b += 4) {
      _mm_prefetch(reinterpret_cast<const char*>(qr + b * 32 + kAhead), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(qr + b * 32 + kAhead + 64), _MM_HINT_T0);
      a0 = add_block_avx512(a0, qr + b * 32, x16 + b * 32, xs + b, sr + b);
      a1 = add_block_avx512(a1, qr + b * 32 + 32, x16 + b * 32 + 32, xs + b + 1, sr + b + 1);
      a2 = add_block_avx512(a2, qr + b * 32 + 64, x16 + b * 32 + 64, xs + b + 2, sr + b + 2);
      a3 = add_block_avx512(a3, qr + b * 32 + 96, x16 + b * 32 + 96, xs + b + 3, sr + b + 3);
    }
    for (; b < blocks; ++b) a0 = add_block_avx512(a0, qr + b * 32, x16 + b * 32, xs + b, sr + b);
    out[r] = _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(a0, a2), _mm512_add_ps(a1, a3)));
  }
}

#pragma GCC diagnostic pop

#endif

}  // namespace

bool uses_16bit_input() { return cpu::has_avx2_fma(); }

bool quantize_input_portable(const float* x, std::size_t blocks, std::int16_t* x16, float* scales) {
  for (std::size_t b = 0; b < blocks; ++b) {
    const float* in = x + b * 32;
    float amax = 0.0f;
    for (std::size_t i = 0; i < 32; ++i) {
      if (!std::isfinite(in[i])) return false;
      amax = std::max(amax, std::fabs(in[i]));
    }
    const float scale = amax / 32767.0f;
    scales[b] = scale;
    // A block so small that its scale underflows is all zero as far as the product can tell.
    const float inv = scale > 0.0f && std::isnormal(scale) ? 1.0f / scale : 0.0f;
    for (std::size_t i = 0; i < 32; ++i) {
      const float v = std::nearbyint(in[i] * inv);
      x16[b * 32 + i] = static_cast<std::int16_t>(std::clamp(v, -32767.0f, 32767.0f));
    }
  }
  return true;
}

#if TENSOR_HAVE_X86_KERNELS
namespace {

// The same as the portable form, eight values at a time: cvtps rounds to nearest, ties to even,
// like nearbyint, and the pack saturates at ±32767 where rounding would reach 32768.
TENSOR_TARGET_AVX2 bool quantize_input_avx2(const float* x, std::size_t blocks, std::int16_t* x16,
                                            float* scales) {
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 zero = _mm256_setzero_ps();
  for (std::size_t b = 0; b < blocks; ++b) {
    const float* in = x + b * 32;
    __m256 v[4];
    __m256 amax = zero;
    int finite = 0xff;
    for (int i = 0; i < 4; ++i) {
      v[i] = _mm256_loadu_ps(in + 8 * i);
      // x - x is 0 exactly for finite x, NaN for an infinity or a NaN.
      finite &= _mm256_movemask_ps(_mm256_cmp_ps(_mm256_sub_ps(v[i], v[i]), zero, _CMP_EQ_OQ));
      amax = _mm256_max_ps(amax, _mm256_and_ps(v[i], abs_mask));
    }
    if (finite != 0xff) return false;
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(amax), _mm256_extractf128_ps(amax, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_movehdup_ps(m));
    const float scale = _mm_cvtss_f32(m) / 32767.0f;
    scales[b] = scale;
    const __m256 inv = _mm256_set1_ps(scale > 0.0f && std::isnormal(scale) ? 1.0f / scale : 0.0f);
    const __m256i i0 = _mm256_cvtps_epi32(_mm256_mul_ps(v[0], inv));
    const __m256i i1 = _mm256_cvtps_epi32(_mm256_mul_ps(v[1], inv));
    const __m256i i2 = _mm256_cvtps_epi32(_mm256_mul_ps(v[2], inv));
    const __m256i i3 = _mm256_cvtps_epi32(_mm256_mul_ps(v[3], inv));
    // packs works within 128-bit halves; the permute restores element order.
    const __m256i p01 = _mm256_permute4x64_epi64(_mm256_packs_epi32(i0, i1), 0xd8);
    const __m256i p23 = _mm256_permute4x64_epi64(_mm256_packs_epi32(i2, i3), 0xd8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(x16 + b * 32), p01);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(x16 + b * 32 + 16), p23);
  }
  return true;
}

}  // namespace
#endif

bool quantize_input(const float* x, std::size_t blocks, std::int16_t* x16, float* scales) {
#if TENSOR_HAVE_X86_KERNELS
  if (cpu::has_avx2_fma()) return quantize_input_avx2(x, blocks, x16, scales);
#endif
  return quantize_input_portable(x, blocks, x16, scales);
}

bool gemv_avx2_float(const std::int8_t* q, const float* scales, const float* x, std::size_t blocks,
                     std::size_t count, float* out) {
#if TENSOR_HAVE_X86_KERNELS
  if (!cpu::has_avx2_fma()) return false;
  float_kernel(q, scales, x, blocks, count, out);
  return true;
#else
  (void)q, (void)scales, (void)x, (void)blocks, (void)count, (void)out;
  return false;
#endif
}

bool gemv_avx2_int16(const std::int8_t* q, const float* scales, const std::int16_t* x16,
                     const float* x16_scales, std::size_t blocks, std::size_t count, float* out) {
#if TENSOR_HAVE_X86_KERNELS
  if (!cpu::has_avx2_fma()) return false;
  int16_kernel(q, scales, x16, x16_scales, blocks, count, out);
  return true;
#else
  (void)q, (void)scales, (void)x16, (void)x16_scales, (void)blocks, (void)count, (void)out;
  return false;
#endif
}

bool gemv_avx512_int16(const std::int8_t* q, const float* scales, const std::int16_t* x16,
                       const float* x16_scales, std::size_t blocks, std::size_t count, float* out) {
#if TENSOR_HAVE_X86_KERNELS
  if (!cpu::has_avx512bw()) return false;
  int16_kernel_avx512(q, scales, x16, x16_scales, blocks, count, out);
  return true;
#else
  (void)q, (void)scales, (void)x16, (void)x16_scales, (void)blocks, (void)count, (void)out;
  return false;
#endif
}

void gemv(const std::int8_t* q, const float* scales, const Input& input, std::size_t blocks,
          std::size_t count, float* out) {
  if (input.x16 != nullptr &&
      (gemv_avx512_int16(q, scales, input.x16, input.x16_scales, blocks, count, out) ||
       gemv_avx2_int16(q, scales, input.x16, input.x16_scales, blocks, count, out))) {
    return;
  }
  if (gemv_avx2_float(q, scales, input.x, blocks, count, out)) return;
  gemv_portable(q, scales, input.x, blocks, count, out);
}

}  // namespace tensor::q8
