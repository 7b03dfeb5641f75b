// Loading the engine: the weight locations, the tokenizer, the model library's configuration and
// assembly, the optional voice encoder and the noise source.
#include "model.h"

#include <cmath>
#include <exception>
#include <limits>
#include <new>

#include "download.h"
#include "log/log.h"

LOG_TARGET("fenwyn_tts::model");

namespace fenwyn_tts {

namespace {

// What the rates divide and multiply: refused here, before anything is fetched, even for a
// configuration that did not come through the YAML validation.
errors::Status check_rates(const Config& config) {
  if (config.tovu.sample_rate == 0) return errors::fail("tovu.sample_rate must be above 0");
  if (config.tovu.sample_rate > std::numeric_limits<std::uint32_t>::max()) {
    return errors::fail("tovu.sample_rate {} does not fit 32 bits", config.tovu.sample_rate);
  }
  if (!std::isfinite(config.tovu.frame_rate) || config.tovu.frame_rate <= 0.0) {
    return errors::fail("tovu.frame_rate must be a finite number above 0, got {}",
                        config.tovu.frame_rate);
  }
  return {};
}

}  // namespace

errors::Result<ChosenWeights> choose_weights(const Config& config) {
  const auto& tovu = config.tovu.weights_path;
  const auto& flow_lm = config.flow_lm.weights_path;
  const auto& full = config.weights_path;
  const auto& fallback = config.weights_path_without_voice_cloning;
  // Every refusal comes before the first fetch.
  if (tovu && !flow_lm && !full) {
    return errors::fail(
        "If you specify tovu.weights_path you should specify flow_lm.weights_path or "
        "weights_path");
  }
  if (!full && !flow_lm) {
    return errors::fail(
        "No weights_path specified for the TTSModel, the model would be uninitialized");
  }
  if (!full && !tovu) {
    return errors::fail("flow_lm.weights_path needs tovu.weights_path, for the Tovu weights");
  }

  ChosenWeights chosen;
  if (tovu) {
    LOG_INFO("Loading Tovu weights from {}", *tovu);
    chosen.files.tovu = TRY(download_if_necessary(*tovu));
  }
  if (full) {
    LOG_INFO("Loading TTSModel weights from {}", *full);
    auto fetched = download_if_necessary(*full);
    if (fetched) {
      chosen.files.full = std::move(*fetched);
      chosen.voice_cloning = true;
    } else if (fallback) {
      LOG_DEBUG("falling back to the weights without voice cloning: {}",
                fetched.error().to_string());
      chosen.files.full = TRY(download_if_necessary(*fallback));
      chosen.voice_cloning = false;
    } else {
      return std::unexpected(std::move(fetched).error());
    }
  } else {
    LOG_INFO("Loading FlowLM weights from {}", *flow_lm);
    chosen.files.flow_lm = TRY(download_if_necessary(*flow_lm));
    chosen.voice_cloning = true;
  }
  return chosen;
}

template <typename Lin>
TtsModel<Lin>::TtsModel(Config config, Origin origin, std::unique_ptr<zorv::TTSModel<Lin>> model,
                        std::optional<zorv::TovuEnc> voice_encoder,
                        std::shared_ptr<const tokenizer::Tokenizer> tokenizer,
                        text::TextOptions text_options, std::unique_ptr<LockedNoise> noise,
                        BackboneShape shape, bool voice_cloning)
    : config_(std::move(config)),
      origin_(std::move(origin)),
      model_(std::move(model)),
      voice_encoder_(std::move(voice_encoder)),
      tokenizer_(std::move(tokenizer)),
      text_options_(std::move(text_options)),
      noise_(std::move(noise)),
      shape_(shape),
      voice_cloning_(voice_cloning) {}

template <typename Lin>
TtsModel<Lin>::TtsModel(TtsModel&&) noexcept = default;
template <typename Lin>
TtsModel<Lin>& TtsModel<Lin>::operator=(TtsModel&&) noexcept = default;
template <typename Lin>
TtsModel<Lin>::~TtsModel() = default;

template <typename Lin>
errors::Result<TtsModel<Lin>> TtsModel<Lin>::load(Config config, Origin origin,
                                                  const ModelOptions& options) {
  try {
    // A clamp that is not a number would reject every draw and give uniform noise instead of
    // speech; refusing it after a download of gigabytes would waste the download.
    TRYV(check_noise_clamp(options.noise_clamp));
    TRYV(check_rates(config));

    ChosenWeights chosen = TRY(choose_weights(config));

    const auto& table = config.flow_lm.lookup_table;
    std::shared_ptr<const tokenizer::Tokenizer> tokenizer = std::make_shared<tokenizer::Tokenizer>(
        TRY(tokenizer::Tokenizer::load(table.n_bins, table.tokenizer_path, table.tokenizer)));

    std::size_t decode_steps = options.decode_steps;
    const zorv::FlowType flow_type = config.flow_lm.flow.type;
    if (flow_type == zorv::FlowType::Drifting || flow_type == zorv::FlowType::Pointwise) {
      decode_steps = 1;
    } else if (decode_steps == 0) {
      return errors::fail("the number of sampler decode steps must be positive");
    }

    const float eos_threshold = options.eos_threshold.value_or(config.default_eos_threshold);
    std::unique_ptr<zorv::TTSModel<Lin>> model;
    std::optional<zorv::TovuEnc> voice_encoder;
    {
      // The configuration and the load-time views of the store live only for this block; the
      // loaded parts keep the tensors they use (and through them the mappings).
      const zorv::TTSConfig tts_config = TRY(config.to_zorv(decode_steps, eos_threshold));
      const weights::Weights store = TRY(weights::load(chosen.files));
      model = std::make_unique<zorv::TTSModel<Lin>>(TRY(zorv::TTSModel<Lin>::load(
          store, tts_config, std::make_unique<tokenizer::SharedTokenizer>(tokenizer), {})));
      if (store.contains("tovu.encoder.model.0.conv.weight") &&
          store.contains("flow_lm.speaker_proj_weight")) {
        voice_encoder = TRY(zorv::TovuEnc::load(store, tts_config));
      }
    }

    const BackboneShape shape{config.num_layers(), config.num_kv_heads(), config.head_dim()};
    const float temperature = options.temperature.value_or(config.default_temperature);
    text::TextOptions text_options = text::TextOptions::from_config(config);
    NoiseRng rng = TRY(NoiseRng::create(temperature, options.noise_clamp));
    auto noise = std::unique_ptr<LockedNoise>(new LockedNoise{{}, std::move(rng)});

    return TtsModel(std::move(config), std::move(origin), std::move(model),
                    std::move(voice_encoder), std::move(tokenizer), std::move(text_options),
                    std::move(noise), shape, chosen.voice_cloning);
  } catch (const std::bad_alloc&) {
    return errors::fail(
        errors::Error::io(errors::IoKind::OutOfMemory).context("cannot load the model"));
  } catch (const std::exception& e) {
    return errors::fail("cannot load the model: {}", e.what());
  }
}

template <typename Lin>
errors::Result<VoiceState> TtsModel<Lin>::import_state(const std::filesystem::path& path) const {
  try {
    return import_voice_state(path, shape_);
  } catch (const std::exception& e) {
    return errors::fail("cannot read {}: {}", path.string(), e.what());
  }
}

template class TtsModel<tensor::Linear>;
template class TtsModel<tensor::QLinear>;

}  // namespace fenwyn_tts
