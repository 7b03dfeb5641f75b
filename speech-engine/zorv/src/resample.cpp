#include "resample.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <numbers>
#include <numeric>

#include <kiss_fft.h>
#include <kiss_fftr.h>

namespace zorv::audio {

static_assert(sizeof(std::complex<float>) == sizeof(kiss_fft_cpx));

namespace {

kiss_fft_cpx* as_kiss(std::complex<float>* p) { return reinterpret_cast<kiss_fft_cpx*>(p); }
const kiss_fft_cpx* as_kiss(const std::complex<float>* p) {
  return reinterpret_cast<const kiss_fft_cpx*>(p);
}

struct KissFree {
  void operator()(void* p) const { std::free(p); }
};
using KissCfg = std::unique_ptr<kiss_fft_state, KissFree>;
using KissRealCfg = std::unique_ptr<kiss_fftr_state, KissFree>;

std::size_t largest_prime_factor(std::size_t n) {
  std::size_t largest = 1;
  for (std::size_t p = 2; p * p <= n; ++p) {
    while (n % p == 0) {
      largest = p;
      n /= p;
    }
  }
  return n > 1 ? n : largest;
}

// KissFFT handles any size, but a prime factor p costs it p operations per point; above this
// the chirp-z route over a power-of-two transform is cheaper.
constexpr std::size_t MAX_DIRECT_PRIME = 64;

// Odd, so the filter's delay is a whole number of input frames.
constexpr std::size_t MAX_FILTER_TAPS = 1023;

}  // namespace

// An unnormalised real DFT of even size n in one direction: forward takes n real points to
// n / 2 + 1 bins, inverse takes n / 2 + 1 bins (of a Hermitian spectrum) to n real points.
class RealDft {
 public:
  virtual ~RealDft() = default;
  virtual void run(const float* time, std::complex<float>* bins) = 0;  // forward only
  virtual void run(const std::complex<float>* bins, float* time) = 0;  // inverse only

  static std::unique_ptr<RealDft> make(std::size_t n, bool inverse);
};

namespace {

class KissRealDft final : public RealDft {
 public:
  KissRealDft(std::size_t n, bool inverse)
      : cfg_(kiss_fftr_alloc(static_cast<int>(n), inverse ? 1 : 0, nullptr, nullptr)) {
    if (!cfg_) throw std::bad_alloc();
  }
  void run(const float* time, std::complex<float>* bins) override {
    kiss_fftr(cfg_.get(), time, as_kiss(bins));
  }
  void run(const std::complex<float>* bins, float* time) override {
    kiss_fftri(cfg_.get(), as_kiss(bins), time);
  }

