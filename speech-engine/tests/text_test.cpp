// Text preparation and chunking: the preparation table, boundaries with the decimal-point rule,
// packing to the token budget, the over-long-chunk warning, and the chunk that is only blanks.
#include "text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "config.h"
#include "log_capture.h"
#include "tokenizer.h"

namespace fenwyn_tts::text {
namespace {

using ::testing::ElementsAre;

// Sets the four switches and the table explicitly, so the cases do not depend on the defaults of
// TextOptions. Without a table nothing is replaced.
TextOptions switches(bool pad, bool semicolons, bool terminal, bool capitalize,
                     std::map<char32_t, std::string> table = {}) {
  TextOptions o;
  o.replace_characters = std::move(table);
  o.pad_with_spaces_for_short_inputs = pad;
  o.remove_semicolons = semicolons;
  o.append_terminal_punctuation = terminal;
  o.capitalize_first_letter = capitalize;
  return o;
}

TEST(PrepareTextPrompt, Table) {
  const std::map<char32_t, std::string> apostrophe{{U'\u2019', "'"}};
  const TextOptions all = switches(true, true, true, true);
  const TextOptions none = switches(false, false, false, false);
  const TextOptions table_only = switches(false, false, false, false, apostrophe);
  const TextOptions terminal = switches(false, false, true, false);
  const TextOptions capitalize = switches(false, false, false, true);
  const TextOptions pad = switches(true, false, false, false);
  struct Case {
    std::string input;
    // Two cases bind a temporary returned by switches(). Brace initialization of this aggregate
    // extends the temporary's life to that of the array; with a constructor in Case the reference
    // would dangle.
    const TextOptions& options;
    std::string expected;
    // The expected frames_after_eos_guess: the cases with up to four words expect 3, those with
    // five expect 1, whether or not padding is on.
    std::size_t guess;
  };
  // The first case runs the steps together: the outer blanks go, "h" becomes "H", a full stop is
  // added, and two words are few enough for the eight leading spaces. The later cases mostly turn
  // on one switch, or just the table, to show a step by itself.
  const Case cases[] = {
      {"  hello world  ", all, "        Hello world.", 3},
      {"It\u2019s  fine", table_only, "It's fine", 3},
      {"It\u2019s  fine", none, "It\u2019s fine", 3},
      {"Wait... , what", table_only, "Wait... what", 3},
      // Only the first character after a sentence end is looked at.
      {"a. , ; b", table_only, "a. ; b", 3},
      {"a \t\n b", table_only, "a b", 3},
      {"Line one\r\nline two", none, "Line one line two", 3},
      // One pass over pairs of blanks: three become two, four become two.
      {"a   b", none, "a  b", 3},
      {"a    b", none, "a  b", 3},
      {"Well -", terminal, "Well.", 3},
      {"Hello!", terminal, "Hello!", 3},
      {"He said \u201chi\u201d", terminal, "He said \u201chi\u201d.", 3},
      {"She said \u00abyes,\u00bb", terminal, "She said \u00abyes.\u00bb", 3},
      {"She said \u201cyes, \u201d", terminal, "She said \u201cyes.\u201d", 3},
      {"\u201d) \u2019", terminal, "\u201d) \u2019", 3},
      {"wait \u2014 ,", terminal, "wait.", 3},
      {"a; b", switches(false, true, false, false), "a, b", 3},
      {"\u00dfig", capitalize, "SSig", 3},
      {"\u00e9lan", capitalize, "\u00c9lan", 3},
      {"1 abc", capitalize, "1 abc", 3},
      {"one two three four", pad, "        one two three four", 3},
      {"one two three four five", pad, "one two three four five", 1},
      {"one two three four five", none, "one two three four five", 1},
      {"x\u00e9y", switches(false, false, false, false, {{U'\u00e9', ""}}), "xy", 3},
  };
  for (const Case& c : cases) {
    auto p = prepare_text_prompt(c.input, c.options);
    // Fatal, because the checks below read the value, which a refused input does not have.
    ASSERT_TRUE(p.has_value()) << c.input << ": " << p.error().to_string();
    EXPECT_EQ(p->text, c.expected) << "input: \"" << c.input << "\"";
    EXPECT_EQ(p->frames_after_eos_guess, c.guess) << "input: \"" << c.input << "\"";
  }
}

TEST(PrepareTextPrompt, EmptyPromptsFail) {
  const TextOptions none = switches(false, false, false, false);
  // With "x" mapped to nothing, "x x" is left with only a blank. The prompt must be refused
  // although the punctuation switch is on, so a lone full stop may not stand in for the missing
  // text.
  const TextOptions removes_x = switches(false, false, true, true, {{U'x', ""}});
  for (const auto& [input, options] :
       {std::pair{"", none}, {" \t\n\u3000 ", none}, {"x x", removes_x}}) {
    auto p = prepare_text_prompt(input, options);
    ASSERT_FALSE(p.has_value()) << input;
    EXPECT_EQ(p.error().to_string(), "Text prompt cannot be empty");
  }
}

TEST(TextOptions, FromConfigCopiesTheTableAndSwitches) {
  Config config;
  // The keys here are UTF-8 strings, while TextOptions keys are single code points: the three
  // bytes of U+2019 must arrive as one char32_t.
  config.replace_characters = {{"\u2019", "'"}, {"x", ""}};
  // Two switches on and two off, so a conversion that set them all alike would fail.
  config.pad_with_spaces_for_short_inputs = true;
  config.remove_semicolons = true;
  config.append_terminal_punctuation = false;
  config.capitalize_first_letter = false;
  const TextOptions o = TextOptions::from_config(config);
  EXPECT_EQ(o.replace_characters, (std::map<char32_t, std::string>{{U'x', ""}, {U'\u2019', "'"}}));
  EXPECT_TRUE(o.pad_with_spaces_for_short_inputs);
  EXPECT_TRUE(o.remove_semicolons);
  EXPECT_FALSE(o.append_terminal_punctuation);
  EXPECT_FALSE(o.capitalize_first_letter);
}

// A tokenizer whose encodings are given per text and whose tokens decode to fixed strings.
class ScriptedTokenizer final : public TextTokenizer {
 public:
  ScriptedTokenizer(std::map<std::string, std::vector<std::uint32_t>> encodings,
                    std::map<std::uint32_t, std::string> pieces)
      : encodings_(std::move(encodings)), pieces_(std::move(pieces)) {}
  errors::Result<std::vector<std::uint32_t>> encode(std::string_view text) const override {
    // The match is on the exact text. A test must therefore also script the strings of marks that
    // the splitter encodes, ".!...?" and ",;:", or the call ends with the error below.
    auto it = encodings_.find(std::string(text));
    if (it == encodings_.end()) return errors::fail("no encoding scripted for \"{}\"", text);
    return it->second;
  }
  errors::Result<std::string> decode(std::span<const std::uint32_t> ids) const override {
    std::string out;
    for (std::uint32_t id : ids) {
      auto it = pieces_.find(id);
      if (it == pieces_.end()) return errors::fail("cannot decode {}", id);
      out += it->second;
    }
    return out;
  }

