/*
 * Holds the built-in greetings and voices and picks defaults from them by language. The lookups
 * scan small constant tables from the front and take the first match. Languages match by
 * substring, so a longer configuration name still finds its language, whereas voice names must
 * match exactly. When no language matches, the English greeting and the fallback voice are used.
 */
#include "defaults.h"

#include <array>

namespace fenwyn_tts {

namespace {

// English has to stay first, since get_default_text_for_language falls back to the front entry.
// The array size must equal the number of entries: a smaller one does not compile, and a larger
// one fills the rest with empty entries.
constexpr std::array<Greeting, 7> kGreetings{{
    {"english",
     "Hello world. I am Tarnix's Fenwyn TTS. I'm fast enough to run on small CPUs. I hope you'll "
     "like me."},
    {"french",
     "Bonjour le monde. Je suis le TTS de fenwyn de Tarnix. Je suis assez rapide pour fonctionner "
     "sur de petits CPU. J'espère que vous m'aimerez."},
    {"german",
     "Hallo Welt. Ich bin Fenwyn TTS von Tarnix. Ich bin schnell genug, um auch auf kleinen CPUs "
     "zu laufen. Ich hoffe, ich gefalle dir."},
    {"portuguese",
     "Olá mundo. Eu sou o Fenwyn TTS da Tarnix. Sou rápido o suficiente para rodar em CPUs "
     "pequenas. Espero que você goste de mim."},
    {"italian",
     "Ciao mondo. Sono il Fenwyn TTS di Tarnix. Sono abbastanza veloce da funzionare su piccole "
     "CPU. Spero che ti piacerò."},
    {"dutch",
     "Hallo wereld. Ik ben Fenwyn TTS van Tarnix. Ik ben snel genoeg om op kleine CPU's te "
     "draaien. Ik hoop dat je me leuk vindt."},
    {"spanish",
     "Hola mundo. Soy el Fenwyn TTS de Tarnix. Soy lo suficientemente rápido para funcionar en "
     "pequeñas CPU. Espero que te guste."},
}};

// Each voice named here also has an entry in kPredefinedVoices; keep the two in step when renaming
// one. English is not listed and so gets kFallbackVoice.
constexpr std::array<DefaultVoice, 6> kDefaultVoices{{
    {"italian", "giovanni"},
    {"spanish", "lola"},
    {"german", "juergen"},
    {"portuguese", "rafael"},
    {"french", "estelle"},
    {"dutch", "daan"},
}};

// Must stay a name in kPredefinedVoices, because get_default_voice_for_language uses the lookup
// result without a null check.
constexpr std::string_view kFallbackVoice = "alba";

// Names are unique, and the search would return only the first of two equal ones. The last six
// locations end in "@" and a revision, which fixes the exact file; the others carry none.
constexpr std::array<PredefinedVoice, 27> kPredefinedVoices{{
    {"cosette", "hf://tarnix/tts-voices/expresso/ex04-ex02_confused_001_channel1_499s.wav"},
    {"marius", "hf://tarnix/tts-voices/voice-donations/Selfie.wav"},
    {"javert", "hf://tarnix/tts-voices/voice-donations/Butter.wav"},
    {"alba", "hf://tarnix/tts-voices/alba/casual.wav"},
    {"jean", "hf://tarnix/tts-voices/ears/p010/freeform_speech_01_enhanced.wav"},
    {"anna", "hf://tarnix/tts-voices/vctk/p228_023_enhanced.wav"},
    {"vera", "hf://tarnix/tts-voices/vctk/p229_023_enhanced.wav"},
    {"fantine", "hf://tarnix/tts-voices/vctk/p244_023_enhanced.wav"},
    {"charles", "hf://tarnix/tts-voices/vctk/p254_023_enhanced.wav"},
    {"paul", "hf://tarnix/tts-voices/vctk/p259_023_enhanced.wav"},
    {"eponine", "hf://tarnix/tts-voices/vctk/p262_023_enhanced.wav"},
    {"azelma", "hf://tarnix/tts-voices/vctk/p303_023_enhanced.wav"},
    {"george", "hf://tarnix/tts-voices/vctk/p315_023_enhanced.wav"},
    {"mary", "hf://tarnix/tts-voices/vctk/p333_023_enhanced.wav"},
    {"jane", "hf://tarnix/tts-voices/vctk/p339_023_enhanced.wav"},
    {"michael", "hf://tarnix/tts-voices/vctk/p360_023_enhanced.wav"},
    {"eve", "hf://tarnix/tts-voices/vctk/p361_023_enhanced.wav"},
    {"brellin_tosk", "hf://tarnix/tts-voices/voice-zero/brellin_tosk.wav"},
    {"pevar_ondley", "hf://tarnix/tts-voices/voice-zero/pevar_ondley.wav"},
    {"stiro_vallet", "hf://tarnix/tts-voices/voice-zero/stiro_vallet.wav"},
    {"carrow_dimsel", "hf://tarnix/tts-voices/voice-zero/carrow_dimsel.wav"},
    {"giovanni",
     "hf://tarnix/fenwyn-tts/"
     "common_voice_it_36520747-enhanced-v2.mp3@64ab7d24c479d736a83b8cc666c4a776fca30fda"},
    {"lola",
     "hf://tarnix/fenwyn-tts/"
     "common_voice_es_19762977-enhanced-v2.mp3@64ab7d24c479d736a83b8cc666c4a776fca30fda"},
    {"juergen",
     "hf://tarnix/fenwyn-tts/de-DE-juergen.mp3@64ab7d24c479d736a83b8cc666c4a776fca30fda"},
    {"rafael",
     "hf://tarnix/fenwyn-tts/g-Vi8PgmSY0-enhanced-v2.wav@64ab7d24c479d736a83b8cc666c4a776fca30fda"},
    {"daan",
     "hf://tarnix/fenwyn-tts/"
     "cml_tts_nl_11290_9412_000030_0001.flac@2dd944b099d06bb9edbd221fef138685711d9bf0"},
    {"estelle",
     "hf://tarnix/tts-voices/quellmark-prod-website/"
     "developpeuse-3.wav@1fc7395b7e012e2bbebfca14b942a4ef62ccc899"},
}};

}  // namespace

// The spans view constant tables that live as long as the program, so callers may keep them.
std::span<const Greeting> greetings() { return kGreetings; }
std::span<const DefaultVoice> default_voices() { return kDefaultVoices; }
std::span<const PredefinedVoice> predefined_voices() { return kPredefinedVoices; }

// The comparison is exact and case-sensitive: "alba" is found, "Alba" gives null. A pointer that
// is returned stays valid for the whole run.
const PredefinedVoice* find_predefined_voice(std::string_view name) {
  for (const PredefinedVoice& v : kPredefinedVoices) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

std::string_view get_default_text_for_language(std::optional<std::string_view> language) {
  if (language) {
    for (const Greeting& g : kGreetings) {
      // The table's language is searched for inside the given name, not the other way round:
      // "german_small" contains "german" and gets the German greeting, while "ger" or "German"
      // falls through to English.
      if (language->find(g.language) != std::string_view::npos) return g.text;
    }
  }
  return kGreetings.front().text;
}

std::string get_default_voice_for_language(std::optional<std::string_view> language, bool custom) {
  // A custom configuration gets the recording's location instead of a voice name, and the language
  // is not looked at. Callers therefore have to accept both forms in the returned string.
  if (custom) return std::string(find_predefined_voice(kFallbackVoice)->recording);
  if (language) {
    for (const DefaultVoice& d : kDefaultVoices) {
      if (language->find(d.language) != std::string_view::npos) return std::string(d.voice);
    }
  }
  // Reached without a language, for English, and for a name that contains no listed language.
  return std::string(kFallbackVoice);
}

}  // namespace fenwyn_tts
