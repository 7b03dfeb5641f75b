#include "rng.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace fenwyn_tts {
namespace {

class ScopedSeedEnv {
 public:
  explicit ScopedSeedEnv(const char* value) {
    if (value) {
      setenv("FENWYN_TTS_SEED", value, 1);
    } else {
      unsetenv("FENWYN_TTS_SEED");
    }
  }
  ~ScopedSeedEnv() { unsetenv("FENWYN_TTS_SEED"); }
};

std::vector<float> draw(NoiseRng& rng, int n) {
  std::vector<float> out;
  for (int i = 0; i < n; ++i) out.push_back(rng.sample());
  return out;
}

std::uint32_t next_word_of(const NoiseRng& rng) {
  ChaCha12 copy = rng.generator();
  return copy.next_u32();
}

TEST(ChaCha12, SeedFortyTwoGivesTheReferenceWords) {
  ChaCha12 gen = ChaCha12::seed_from_u64(42);
  EXPECT_EQ(gen.next_u32(), 572990626u);
  EXPECT_EQ(gen.next_u32(), 2261546851u);
  EXPECT_EQ(gen.next_u32(), 1068323197u);
}

TEST(ChaCha12, SixtyFourBitDrawsAreTwoWordsLowFirstAcrossBlocks) {
  ChaCha12 words = ChaCha12::seed_from_u64(7);
  ChaCha12 pairs = ChaCha12::seed_from_u64(7);
  // An odd start makes the pairs straddle the 16-word block boundaries.
  words.next_u32();
  pairs.next_u32();
  for (int i = 0; i < 40; ++i) {
    const std::uint64_t lo = words.next_u32();
    const std::uint64_t hi = words.next_u32();
    ASSERT_EQ(pairs.next_u64(), hi << 32 | lo) << i;
  }
}

TEST(NoiseRng, DefaultSeedAtTemperatureSevenTenthsGivesTheReferenceNoise) {
  ScopedSeedEnv env(nullptr);
  auto rng = NoiseRng::create(0.7f, std::nullopt);
  ASSERT_TRUE(rng.has_value()) << rng.error().to_string();
  const std::uint32_t expected[] = {0x3d6ded39, 0x3de3c96a, 0x3e60f5ab, 0xbe410635, 0xbf0e4459};
  for (std::uint32_t bits : expected) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(rng->sample()), bits);
  }
}

TEST(NoiseRng, SeedVariable) {
  struct Case {
    const char* value;
    std::uint64_t seed;
  };
  const Case cases[] = {
      {nullptr, 42},
      {"", 42},
      {"+", 42},
      {"-7", 42},
      {" 7", 42},
      {"7 ", 42},
      {"0x10", 42},
      {"18446744073709551616", 42},  // 2^64
      {"99999999999999999999", 42},
      {"7", 7},
      {"+7", 7},
      {"007", 7},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ULL},
  };
  for (const Case& c : cases) {
    ScopedSeedEnv env(c.value);
    EXPECT_EQ(seed_from_env(), c.seed) << (c.value ? c.value : "(unset)");
    auto from_env = NoiseRng::create(1.0f, std::nullopt);
    auto explicit_seed = NoiseRng::with_seed(1.0f, std::nullopt, c.seed);
    ASSERT_TRUE(from_env && explicit_seed);
    EXPECT_EQ(draw(*from_env, 8), draw(*explicit_seed, 8));
  }
}

TEST(NoiseRng, SameSeedSameSequenceOtherSeedOtherSequence) {
  auto a = NoiseRng::with_seed(0.7f, std::nullopt, 5);
  auto b = NoiseRng::with_seed(0.7f, std::nullopt, 5);
  auto c = NoiseRng::with_seed(0.7f, std::nullopt, 6);
  ASSERT_TRUE(a && b && c);
  const auto first = draw(*a, 1000);
  EXPECT_EQ(first, draw(*b, 1000));
  EXPECT_NE(first, draw(*c, 1000));
}

TEST(NoiseRng, ZeroSpreadWithoutClampDrawsZerosAndAdvances) {
  for (float temperature : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
    auto rng = NoiseRng::with_seed(temperature, std::nullopt, 42);
    ASSERT_TRUE(rng.has_value());
    EXPECT_EQ(rng->std_dev(), 0.0f);
    const std::uint32_t before = next_word_of(*rng);
    for (float v : draw(*rng, 10)) EXPECT_EQ(std::bit_cast<std::uint32_t>(v), 0u);
    EXPECT_NE(next_word_of(*rng), before) << temperature;
  }
}