 private:
  KissRealCfg cfg_;
};

// Bluestein's chirp-z transform: a DFT of any size n as a convolution computed with power-of-two
// FFTs, so rate pairs with large prime factors stay O(n log n).
class ChirpRealDft final : public RealDft {
 public:
  ChirpRealDft(std::size_t n, bool inverse) : n_(n) {
    m_ = std::bit_ceil(2 * n - 1);
    fwd_.reset(kiss_fft_alloc(static_cast<int>(m_), 0, nullptr, nullptr));
    inv_.reset(kiss_fft_alloc(static_cast<int>(m_), 1, nullptr, nullptr));
    if (!fwd_ || !inv_) throw std::bad_alloc();
    chirp_.resize(n);
    const double sign = inverse ? 1.0 : -1.0;
    for (std::size_t j = 0; j < n; ++j) {
      // j² mod 2n keeps the angle exact for large j.
      const auto q = static_cast<double>((static_cast<unsigned __int128>(j) * j) % (2 * n));
      const double angle = sign * std::numbers::pi * q / static_cast<double>(n);
      chirp_[j] = {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
    }
    std::vector<std::complex<float>> kernel(m_);
    kernel[0] = std::conj(chirp_[0]);
    for (std::size_t j = 1; j < n; ++j) kernel[j] = kernel[m_ - j] = std::conj(chirp_[j]);
    kernel_spectrum_.resize(m_);
    kiss_fft(fwd_.get(), as_kiss(kernel.data()), as_kiss(kernel_spectrum_.data()));
    const float scale = 1.0f / static_cast<float>(m_);
    for (auto& k : kernel_spectrum_) k *= scale;
    work_.resize(m_);
    work2_.resize(m_);
  }

  void run(const float* time, std::complex<float>* bins) override {
    std::fill(work_.begin(), work_.end(), std::complex<float>{});
    for (std::size_t j = 0; j < n_; ++j) work_[j] = time[j] * chirp_[j];
    transform();
    for (std::size_t k = 0; k <= n_ / 2; ++k) bins[k] = work_[k] * chirp_[k];
  }

  void run(const std::complex<float>* bins, float* time) override {
    std::fill(work_.begin(), work_.end(), std::complex<float>{});
    const std::size_t half = n_ / 2;
    for (std::size_t k = 0; k <= half; ++k) work_[k] = bins[k] * chirp_[k];
    for (std::size_t k = 1; k < half; ++k) work_[n_ - k] = std::conj(bins[k]) * chirp_[n_ - k];
    transform();
    for (std::size_t j = 0; j < n_; ++j) time[j] = (work_[j] * chirp_[j]).real();
  }

 private:
  // work_ <- (work_ circularly convolved with the kernel), over m_ points.
  void transform() {
    kiss_fft(fwd_.get(), as_kiss(work_.data()), as_kiss(work2_.data()));
    for (std::size_t i = 0; i < m_; ++i) work2_[i] *= kernel_spectrum_[i];
    kiss_fft(inv_.get(), as_kiss(work2_.data()), as_kiss(work_.data()));
  }

  std::size_t n_;
  std::size_t m_;
  KissCfg fwd_;
  KissCfg inv_;
  std::vector<std::complex<float>> chirp_;
  std::vector<std::complex<float>> kernel_spectrum_;
  std::vector<std::complex<float>> work_;
  std::vector<std::complex<float>> work2_;
};

}  // namespace

std::unique_ptr<RealDft> RealDft::make(std::size_t n, bool inverse) {
  if (largest_prime_factor(n / 2) <= MAX_DIRECT_PRIME)
    return std::make_unique<KissRealDft>(n, inverse);
  return std::make_unique<ChirpRealDft>(n, inverse);
}

Result<BlockSizes> block_sizes(std::size_t from, std::size_t to) {
  if (from == 0 || to == 0) {
    return errors::fail(
        "Input and output sample rates must both be > 0. Provided input: {}, provided output: {}",
        from, to);
  }
  const std::size_t g = std::gcd(from, to);
  const std::size_t from_period = from / g;
  const std::size_t to_period = to / g;
  const auto blocks = static_cast<std::size_t>(
      std::ceil(static_cast<float>(NOMINAL_CHUNK_FRAMES) / static_cast<float>(from_period)));
  std::size_t in = 0;
  std::size_t out = 0;
  if (__builtin_mul_overflow(blocks, from_period, &in) ||
      __builtin_mul_overflow(blocks, to_period, &out) || in > MAX_BLOCK_FRAMES ||
      out > MAX_BLOCK_FRAMES) {
    return errors::fail(
        "cannot resample from {} Hz to {} Hz: the rate pair needs blocks of {} input and {} "
        "output frames, more than the limit of {}",
        from, to, fmt::group_digits(static_cast<unsigned __int128>(blocks) * from_period),
        fmt::group_digits(static_cast<unsigned __int128>(blocks) * to_period),
        fmt::group_digits(MAX_BLOCK_FRAMES));
  }
  return BlockSizes{in, out};
}

FftResampler::FftResampler(FftResampler&&) noexcept = default;
FftResampler& FftResampler::operator=(FftResampler&&) noexcept = default;
FftResampler::~FftResampler() = default;

Result<FftResampler> FftResampler::create(std::size_t from, std::size_t to) {
  const BlockSizes sizes = TRY(block_sizes(from, to));
  const std::size_t b = sizes.input_frames;
  const std::size_t o = sizes.output_frames;
  try {
    FftResampler r;
    r.input_frames_ = b;
    r.output_frames_ = o;
    // Bins at and above the lower of the two Nyquist frequencies are dropped: the filter has
    // already removed them, and a Nyquist bin is not a complex pair on the other side.
    r.shared_bins_ = std::min(b, o);
    r.forward_ = RealDft::make(2 * b, false);
    r.inverse_ = RealDft::make(2 * o, true);

    // Blackman-windowed sinc of at most B taps, so a block convolved with it fits 2B points
    // without wrapping around, and at most MAX_FILTER_TAPS, so that the latency stays near
    // 10 ms at common rates even when a block is long. Its stopband starts at the lower Nyquist
    // frequency.
    const std::size_t taps_max = std::min(b, MAX_FILTER_TAPS);
    const std::size_t taps = taps_max % 2 == 1 ? taps_max : taps_max - 1;
    const double stop = 0.5 * static_cast<double>(std::min(from, to)) / static_cast<double>(from);
    const double transition = 6.0 / static_cast<double>(taps);
    const double cutoff = std::max(stop - transition / 2.0, stop / 2.0);
    const double centre = static_cast<double>(taps - 1) / 2.0;
    std::vector<double> h(taps);
    double sum = 0.0;
    for (std::size_t i = 0; i < taps; ++i) {
      const double t = static_cast<double>(i) - centre;
      const double x = 2.0 * cutoff * t;
      const double sinc = t == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
      const double phase = 2.0 * std::numbers::pi * static_cast<double>(i) /
                           static_cast<double>(taps > 1 ? taps - 1 : 1);
      const double window = 0.42 - 0.5 * std::cos(phase) + 0.08 * std::cos(2.0 * phase);
      h[i] = 2.0 * cutoff * sinc * window;
      sum += h[i];
    }
    // Unit gain at DC, and the 1 / 2B that the unnormalised round trip needs.
    const double scale = 1.0 / (sum * 2.0 * static_cast<double>(b));
    std::vector<float> padded(2 * b, 0.0f);
    for (std::size_t i = 0; i < taps; ++i) padded[i] = static_cast<float>(h[i] * scale);
    r.filter_.resize(b + 1);
    r.forward_->run(padded.data(), r.filter_.data());

    r.time_in_.assign(2 * b, 0.0f);
    r.spectrum_.assign(std::max(b, o) + 1, {});
    r.time_out_.assign(2 * o, 0.0f);
    r.overlap_.assign(o, 0.0f);
    return r;
  } catch (const std::bad_alloc&) {
    return errors::fail("cannot allocate a resampler from {} Hz to {} Hz", from, to);
  }
}

Status FftResampler::process(std::span<const float> input, std::span<float> output) {
  if (input.size() != input_frames_) {
    return errors::fail("resampler block holds {} frames, expected {}", input.size(),
                        input_frames_);
  }
  return run(input, output);
}

Status FftResampler::process_last(std::span<const float> input, std::span<float> output) {
  if (input.size() > input_frames_) {
    return errors::fail("last resampler block holds {} frames, more than {}", input.size(),
                        input_frames_);
  }
  return run(input, output);
}

Status FftResampler::run(std::span<const float> input, std::span<float> output) {
  if (output.size() < output_frames_) {
    return errors::fail("resampler output buffer holds {} frames, needs {}", output.size(),
                        output_frames_);
  }
  const std::size_t o = output_frames_;
  std::copy(input.begin(), input.end(), time_in_.begin());
  std::fill(time_in_.begin() + static_cast<std::ptrdiff_t>(input.size()), time_in_.end(), 0.0f);
  forward_->run(time_in_.data(), spectrum_.data());
  for (std::size_t k = 0; k < shared_bins_; ++k) spectrum_[k] *= filter_[k];
  std::fill(spectrum_.begin() + static_cast<std::ptrdiff_t>(shared_bins_),
            spectrum_.begin() + static_cast<std::ptrdiff_t>(o + 1), std::complex<float>{});
  inverse_->run(spectrum_.data(), time_out_.data());
  for (std::size_t i = 0; i < o; ++i) {
    output[i] = time_out_[i] + overlap_[i];
    overlap_[i] = time_out_[o + i];
  }
  return {};
}

Result<std::vector<float>> resample(std::vector<float> samples, std::size_t from, std::size_t to) {
  if (from == to) return samples;
  // The input is consumed whatever happens.
  std::vector<float> input = std::move(samples);
  FftResampler resampler = TRY(FftResampler::create(from, to));
  const std::size_t b = resampler.input_frames();
  const std::size_t o = resampler.output_frames();
  const std::size_t n = input.size();
  const std::size_t blocks = n / b + (n % b != 0 ? 1 : 0);
  std::size_t total = 0;
  if (__builtin_mul_overflow(blocks, o, &total)) {
    return errors::fail("cannot resample {} samples from {} Hz to {} Hz: output too long", n, from,
                        to);
  }
  try {
    std::vector<float> output(total);
    std::span<const float> in(input);
    std::span<float> out(output);
    std::size_t pos = 0;
    std::size_t written = 0;
    // A block that ends exactly at the end of the input goes through as the last block.
    while (pos + b < n) {
      TRYV(resampler.process(in.subspan(pos, b), out.subspan(written, o)));
      pos += b;
      written += o;
    }
    if (pos < n) {
      TRYV(resampler.process_last(in.subspan(pos), out.subspan(written, o)));
      written += o;
    }
    return output;
  } catch (const std::bad_alloc&) {
    return errors::fail("cannot allocate {} resampled samples", total);
  }
}

}  // namespace zorv::audio
