// The engine: one loaded speech model with everything that turning text and a voice into audio
// needs (configuration, model, optional voice encoder, tokenizer, text options and the noise
// source under its lock).
//
// `TtsModel` is generic over the backbone's linear map: `tensor::Linear` (32-bit weights) or
// `tensor::QLinear` (8-bit blocks); both are compiled once, in model.cpp. A loaded engine is
// shared read-only by every generation and voice resolution; only its noise source changes, and
// only under its lock, for one frame at a time, so concurrent generations alternate frame by
// frame and continue one noise sequence.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "config.h"
#include "errors/error.h"
#include "generation.h"
#include "rng.h"
#include "tensor/linear.h"
#include "text.h"
#include "tokenizer.h"
#include "tts_model.h"
#include "voice.h"
#include "weights.h"

namespace fenwyn_tts {

// What a front end passes to `TtsModel::load`.
struct ModelOptions {
  std::optional<float> temperature = std::nullopt;    // none: the default_temperature
  std::optional<float> noise_clamp = std::nullopt;    // none: no clamp; NaN is refused
  std::optional<float> eos_threshold = std::nullopt;  // none: the default_eos_threshold
  std::size_t decode_steps = 1;  // for lsd and flow_matching; 0 is refused there
};

// The checkpoint files a configuration names, fetched, and whether they include voice cloning.
struct ChosenWeights {
  weights::WeightFiles files;
  bool voice_cloning = false;
};

// Step one of the load: checks which of the four weight locations are given, fetches them (the
// codec checkpoint first) and falls back to `weights_path_without_voice_cloning` when the full
// checkpoint cannot be fetched, with one debug record of the first failure.
errors::Result<ChosenWeights> choose_weights(const Config& config);

// The noise source of a loaded model and the lock a frame holds while it draws.
struct LockedNoise {
  std::mutex lock;
  NoiseRng rng;
};

template <typename Lin>
class TtsModel {
 public:
  // Fetches and loads everything the configuration names, in a fixed order; the first failure
  // ends the load and nothing of it survives. Refuses, before anything is fetched, a noise clamp
  // that is not a number, a codec sample rate of 0 and a frame rate that is not a finite number
  // above 0.
  static errors::Result<TtsModel> load(Config config, Origin origin, const ModelOptions& options);

  TtsModel(TtsModel&&) noexcept;
  TtsModel& operator=(TtsModel&&) noexcept;
  TtsModel(const TtsModel&) = delete;
  TtsModel& operator=(const TtsModel&) = delete;
  ~TtsModel();

  // A voice from a voice-state file (local, URL or hub location), a predefined voice name, or a
  // recording (cut to its first 30 seconds when `truncate` is set). Changes nothing in the engine.
  errors::Result<VoiceState> get_state_for_audio_prompt(std::string_view source,
                                                        bool truncate) const;
  // Reads a local voice-state file, checked against this backbone.
  errors::Result<VoiceState> import_state(const std::filesystem::path& path) const;

  // Blocking. Splits the text into segments of up to `max_tokens` tokens and generates them one
  // after another from the same voice; `frames_after_eos` overrides the number of frames generated
  // after end of speech. The callback runs on each segment's decoder thread. `cancel` is read
  // (relaxed) before each segment and each frame; once set, generation stops with success.
  // `timings`, when given, receives where the time went (benchmarks).
  errors::Status generate_audio_stream(const VoiceState& voice, std::string_view text,
                                       std::size_t max_tokens,
                                       std::optional<std::size_t> frames_after_eos,
                                       const std::atomic<bool>& cancel, const PcmCallback& callback,
                                       generation::GenerationTimings* timings = nullptr) const;
  // One segment whose text has gone through `prepare_text_prompt`.
  errors::Status generate_short_text(const VoiceState& voice, std::string_view prepared,
                                     std::size_t frames_after_eos, const std::atomic<bool>& cancel,
                                     const PcmCallback& callback,
                                     generation::GenerationTimings* timings = nullptr) const;

  const Config& config() const { return config_; }
  const Origin& origin() const { return origin_; }
  // Output samples per second (24 000 built in).
  std::uint32_t sample_rate() const { return static_cast<std::uint32_t>(config_.tovu.sample_rate); }
  double frame_rate() const { return config_.tovu.frame_rate; }
  std::size_t num_layers() const { return shape_.num_layers; }
  std::size_t num_kv_heads() const { return shape_.num_kv_heads; }
  std::size_t head_dim() const { return shape_.head_dim; }
  // False when the weights came from the fallback without voice cloning.
  bool voice_cloning() const { return voice_cloning_; }
  bool has_voice_encoder() const { return voice_encoder_.has_value(); }
  const zorv::TTSModel<Lin>& model() const { return *model_; }
  const text::TextOptions& text_options() const { return text_options_; }
  const tokenizer::Tokenizer& tokenizer() const { return *tokenizer_; }

 private:
  TtsModel(Config config, Origin origin, std::unique_ptr<zorv::TTSModel<Lin>> model,
           std::optional<zorv::TovuEnc> voice_encoder,
           std::shared_ptr<const tokenizer::Tokenizer> tokenizer, text::TextOptions text_options,
           std::unique_ptr<LockedNoise> noise, BackboneShape shape, bool voice_cloning);

  errors::Result<VoiceState> state_for_recording(std::string_view source, bool truncate) const;
  errors::Status generate_segment(const VoiceState& voice, std::string_view prepared,
                                  std::size_t frames_after_eos, const std::atomic<bool>& cancel,
                                  const PcmCallback& callback,
                                  generation::GenerationTimings* timings) const;

  // The loaded parts hold the weight store (and its mappings) through the tensors they use.
  Config config_;
  Origin origin_;
  std::unique_ptr<zorv::TTSModel<Lin>> model_;
  std::optional<zorv::TovuEnc> voice_encoder_;
  std::shared_ptr<const tokenizer::Tokenizer> tokenizer_;
  text::TextOptions text_options_;
  std::unique_ptr<LockedNoise> noise_;
  BackboneShape shape_;
  bool voice_cloning_ = false;
};

extern template class TtsModel<tensor::Linear>;
extern template class TtsModel<tensor::QLinear>;

}  // namespace fenwyn_tts
