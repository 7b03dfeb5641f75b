// The model's side of generation: segmentation, the text prompt of each segment, the frame step
// (backbone, flow sampler and end-of-speech logit under the noise lock) and the codec decoding of
// latent batches on the decoder thread. The loop around them is generation.cpp.
#include <chrono>
#include <exception>
#include <memory>
#include <new>

#include "log/log.h"
#include "model.h"
#include "tensor/ops.h"

// Both public entry points end in generate_segment: generate_audio_stream splits and prepares raw
// text and calls it for one segment after another, while generate_short_text hands over text that
// is already prepared. A segment starts from the voice's layers, runs its text through the
// backbone, then gives a frame step and a decoder factory to generation::run_segment. The step
// keeps the streaming state and the previous latent between calls, so steps must run one at a time
// and in frame order. The random generator behind noise_ is shared through the model object and
// used under its lock.
LOG_TARGET("fenwyn_tts::model");

namespace fenwyn_tts {

namespace {

using Clock = std::chrono::steady_clock;

// Nothing thrown below (an allocation of the standard library, a callback that throws on the
// generating thread) may leave the engine as an exception.
template <typename F>
errors::Status guarded(F&& body) {
  try {
    // A failed status returned by the body passes through untouched; the handlers below translate
    // exceptions alone.
    return body();
  } catch (const std::bad_alloc&) {
    // Tested before std::exception, its base class, so that running out of memory keeps its own
    // error kind.
    return errors::fail(
        errors::Error::io(errors::IoKind::OutOfMemory).context("generation failed"));
  } catch (const std::exception& e) {
    return errors::fail("generation failed: {}", e.what());
  } catch (...) {
    // Catches thrown values that do not derive from std::exception and so carry no message to pass
    // on.
    return errors::fail("generation failed");
  }
}

// The codec side of a segment: a batch of latents in the flow model's space to samples, in one
// codec call.
template <typename Lin>
generation::MakeDecoder codec_decoder(const zorv::TTSModel<Lin>& model) {
  // The factory builds a new decoder state per call, so two segments do not share codec history.
  // The model is captured by reference and must outlive the decoder.
  return [&model]() -> errors::Result<generation::BatchDecoder> {
    // Copies of the returned decoder share this one state, so a batch continues where the previous
    // one stopped, whichever copy is called.
    auto state =
        std::make_shared<zorv::tovu::TovuDecoderState>(TRY(model.tovu_decoder.init_state()));
    return [&model,
            state](std::span<const tensor::Tensor> latents) -> errors::Result<std::vector<float>> {
      // Latents are joined along the time axis: three of shape (1, 1, L) become (1, 3, L). A
      // single latent skips the concatenation.
      const auto& flow = model.flow_lm;
      // (1, k, L) in the codec's latent space, then channels first: (1, L, k).
      tensor::Tensor x = latents.size() == 1 ? latents.front() : TRY(tensor::cat(latents, 1));
      // Undoes the normalisation of the flow model's space: with a deviation of 2 and a mean of 1,
      // a value of 0.5 becomes 2. It must precede the transpose, while the latent dimension is
      // still last.
      x = TRY(tensor::add(TRY(tensor::mul(x, flow.emb_std)), flow.emb_mean));
      x = TRY(TRY(x.transpose(1, 2)).contiguous());
      x = TRY(model.tovu_decoder.quantizer.output_proj(x));
      // The state carries over from earlier batches, so batches have to arrive in frame order.
      const tensor::Tensor audio = TRY(model.tovu_decoder.decode_from_latent_step(x, *state));
      return audio.to_vector();
    };
  };
}

}  // namespace

// Segments are generated in sequence, and the first failure ends the call without trying those
// that follow.
template <typename Lin>
errors::Status TtsModel<Lin>::generate_audio_stream(const VoiceState& voice, std::string_view text,
                                                    std::size_t max_tokens,
                                                    std::optional<std::size_t> frames_after_eos,
                                                    const std::atomic<bool>& cancel,
                                                    const PcmCallback& callback,
                                                    generation::GenerationTimings* timings) const {
  return guarded([&]() -> errors::Status {
    const std::vector<std::string> segments =
        TRY(text::split_into_best_sentences(*tokenizer_, text, max_tokens, text_options_));
    // Every segment starts from the same voice; nothing of one carries over to the next.
    for (const std::string& segment : segments) {
      // Cancellation counts as success. Relaxed order is enough because the flag publishes no
      // other data; the same flag is passed down to stop inside a segment.
      if (cancel.load(std::memory_order_relaxed)) return {};
      const text::PreparedPrompt prepared = TRY(text::prepare_text_prompt(segment, text_options_));
      // The caller's count wins, then the model's configured one, then the guess plus 2. A guess
      // of 3 gives 5, a configured 4 replaces it, and an explicit 0 from the caller still counts
      // because presence is tested, not the value.
      std::size_t after_eos = prepared.frames_after_eos_guess + 2;
      if (frames_after_eos) {
        after_eos = *frames_after_eos;
      } else if (config_.model_recommended_frames_after_eos) {
        after_eos = static_cast<std::size_t>(*config_.model_recommended_frames_after_eos);
      }
      TRYV(generate_segment(voice, prepared.text, after_eos, cancel, callback, timings));
    }
    return {};
  });
}

// The text is used as given: no splitting, no prompt preparation and no fallback for
// frames_after_eos.
template <typename Lin>
errors::Status TtsModel<Lin>::generate_short_text(const VoiceState& voice,
                                                  std::string_view prepared,
                                                  std::size_t frames_after_eos,
                                                  const std::atomic<bool>& cancel,
                                                  const PcmCallback& callback,
                                                  generation::GenerationTimings* timings) const {
  return guarded([&] {
    return generate_segment(voice, prepared, frames_after_eos, cancel, callback, timings);
  });
}

template <typename Lin>
errors::Status TtsModel<Lin>::generate_segment(const VoiceState& voice, std::string_view prepared,
                                               std::size_t frames_after_eos,
                                               const std::atomic<bool>& cancel,
                                               const PcmCallback& callback,
                                               generation::GenerationTimings* timings) const {
  const zorv::TTSModel<Lin>& model = *model_;
  const auto& flow = model.flow_lm;

  const std::vector<std::uint32_t> ids = TRY(tokenizer_->encode(prepared));
  const std::size_t n = ids.size();
  const std::size_t max_frames = TRY(generation::max_frames_for(frame_rate(), n));
  // Caches for every position the segment can reach, so that no frame reallocates them.
  std::size_t budget = 0;
  // The builtin returns true when the sum does not fit. With 40 tokens, 200 frames and a voice of
  // 125 positions the budget is 365; the voice counts because its positions stay in the caches
  // ahead of the text.
  if (__builtin_add_overflow(n, max_frames, &budget) ||
      __builtin_add_overflow(budget, voice.prompt_positions(), &budget)) {
    return errors::fail("a segment of {} tokens needs more positions than can be counted", n);
  }
  zorv::TTSState state = TRY(zorv::StreamingTransformerState{voice.layers}.with_seq_budget(budget));

  const auto started = Clock::now();
  const tensor::Tensor embeddings = TRY(flow.conditioner.embed_tokens(ids));
  tensor::Tensor prompt = embeddings;
  // The transcript marker goes before the text along the position axis, so the order of the two
  // arguments matters.
  if (model.transcript_in_segment) {
    prompt = TRY(tensor::cat({model.transcript_in_segment->in_front_of(n), embeddings}, 1));
  }
  const tensor::Tensor no_latents = TRY(tensor::Tensor::zeros({1, 0, flow.ldim}));
  // Run for its effect on the state: the first frame is predicted from bos, not from an output of
  // this call.
  TRYV(model.run_backbone_and_increment(state, prompt, no_latents));
  if (timings) timings->text_prompts += Clock::now() - started;
  LOG_INFO("Prompting text took {} ms", generation::ms_since(started));

  const tensor::Tensor bos = TRY(flow.bos_emb.reshape({1, 1, flow.ldim}));
  // Lives outside the step so that one frame's latent becomes the next frame's input; empty means
  // no frame has been made yet.
  std::optional<tensor::Tensor> previous;
  const generation::FrameStep step = [&](std::size_t) -> errors::Result<generation::Frame> {
    // Held from the input projection to the end of sampling: one frame's draws never interleave
    // with another generation's.
    std::lock_guard lock(noise_->lock);
    // Taken after the lock is held, so waiting for another generation does not count as backbone
    // time.
    const auto step_start = Clock::now();
    tensor::Tensor h = TRY(flow.input_linear.forward(previous ? *previous : bos));
    if (flow.summed_condition) h = TRY(tensor::add(h, *flow.summed_condition));
    tensor::Tensor y = TRY(flow.transformer.forward(h, state));
    y = TRY(flow.out_norm.forward(y));
    const std::size_t d = TRY(y.dim(-1));
    const std::size_t t = TRY(y.dim(1));
    // Keeps the output of the last position, the one the next latent is sampled from: (1, 1, d)
    // becomes (1, d).
    y = TRY(TRY(y.narrow(1, t - 1, 1)).reshape({1, d}));
    const auto sampler_start = Clock::now();
    auto [latent, eos] =
        TRY(flow.sample_from(y, 1, static_cast<std::size_t>(model.lsd_decode_steps), noise_->rng));
    if (timings) {
      timings->backbone_time += sampler_start - step_start;
      timings->sampler_time += Clock::now() - sampler_start;
    }
    const std::vector<float> logits = TRY(eos.to_vector());
    // Must come before the return, which moves the latent into the frame.
    previous = latent;
    return generation::Frame{std::move(latent),
                             generation::is_end_of_speech(logits, model.eos_threshold)};
  };

  // The plan's clock starts before the text prompt, so times measured from it include the
  // prompting.
  const generation::SegmentPlan plan{max_frames, frames_after_eos, config_.tovu.sample_rate,
                                     started};
  // The step refers to locals of this function, among them the state and previous, so it must not
  // be called after run_segment returns.
  return generation::run_segment(plan, cancel, step, codec_decoder(model), callback, timings);
}

#define FENWYN_INSTANTIATE_GENERATION(Lin)                                                 \
  template errors::Status TtsModel<Lin>::generate_audio_stream(                            \
      const VoiceState&, std::string_view, std::size_t, std::optional<std::size_t>,        \
      const std::atomic<bool>&, const PcmCallback&, generation::GenerationTimings*) const; \
  template errors::Status TtsModel<Lin>::generate_short_text(                              \
      const VoiceState&, std::string_view, std::size_t, const std::atomic<bool>&,          \
      const PcmCallback&, generation::GenerationTimings*) const;                           \
  template errors::Status TtsModel<Lin>::generate_segment(                                 \
      const VoiceState&, std::string_view, std::size_t, const std::atomic<bool>&,          \
      const PcmCallback&, generation::GenerationTimings*) const;

// The templates are defined in a source file, so another linear layer type needs its own line here
// to link.
FENWYN_INSTANTIATE_GENERATION(tensor::Linear)
FENWYN_INSTANTIATE_GENERATION(tensor::QLinear)

}  // namespace fenwyn_tts
