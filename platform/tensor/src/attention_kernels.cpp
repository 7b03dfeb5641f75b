// Scores and weighted sums of single-query attention: a portable form in plain loops and an AVX2
// form that reduces the dot products of eight keys together.
#include "attention_kernels.h"

#include "avx2_lanes.h"
#include "cpu_features.h"

#if TENSOR_HAVE_X86_KERNELS
#include <immintrin.h>
#endif

namespace tensor::attend {

void scores_portable(const float* q, std::size_t heads, const Rows& keys, std::size_t dim,
                     float scale, float* scores) {
  for (std::size_t h = 0; h < heads; ++h) {
    const float* qh = q + h * dim;
    for (std::size_t j = 0; j < keys.count; ++j) {
      const float* kj = keys.data + j * keys.stride;
      float acc = 0.0f;
      for (std::size_t d = 0; d < dim; ++d) acc += qh[d] * kj[d];
      scores[h * keys.count + j] = scale * acc;
    }
  }
}

void weighted_sum_portable(const float* p, const Rows& values, std::size_t dim, float* out) {
  for (std::size_t d = 0; d < dim; ++d) out[d] = 0.0f;
  for (std::size_t j = 0; j < values.count; ++j) {
    const float* vj = values.data + j * values.stride;
    for (std::size_t d = 0; d < dim; ++d) out[d] += p[j] * vj[d];
  }
}

#if TENSOR_HAVE_X86_KERNELS

namespace {

// The lanes of one dot product summed as ((l0 + l1) + (l2 + l3)) + ((l4 + l5) + (l6 + l7)), the
// order in which sum_of_eight sums each of its eight, so a key's score does not depend on
// whether it was reduced alone or in a block.
TENSOR_TARGET_AVX2 inline float sum_of_one(__m256 a) {
  const __m256 h = _mm256_hadd_ps(a, a);
  const __m256 hh = _mm256_hadd_ps(h, h);
  return _mm_cvtss_f32(_mm_add_ss(_mm256_castps256_ps128(hh), _mm256_extractf128_ps(hh, 1)));
}

// The eight sums of eight accumulators, in one vector.
TENSOR_TARGET_AVX2 inline __m256 sum_of_eight(const __m256* a) {
  const __m256 t0 = _mm256_hadd_ps(_mm256_hadd_ps(a[0], a[1]), _mm256_hadd_ps(a[2], a[3]));
  const __m256 t1 = _mm256_hadd_ps(_mm256_hadd_ps(a[4], a[5]), _mm256_hadd_ps(a[6], a[7]));
  return _mm256_add_ps(_mm256_permute2f128_ps(t0, t1, 0x20), _mm256_permute2f128_ps(t0, t1, 0x31));
}

// acc[t] += q · row t over the width: `full` whole vectors, then a masked one of `rest` lanes.
template <int Keys>
TENSOR_TARGET_AVX2 inline void dots(const float* q, const float* k, std::size_t stride,
                                    std::size_t full, std::size_t rest, __m256* acc) {
  for (std::size_t c = 0; c < full; ++c) {
    const __m256 qv = _mm256_loadu_ps(q + 8 * c);
#pragma GCC unroll 8
    for (int t = 0; t < Keys; ++t) {
      acc[t] = _mm256_fmadd_ps(qv, _mm256_loadu_ps(k + t * stride + 8 * c), acc[t]);
    }
  }
  if (rest == 0) return;
  const __m256i mask = avx2::first_lanes(rest);
  const __m256 qv = _mm256_maskload_ps(q + 8 * full, mask);
#pragma GCC unroll 8
  for (int t = 0; t < Keys; ++t) {
    acc[t] = _mm256_fmadd_ps(qv, _mm256_maskload_ps(k + t * stride + 8 * full, mask), acc[t]);
  }
}

TENSOR_TARGET_AVX2 void scores_avx2(const float* q, std::size_t heads, const Rows& keys,
                                    std::size_t dim, float scale, float* scores) {
  const std::size_t full = dim / 8, rest = dim % 8;
  const __m256 s = _mm256_set1_ps(scale);
  const std::size_t len = keys.count, ks = keys.stride;
  std::size_t j = 0;
  for (; j + 8 <= len; j += 8) {
    const float* k0 = keys.data + j * ks;
    // The block's keys come from memory for the first head and from the first-level cache for
    // the others of the group.
    for (std::size_t h = 0; h < heads; ++h) {
      __m256 acc[8];
#pragma GCC unroll 8
      for (int t = 0; t < 8; ++t) acc[t] = _mm256_setzero_ps();
      dots<8>(q + h * dim, k0, ks, full, rest, acc);
      _mm256_storeu_ps(scores + h * len + j, _mm256_mul_ps(s, sum_of_eight(acc)));
    }
  }
  for (; j < len; ++j) {
    for (std::size_t h = 0; h < heads; ++h) {
      __m256 acc = _mm256_setzero_ps();
      dots<1>(q + h * dim, keys.data + j * ks, ks, full, rest, &acc);
      scores[h * len + j] = scale * sum_of_one(acc);
    }
  }
}

// Vectors [first, first + NV) of the width, the last of them masked when Masked.
template <int NV, bool Masked>
TENSOR_TARGET_AVX2 void weighted_block(const float* p, const Rows& values, std::size_t first,
                                       __m256i mask, float* out) {
  __m256 acc[NV];
#pragma GCC unroll 8
  for (int v = 0; v < NV; ++v) acc[v] = _mm256_setzero_ps();
  const float* base = values.data + 8 * first;
  for (std::size_t j = 0; j < values.count; ++j) {
    const __m256 pj = _mm256_broadcast_ss(p + j);
    const float* vj = base + j * values.stride;
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) {
      const __m256 x = Masked && v == NV - 1 ? _mm256_maskload_ps(vj + 8 * v, mask)
                                             : _mm256_loadu_ps(vj + 8 * v);
      acc[v] = _mm256_fmadd_ps(pj, x, acc[v]);
    }
  }
#pragma GCC unroll 8
  for (int v = 0; v < NV; ++v) {
    if (Masked && v == NV - 1) {
      _mm256_maskstore_ps(out + 8 * (first + v), mask, acc[v]);
    } else {
      _mm256_storeu_ps(out + 8 * (first + v), acc[v]);
    }
  }
}

template <bool Masked>
TENSOR_TARGET_AVX2 void weighted_vectors(std::size_t count, const float* p, const Rows& values,
                                         std::size_t first, __m256i mask, float* out) {
  switch (count) {
    case 1: return weighted_block<1, Masked>(p, values, first, mask, out);
    case 2: return weighted_block<2, Masked>(p, values, first, mask, out);
    case 3: return weighted_block<3, Masked>(p, values, first, mask, out);
    case 4: return weighted_block<4, Masked>(p, values, first, mask, out);
    case 5: return weighted_block<5, Masked>(p, values, first, mask, out);
    case 6: return weighted_block<6, Masked>(p, values, first, mask, out);
    case 7: return weighted_block<7, Masked>(p, values, first, mask, out);
    default: return weighted_block<8, Masked>(p, values, first, mask, out);
  }
}

// At most eight vectors (64 floats) of the width per pass over the values.
TENSOR_TARGET_AVX2 void weighted_sum_avx2(const float* p, const Rows& values, std::size_t dim,
                                          float* out) {
  const std::size_t vectors = (dim + 7) / 8;
  const __m256i mask = avx2::first_lanes(dim % 8 == 0 ? 8 : dim % 8);
  for (std::size_t first = 0; first < vectors; first += 8) {
    const std::size_t count = vectors - first < 8 ? vectors - first : 8;
    if (first + count == vectors && dim % 8 != 0) {
      weighted_vectors<true>(count, p, values, first, mask, out);
    } else {
      weighted_vectors<false>(count, p, values, first, mask, out);
    }
  }
}

}  // namespace

#endif

void scores(const float* q, std::size_t heads, const Rows& keys, std::size_t dim, float scale,
            float* scores) {
#if TENSOR_HAVE_X86_KERNELS
  if (cpu::has_avx2_fma()) return scores_avx2(q, heads, keys, dim, scale, scores);
#endif
  scores_portable(q, heads, keys, dim, scale, scores);
}

void weighted_sum(const float* p, const Rows& values, std::size_t dim, float* out) {
#if TENSOR_HAVE_X86_KERNELS
  if (cpu::has_avx2_fma()) return weighted_sum_avx2(p, values, dim, out);
#endif
  weighted_sum_portable(p, values, dim, out);
}

}  // namespace tensor::attend
