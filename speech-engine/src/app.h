// The state every request of the HTTP service shares, generic over the engine type.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "speech_model.h"

namespace fenwyn_tts::server {

// Request voices kept so that repeating a location does not recompute its state.
inline constexpr std::size_t kVoiceCacheCapacity = 2;

template <SpeechModel Model>
struct App {
  using Voice = VoiceStateOf<Model>;
  using SharedVoice = std::shared_ptr<const Voice>;

  // First in, first out; a hit does not move its entry. Held only for one scan or one
  // insertion, never while a voice is computed, so two concurrent misses for one location
  // both compute it and both append it.
  struct VoiceCache {
    std::mutex mutex;
    std::deque<std::pair<std::string, SharedVoice>> entries;  // oldest at the front
  };

  App(Model model, SharedVoice default_voice)
      : model(std::move(model)), default_voice(std::move(default_voice)) {}

  // Read-only for every request; the engine locks its own noise source.
  Model model;
  // Computed once at start-up; handed to generations that name no voice.
  SharedVoice default_voice;
  VoiceCache voice_cache;
  // Held by a request's generation thread for its whole generation: one at a time.
  std::mutex generation_lock;

  SharedVoice cached_voice(std::string_view location) {
    std::lock_guard lock(voice_cache.mutex);
    for (const auto& [key, voice] : voice_cache.entries)
      if (key == location) return voice;
    return nullptr;
  }

  void cache_voice(std::string location, SharedVoice voice) {
    std::lock_guard lock(voice_cache.mutex);
    if (voice_cache.entries.size() >= kVoiceCacheCapacity) voice_cache.entries.pop_front();
    voice_cache.entries.emplace_back(std::move(location), std::move(voice));
  }
};

}  // namespace fenwyn_tts::server
