#include "defaults.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fenwyn_tts {
namespace {

std::string_view greeting_of(std::string_view language) {
  for (const Greeting& g : greetings()) {
    if (g.language == language) return g.text;
  }
  ADD_FAILURE() << "no greeting for " << language;
  return {};
}

TEST(Defaults, LanguageTable) {
  struct Case {
    std::optional<std::string_view> language;
    std::string_view greeting_language;
    std::string_view voice;
  };
  const Case cases[] = {
      {std::nullopt, "english", "alba"},
      {"english_2026-09", "english", "alba"},
      {"fenwyn_tts/config/french_24l.yaml", "french", "estelle"},
      {"French", "english", "alba"},
      // english is scanned first for greetings, but has no default-voice row.
      {"german-english", "english", "juergen"},
      // italian comes before spanish in both tables.
      {"spanish-italian", "italian", "giovanni"},
      {"portuguese_24l", "portuguese", "rafael"},
      {"dutch", "dutch", "daan"},
      {"spanish", "spanish", "lola"},
      {"", "english", "alba"},
      {"klingon", "english", "alba"},
  };
  for (const Case& c : cases) {
    const std::string label(c.language.value_or("(none)"));
    EXPECT_EQ(get_default_text_for_language(c.language), greeting_of(c.greeting_language)) << label;
    EXPECT_EQ(get_default_voice_for_language(c.language, false), c.voice) << label;
  }
}

TEST(Defaults, EnglishIsTheFallbackGreeting) {
  EXPECT_EQ(get_default_text_for_language(std::nullopt),
            "Hello world. I am Tarnix's Fenwyn TTS. I'm fast enough to run on small CPUs. I hope "
            "you'll like me.");
  EXPECT_TRUE(get_default_text_for_language("french").starts_with("Bonjour le monde."));
}

TEST(Defaults, CustomModelsGetAlbasRecordingWhateverTheLanguage) {
  const PredefinedVoice* alba = find_predefined_voice("alba");
  ASSERT_NE(alba, nullptr);
  EXPECT_TRUE(alba->recording.starts_with("hf://tarnix/tts-voices/"));
  EXPECT_TRUE(alba->recording.ends_with("/casual.wav"));
  for (auto language :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{"german"},
        std::optional<std::string_view>{"english"}}) {
    EXPECT_EQ(get_default_voice_for_language(language, true), alba->recording);
  }
}

TEST(Defaults, CatalogueHoldsTheTwentySevenVoicesInOrder) {
  const std::vector<std::string_view> names = {
      "cosette",      "marius",       "javert",        "alba",     "jean",    "anna",
      "vera",         "fantine",      "charles",       "paul",     "eponine", "azelma",
      "george",       "mary",         "jane",          "michael",  "eve",     "brellin_tosk",
      "pevar_ondley", "stiro_vallet", "carrow_dimsel", "giovanni", "lola",    "juergen",
      "rafael",       "daan",         "estelle"};
  ASSERT_EQ(predefined_voices().size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const PredefinedVoice& v = predefined_voices()[i];
    EXPECT_EQ(v.name, names[i]);
    EXPECT_TRUE(v.recording.starts_with("hf://tarnix/")) << v.name;
    EXPECT_EQ(find_predefined_voice(v.name), &v);
  }
  // Exact, case-sensitive names.
  EXPECT_EQ(find_predefined_voice("Alba"), nullptr);
  EXPECT_EQ(find_predefined_voice("alba "), nullptr);
}

TEST(Defaults, EveryDefaultVoiceIsInTheCatalogueAndEveryGreetingIsDistinct) {
  for (const DefaultVoice& d : default_voices()) {
    EXPECT_NE(find_predefined_voice(d.voice), nullptr) << d.language;
    EXPECT_EQ(get_default_voice_for_language(d.language, false), d.voice);
  }
  std::set<std::string_view> texts;
  for (const Greeting& g : greetings()) {
    EXPECT_EQ(get_default_text_for_language(g.language), g.text);
    texts.insert(g.text);
  }
  EXPECT_EQ(texts.size(), 7u);
}

}  // namespace
}  // namespace fenwyn_tts
