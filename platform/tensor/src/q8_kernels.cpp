// The batch-1 8-bit kernel: each block's 32 integers are widened to float and multiplied with the
// input, the block sum is scaled, and block sums add up in block order.
#include "q8_kernels.h"

namespace tensor::q8 {

void gemv(const std::int8_t* q, const float* scales, const float* x, std::size_t blocks,
          std::size_t count, float* out) {
  for (std::size_t r = 0; r < count; ++r) {
    const std::int8_t* qr = q + r * blocks * 32;
    const float* sr = scales + r * blocks;
    float acc = 0.0f;
    for (std::size_t b = 0; b < blocks; ++b) {
      float block = 0.0f;
      for (std::size_t i = 0; i < 32; ++i)
        block += static_cast<float>(qr[b * 32 + i]) * x[b * 32 + i];
      acc += sr[b] * block;
    }
    out[r] = acc;
  }
}

}  // namespace tensor::q8
