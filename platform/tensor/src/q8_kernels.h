// The batch-1 kernel of the 8-bit block matrix.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tensor::q8 {

// out[r] = sum over blocks b of scales[r * blocks + b] * (q[r, b, :] · x[b * 32 : b * 32 + 32])
// for `count` rows of `blocks` blocks each; x holds blocks * 32 floats (zero padded).
void gemv(const std::int8_t* q, const float* scales, const float* x, std::size_t blocks,
          std::size_t count, float* out);

}  // namespace tensor::q8
