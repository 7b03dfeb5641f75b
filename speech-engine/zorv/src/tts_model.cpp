/*
 * Builds the two loadable objects, `TTSModel` and `TovuEnc`, from a root weight view and a
 * `TTSConfig`, and pushes a prompt through the backbone to advance a stream's state. Both loads
 * resolve the codec's GELU form first and read the speaker projection through the same helper.
 * They differ on its absence: the model keeps an empty optional, the encoder refuses to load. A
 * failed step returns its error at once, so no caller receives a half-filled object.
 */
#include "tts_model.h"

#include <string_view>
#include <utility>

#include "loader.h"

namespace zorv {

using tensor::Tensor;
using tensor::WeightView;

namespace {

constexpr std::string_view kSpeakerProjKey = "flow_lm.speaker_proj_weight";

// Reads `sink` and, when the configuration asks for it, `sink_dropped` under `vb`, both (1, 1, D).
Result<PrefixSink> load_prefix_sink(const WeightView& vb, const PrefixSinkConfig& config,
                                    std::size_t d_model) {
  PrefixSink sink{TRY(vb.get({1, 1, d_model}, "sink")), std::nullopt};
  // When the configuration does not ask for it, `sink_dropped` stays empty and `in_front_of`
  // returns `sink` even for an empty prompt.
  if (config.dropped_token) sink.sink_dropped = TRY(vb.get({1, 1, d_model}, "sink_dropped"));
  return sink;
}

}  // namespace

template <typename Lin>
Result<TTSModel<Lin>> TTSModel<Lin>::load(const WeightView& vb, const TTSConfig& config,
                                          std::unique_ptr<Tokenizer> tokenizer,
                                          const ConditionValues& values) {
  // In checkpoint order: the flow model, the codec decoder, the speaker projection, the sinks.
  auto lm = TRY(flow_lm::FlowLM<Lin>::load(vb, config, std::move(tokenizer), values));
  auto decoder = TRY(tovu::TovuDecoder::load(vb.sub("tovu"), config.tovu_with_gelu(config.tovu)));
  auto speaker_proj = load_speaker_proj(vb, config);
  // Two layers are at work: the outer result carries a failed read, converted here, while an empty
  // inner optional means no projection and is accepted.
  if (!speaker_proj) return std::unexpected(to_tensor_error(std::move(speaker_proj).error()));
  TTSModel model{
      .flow_lm = std::move(lm),
      .tovu_decoder = std::move(decoder),
      .speaker_proj = std::move(*speaker_proj),
      .speaker_wavs = std::nullopt,
      .transcript_in_segment = std::nullopt,
  };

  const std::size_t d = config.flow_lm.d_model;
  // std::map: ascending byte order of the names, so a refusal always names the same entry.
  for (const auto& [name, sink_config] : config.prefix_sinks) {
    // Only two names are known, and each has its own fixed place in the checkpoint; a new sink
    // needs a branch here as well as a field in the model.
    if (name == "speaker_wavs") {
      const WeightView p =
          vb.sub("flow_lm").sub("condition_provider").sub("conditioners").sub("speaker_wavs");
      model.speaker_wavs = TRY(load_prefix_sink(p, sink_config, d));
    } else if (name == "transcript_in_segment") {
      model.transcript_in_segment =
          TRY(load_prefix_sink(vb.sub("flow_lm").sub("conditioner"), sink_config, d));
    } else {
      return errors::fail("unsupported prefix sink {:?}", name);
    }
  }
  // Checked after the sinks were read, so a missing sink tensor is reported first.
  if (!config.prefix_sinks.empty() && !config.cfg_null_audio_empty) {
    return errors::fail("a checkpoint with prefix_sinks needs cfg_null_audio_empty: true");
  }
  model.lsd_decode_steps = config.lsd_decode_steps;
  model.eos_threshold = config.eos_threshold;
  model.cfg_null_text_empty = config.cfg_null_text_empty;
  return model;
}

template <typename Lin>
Status TTSModel<Lin>::run_backbone_and_increment(std::span<LayerAttentionState> states,
                                                 const Tensor& embeddings,
                                                 const Tensor& latents) const {
  // Latents are projected to the backbone width D before the join along the position axis: 3
  // embedding and 5 latent positions give one input of 8.
  const Tensor x = TRY(flow_lm.input_linear.forward(latents));
  const Tensor y = TRY(tensor::cat({embeddings, x}, 1));
  // The whole prompt in one call; only the states' growth matters here.
  TRY(flow_lm.transformer.forward(y, states));
  return {};
}

// The member templates are defined in this source file, so each backbone kind must be instantiated
// here to match the header's `extern template` lines.
template struct TTSModel<tensor::Linear>;
template struct TTSModel<tensor::QLinear>;

Result<TovuEnc> TovuEnc::load(const WeightView& vb, const TTSConfig& config) {
  // A speaker codec's own `gelu` wins; left open, it follows the `model_id` of the whole
  // configuration.
  const tovu::TovuConfig codec =
      config.tovu_with_gelu(config.speaker_tovu ? config.speaker_tovu->tovu : config.tovu);
  const std::string prefix = config.speaker_tovu ? config.speaker_tovu->prefix : "tovu";
  tovu::TovuEncoder encoder = TRY(tovu::TovuEncoder::load(vb.sub(prefix), codec));
  auto speaker_proj = load_speaker_proj(vb, config);
  if (!speaker_proj) return std::unexpected(to_tensor_error(std::move(speaker_proj).error()));
  if (!*speaker_proj) {
    return errors::fail(
        "checkpoint has a speaker encoder under `{}` but no speaker projection (`{}`), which voice "
        "cloning needs. A GGUF written by an older `quantize --no-tovu-encoder` dropped it: "
        "regenerate the GGUF from the safetensors checkpoint.",
        prefix, kSpeakerProjKey);
  }
  return TovuEnc{std::move(**speaker_proj), std::move(encoder)};
}

Result<Tensor> TovuEnc::embed_audio(const Tensor& audio) const {
  // The projection maps the last axis, so channels must move there: (1, 32, 10) becomes (1, 10,
  // 32), then (1, 10, D).
  const Tensor latents = TRY(encoder.encode_to_latent(audio));  // (1, E, T)
  return speaker_proj.forward(TRY(latents.transpose(1, 2)));
}

}  // namespace zorv
