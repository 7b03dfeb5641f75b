// The whole speech model as the engine uses it: the flow language model with its backbone, the
// codec decoder that turns latents into samples, the optional speaker projection and the two
// optional prefix sinks (learnt one-position embeddings put in front of a voice prompt or of the
// text); and `TovuEnc`, the voice-prompt encoder (codec encoder plus speaker projection).
//
// Like `FlowLM`, the model is generic over the backbone's linear map (`tensor::Linear` or
// `tensor::QLinear`); everything outside the backbone is 32-bit in both kinds. Both are read-only
// once loaded and may serve many streams at once; the streaming state lives outside, in a
// `TTSState` owned by each generation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "conditioners.h"
#include "error.h"
#include "flow_lm.h"
#include "tensor/linear.h"
#include "tensor/tensor.h"
#include "tensor/weights.h"
#include "tokenizer_iface.h"
#include "tovu.h"
#include "transformer.h"
#include "tts_config.h"

namespace zorv {

// The per-generation state of a model: one backbone layer state per layer.
using TTSState = StreamingTransformerState;

// A learnt embedding put in front of a voice prompt or of a segment's text.
struct PrefixSink {
  tensor::Tensor sink;                         // (1, 1, D)
  std::optional<tensor::Tensor> sink_dropped;  // (1, 1, D): in front of an empty prompt

  // The embedding to put in front of a prompt of `positions` positions.
  const tensor::Tensor& in_front_of(std::size_t positions) const {
    return positions == 0 && sink_dropped ? *sink_dropped : sink;
  }
};

template <typename Lin>
struct TTSModel {
  flow_lm::FlowLM<Lin> flow_lm;
  tovu::TovuDecoder tovu_decoder;
  std::optional<tensor::Linear> speaker_proj;       // E -> D, no bias
  std::optional<PrefixSink> speaker_wavs;           // in front of voice-prompt embeddings
  std::optional<PrefixSink> transcript_in_segment;  // in front of text embeddings
  std::uint64_t lsd_decode_steps = 0;
  float eos_threshold = 0.0f;
  bool cfg_null_text_empty = false;

  // Assembles the model from the store's root view `vb`: the flow model under `flow_lm` (which
  // keeps `tokenizer` and embeds `values`), the codec decoder under `tovu`, the speaker
  // projection, then the configured prefix sinks in ascending order of their names. The first
  // missing key, wrong shape or refused setting fails the whole load.
  static Result<TTSModel> load(const tensor::WeightView& vb, const TTSConfig& config,
                               std::unique_ptr<Tokenizer> tokenizer, const ConditionValues& values);

  // Runs embeddings (B, Te, D) followed by input_linear(latents (B, Tl, L)) through the backbone
  // in one call, advancing `states` by Te + Tl positions; the backbone's output is discarded.
  Status run_backbone_and_increment(std::span<LayerAttentionState> states,
                                    const tensor::Tensor& embeddings,
                                    const tensor::Tensor& latents) const;
  Status run_backbone_and_increment(TTSState& state, const tensor::Tensor& embeddings,
                                    const tensor::Tensor& latents) const {
    return run_backbone_and_increment(std::span<LayerAttentionState>(state.layers), embeddings,
                                      latents);
  }
};

extern template struct TTSModel<tensor::Linear>;
extern template struct TTSModel<tensor::QLinear>;

// The voice-prompt encoder: a recording to backbone-width embeddings.
struct TovuEnc {
  tensor::Linear speaker_proj;  // E -> D, no bias
  tovu::TovuEncoder encoder;

  // The encoder of the speaker codec (under its prefix) when one is configured, else of the
  // main codec under `tovu`, and the speaker projection, which must exist.
  static Result<TovuEnc> load(const tensor::WeightView& vb, const TTSConfig& config);

  // Audio (1, channels, n) -> encoder latents (1, E, T) -> (1, T, E) -> embeddings (1, T, D).
  Result<tensor::Tensor> embed_audio(const tensor::Tensor& audio) const;
};

}  // namespace zorv
