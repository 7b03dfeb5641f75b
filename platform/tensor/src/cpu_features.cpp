// Run-time detection of the processor's vector instructions.
#include "cpu_features.h"

namespace tensor::cpu {

bool has_avx2_fma() {
#if TENSOR_HAVE_X86_KERNELS
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return yes;
#else
  return false;
#endif
}

bool has_avx512bw() {
#if TENSOR_HAVE_X86_KERNELS
  // The compiler's check covers the operating system's support of the wide registers too.
  static const bool yes = [] {
    __builtin_cpu_init();
    return has_avx2_fma() && __builtin_cpu_supports("avx512f") &&
           __builtin_cpu_supports("avx512bw");
  }();
  return yes;
#else
  return false;
#endif
}

}  // namespace tensor::cpu
