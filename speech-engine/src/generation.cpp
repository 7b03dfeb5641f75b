#include "generation.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "log/log.h"
#include "tensor/pool.h"

LOG_TARGET("fenwyn_tts::model");

namespace fenwyn_tts::generation {

namespace {

using Clock = std::chrono::steady_clock;

// How the decoder thread ended.
struct DecoderOutcome {
  std::optional<errors::Result<std::uint64_t>> result;  // none: it ended by an exception
  GenerationTimings timings;                            // its own fields only
};

// The decoder thread of one segment, joined whenever this goes out of scope. Declared before the
// sender, so that on any way out the sender closes first and the thread can finish.
class DecoderThread {
 public:
  errors::Status start(LatentReceiver receiver, const MakeDecoder& make_decoder,
                       const PcmCallback& callback, std::size_t fade, bool timed) {
    // The decoder's share of the compute pool follows the caller's: a generation limited to one
    // thread (a benchmark, a constrained service) decodes on one thread too.
    const std::size_t threads = tensor::available_threads();
    try {
      thread_ = std::thread([this, rx = std::move(receiver), &make_decoder, &callback, fade, timed,
                             threads]() mutable {
        const tensor::ThreadLimit limit(threads);
        try {
          outcome_.result = decode_latents(std::move(rx), make_decoder, callback, fade,
                                           timed ? &outcome_.timings : nullptr);
        } catch (...) {
          // Anything thrown inside the decoder or the callback: the segment reports a crash of
          // its decoder, the process goes on.
          outcome_.result.reset();
        }
      });
    } catch (const std::system_error& e) {
      return errors::fail("cannot start the decoder thread: {}", e.what());
    }
    return {};
  }
  // Waits for the thread; its outcome afterwards.
  const DecoderOutcome& join() {
    if (thread_.joinable()) thread_.join();
    return outcome_;
  }
  ~DecoderThread() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  DecoderOutcome outcome_;
  std::thread thread_;
};

}  // namespace

std::uint64_t ms_since(Clock::time_point start) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

GenerationTimings& GenerationTimings::operator+=(const GenerationTimings& other) {
  text_prompts += other.text_prompts;
  steps += other.steps;
  step_time += other.step_time;
  backbone_time += other.backbone_time;
  sampler_time += other.sampler_time;
  decoded_frames += other.decoded_frames;
  decoder_calls += other.decoder_calls;
  largest_batch = std::max(largest_batch, other.largest_batch);
  decoder_time += other.decoder_time;
  callback_time += other.callback_time;
  return *this;
}

bool error_without_eos() {
  const char* value = std::getenv(kErrorWithoutEosVariable);
  return value != nullptr && std::string_view(value) == "1";
}

errors::Result<std::size_t> max_frames_for(double frame_rate, std::size_t tokens) {
  const double frames = std::ceil(frame_rate * (static_cast<double>(tokens) / 3.0 + 2.0));
  // 2^53: every count below it is exact in a double, and far beyond any budget that fits memory.
  if (!(frames >= 0.0 && frames <= 9007199254740992.0)) {
    return errors::fail(
        "the frame cap of a segment of {} tokens at {} frames per second is too "
        "large",
        tokens, frame_rate);
  }
  return static_cast<std::size_t>(frames);
}

bool EndOfSpeech::stop_before_sending(std::size_t i, bool detected) {
  if (detected && !seen_ && i > 5) {
    seen_at_ = i;
    if (frames_after_eos_ == 0) return true;
    seen_ = true;
    return false;
  }
  // i − e ≥ E rather than i ≥ e + E: E comes from the caller and may be huge.
  return seen_ && i - seen_at_ >= frames_after_eos_;
}

void fade_in(std::span<float> samples, std::size_t fade) {
  if (fade == 0) return;
  const std::size_t n = std::min(fade, samples.size());
  if (fade == 1) {
    if (n == 1) samples[0] = 0.0f;
    return;
  }
  const auto denominator = static_cast<float>(fade - 1);
  for (std::size_t j = 0; j < n; ++j) samples[j] *= static_cast<float>(j) / denominator;
}

std::size_t decode_batch_size(std::size_t call) {
  return call == 0 ? 1 : call == 1 ? 2 : kLargestDecodeBatch;
}

errors::Result<std::uint64_t> decode_latents(LatentReceiver receiver,
                                             const MakeDecoder& make_decoder,
                                             const PcmCallback& callback, std::size_t fade,
                                             GenerationTimings* timings) {
  const BatchDecoder decode = TRY(make_decoder());
  bool first_chunk = true;
  std::uint64_t count = 0;
  std::vector<tensor::Tensor> batch;
  for (std::size_t call = 0;; ++call) {
    const std::size_t size = decode_batch_size(call);
    batch.clear();
    bool last = false;
    while (batch.size() < size) {
      LatentMessage message;
      if (!receiver.recv(message) || !message) {
        last = true;
        break;
      }
      batch.push_back(std::move(*message));
    }
    if (batch.empty()) return count;
    const auto decode_start = Clock::now();
    std::vector<float> samples = TRY(decode(batch));
    if (first_chunk) fade_in(samples, fade);
    const auto callback_start = Clock::now();
    TRYV(callback(samples));
    if (timings) {
      timings->decoded_frames += batch.size();
      timings->decoder_calls += 1;
      timings->largest_batch = std::max<std::uint64_t>(timings->largest_batch, batch.size());
      timings->decoder_time += callback_start - decode_start;
      timings->callback_time += Clock::now() - callback_start;
    }
    count += samples.size();
    first_chunk = false;
    if (last) return count;
  }
}

errors::Status run_segment(const SegmentPlan& plan, const std::atomic<bool>& cancel,
                           const FrameStep& step, const MakeDecoder& make_decoder,
                           const PcmCallback& callback, GenerationTimings* timings) {
  DecoderThread decoder;
  auto [sender, receiver] = latent_channel();
  TRYV(decoder.start(std::move(receiver), make_decoder, callback, fade_length(plan.sample_rate),
                     timings != nullptr));

  std::optional<errors::Error> failure;
  EndOfSpeech eos(plan.frames_after_eos);
  bool exhausted = false;
  std::uint64_t step_ms_total = 0;
  std::uint64_t steps = 0;
  for (std::size_t i = 0; i < plan.max_frames; ++i) {
    if (cancel.load(std::memory_order_relaxed)) break;
    const auto step_start = Clock::now();
    auto frame = step(i);
    if (!frame) {
      failure = std::move(frame).error();
      break;
    }
    if (timings) {
      timings->steps += 1;
      timings->step_time += Clock::now() - step_start;
    }
    if (eos.stop_before_sending(i, frame->end_of_speech)) break;
    // A failed send means the decoder has ended; its result decides the outcome.
    if (!sender.send(std::move(frame->latent))) break;
    step_ms_total += ms_since(step_start);
    ++steps;
    if (i + 1 == plan.max_frames) exhausted = true;
  }

  // End of speech already seen whose trailing frames ran into the cap is a normal end.
  if (!failure && exhausted && !eos.seen()) {
    if (error_without_eos()) {
      failure = errors::Error("Generation reached maximum length without EOS!");
    } else {
      LOG_WARN(
          "Maximum generation length reached without EOS, this very often indicates an error.");
    }
  }
  if (!failure && steps > 0) {
    LOG_INFO("Average generation step time: {} ms", step_ms_total / steps);
  }

  sender.send(std::nullopt);
  sender.close();
  const DecoderOutcome& outcome = decoder.join();
  if (timings) *timings += outcome.timings;
  if (failure) return std::unexpected(std::move(*failure));
  if (!outcome.result) return errors::fail("the decoder panicked");
  if (!*outcome.result) return std::unexpected(outcome.result->error());
  const std::uint64_t samples = **outcome.result;
  const std::uint64_t audio_ms = samples * 1000 / plan.sample_rate;
  const std::uint64_t elapsed_ms = std::max<std::uint64_t>(ms_since(plan.started), 1);
  LOG_INFO("Generated: {} ms of audio in {} ms so {:.2f}x faster than real-time", audio_ms,
           elapsed_ms, static_cast<double>(audio_ms) / static_cast<double>(elapsed_ms));
  return {};
}

}  // namespace fenwyn_tts::generation