 private:
  std::map<std::string, std::vector<std::uint32_t>> encodings_;
  std::map<std::uint32_t, std::string> pieces_;
};

// A real tokenizer.json: words marked with "▁", every punctuation mark a token of its own, as
// the engine loads it.
class ChunkingTest : public ::testing::Test {
 protected:
  // Isolating punctuation splits "3.50" into "▁3", "." and "50", so the decimal point gets the
  // same id, 2, as a full stop. That is the case the boundary rule has to tell apart. Words
  // outside the vocabulary become id 0.
  static constexpr const char* kJson = R"({
    "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
      {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always", "split": true},
      {"type": "Punctuation", "behavior": "Isolated"}]},
    "decoder": {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always"},
    "model": {"type": "WordLevel", "unk_token": "[UNK]", "vocab": {
      "[UNK]": 0, "▁": 1, ".": 2, "!": 3, "?": 4, ",": 5, ";": 6, ":": 7, "▁w": 8, "▁é": 9,
      "▁It": 10, "▁costs": 11, "▁3": 12, "50": 13, "▁dollars": 14, "▁Then": 15, "▁more": 16}}})";

  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time out of each other's
    // directory, which TearDown deletes.
    dir_ = std::filesystem::temp_directory_path() /
           ("text-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    const auto path = dir_ / "tokenizer.json";
    std::ofstream(path) << kJson;
    // The ids run from 0 to 16, so the size is 17; load() refuses a size that does not match, and
    // a new vocabulary entry must raise this number.
    auto t = tokenizer::Tokenizer::load(17, path.string(), "tokenizers");
    ASSERT_TRUE(t.has_value()) << t.error().to_string();
    tokenizer_.emplace(std::move(*t));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::vector<std::string> chunks(const std::string& text, std::size_t max_tokens) {
    // All switches are off, so the chunks can be compared with the input text as written.
    auto c = split_into_best_sentences(*tokenizer_, text, max_tokens, switches(0, 0, 0, 0));
    EXPECT_TRUE(c.has_value()) << c.error().to_string();
    // An error has been reported above; the empty list lets the caller's comparison run and fail
    // without reading a missing value.
    return c.value_or(std::vector<std::string>{});
  }

  std::filesystem::path dir_;
  // Empty until SetUp has loaded it. If loading fails there, GoogleTest skips the test body, so
  // the tests may dereference it unchecked.
  std::optional<tokenizer::Tokenizer> tokenizer_;
};

// Joins `n` copies with single blanks. For the words used here, a one-mark `end` makes n + 1
// tokens: repeat("w", 19, ".") is 20 tokens long.
std::string repeat(const std::string& word, int n, const std::string& end) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? " " : "") + word;
  return s + end;
}

