/*
 * Checks the sample-rate converter for block sizes, output length, refused rates and signal
 * quality. Most tests call resample on a whole signal; the last one drives FftResampler block by
 * block. Quality is measured on generated sines: tones that fit the new rate must keep their
 * amplitude, and tones above its Nyquist frequency must nearly vanish.
 */
#include "resample.h"

#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace zorv::audio {
namespace {

// Sample i is taken at i / rate seconds, so the same frequency can be fitted later at the output
// rate.
std::vector<float> sine(std::size_t n, double freq, double rate, double amplitude) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = static_cast<float>(
        amplitude * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate));
  }
  return v;
}

// Least-squares fit of a sine of known frequency over [begin, end): amplitude and the RMS of what
// the fit leaves over.
struct SineFit {
  double amplitude;
  double residual_rms;
};

// Fits a * sin + b * cos by solving the 2x2 normal equations. The amplitude is the length of (a,
// b), so a delay added by the filter does not affect it. The range must not be empty, and the
// frequency must not be 0 or half the rate, where the sine terms vanish and det is zero or close
// to it.
SineFit fit_sine(const std::vector<float>& v, std::size_t begin, std::size_t end, double freq,
                 double rate) {
  double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
  for (std::size_t i = begin; i < end; ++i) {
    const double w = 2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate;
    const double s = std::sin(w), c = std::cos(w);
    ss += s * s;
    sc += s * c;
    cc += c * c;
    ys += v[i] * s;
    yc += v[i] * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = (ys * cc - yc * sc) / det;
  const double b = (yc * ss - ys * sc) / det;
  double r = 0;
  for (std::size_t i = begin; i < end; ++i) {
    const double w = 2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate;
    const double e = v[i] - (a * std::sin(w) + b * std::cos(w));
    r += e * e;
  }
  return {std::hypot(a, b), std::sqrt(r / static_cast<double>(end - begin))};
}

// Needs a non-empty range, because the sum is divided by its length.
double rms(const std::vector<float>& v, std::size_t begin, std::size_t end) {
  double s = 0;
  for (std::size_t i = begin; i < end; ++i) s += static_cast<double>(v[i]) * v[i];
  return std::sqrt(s / static_cast<double>(end - begin));
}

// Equal rates return before any rate check, so even 0 to 0 succeeds. Comparing the data pointer
// taken before the move proves the buffer was handed through, and it also works with the NaN,
// which never equals itself.
TEST(Resample, EqualRatesGiveTheSameVectorBack) {
  for (std::size_t rate : {0u, 1u, 24000u, 4294967295u}) {
    std::vector<float> v = {1.0f, NAN, -3.0f};
    const float* data = v.data();
    auto r = resample(std::move(v), rate, rate);
    ASSERT_TRUE(r) << rate;
    EXPECT_EQ(r->data(), data) << "no copy at " << rate;
    EXPECT_EQ(r->size(), 3u);
  }
}

// Both sizes are the same multiple of the reduced rate ratio. 44100:24000 reduces to 147:80, and
// the first multiple of 147 that reaches 1024 is 7 * 147 = 1029, which gives 7 * 80 = 560 output
// frames.
TEST(Resample, BlockSizesForCommonRates) {
  struct Case {
    std::size_t from, in, out;
  };
  for (const Case& c : {Case{48000, 1024, 512}, Case{44100, 1029, 560}, Case{32000, 1024, 768},
                        Case{22050, 1029, 1120}, Case{16000, 1024, 1536}, Case{8000, 1024, 3072}}) {
    auto sizes = block_sizes(c.from, 24000);
    ASSERT_TRUE(sizes) << c.from;
    EXPECT_EQ(sizes->input_frames, c.in) << c.from;
    EXPECT_EQ(sizes->output_frames, c.out) << c.from;
  }
}

// The input is rounded up to whole blocks and each block yields a full output block. For 44100
// samples at 1029 per block that is 43 blocks, so 43 * 560 = 24080 samples. Empty input gives
// empty output.
TEST(Resample, OutputLengthIsWholeOutputBlocks) {
  struct Case {
    std::size_t from, n, expected;
  };
  for (const Case& c : {Case{48000, 0, 0}, Case{48000, 1, 512}, Case{48000, 1000, 512},
                        Case{48000, 1024, 512}, Case{48000, 1025, 1024}, Case{48000, 2048, 1024},
                        Case{44100, 44100, 24080}, Case{8000, 1025, 6144}}) {
    auto r = resample(std::vector<float>(c.n, 0.25f), c.from, 24000);
    ASSERT_TRUE(r) << c.from << " " << c.n;
    EXPECT_EQ(r->size(), c.expected) << c.from << " " << c.n;
  }
}

TEST(Resample, ZeroRateFailsWithTheConstructionError) {
  auto r = resample(std::vector<float>(100), 0, 24000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "Input and output sample rates must both be > 0. Provided input: 0, provided output: "
            "24000");
  // The input is empty here, so this also shows that the rates are checked before an empty signal
  // can return early.
  auto r2 = resample({}, 24000, 0);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().to_string(),
            "Input and output sample rates must both be > 0. Provided input: 24000, provided "
            "output: 0");
}

