// The batch-1 kernels of the 8-bit block matrix.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tensor::q8 {

// One input row, zero padded to whole blocks of 32. With AVX2 the row is also held as 16-bit
// integers with one scale per block (x ≈ scale · integer, within 1/65534 of the block's largest
// magnitude), which lets the kernel multiply in integers; `x16` is null when the row holds a
// non-finite value or the processor lacks AVX2, and the float kernel runs instead.
struct Input {
  const float* x = nullptr;
  const std::int16_t* x16 = nullptr;
  const float* x16_scales = nullptr;
};

// Whether the 16-bit form of the input is used on this processor.
bool uses_16bit_input();

// Fills x16 (blocks * 32) and scales (blocks) from x; false when x holds a non-finite value.
bool quantize_input(const float* x, std::size_t blocks, std::int16_t* x16, float* scales);

// out[r] = sum over blocks b of scales[r * blocks + b] * (q[r, b, :] · x[b * 32 : b * 32 + 32])
// for `count` rows of `blocks` blocks each.
void gemv(const std::int8_t* q, const float* scales, const Input& input, std::size_t blocks,
          std::size_t count, float* out);

// The individual kernels, for tests that compare them.
bool quantize_input_portable(const float* x, std::size_t blocks, std::int16_t* x16, float* scales);
void gemv_portable(const std::int8_t* q, const float* scales, const float* x, std::size_t blocks,
                   std::size_t count, float* out);
bool gemv_avx2_float(const std::int8_t* q, const float* scales, const float* x, std::size_t blocks,
                     std::size_t count, float* out);
bool gemv_avx2_int16(const std::int8_t* q, const float* scales, const std::int16_t* x16,
                     const float* x16_scales, std::size_t blocks, std::size_t count, float* out);
bool gemv_avx512_int16(const std::int8_t* q, const float* scales, const std::int16_t* x16,
                       const float* x16_scales, std::size_t blocks, std::size_t count, float* out);

}  // namespace tensor::q8
