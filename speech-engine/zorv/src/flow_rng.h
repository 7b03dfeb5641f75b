// The flow sampler's noise interface. The sampler is a template over its noise source, so a draw
// is a direct call: one `sample()` per noise element, in the order the sampler fills its buffer.
// The source owns the temperature and any clamp; the sampler never scales or clamps noise.
#pragma once

#include <concepts>

namespace zorv::flow_lm {

template <typename R>
concept Rng = requires(R& rng) {
  { rng.sample() } -> std::same_as<float>;
};

}  // namespace zorv::flow_lm
