// The seeded Gaussian noise source of the flow sampler.
//
// The bits come from ChaCha with 12 rounds keyed by the PCG32 expansion of a 64-bit seed; normal
// deviates come from the 256-layer ziggurat. Every step is the exact published construction, so a
// seed reproduces the same noise, bit for bit, on every machine and across releases.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "errors/error.h"
#include "flow_rng.h"

namespace fenwyn_tts {

// ChaCha stream generator with 12 rounds: 256-bit key, 64-bit block counter from 0, 64-bit stream
// number 0. Yields the words of consecutive blocks in order; a 64-bit draw is two words, the first
// one the low half.
class ChaCha12 {
 public:
  explicit ChaCha12(const std::array<std::uint8_t, 32>& key);
  // The standard 64-bit seeding: eight PCG32 outputs, each as four little-endian bytes, form the
  // key.
  static ChaCha12 seed_from_u64(std::uint64_t seed);

  std::uint32_t next_u32();
  std::uint64_t next_u64();

 private:
  void refill();

  std::array<std::uint32_t, 16> input_{};
  std::array<std::uint32_t, 16> block_{};
  unsigned index_ = 16;  // next word of block_; 16 = block used up
};

// A standard normal deviate in double precision by the 256-layer ziggurat (tail beyond
// 3.654152885361009), drawing 64-bit values from `gen`.
double standard_normal(ChaCha12& gen);

// The seed named by FENWYN_TTS_SEED's value: an unsigned 64-bit decimal with an optional leading
// plus sign and nothing else; anything else, or no value, gives 42.
std::uint64_t parse_seed(std::optional<std::string_view> value);
// The seed the environment asks for right now.
std::uint64_t seed_from_env();

// A clamp that is not a number would reject every draw and silently turn speech into uniform
// noise; the engine's model load refuses it with this check.
errors::Status check_noise_clamp(std::optional<float> noise_clamp);

class NoiseRng {
 public:
  // Noise of variance max(temperature, 0) (a temperature that is not a number counts as 0),
  // bounded by `noise_clamp` when given, seeded from FENWYN_TTS_SEED. Fails on an infinite
  // temperature and on a clamp that is not a number.
  static errors::Result<NoiseRng> create(float temperature, std::optional<float> noise_clamp);
  // The same with an explicit seed; the environment is not read.
  static errors::Result<NoiseRng> with_seed(float temperature, std::optional<float> noise_clamp,
                                            std::uint64_t seed);

  NoiseRng(NoiseRng&&) = default;
  NoiseRng& operator=(NoiseRng&&) = default;
  // One noise stream per model: a copy would silently replay it.
  NoiseRng(const NoiseRng&) = delete;
  NoiseRng& operator=(const NoiseRng&) = delete;

  // The next noise value; advances the generator (except where no draw is needed).
  float sample();

  float std_dev() const { return std_dev_; }
  std::optional<float> noise_clamp() const { return noise_clamp_; }
  // The generator as it stands, for callers that check how far it has advanced.
  const ChaCha12& generator() const { return gen_; }

 private:
  NoiseRng(float std_dev, std::optional<float> noise_clamp, std::uint64_t seed)
      : noise_clamp_(noise_clamp), gen_(ChaCha12::seed_from_u64(seed)), std_dev_(std_dev) {}
  float normal();

  std::optional<float> noise_clamp_;
  ChaCha12 gen_;
  float mean_ = 0.0f;
  float std_dev_;
};

static_assert(zorv::flow_lm::Rng<NoiseRng>);

}  // namespace fenwyn_tts
