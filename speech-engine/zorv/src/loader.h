// Checkpoint tensor names to the names the model's loaders ask for, and the speaker projection
// that turns codec latents into backbone embeddings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "tensor/linear.h"
#include "tensor/weights.h"
#include "tts_config.h"

namespace zorv {

// The model's name for a checkpoint tensor, or nothing when the tensor is not part of the model
// (training-only weights and the quantizer's codebooks).
std::optional<std::string> remap_key(std::string_view name);

// Every occurrence of `from` in `text` replaced by `to`, scanning left to right; the text that was
// put in is never scanned again.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// E, the width of the codec latent at the voice encoder's output: `inner_dim`, else `dimension`,
// of the speaker codec when one is configured, else of the main codec.
std::uint64_t speaker_latent_dim(const TTSConfig& config);

// The speaker projection E -> D (weight (D, E), no bias) when the store holds
// `flow_lm.speaker_proj_weight`; nothing otherwise. `vb` is the store's root view.
Result<std::optional<tensor::Linear>> load_speaker_proj(const tensor::WeightView& vb,
                                                        const TTSConfig& config);

}  // namespace zorv
