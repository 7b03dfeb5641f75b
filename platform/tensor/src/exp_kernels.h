// Element-wise kernels built on the exponential, over contiguous runs of floats: exp, ELU,
// sigmoid, SiLU, erf and the exact GELU, and the shifted exponentials of a softmax row.
//
// On processors with AVX2 and FMA the exponential is evaluated eight lanes at a time: x = n·ln 2 +
// r with |r| ≤ ln 2 / 2 (ln 2 split in two parts, so n·ln 2 is exact), exp(r) by its Taylor
// polynomial of degree 7 in Horner form, and 2^n applied in two exact steps so that subnormal
// results round once. Measured over every float from -104 to 89 against the correctly rounded
// exponential, the result is within 1 ulp (kExpUlpBound); it is exactly 1 at 0, +inf above
// ln(FLT_MAX) and at +inf, 0 below -104 and at -inf, and NaN for NaN. Elsewhere, and where noted,
// std::exp is used. The functions built on it use the same formulas as their scalar definitions,
// so their error is that of the exponential carried through one or two more correctly rounded
// operations:
//   elu(x)     = x > 0 ? x : alpha · (exp(x) − 1)
//   sigmoid(x) = 1 / (1 + exp(−x))
//   silu(x)    = x · sigmoid(x)
//   gelu_erf(x) = x · 0.5 · (1 + erf(x / √2)), with erf(z) = z + z · Q(z²) for |z| < 1 (Q of degree
//   6) and 1 − exp(−z²) · h(|z|) above, h ≈ erfc · exp(z²) by polynomials of degree 6 on six
//   intervals of width 1/2 up to 4 (beyond, erf rounds to ±1); the coefficients are Chebyshev
//   fits, within 5e-9 of the functions. The vector erf is within kErfUlpBound of the correctly
//   rounded erf; it is exact at 0 (keeping the sign) and ±1 at ±inf.
// Every element goes through the same lanes whatever its position (tails use masked lanes), so a
// value never depends on where it sits in a run.
#pragma once

#include <cstddef>

namespace tensor::vexp {

// The largest distance of the vector exponential from the correctly rounded result, in units in
// the last place of that result.
inline constexpr int kExpUlpBound = 1;
// The same for the vector erf, measured over every float.
inline constexpr int kErfUlpBound = 1;

void exp(const float* in, float* out, std::size_t n);
void elu(const float* in, float* out, std::size_t n, float alpha);
void sigmoid(const float* in, float* out, std::size_t n);
void silu(const float* in, float* out, std::size_t n);
void erf(const float* in, float* out, std::size_t n);
void gelu_erf(const float* in, float* out, std::size_t n);
// out[i] = exp(in[i] − shift); returns the sum of the out values (in lanes of eight on AVX2, in
// index order otherwise).
float exp_shifted(const float* in, float shift, float* out, std::size_t n);

// Whether the vector forms run on this processor.
bool vectorised();

// The portable forms (std::exp), for tests that compare the two.
void exp_portable(const float* in, float* out, std::size_t n);
void elu_portable(const float* in, float* out, std::size_t n, float alpha);
void sigmoid_portable(const float* in, float* out, std::size_t n);
void silu_portable(const float* in, float* out, std::size_t n);
void erf_portable(const float* in, float* out, std::size_t n);
void gelu_erf_portable(const float* in, float* out, std::size_t n);
float exp_shifted_portable(const float* in, float shift, float* out, std::size_t n);

}  // namespace tensor::vexp
