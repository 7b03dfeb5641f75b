// Voices: the prompted backbone state that every generation starts from, its file form (a
// safetensors file of per-layer key/value caches), and the rules that classify a voice source.
//
// A `VoiceState` is made once (from a recording, a stored file or a predefined voice) and then only
// read: generations copy it into caches of their own, so one state may be shared by any number of
// threads and requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "transformer.h"

namespace fenwyn_tts {

// The backbone's cache geometry, against which stored voice states are checked.
struct BackboneShape {
  std::size_t num_layers = 0;
  std::size_t num_kv_heads = 0;
  std::size_t head_dim = 0;
};

// The prompted backbone state of one voice: one attention state per backbone layer, each of the
// backbone kind, all with the same number of filled positions.
struct VoiceState {
  std::vector<zorv::LayerAttentionState> layers;

  // Writes the voice-state file: per layer an I64 "/offset" of [B] and an F32 "/cache" of
  // [2, B, P, H, D] (keys, then values, of the P filled positions only), in the format's canonical
  // order. A layer of the codec kind fails with "layer {} has no flow LM attention state" before
  // anything is written; a failed write reads "cannot write {path}".
  errors::Status export_to(const std::filesystem::path& path) const;

  // The filled positions of the first layer (0 without layers or with a codec-kind first layer).
  std::size_t prompt_positions() const;
};

// Reads a voice-state file for a backbone of `shape`. Only the "/cache", "/offset" and
// "/current_end" entries of layers 0 … num_layers − 1 are looked at. Every layer is checked before
// any state is returned: the cache's rank and sizes, that its data holds all the values its shape
// announces, an offset that is neither negative nor past the cached positions, and the same offset
// in every layer.
errors::Result<VoiceState> import_voice_state(const std::filesystem::path& path,
                                              const BackboneShape& shape);

// The tensor names of layer `layer` in a voice-state file.
std::string voice_cache_name(std::size_t layer);
std::string voice_offset_name(std::size_t layer);

// Whether a voice source names a voice-state file: a URL whose path (query and fragment cut off)
// ends in ".safetensors", a hub location whose part before its last "@" does, or any other text
// that does. Exact and case-sensitive.
bool is_safetensors_source(std::string_view source);

// The hub location of the stored state of predefined voice `label` for built-in configuration
// `language`, pinned when the catalogue's revision table pins it.
std::string predefined_voice_location(std::string_view language, std::string_view label);

// The error text given when an engine cannot clone voices from recordings; it lists the
// predefined voices that still work.
std::string voice_cloning_unsupported();

// "Size of the model state for audio prompt" in whole megabytes: one key and one value of 4 bytes
// per head dimension, head, layer and prompt position.
std::uint64_t voice_state_megabytes(const BackboneShape& shape, std::size_t positions);

}  // namespace fenwyn_tts
