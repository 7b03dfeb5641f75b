// Masks of the first lanes of an eight-float vector, for the tails of the AVX2 kernels: masked
// loads and stores touch only the elements a run has.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cpu_features.h"

#if TENSOR_HAVE_X86_KERNELS
#include <immintrin.h>

namespace tensor::avx2 {

// A window into eight set words followed by eight clear ones.
alignas(32) inline constexpr std::int32_t kLaneMask[16] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                                           0,  0,  0,  0,  0,  0,  0,  0};

// Lanes [0, count) set, count from 0 to 8.
TENSOR_TARGET_AVX2 inline __m256i first_lanes(std::size_t count) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLaneMask + 8 - count));
}

}  // namespace tensor::avx2

#endif
