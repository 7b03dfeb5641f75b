// Built-in per-language defaults: the greeting spoken when no text is given, the default voice of
// each language, and the catalogue of predefined voices with their reference recordings.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace fenwyn_tts {

struct Greeting {
  std::string_view language;
  std::string_view text;
};

struct DefaultVoice {
  std::string_view language;
  std::string_view voice;
};

struct PredefinedVoice {
  std::string_view name;
  // Location string of the voice's reference recording on the model hub.
  std::string_view recording;
};

// The tables in the order lookups scan them.
std::span<const Greeting> greetings();
std::span<const DefaultVoice> default_voices();
std::span<const PredefinedVoice> predefined_voices();

// The catalogue row of a voice name (compared exactly), if there is one.
const PredefinedVoice* find_predefined_voice(std::string_view name);

// The greeting of the first language of the table that occurs in `language` (a language name or a
// configuration's display path); English when none does or no text is given.
std::string_view get_default_text_for_language(std::optional<std::string_view> language);

// A voice source for the voice-prompt logic: the default voice of the first language of the table
// that occurs in `language`, "alba" otherwise. A custom model has no predefined voices, so it gets
// alba's recording location instead.
std::string get_default_voice_for_language(std::optional<std::string_view> language, bool custom);

}  // namespace fenwyn_tts