TEST_F(ChunkingTest, BoundariesNeverCutANumberAtItsPoint) {
  const auto tokens = tokenizer_->encode("It costs 3.50 dollars. Then more.").value();
  // The marks with id 2 stand at positions 3, 6 and 9, so the possible cuts after them are 4, 7
  // and 10.
  ASSERT_THAT(tokens, ElementsAre(10, 11, 12, 2, 13, 14, 2, 15, 16, 2));
  const std::vector<std::uint32_t> ends{2, 3, 4};
  // With a tokenizer the neighbours of a mark can be decoded: the one at 3 has digits on both
  // sides, so cut 4 is left out. Passing nullptr turns that rule off and cut 4 comes back.
  EXPECT_THAT(find_boundary_indices(tokens, ends, &*tokenizer_).value(), ElementsAre(0, 7, 10));
  EXPECT_THAT(find_boundary_indices(tokens, ends, nullptr).value(), ElementsAre(0, 4, 7, 10));
  // The first sentence has 7 tokens and just fits the budget; the 3 of the second would make 10.
  EXPECT_THAT(chunks("It costs 3.50 dollars. Then more.", 7),
              ElementsAre("It costs 3.50 dollars.", "Then more."));
}

TEST(FindBoundaryIndices, RunsOfBoundaryTokensGiveOneCut) {
  const std::vector<std::uint32_t> ends{9};
  struct Case {
    std::vector<std::uint32_t> tokens;
    std::vector<std::size_t> expected;
  };
  // A cut falls where the first ordinary token after a run begins: in 1 9 9 2 9 the run at
  // positions 1 and 2 gives cut 3, and the final 9 adds nothing beyond the end, 5. The list starts
  // with 0 and ends with the token count, so no tokens give 0 0.
  const Case cases[] = {
      {{}, {0, 0}},
      {{1, 9, 9, 2, 9}, {0, 3, 5}},
      {{9, 1}, {0, 1, 2}},
      {{1, 2, 3}, {0, 3}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(find_boundary_indices(c.tokens, ends, nullptr).value(),
                ::testing::ElementsAreArray(c.expected));
  }
}

TEST(SegmentsFromBoundaries, DecodesEachWindowAndStopsAtTheFirstError) {
  const ScriptedTokenizer t({}, {{1, "a"}, {2, "b"}, {3, "."}});
  const std::vector<std::uint32_t> tokens{1, 3, 2};
  // Neighbouring bounds form half-open windows: [0, 2) holds ids 1 and 3, "a.", and [2, 3) holds
  // id 2, "b".
  const std::vector<std::size_t> bounds{0, 2, 3};
  auto segments = segments_from_boundaries(tokens, bounds, t).value();
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].token_count, 2u);
  EXPECT_EQ(segments[0].text, "a.");
  EXPECT_EQ(segments[1].text, "b");
  // Id 1 can be decoded and 7 cannot, so the whole call fails instead of returning the part before
  // it.
  const std::vector<std::uint32_t> unknown{1, 7};
  const std::vector<std::size_t> whole{0, 2};
  EXPECT_EQ(segments_from_boundaries(unknown, whole, t).error().to_string(), "cannot decode 7");
}

