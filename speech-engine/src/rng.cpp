#include "rng.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace fenwyn_tts {

// ---- ChaCha12 --------------------------------------------------------------------------------

namespace {

constexpr std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

constexpr void quarter_round(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 7);
}

}  // namespace

ChaCha12::ChaCha12(const std::array<std::uint8_t, 32>& key) {
  // "expand 32-byte k", the key, then the 64-bit block counter (words 12, 13) and the 64-bit
  // stream number (words 14, 15), all starting at zero.
  input_[0] = 0x61707865;
  input_[1] = 0x3320646e;
  input_[2] = 0x79622d32;
  input_[3] = 0x6b206574;
  for (int i = 0; i < 8; ++i) input_[4 + i] = load_le32(key.data() + 4 * i);
}

ChaCha12 ChaCha12::seed_from_u64(std::uint64_t seed) {
  constexpr std::uint64_t kMul = 6364136223846793005ULL;
  constexpr std::uint64_t kInc = 11634580027462260723ULL;
  std::array<std::uint8_t, 32> key{};
  std::uint64_t state = seed;
  for (int chunk = 0; chunk < 8; ++chunk) {
    state = state * kMul + kInc;
    const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
    const auto x = std::rotr(xorshifted, static_cast<int>(state >> 59));
    for (int b = 0; b < 4; ++b) key[4 * chunk + b] = static_cast<std::uint8_t>(x >> (8 * b));
  }
  return ChaCha12(key);
}

void ChaCha12::refill() {
  std::array<std::uint32_t, 16> x = input_;
  for (int round = 0; round < 12; round += 2) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  for (int i = 0; i < 16; ++i) block_[i] = x[i] + input_[i];
  // 64-bit block counter.
  if (++input_[12] == 0) ++input_[13];
  index_ = 0;
}

std::uint32_t ChaCha12::next_u32() {
  if (index_ >= 16) refill();
  return block_[index_++];
}

std::uint64_t ChaCha12::next_u64() {
  const std::uint64_t lo = next_u32();
  const std::uint64_t hi = next_u32();
  return hi << 32 | lo;
}

// ---- Ziggurat ---------------------------------------------------------------------------------

namespace {

constexpr double kZigR = 3.654152885361009;
// Area of each of the 256 layers under exp(-x²/2), from Marsaglia and Tsang's construction.
constexpr double kZigV = 0.00492867323399;

double normal_pdf(double x) { return std::exp(-x * x / 2.0); }

struct ZigguratTables {
  std::array<double, 257> x{};
  std::array<double, 257> f{};
};

// The published tables were written out with 18 decimals and read back; rounding the same way
// keeps every value bit-identical to them.
double round_to_18_decimals(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.18f", v);
  return std::strtod(text, nullptr);
}

ZigguratTables make_tables() {
  ZigguratTables t;
  t.x[0] = kZigV / normal_pdf(kZigR);
  t.x[1] = kZigR;
  for (int i = 2; i < 256; ++i) {
    const double last = t.x[i - 1];
    t.x[i] = std::sqrt(-2.0 * std::log(kZigV / last + normal_pdf(last)));
  }
  t.x[256] = 0.0;
  for (int i = 0; i < 257; ++i) {
    t.x[i] = round_to_18_decimals(t.x[i]);
    t.f[i] = round_to_18_decimals(normal_pdf(t.x[i]));
  }
  return t;
}

const ZigguratTables& tables() {
  static const ZigguratTables t = make_tables();
  return t;
}

// A double with the given 52 mantissa bits and the exponent of 2^exponent.
double with_exponent(std::uint64_t mantissa52, int exponent) {
  return std::bit_cast<double>(mantissa52 | static_cast<std::uint64_t>(1023 + exponent) << 52);
}

// Uniform in (0, 1): 52 random mantissa bits in [1, 2), shifted down by 1 − ε/2.
double open01(ChaCha12& gen) {
  return with_exponent(gen.next_u64() >> 12, 0) -
         (1.0 - std::numeric_limits<double>::epsilon() / 2.0);
}

// Uniform in [0, 1): 53 random bits times 2^-53.
double standard01(ChaCha12& gen) {
  return static_cast<double>(gen.next_u64() >> 11) * (1.0 / static_cast<double>(1ULL << 53));
}

}  // namespace

