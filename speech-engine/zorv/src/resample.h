// Sample-rate conversion of one channel, for voice prompts recorded at any rate.
//
// `FftResampler` is a fixed-ratio synchronous resampler: every block of `input_frames()` input
// frames becomes exactly `output_frames()` output frames. Each block is low-pass filtered and
// moved to the new rate in the frequency domain, and the second half of its (twice as long)
// result overlaps the next block, so blocks join without seams. `resample` drives it over a whole
// signal.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "error.h"

namespace zorv::audio {

// The nominal input chunk: a block holds the smallest whole number of rate periods (from / gcd
// input frames each) that reaches this many frames.
inline constexpr std::size_t NOMINAL_CHUNK_FRAMES = 1024;

// Rate pairs whose blocks would be longer than this (in input or output frames) are refused:
// a header can claim 4 294 967 295 Hz, and one block of such a pair would take gigabytes.
inline constexpr std::size_t MAX_BLOCK_FRAMES = std::size_t{1} << 18;

// Block sizes for a rate pair (from != to, both positive): B input and O output frames.
struct BlockSizes {
  std::size_t input_frames;
  std::size_t output_frames;
};

// B and O for the rate pair, or the construction error for a zero rate or the refusal for a pair
// whose blocks exceed MAX_BLOCK_FRAMES.
Result<BlockSizes> block_sizes(std::size_t from, std::size_t to);

class RealDft;

class FftResampler {
 public:
  // A resampler for one channel from `from` to `to` samples per second.
  static Result<FftResampler> create(std::size_t from, std::size_t to);

  FftResampler(FftResampler&&) noexcept;
  FftResampler& operator=(FftResampler&&) noexcept;
  ~FftResampler();

  std::size_t input_frames() const { return input_frames_; }
  std::size_t output_frames() const { return output_frames_; }

  // One full block: exactly input_frames() frames in, output_frames() frames out.
  Status process(std::span<const float> input, std::span<float> output);
  // The last block: 0 to input_frames() frames, followed by zeros up to a full block.
  Status process_last(std::span<const float> input, std::span<float> output);

 private:
  FftResampler() = default;
  Status run(std::span<const float> input, std::span<float> output);

  std::size_t input_frames_ = 0;
  std::size_t output_frames_ = 0;
  std::size_t shared_bins_ = 0;                // bins carried from the input to the output side
  std::unique_ptr<RealDft> forward_;           // 2B real points -> B + 1 bins
  std::unique_ptr<RealDft> inverse_;           // O + 1 bins -> 2O real points
  std::vector<std::complex<float>> filter_;    // low-pass response, scaled for the round trip
  std::vector<float> time_in_;                 // 2B
  std::vector<std::complex<float>> spectrum_;  // max(B, O) + 1
  std::vector<float> time_out_;                // 2O
  std::vector<float> overlap_;                 // O, the tail of the previous block
};

// Converts a mono signal from `from` to `to` samples per second. Equal rates give the input back
// untouched. The output holds ceil(n / B) * O samples (the last block zero-padded); the filter's
// latency is not compensated. An empty input gives an empty output.
Result<std::vector<float>> resample(std::vector<float> samples, std::size_t from, std::size_t to);

}  // namespace zorv::audio
