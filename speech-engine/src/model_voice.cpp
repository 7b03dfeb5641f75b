// Resolving a voice source into a voice state: a stored voice-state file, a predefined voice of
// the catalogue (its stored state on the model hub) or a recording run through the voice encoder
// and the backbone.
#include <chrono>
#include <exception>
#include <new>

#include "audio.h"
#include "defaults.h"
#include "download.h"
#include "log/log.h"
#include "model.h"
#include "resample.h"

// Turns a voice source into the layer state that generation starts from.
// get_state_for_audio_prompt picks one of three routes: a stored state and a predefined voice are
// downloaded if necessary and imported, while other sources go to state_for_recording. That route
// decodes, resamples and trims the audio, encodes it, and runs the result through the backbone so
// that its caches hold the voice.
LOG_TARGET("fenwyn_tts::model");

namespace fenwyn_tts {

namespace {

using Clock = std::chrono::steady_clock;

// Recordings are cut to this many seconds when the caller asks: it bounds the encoder's and the
// backbone's work on long uploads.
constexpr std::uint64_t kPromptSeconds = 30;

}  // namespace

// The order of the tests decides: a safetensors source is imported before voice names are looked
// up, and what matches neither is treated as a recording. The truncate flag affects recordings
// alone.
template <typename Lin>
errors::Result<VoiceState> TtsModel<Lin>::get_state_for_audio_prompt(std::string_view source,
                                                                     bool truncate) const {
  try {
    if (is_safetensors_source(source)) {
      return import_state(TRY(download_if_necessary(source)));
    }
    if (find_predefined_voice(source)) {
      const std::string* language = origin_.language_name();
      // The location of a predefined voice is built from the language, so a model without one
      // fails here, before a download is tried.
      if (!language) {
        return errors::fail(
            "Cannot use predefined voices when the model is not loaded from a config associated "
            "with a language.Here the origin is {}",
            origin_.display_path());
      }
      return import_state(TRY(download_if_necessary(predefined_voice_location(*language, source))));
    }
    return state_for_recording(source, truncate);
  } catch (const std::bad_alloc&) {
    return errors::fail(errors::Error::io(errors::IoKind::OutOfMemory)
                            .context(fmt::format("cannot prepare the voice {}", source)));
  } catch (const std::exception& e) {
    return errors::fail("cannot prepare the voice {}: {}", source, e.what());
  }
}

template <typename Lin>
errors::Result<VoiceState> TtsModel<Lin>::state_for_recording(std::string_view source,
                                                              bool truncate) const {
  // Checked first, so that a model unable to clone voices fails without fetching or decoding the
  // recording.
  if (!voice_cloning_ || !voice_encoder_)
    return errors::fail(errors::Error(voice_cloning_unsupported()));
  const zorv::TTSModel<Lin>& model = *model_;
  const std::uint64_t rate = config_.tovu.sample_rate;

  const std::filesystem::path path = TRY(download_if_necessary(source));
  // An empty limit reads the whole recording.
  DecodedAudio audio =
      TRY(audio_read(path.string(), truncate ? std::optional(kPromptSeconds) : std::nullopt));
  if (audio.truncated) {
    // Counted at the recording's own rate, before resampling: 30 seconds at 44100 Hz are 1323000
    // samples.
    LOG_INFO("Audio truncated to first 30 seconds ({} samples)",
             kPromptSeconds * audio.sample_rate);
  }
  std::vector<float> samples =
      TRY(zorv::audio::resample(std::move(audio.samples), audio.sample_rate, rate));
  // Runs after resampling because it is given the codec's rate, which the samples have only from
  // here on.
  samples = end_on_pause(std::move(samples), rate);

  const auto d = static_cast<std::size_t>(config_.flow_lm.transformer.d_model);
  auto started = Clock::now();
  tensor::Tensor conditioning;
  if (samples.empty()) {
    // Nothing to encode: a prompt of no positions (the sink's dropped form stands for it).
    conditioning = TRY(tensor::Tensor::zeros({1, 0, d}));
  } else {
    // Read before the vector is moved from: inside the call below, the size might be taken after
    // the move.
    const std::size_t n = samples.size();
    const tensor::Tensor wav = TRY(tensor::Tensor::from_vector(std::move(samples), {1, 1, n}));
    conditioning = TRY(voice_encoder_->embed_audio(wav));
  }
  LOG_INFO("Encoding audio prompt took {} ms", generation::ms_since(started));

  started = Clock::now();
  const std::size_t frames = TRY(conditioning.dim(1));
  // Leaves room for the speaker marker when the model has one: 125 frames give a budget of 126.
  const std::size_t budget = frames + (model.speaker_wavs ? 1 : 0);
  zorv::TTSState state = TRY(model.flow_lm.transformer.init_state(1, budget));
  std::vector<tensor::Tensor> parts;
  parts.push_back(TRY(tensor::Tensor::zeros({1, 0, d})));
  // The marker has to precede the encoded audio along the position axis.
  if (model.speaker_wavs) parts.push_back(model.speaker_wavs->in_front_of(frames));
  parts.push_back(conditioning);
  const tensor::Tensor prompt = TRY(tensor::cat(parts, 1));
  const tensor::Tensor no_latents = TRY(tensor::Tensor::zeros({1, 0, model.flow_lm.ldim}));
  // No latents take part; the run serves to fill the caches in state.
  TRYV(model.run_backbone_and_increment(state, prompt, no_latents));
  LOG_INFO("Prompting audio took {} ms", generation::ms_since(started));

  // The voice takes over the filled layers, so state must not be used for another run afterwards.
  VoiceState voice{std::move(state.layers)};
  LOG_INFO("Size of the model state for audio prompt: {} MB",
           voice_state_megabytes(shape_, voice.prompt_positions()));
  return voice;
}

#define FENWYN_INSTANTIATE_VOICE(Lin)                                                             \
  template errors::Result<VoiceState> TtsModel<Lin>::get_state_for_audio_prompt(std::string_view, \
                                                                                bool) const;      \
  template errors::Result<VoiceState> TtsModel<Lin>::state_for_recording(std::string_view, bool)  \
      const;

// One line per linear layer type the model is built with; the definitions above are visible in
// this source file alone.
FENWYN_INSTANTIATE_VOICE(tensor::Linear)
FENWYN_INSTANTIATE_VOICE(tensor::QLinear)

}  // namespace fenwyn_tts
