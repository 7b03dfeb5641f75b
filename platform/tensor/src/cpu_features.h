// Which vector instructions the processor running us has. The library is built for the baseline
// of the target; faster kernels are compiled with target attributes and chosen at run time.
#pragma once

namespace tensor::cpu {

// AVX2 with FMA (x86-64); false elsewhere.
bool has_avx2_fma();
// AVX-512 with its byte and word instructions (and the AVX2 and FMA that come with it); false
// elsewhere.
bool has_avx512bw();

}  // namespace tensor::cpu

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TENSOR_HAVE_X86_KERNELS 1
#define TENSOR_TARGET_AVX2 __attribute__((target("avx2,fma")))
#define TENSOR_TARGET_AVX512 __attribute__((target("avx512f,avx512bw,avx2,fma")))
#else
#define TENSOR_HAVE_X86_KERNELS 0
#endif