// These ratios barely reduce, so even the smallest block would be huge: 1 to 262145 needs 262145
// output frames for a single input frame. The last pair uses the largest size_t, where multiplying
// block sizes could wrap around.
TEST(Resample, RatePairsWithHugeBlocksAreRefused) {
  for (auto [from, to] : {std::pair<std::size_t, std::size_t>{4294967295u, 24000},
                          {24000, 4294967295u},
                          {1, 262145},
                          {999983, 24000},
                          {std::size_t(-1), 24000}}) {
    auto r = resample(std::vector<float>(10), from, to);
    ASSERT_FALSE(r) << from << " -> " << to;
    EXPECT_NE(
        r.error().to_string().find(fmt::format("cannot resample from {} Hz to {} Hz", from, to)),
        std::string::npos)
        << r.error().to_string();
  }
}

TEST(Resample, SineKeepsItsAmplitude) {
  struct Case {
    std::size_t from, to;
    double freq;
  };
  // 44101 is prime and 24000 / 44101 too: those pairs take the chirp-z transforms.
  for (const Case& c :
       {Case{48000, 24000, 440}, Case{48000, 24000, 11000}, Case{44100, 24000, 1000},
        Case{22050, 24000, 3000}, Case{16000, 24000, 200}, Case{8000, 24000, 3500},
        Case{24000, 48000, 9000}, Case{44101, 24000, 1234}, Case{24000, 44101, 777}}) {
    const std::size_t n = c.from;  // one second
    auto out = resample(sine(n, c.freq, double(c.from), 0.5), c.from, c.to);
    ASSERT_TRUE(out) << c.from;
    // Skip the filter's start-up and the zero-padded end.
    const std::size_t begin = c.to / 10;
    // The fitted window runs from 0.1 to 0.8 seconds of output, which for 24000 Hz is samples 2400
    // to 19200.
    const std::size_t end = c.to * 8 / 10;
    // The fit uses the output rate with the original frequency, so a shift in pitch would show up
    // as residual.
    const SineFit fit = fit_sine(*out, begin, end, c.freq, double(c.to));
    EXPECT_NEAR(fit.amplitude, 0.5, 0.001) << c.from << " -> " << c.to;
    EXPECT_LT(fit.residual_rms, 1e-4) << c.from << " -> " << c.to;
  }
}

// Without filtering, a tone above 12000 Hz would fold back into the audible band; 12500 Hz would
// appear at 11500 Hz. The limit of -40 dB means the output RMS stays below a hundredth of the
// input's.
TEST(Resample, ToneAboveTheNewNyquistIsAttenuated) {
  struct Case {
    std::size_t from;
    double freq;
  };
  for (const Case& c : {Case{48000, 12500}, Case{48000, 20000}, Case{44100, 12300},
                        Case{44100, 18000}, Case{32000, 12600}, Case{96000, 30000}}) {
    const std::vector<float> in = sine(c.from, c.freq, double(c.from), 0.8);
    const double in_rms = rms(in, 0, in.size());
    auto out = resample(in, c.from, 24000);
    ASSERT_TRUE(out);
    // Measures samples 2400 to 19200 only, leaving out the start-up and the padded tail.
    const double out_rms = rms(*out, 2400, 19200);
    EXPECT_LT(20.0 * std::log10(out_rms / in_rms), -40.0) << c.from << " " << c.freq;
  }
}

// At 48000 to 24000 a block is 1024 frames in and 512 out. process accepts only a full input
// block, while process_last also takes a shorter one. An output span one frame short is refused.
TEST(Resample, BlocksAreCheckedBySize) {
  auto r = FftResampler::create(48000, 24000);
  ASSERT_TRUE(r);
  std::vector<float> in(1024), out(512);
  EXPECT_TRUE(r->process(in, out));
  EXPECT_FALSE(r->process(std::span(in).first(1000), out));
  EXPECT_TRUE(r->process_last(std::span(in).first(1000), out));
  EXPECT_FALSE(r->process(in, std::span(out).first(511)));
  // One frame over a block: process_last allows less input than a block but not more.
  std::vector<float> long_in(1025);
  EXPECT_FALSE(r->process_last(long_in, out));
}

}  // namespace
}  // namespace zorv::audio
