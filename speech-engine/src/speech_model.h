// What the HTTP service needs of a speech engine, as a concept: the service is generic over the
// engine type (the 32-bit and the 8-bit backbone kinds of TtsModel, or a test engine), and a
// mismatch shows at compile time at the call of server::serve.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "errors/error.h"

namespace fenwyn_tts::server {

// Receives each chunk of generated samples on the engine's decoder thread; a failure ends the
// generation.
using SamplesCallback = std::function<errors::Status(std::span<const float> samples)>;

// The voice-state type an engine produces for a voice prompt.
template <typename Model>
using VoiceStateOf = typename decltype(std::declval<const Model&>().get_state_for_audio_prompt(
    std::declval<std::string_view>(), false))::value_type;

template <typename Model>
concept SpeechModel = std::movable<Model> &&
    requires(const Model& model, std::string_view text, bool truncate,
             const VoiceStateOf<Model>& voice, std::size_t max_tokens,
             std::optional<std::size_t> frames_after_eos, const std::atomic<bool>& cancel,
             const SamplesCallback& callback) {
  // Blocking: may download, decode audio and run the voice encoder.
  {
    model.get_state_for_audio_prompt(text, truncate)
    } -> std::same_as<errors::Result<VoiceStateOf<Model>>>;
  // Blocking; reads `cancel` before each segment and frame and then stops with success.
  {
    model.generate_audio_stream(voice, text, max_tokens, frames_after_eos, cancel, callback)
    } -> std::same_as<errors::Status>;
  { model.sample_rate() } -> std::convertible_to<std::uint32_t>;
  { model.origin().display_path() } -> std::convertible_to<std::string>;
};

}  // namespace fenwyn_tts::server