double standard_normal(ChaCha12& gen) {
  const ZigguratTables& t = tables();
  for (;;) {
    const std::uint64_t bits = gen.next_u64();
    const auto i = static_cast<std::size_t>(bits & 0xff);
    // [2, 4) − 3 gives [-1, 1).
    const double u = with_exponent(bits >> 12, 1) - 3.0;
    const double x = u * t.x[i];
    if (std::fabs(x) < t.x[i + 1]) return x;
    if (i == 0) {
      // The base layer: sample the tail beyond R.
      double tx = 1.0;
      double ty = 0.0;
      while (-2.0 * ty < tx * tx) {
        const double x_ = open01(gen);
        const double y_ = open01(gen);
        tx = std::log(x_) / kZigR;
        ty = std::log(y_);
      }
      return u < 0.0 ? tx - kZigR : kZigR - tx;
    }
    if (t.f[i + 1] + (t.f[i] - t.f[i + 1]) * standard01(gen) < normal_pdf(x)) return x;
  }
}

// ---- Seed -------------------------------------------------------------------------------------

std::uint64_t parse_seed(std::optional<std::string_view> value) {
  constexpr std::uint64_t kDefault = 42;
  if (!value) return kDefault;
  std::string_view s = *value;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefault;
  std::uint64_t seed = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefault;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (seed > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return kDefault;
    seed = seed * 10 + digit;
  }
  return seed;
}

std::uint64_t seed_from_env() {
  // Digits and a plus sign are ASCII, so a value that is not valid text never parses either.
  const char* value = std::getenv("FENWYN_TTS_SEED");
  return parse_seed(value ? std::optional<std::string_view>(value) : std::nullopt);
}

// ---- NoiseRng ---------------------------------------------------------------------------------

errors::Status check_noise_clamp(std::optional<float> noise_clamp) {
  if (noise_clamp && std::isnan(*noise_clamp)) {
    return errors::fail("the noise clamp must be a number, not NaN");
  }
  return {};
}

namespace {

errors::Result<float> std_dev_for(float temperature) {
  // `temperature > 0` is false for NaN, which therefore counts as 0.
  const float sigma = std::sqrt(temperature > 0.0f ? temperature : 0.0f);
  if (!std::isfinite(sigma)) {
    return errors::fail("variation parameter is non-finite in (log)normal distribution");
  }
  return sigma;
}

}  // namespace

errors::Result<NoiseRng> NoiseRng::create(float temperature, std::optional<float> noise_clamp) {
  const float sigma = TRY(std_dev_for(temperature));
  TRYV(check_noise_clamp(noise_clamp));
  return NoiseRng(sigma, noise_clamp, seed_from_env());
}

errors::Result<NoiseRng> NoiseRng::with_seed(float temperature, std::optional<float> noise_clamp,
                                             std::uint64_t seed) {
  const float sigma = TRY(std_dev_for(temperature));
  TRYV(check_noise_clamp(noise_clamp));
  return NoiseRng(sigma, noise_clamp, seed);
}

float NoiseRng::normal() {
  const auto z = static_cast<float>(standard_normal(gen_));
  return mean_ + std_dev_ * z;
}

float NoiseRng::sample() {
  if (!noise_clamp_) return normal();
  const float c = *noise_clamp_;
  if (c <= 0.0f || std_dev_ == 0.0f) return 0.0f;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    const float x = normal();
    if (std::fabs(x) <= c) return x;
  }
  // Uniform in [-c, c) from the top 23 bits of one word.
  const float u = std::bit_cast<float>(gen_.next_u32() >> 9 | 0x3f800000u) - 1.0f;
  return (c + c) * u - c;
}

}  // namespace fenwyn_tts
