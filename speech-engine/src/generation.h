// The frame loop of one text segment and its decoder thread, apart from the model: the loop asks
// a step function for each frame's latent and end-of-speech verdict, applies the end-of-speech
// rule and the frame cap, and sends the latents over a channel to a decoder thread, which turns
// batches of them into samples and hands those to the caller's callback. Generating the next
// frames thus overlaps decoding the previous ones.
//
// The engine plugs the model in (model.cpp); tests plug in scripted steps and decoders.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "latent_channel.h"
#include "tensor/tensor.h"

namespace fenwyn_tts {

// Receives each chunk of samples, on the segment's decoder thread, in order and never
// concurrently with itself; an error ends the generation with that error.
using PcmCallback = std::function<errors::Status(std::span<const float> samples)>;

namespace generation {

// Whole milliseconds since `start` (0 if the clock went backwards).
std::uint64_t ms_since(std::chrono::steady_clock::time_point start);

// Set to exactly "1", a segment that reaches its frame cap without end of speech is an error
// instead of a warning.
inline constexpr const char* kErrorWithoutEosVariable = "KFENWYN_TTS_ERROR_WITHOUT_EOS";
// Whether the variable asks for that error right now.
bool error_without_eos();

// The frame cap of a segment of `tokens` text tokens: ceil(frame_rate × (tokens / 3 + 2)),
// in double precision. A cap that does not fit a size fails.
errors::Result<std::size_t> max_frames_for(double frame_rate, std::size_t tokens);

// End of speech in a frame: its first logit is strictly above the threshold (none, or NaN, is not).
inline bool is_end_of_speech(std::span<const float> logits, float threshold) {
  return !logits.empty() && logits.front() > threshold;
}

// The end-of-speech rule. A detection in frames 0 to 5 is ignored; the first one after that, at
// frame e, lets frames up to e + E − 1 through and stops the loop at frame e + E, whatever the
// logits say in between (with E = 0 the detecting frame itself is not sent).
class EndOfSpeech {
 public:
  explicit EndOfSpeech(std::size_t frames_after_eos) : frames_after_eos_(frames_after_eos) {}

  // Frame i has been computed, with end of speech detected in it or not: whether the loop stops
  // here, before the frame is sent.
  bool stop_before_sending(std::size_t i, bool detected);
  bool seen() const { return seen_; }

 private:
  std::size_t frames_after_eos_;
  bool seen_ = false;
  std::size_t seen_at_ = 0;
};

// One frame of the loop: the latent (1, 1, L) to decode, and whether the model's end-of-speech
// logit was above the threshold.
struct Frame {
  tensor::Tensor latent;
  bool end_of_speech = false;
};

// Computes frame i (called with i = 0, 1, … on the generating thread).
using FrameStep = std::function<errors::Result<Frame>(std::size_t i)>;
// Turns a batch of latents, in order, into their samples. Made on the decoder thread, once per
// segment, and used only there.
using BatchDecoder =
    std::function<errors::Result<std::vector<float>>(std::span<const tensor::Tensor> latents)>;
using MakeDecoder = std::function<errors::Result<BatchDecoder>()>;

// Fade length of a segment's first chunk: 5 ms, sample_rate / 200 samples.
inline std::size_t fade_length(std::uint64_t sample_rate) {
  return static_cast<std::size_t>(sample_rate / 200);
}
// Multiplies sample j by j / (fade − 1) for j < min(fade, count); with fade 1 the first sample
// becomes 0, with fade 0 nothing changes.
void fade_in(std::span<float> samples, std::size_t fade);

// Where a generation's time went, summed over its segments; filled only when a caller (a
// benchmark) asks for it. The decoder fields are written by the decoder thread and merged after
// it has been joined.
struct GenerationTimings {
  using ns = std::chrono::nanoseconds;
  ns text_prompts{0};       // generating thread: embedding and prompting each segment's text
  std::uint64_t steps = 0;  // frame steps the generating thread completed
  ns step_time{0};          // …their whole time, of which:
  ns backbone_time{0};      //   input projection, backbone and output norm
  ns sampler_time{0};       //   flow sampler and end-of-speech logit
  std::uint64_t decoded_frames = 0;
  std::uint64_t decoder_calls = 0;  // batches; more frames than calls means the decoder lagged
  std::uint64_t largest_batch = 0;
  ns decoder_time{0};   // decoder thread: in the codec
  ns callback_time{0};  // decoder thread: in the caller's callback

  GenerationTimings& operator+=(const GenerationTimings& other);
};

// Latent frames per codec call, by the call's index: 1, 2, then 4. The first chunk goes alone, so
// that the first audio comes as early as possible; later ones go four at a time, which the codec
// decodes at little more than half the cost per frame of single frames, so the decoder keeps
// ahead of the backbone. The sizes are fixed instead of taking whatever has piled up: the codec's
// results differ in their last bits with the number of frames per call, and one seed must give
// one audio however the threads happen to be scheduled.
inline constexpr std::size_t kLargestDecodeBatch = 4;
std::size_t decode_batch_size(std::size_t call);

// The decoder thread's body: makes the decoder, then collects each batch (waiting for its frames),
// decodes it, fades in the first chunk and calls the callback. The end marker or a closed channel
// ends the batch being collected, which is decoded; the thread then ends with the number of
// samples passed on, or with the first error of the decoder or the callback.
errors::Result<std::uint64_t> decode_latents(LatentReceiver receiver,
                                             const MakeDecoder& make_decoder,
                                             const PcmCallback& callback, std::size_t fade,
                                             GenerationTimings* timings = nullptr);

struct SegmentPlan {
  std::size_t max_frames = 0;
  std::size_t frames_after_eos = 0;
  std::uint64_t sample_rate = 0;  // above 0
  // When the segment's generation started (before its text prompt): the real-time report
  // counts from here.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// Runs the frame loop of one segment with its decoder thread; the thread is always joined before
// this returns. The result: the loop's own error first (a failed step, or a capped segment without
// end of speech when the variable asks for an error), else "the decoder panicked" when the
// decoder thread ended by an exception, else the decoder's or callback's error, else success.
// Cancellation ends the loop normally; what was sent is still decoded.
errors::Status run_segment(const SegmentPlan& plan, const std::atomic<bool>& cancel,
                           const FrameStep& step, const MakeDecoder& make_decoder,
                           const PcmCallback& callback, GenerationTimings* timings = nullptr);

}  // namespace generation
}  // namespace fenwyn_tts