TEST(NoiseRng, NoDrawNeededLeavesTheGeneratorWhereItWas) {
  struct Case {
    float temperature;
    float clamp;
  };
  const Case cases[] = {
      {0.0f, 1.0f}, {-2.0f, 1.0f}, {std::numeric_limits<float>::quiet_NaN(), 1.0f},
      {0.7f, 0.0f}, {0.7f, -1.0f},
  };
  for (const Case& c : cases) {
    auto rng = NoiseRng::with_seed(c.temperature, c.clamp, 42);
    ASSERT_TRUE(rng.has_value());
    const std::uint32_t before = next_word_of(*rng);
    for (float v : draw(*rng, 10)) EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(next_word_of(*rng), before) << c.temperature << " " << c.clamp;
  }
}

TEST(NoiseRng, InfiniteTemperatureIsRefused) {
  auto rng = NoiseRng::with_seed(std::numeric_limits<float>::infinity(), std::nullopt, 42);
  ASSERT_FALSE(rng.has_value());
  EXPECT_EQ(rng.error().to_string(),
            "variation parameter is non-finite in (log)normal distribution");
}

TEST(NoiseRng, ClampThatIsNotANumberIsRefused) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(check_noise_clamp(nan).has_value());
  EXPECT_TRUE(check_noise_clamp(std::nullopt).has_value());
  EXPECT_TRUE(check_noise_clamp(std::numeric_limits<float>::infinity()).has_value());
  auto rng = NoiseRng::with_seed(0.7f, nan, 42);
  ASSERT_FALSE(rng.has_value());
  EXPECT_EQ(rng.error().to_string(), "the noise clamp must be a number, not NaN");
}

TEST(NoiseRng, InfiniteClampIsTheUnclampedSequence) {
  auto clamped = NoiseRng::with_seed(2.0f, std::numeric_limits<float>::infinity(), 3);
  auto free = NoiseRng::with_seed(2.0f, std::nullopt, 3);
  ASSERT_TRUE(clamped && free);
  EXPECT_EQ(draw(*clamped, 500), draw(*free, 500));
}

TEST(NoiseRng, ClampBoundsEverySampleAndRejectsOnlyWhatIsOutside) {
  const float clamp = 0.5f;
  auto clamped = NoiseRng::with_seed(1.0f, clamp, 11);
  auto free = NoiseRng::with_seed(1.0f, std::nullopt, 11);
  ASSERT_TRUE(clamped && free);
  // The clamped stream is the unclamped one with the values outside the bound left out.
  std::vector<float> kept;
  while (kept.size() < 2000) {
    const float v = free->sample();
    if (std::fabs(v) <= clamp) kept.push_back(v);
  }
  const auto got = draw(*clamped, 2000);
  EXPECT_EQ(got, kept);
  for (float v : got) EXPECT_LE(std::fabs(v), clamp);
}

TEST(NoiseRng, TinyClampFallsBackToUniformAfterTenThousandRejections) {
  // With σ = 1e6 and c = 1e-30 no normal draw can pass, so every sample is 10000 rejected draws
  // followed by one uniform word.
  const float c = 1e-30f;
  auto rng = NoiseRng::with_seed(1e12f, c, 9);
  ASSERT_TRUE(rng.has_value());
  ChaCha12 mirror = ChaCha12::seed_from_u64(9);
  for (int s = 0; s < 3; ++s) {
    for (int i = 0; i < 10000; ++i) standard_normal(mirror);
    const std::uint32_t w = mirror.next_u32();
    const float u = static_cast<float>(w >> 9) / 8388608.0f;  // 2^23
    const float v = rng->sample();
    EXPECT_EQ(v, (c + c) * u - c);
    EXPECT_GE(v, -c);
    EXPECT_LT(v, c);
  }
}

TEST(StandardNormal, MomentsAndTailMatchTheNormalDistribution) {
  // Statistical sanity of the ziggurat and its tail: fixed seed, so deterministic.
  ChaCha12 gen = ChaCha12::seed_from_u64(1234);
  const int n = 400000;
  double sum = 0, sum2 = 0;
  int beyond_r = 0, beyond_two = 0;
  for (int i = 0; i < n; ++i) {
    const double z = standard_normal(gen);
    sum += z;
    sum2 += z * z;
    if (std::fabs(z) > 3.654152885361009) ++beyond_r;
    if (std::fabs(z) > 2.0) ++beyond_two;
  }
  EXPECT_NEAR(sum / n, 0.0, 0.01);
  EXPECT_NEAR(sum2 / n, 1.0, 0.01);
  // P(|z| > 2) = 0.0455; P(|z| > R) = 2.58e-4, so about 103 tail draws.
  EXPECT_NEAR(beyond_two / static_cast<double>(n), 0.0455, 0.002);
  EXPECT_GT(beyond_r, 60);
  EXPECT_LT(beyond_r, 150);
}

}  // namespace
}  // namespace fenwyn_tts