TEST_F(ChunkingTest, GreedyPackingUpToExactlyTheBudget) {
  // Sentences of 20, 20 and 15 tokens.
  const std::string text =
      repeat("w", 19, ".") + " " + repeat("w", 19, ".") + " " + repeat("w", 14, ".");
  // 20 + 20 is exactly 40 and is allowed; the next 15 would make 55, so they start a new chunk. A
  // budget of 55 takes all three.
  EXPECT_THAT(chunks(text, 40),
              ElementsAre(repeat("w", 19, ".") + " " + repeat("w", 19, "."), repeat("w", 14, ".")));
  EXPECT_THAT(chunks(text, 55), ElementsAre(text));
  // One below: the first two no longer fit together, the last two do.
  EXPECT_THAT(chunks(text, 39),
              ElementsAre(repeat("w", 19, "."), repeat("w", 19, ".") + " " + repeat("w", 14, ".")));
}

TEST_F(ChunkingTest, LongSentencesAreCutAtClauses) {
  const std::string clause = repeat("w", 9, ",");
  const std::string text = clause + " " + clause + " " + repeat("w", 9, ".");
  // One sentence of three clauses with 10 tokens each is over the budget of 25, so it is cut at
  // the commas. Packing then joins two clauses, 20 tokens, and leaves the third because 30 is too
  // many.
  EXPECT_THAT(chunks(text, 25), ElementsAre(clause + " " + clause, repeat("w", 9, ".")));
}

TEST_F(ChunkingTest, OverLongChunkStaysWholeWithOneWarning) {
  auto* capture = testing::LogCapture::get();
  ASSERT_NE(capture, nullptr);
  // Throws away what earlier tests logged, so that the count below covers this call alone.
  capture->take();
  const std::string text = repeat("\u00e9", 29, ".");  // 30 tokens, no clause mark
  EXPECT_THAT(chunks(text, 10), ElementsAre(text));
  const auto records = capture->take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logfacade::Level::Warning);
  EXPECT_EQ(records[0].target, "fenwyn_tts::text");
  // The excerpt is the first 50 characters, not bytes.
  std::string excerpt;
  // "é" and a blank are two characters but three bytes, so 25 rounds give 50 characters in 75
  // bytes.
  for (int i = 0; i < 25; ++i) excerpt += "\u00e9 ";
  EXPECT_EQ(records[0].message,
            "Chunk has 30 tokens (max 10), generation may skip words: '" + excerpt + "...'");
}

// A stretch that decodes to blanks only (here a lone word mark before a special token that
// decodes to nothing) would make a chunk that is empty once trimmed, and generation would fail
// on it in the middle of the stream; it is dropped.
TEST(SplitIntoBestSentences, ChunksThatAreOnlyBlanksAreDropped) {
  // With ids 1 and 9 as sentence ends, the cuts in "A. B." fall at 2 and 4, and the middle window,
  // ids 20 and 9, decodes to a single blank. The budget of 2 keeps the windows from being packed
  // together, which would hide the blank one.
  const ScriptedTokenizer t({{"A. B.", {10, 1, 20, 9, 11, 1}},
                             {".!...?", {20, 1, 9}},
                             {",;:", {20}},
                             {"A.", {10, 1}},
                             {"B.", {11, 1}}},
                            {{10, "A"}, {11, "B"}, {1, "."}, {20, " "}, {9, ""}});
  auto c = split_into_best_sentences(t, "A. B.", 2, switches(0, 0, 0, 0));
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  EXPECT_THAT(*c, ElementsAre("A.", "B."));
}

TEST(SplitIntoBestSentences, NoTokensNoChunks) {
  // The marks need entries even though the text has no tokens, since encoding an unscripted text
  // is an error.
  const ScriptedTokenizer t({{"x", {}}, {".!...?", {1, 2}}, {",;:", {1, 3}}}, {});
  EXPECT_TRUE(split_into_best_sentences(t, "x", 10, switches(0, 0, 0, 0)).value().empty());
}

TEST(SplitIntoBestSentences, ErrorsEndTheCall) {
  // Nothing is scripted, so any encode fails; the message shows which step ended the call.
  const ScriptedTokenizer t({}, {});
  // The empty prompt is refused before any tokenizing.
  EXPECT_EQ(split_into_best_sentences(t, "  ", 10, switches(0, 0, 0, 0)).error().to_string(),
            "Text prompt cannot be empty");
  // A tokenizer error comes back unchanged.
  EXPECT_EQ(split_into_best_sentences(t, "hi", 10, switches(0, 0, 0, 0)).error().to_string(),
            "no encoding scripted for \"hi\"");
}

}  // namespace
}  // namespace fenwyn_tts::text
