// Fixtures of the tensor tests: seeded random tensors and element-wise comparison.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "tensor/tensor.h"

namespace tensor::testing {

inline std::vector<float> random_values(std::size_t n, std::uint32_t seed, float lo = -1.0f,
                                        float hi = 1.0f) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return v;
}

inline Tensor random_tensor(const Shape& shape, std::uint32_t seed) {
  std::size_t n = 1;
  for (std::size_t d : shape) n *= d;
  return Tensor::from_vector(random_values(n, seed), shape).value();
}

inline std::vector<float> values(const Tensor& t) { return t.to_vector().value(); }

// Every element within a tolerance relative to the magnitude of the expected values.
inline void expect_near(const std::vector<float>& actual, const std::vector<float>& expected,
                        float tolerance = 1e-5f) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    const float scale = std::max(1.0f, std::fabs(expected[i]));
    ASSERT_NEAR(actual[i], expected[i], tolerance * scale) << "at element " << i;
  }
}

}  // namespace tensor::testing
