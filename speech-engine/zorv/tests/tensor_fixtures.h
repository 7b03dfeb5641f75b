// Fixtures of the codec tests: seeded random tensors, read-out and element-wise comparison.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "tensor/tensor.h"

namespace zorv::testing {

inline tensor::Tensor random_tensor(const tensor::Shape& shape, std::uint32_t seed,
                                    float amplitude = 1.0f) {
  // The product starts at 1, so an empty shape makes one element, while a dimension of 0 makes
  // none.
  std::size_t n = 1;
  for (std::size_t d : shape) n *= d;
  // A local generator ties the values to the arguments, not to the order in which tests call this.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return tensor::Tensor::from_vector(std::move(v), shape).value();
}

inline std::vector<float> values(const tensor::Tensor& t) { return t.to_vector().value(); }

// Every element within a tolerance relative to the magnitude of the expected values.
inline void expect_near(const std::vector<float>& actual, const std::vector<float>& expected,
                        float tolerance = 1e-5f) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    // Expected values below 1 get the plain tolerance, larger ones a proportional one: at 1e-5 an
    // expected 50 may be off by 5e-4.
    const float scale = std::max(1.0f, std::fabs(expected[i]));
    ASSERT_NEAR(actual[i], expected[i], tolerance * scale) << "at element " << i;
  }
}

inline void expect_near(const tensor::Tensor& actual, const tensor::Tensor& expected,
                        float tolerance = 1e-5f) {
  // Shapes are compared first, since (2, 3) and (3, 2) have equally many flat values.
  ASSERT_EQ(actual.shape(), expected.shape());
  expect_near(values(actual), values(expected), tolerance);
}

}  // namespace zorv::testing
