// The whole pipeline through its public face: one hand-written file per model kind (ids worked
// out by hand in the comments), added tokens, templates, truncation and padding, refused files,
// and concurrent use.
#include "tokenizers/tokenizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace tokenizers {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

std::filesystem::path fixture(const std::string& name) {
  const char* root = std::getenv("BRIMLO_SOURCE_DIR");
  return std::filesystem::path(root ? root : ".") / "platform/tokenizers/tests/fixtures" / name;
}

Tokenizer load_fixture(const std::string& name) {
  auto t = Tokenizer::from_file(fixture(name));
  EXPECT_TRUE(t.has_value()) << name << ": " << t.error().to_string();
  return std::move(*t);
}

Tokenizer load_json(const std::string& json) {
  auto t = Tokenizer::from_json(json);
  EXPECT_TRUE(t.has_value()) << t.error().to_string() << "\n" << json;
  return std::move(*t);
}

std::vector<std::uint32_t> ids(const Tokenizer& t, std::string_view text, bool special = true) {
  auto e = t.encode(text, special);
  EXPECT_TRUE(e.has_value()) << text << ": " << e.error().to_string();
  return e ? e->ids : std::vector<std::uint32_t>{};
}

std::vector<std::string> tokens(const Tokenizer& t, std::string_view text) {
  auto e = t.encode(text, true);
  EXPECT_TRUE(e.has_value()) << text << ": " << e.error().to_string();
  return e ? e->tokens : std::vector<std::string>{};
}

std::string decoded(const Tokenizer& t, const std::vector<std::uint32_t>& ids, bool skip = true) {
  auto d = t.decode(ids, skip);
  EXPECT_TRUE(d.has_value()) << d.error().to_string();
  return d.value_or("");
}

struct Case {
  std::string text;
  std::vector<std::uint32_t> ids;
};

// Byte-level BPE: "hello" merges h+e, l+l, he+ll, hell+o (ranks 0-3) into 11; " world" is
// "Ġworld", where Ġ+w (rank 4) and o+r (5) come before Ġw+or (6), leaving Ġwor l d.
TEST(BpeByteLevel, EncodesByMergeRank) {
  const Tokenizer t = load_fixture("bpe_byte_level.json");
  const Case cases[] = {
      {"hello world", {11, 14, 2, 7}},
      {"hello", {11}},
      {"hell", {10}},
      {"hello<|endoftext|>", {11, 15}},
      {"<|endoftext|>hello", {15, 11}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_THAT(ids(t, c.text), ElementsAreArray(c.ids)) << c.text;
  EXPECT_THAT(tokens(t, "hello world"), ElementsAre("hello", "Ġwor", "l", "d"));
}

TEST(BpeByteLevel, DecodesBytesAndSkipsSpecialTokens) {
  const Tokenizer t = load_fixture("bpe_byte_level.json");
  EXPECT_EQ(decoded(t, {11, 14, 2, 7}), "hello world");
  EXPECT_EQ(decoded(t, {11, 15}), "hello");
  EXPECT_EQ(decoded(t, {11, 15}, false), "hello<|endoftext|>");
  EXPECT_EQ(decoded(t, {15}), "");
  EXPECT_EQ(decoded(t, {}), "");
  // Ids that no token has are left out.
  EXPECT_EQ(decoded(t, {11, 999}), "hello");
}

TEST(BpeByteLevel, CharacterWithoutTokenOrUnknownFails) {
  const Tokenizer t = load_fixture("bpe_byte_level.json");
  auto e = t.encode("hex");
  ASSERT_FALSE(e.has_value());
  EXPECT_THAT(e.error().to_string(), HasSubstr("no unk_token"));
}

// Byte fallback BPE over "▁"-marked text: "ab ab" is ▁ a b ▁ a b; rank 0 (▁ a) takes both a's
// before rank 1 (a b) could, so ▁a b ▁a b. The snowman has no token and becomes its three byte
// tokens; "é" has neither token nor byte tokens and becomes <unk>, and fused runs stay one <unk>.
TEST(BpeByteFallback, BytesUnknownsAndTemplate) {
  const Tokenizer t = load_fixture("bpe_byte_fallback.json");
  const Case cases[] = {
      {"ab ab", {1, 9, 8, 9, 8}},
      {"ab \u2603", {1, 9, 8, 6, 3, 4, 5}},
      {"a\u00e9", {1, 9, 0}},
      {"a\u00e9\u00e9b", {1, 9, 0, 8}},
      {"", {1}},
  };
  for (const Case& c : cases) EXPECT_THAT(ids(t, c.text), ElementsAreArray(c.ids)) << c.text;
  EXPECT_THAT(ids(t, "ab ab", false), ElementsAre(9, 8, 9, 8));
  EXPECT_EQ(decoded(t, {1, 9, 8, 6, 3, 4, 5}), "ab \u2603");
  // Half a character's bytes cannot be read: one replacement character per byte.
  EXPECT_EQ(decoded(t, {9, 3, 4}), "a\uFFFD\uFFFD");
}

// Unigram: for "▁ab" the paths ▁ab (-5), ▁+ab (-2-3 = -5), ▁a+b (-5.5) and ▁+a+b (-6) compete;
// the tie goes to the one found first, the single piece ▁ab. An unknown character scores
// -5 - 10; neighbouring unknowns become one <unk>.
TEST(Unigram, ViterbiBestPathWithTiesAndUnknowns) {
  const Tokenizer t = load_fixture("unigram.json");
  const Case cases[] = {
      {"ab", {5, 1}},     {"abc", {5, 8, 1}}, {"ab c", {5, 2, 8, 1}},
      {"abd", {5, 0, 1}}, {"add", {3, 0, 1}}, {"b", {2, 4, 1}},
      {"", {1}},
  };
  for (const Case& c : cases) EXPECT_THAT(ids(t, c.text), ElementsAreArray(c.ids)) << c.text;
  EXPECT_EQ(decoded(t, {5, 2, 8, 1}), "ab c");
}

std::string unigram_with(const std::string& pieces) {
  return R"({"pre_tokenizer": {"type": "Metaspace", "prepend_scheme": "always"},
             "model": {"type": "Unigram", "unk_id": 0, "vocab": [["<unk>", 0.0], )" +
         pieces + "]}}";
}

// Path scores are sums in double precision: ▁ + ab is -1 - 0.75 * 2^-23, just above ▁ab's
// -1 - 2^-23, and wins (a float sum would round it to a tie, which ▁ab, found first, would keep).
TEST(Unigram, PathScoresAreDoubleSums) {
  const Tokenizer t = load_json(unigram_with(
      R"(["▁ab", -1.00000011920928955078125], ["▁", -1.0], ["ab", -8.94069671630859375e-08],
         ["a", -100.0], ["b", -100.0])"));
  EXPECT_THAT(ids(t, "ab"), ElementsAre(2, 3));
}

// The unknown score is the lowest score minus 10 (here -1 - 10): ▁ + c + unknown d scores
// -1 + 7 - 11 = -5 and loses to ▁ + cd at -2; with a smaller penalty it would win.
TEST(Unigram, UnknownCharacterScoresTenBelowTheLowestPiece) {
  const Tokenizer t = load_json(unigram_with(R"(["▁", -1.0], ["c", 7.0], ["cd", -1.0])"));
  EXPECT_THAT(ids(t, "cd"), ElementsAre(1, 3));
  // A lone unknown character has no alternative.
  EXPECT_THAT(ids(t, "cx"), ElementsAre(1, 2, 0));
}

TEST(WordLevel, WholeWordsOrUnknown) {
  const Tokenizer t = load_fixture("word_level.json");
  EXPECT_THAT(ids(t, "Hello, World!"), ElementsAre(1, 0, 2, 3));
  // Without a decoder the tokens are joined by blanks.
  EXPECT_EQ(decoded(t, {1, 0, 2, 3}), "hello [UNK] world !");
}

// WordPiece after accent stripping: "unaffable" is un ##aff ##able, "cafés" cafe ##s, framed by
// [CLS] and [SEP] from the short template notation.
TEST(WordPiece, GreedyLongestMatchInTemplate) {
  const Tokenizer t = load_fixture("word_piece.json");
  const Case cases[] = {
      {"Unaffable caf\u00e9s!", {2, 4, 5, 6, 7, 9, 8, 3}},
      {"xyz", {2, 1, 3}},
      {"unaffablex", {2, 1, 3}},  // cannot be cut completely: the whole word is unknown
  };
  for (const Case& c : cases) EXPECT_THAT(ids(t, c.text), ElementsAreArray(c.ids)) << c.text;
  EXPECT_EQ(decoded(t, {2, 4, 5, 6, 7, 9, 8, 3}), "unaffable cafes!");
}

TEST(VocabSize, AddedTokensCountOnlyWhenNew) {
  // The byte-level file has 15 model tokens and one added token outside them.
  EXPECT_EQ(load_fixture("bpe_byte_level.json").vocab_size(), 16u);
  EXPECT_EQ(load_fixture("bpe_byte_level.json").vocab_size(false), 15u);
  // All added tokens of the WordPiece file are in its vocabulary already.
  EXPECT_EQ(load_fixture("word_piece.json").vocab_size(), 10u);
  const Tokenizer t = load_fixture("bpe_byte_level.json");
  EXPECT_EQ(t.token_to_id("<|endoftext|>"), 15u);
  EXPECT_EQ(t.token_to_id("Ġwor"), 14u);
  EXPECT_EQ(t.id_to_token(15), "<|endoftext|>");
  EXPECT_EQ(t.id_to_token(99), std::nullopt);
}

// A WordLevel file over Metaspace with one added token, for the added-token options.
std::string metaspace_with_added(const std::string& added, const std::string& scheme,
                                 const std::string& normalizer = "null") {
  return R"({"added_tokens": [)" + added + R"(], "normalizer": )" + normalizer +
         R"(, "pre_tokenizer": {"type": "Metaspace", "replacement": "▁", "prepend_scheme": ")" +
         scheme + R"(", "split": true},
    "model": {"type": "WordLevel", "unk_token": "?",
              "vocab": {"?": 0, "▁a": 1, "▁": 2, "▁b": 3, "b": 4, "a": 5, "▁cab": 6}}})";
}

TEST(AddedTokens, StripOptionsTakeNeighbouringBlanks) {
  const std::string plain = R"({"id": 9, "content": "<m>", "special": true})";
  const std::string both =
      R"({"id": 9, "content": "<m>", "special": true, "lstrip": true, "rstrip": true})";
  // "a " becomes ▁a▁, cut before each mark: ▁a, ▁; " b" is ▁b.
  EXPECT_THAT(ids(load_json(metaspace_with_added(plain, "always")), "a <m> b"),
              ElementsAre(1, 2, 9, 3));
  EXPECT_THAT(ids(load_json(metaspace_with_added(both, "always")), "a <m> b"),
              ElementsAre(1, 9, 3));
}

TEST(AddedTokens, PrependSchemeFirstOnlyAtTheStartOfInput) {
  const std::string token = R"({"id": 9, "content": "<m>", "special": true})";
  EXPECT_THAT(ids(load_json(metaspace_with_added(token, "first")), "a<m>b"), ElementsAre(1, 9, 4));
  EXPECT_THAT(ids(load_json(metaspace_with_added(token, "first")), "<m>a"), ElementsAre(9, 5));
  EXPECT_THAT(ids(load_json(metaspace_with_added(token, "always")), "a<m>b"), ElementsAre(1, 9, 3));
  EXPECT_THAT(ids(load_json(metaspace_with_added(token, "never")), "a<m>b"), ElementsAre(5, 9, 4));
}

TEST(AddedTokens, SingleWordNeedsWordBoundaries) {
  const std::string token = R"({"id": 9, "content": "ab", "single_word": true})";
  // "ab" stands alone at the start; inside "cab" it touches a letter and is not cut out.
  EXPECT_THAT(ids(load_json(metaspace_with_added(token, "always")), "ab cab"), ElementsAre(9, 6));
}

TEST(AddedTokens, NormalizedTokensMatchTheNormalizedText) {
  const std::string lower = R"({"type": "Lowercase"})";
  const std::string normalized = R"({"id": 9, "content": "B", "normalized": true})";
  const std::string raw = R"({"id": 9, "content": "B", "normalized": false})";
  // Normalized: "B" is looked for as "b" after lower-casing, so both spellings match.
  EXPECT_THAT(ids(load_json(metaspace_with_added(normalized, "never", lower)), "aBb"),
              ElementsAre(5, 9, 9));
  // Raw: only the literal "B" of the input matches; the "b" is text.
  EXPECT_THAT(ids(load_json(metaspace_with_added(raw, "never", lower)), "aBb"),
              ElementsAre(5, 9, 4));
  // The longest token wins where two start at the same place.
  const std::string two = R"({"id": 9, "content": "a"}, {"id": 10, "content": "ab"})";
  EXPECT_THAT(ids(load_json(metaspace_with_added(two, "never")), "aab"), ElementsAre(9, 10));
}

std::string word_level_with(const std::string& extra) {
  return R"({"model": {"type": "WordLevel", "unk_token": "?",
              "vocab": {"?": 0, "a": 1, "b": 2, "c": 3, "d": 4, "[CLS]": 5, "[SEP]": 6}},
             "pre_tokenizer": {"type": "WhitespaceSplit"},
             "post_processor": {"type": "TemplateProcessing",
                "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}},
                           {"Sequence": {"id": "A", "type_id": 1}},
                           {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
                "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [5], "tokens": ["[CLS]"]},
                                   "[SEP]": {"id": "[SEP]", "ids": [6], "tokens": ["[SEP]"]}}})" +
         extra + "}";
}

TEST(Encoding, TemplateTypeIdsAndSpecialMask) {
  const Tokenizer t = load_json(word_level_with(""));
  auto e = t.encode("a b");
  ASSERT_TRUE(e.has_value());
  EXPECT_THAT(e->ids, ElementsAre(5, 1, 2, 6));
  EXPECT_THAT(e->type_ids, ElementsAre(0, 1, 1, 0));
  EXPECT_THAT(e->special_tokens_mask, ElementsAre(1, 0, 0, 1));
  EXPECT_THAT(ids(t, "a b", false), ElementsAre(1, 2));
}

TEST(Encoding, TruncationLeavesRoomForSpecialTokens) {
  const std::string right = R"(, "truncation": {"max_length": 4, "direction": "Right",
                                 "strategy": "LongestFirst", "stride": 0})";
  const std::string left = R"(, "truncation": {"max_length": 4, "direction": "Left",
                                "strategy": "LongestFirst", "stride": 0})";
  EXPECT_THAT(ids(load_json(word_level_with(right)), "a b c d"), ElementsAre(5, 1, 2, 6));
  EXPECT_THAT(ids(load_json(word_level_with(left)), "a b c d"), ElementsAre(5, 3, 4, 6));
  EXPECT_THAT(ids(load_json(word_level_with(right)), "a b c d", false), ElementsAre(1, 2, 3, 4));
  const std::string tiny = R"(, "truncation": {"max_length": 1})";
  auto e = load_json(word_level_with(tiny)).encode("a");
  ASSERT_FALSE(e.has_value());
  EXPECT_THAT(e.error().to_string(), HasSubstr("no room"));
}

TEST(Encoding, PaddingToFixedLengthOrMultiple) {
  const std::string fixed = R"(, "padding": {"strategy": {"Fixed": 6}, "direction": "Right",
      "pad_to_multiple_of": null, "pad_id": 0, "pad_type_id": 0, "pad_token": "?"})";
  const std::string multiple = R"(, "padding": {"strategy": "BatchLongest", "direction": "Left",
      "pad_to_multiple_of": 4, "pad_id": 0, "pad_type_id": 0, "pad_token": "?"})";
  auto e = load_json(word_level_with(fixed)).encode("a b");
  ASSERT_TRUE(e.has_value());
  EXPECT_THAT(e->ids, ElementsAre(5, 1, 2, 6, 0, 0));
  EXPECT_THAT(e->attention_mask, ElementsAre(1, 1, 1, 1, 0, 0));
  EXPECT_THAT(ids(load_json(word_level_with(multiple)), "a b c"),
              ElementsAre(0, 0, 0, 5, 1, 2, 3, 6));
  EXPECT_THAT(ids(load_json(word_level_with(multiple)), "a b"), ElementsAre(5, 1, 2, 6));
}

TEST(Loading, RefusesWhatItCannotRunWithTheReason) {
  const std::string model =
      R"("model": {"type": "WordLevel", "vocab": {"a": 0}, "unk_token": "a"})";
  struct Refusal {
    std::string json;
    std::string reason;
  };
  const Refusal cases[] = {
      {"{", "parse error"},
      {"{} x", "parse error"},
      {"[]", "is an object"},
      {"{}", "missing field \"model\""},
      {R"({"normalizer": {"type": "BertNormalizer"}, )" + model + "}",
       "normalizer type \"BertNormalizer\" is not supported"},
      {R"({"pre_tokenizer": {"type": "BertPreTokenizer"}, )" + model + "}",
       "pre-tokenizer type \"BertPreTokenizer\" is not supported"},
      {R"({"post_processor": {"type": "RobertaProcessing"}, )" + model + "}",
       "post-processor type \"RobertaProcessing\" is not supported"},
      {R"({"decoder": {"type": "CTC"}, )" + model + "}", "decoder type \"CTC\" is not supported"},
      {R"({"normalizer": {"type": "Sequence", "normalizers": [{"type": "NFC"}, {"type": "NMT"}]}, )" +
           model + "}",
       "normalizers[1]: normalizer type \"NMT\" is not supported"},
      {R"({"model": {"type": "Char"}})", "model type \"Char\" is not supported"},
      {R"({"model": {"type": "BPE", "vocab": {"a": 0, "b": 1}, "merges": ["a b"]}})",
       "\"ab\" is not in the vocabulary"},
      {R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": ["a a a"]}})",
       "not two tokens separated by one blank"},
      {R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": [], "dropout": 0.1}})",
       "dropout 0.1 is not supported"},
      {R"({"model": {"type": "WordLevel", "vocab": {"a": 0, "b": 0}}})", "id 0 is given to both"},
      {R"({"model": {"type": "WordLevel", "vocab": {"a": -1}}})", "must be a token id"},
      {R"({"model": {"type": "WordLevel", "vocab": {"a": 4294967296}}})", "past the largest"},
      {R"({"model": {"type": "Unigram", "vocab": [["a", 0.0]], "unk_id": 1}})",
       "unk_id 1 is past the vocabulary"},
      {R"({"model": {"type": "Unigram", "vocab": [["a", "x"]]}})", "must be [piece, score]"},
      {R"({"model": {"type": "Unigram", "vocab": [["a", 0.0], ["a", -1.0]]}})",
       "\"a\" appears twice"},
      {R"({"pre_tokenizer": {"type": "Split", "pattern": {"Regex": "("}, "behavior": "Isolated"}, )" +
           model + "}",
       "invalid regular expression"},
      {R"({"pre_tokenizer": {"type": "Split", "pattern": {"Regex": "a"}, "behavior": "Sideways"}, )" +
           model + "}",
       "unknown split behavior \"Sideways\""},
      {R"({"normalizer": {"type": "Precompiled", "precompiled_charsmap": "***"}, )" + model + "}",
       "invalid base64"},
      {R"({"normalizer": {"type": "Precompiled", "precompiled_charsmap": "/////w=="}, )" + model +
           "}",
       "declares a trie of"},
      {R"({"post_processor": {"type": "TemplateProcessing", "single": "[X] $A"}, )" + model + "}",
       "\"[X]\", which special_tokens lacks"},
      {R"({"post_processor": {"type": "TemplateProcessing", "single": "$B"}, )" + model + "}",
       "names sequence $B"},
      {R"({"padding": {"strategy": {"Fixed": 100000000000}}, )" + model + "}",
       "a padding length of 100000000000 is past the limit"},
      {R"({"added_tokens": [{"id": 1, "content": "x"}, {"id": 1, "content": "y"}], )" + model + "}",
       "id 1 is already given to \"x\""},
  };
  for (const Refusal& c : cases) {
    auto t = Tokenizer::from_json(c.json);
    ASSERT_FALSE(t.has_value()) << c.json;
    EXPECT_THAT(t.error().to_string(), HasSubstr(c.reason)) << c.json;
  }
}

TEST(Loading, DeeplyNestedSequencesAreRefused) {
  auto nested = [](int depth) {
    std::string s = R"({"model": {"type": "WordLevel", "vocab": {"a": 0}}, "decoder": )";
    for (int i = 0; i < depth; ++i) s += R"({"type": "Sequence", "decoders": [)";
    s += R"({"type": "Fuse"})";
    for (int i = 0; i < depth; ++i) s += "]}";
    return s + "}";
  };
  EXPECT_TRUE(Tokenizer::from_json(nested(32)).has_value());
  // Deep enough to exhaust the stack if it were followed.
  auto t = Tokenizer::from_json(nested(200000));
  ASSERT_FALSE(t.has_value());
  EXPECT_THAT(t.error().to_string(), HasSubstr("nested more than 32 deep"));
}

TEST(Loading, MissingFileIsAnOsError) {
  auto t = Tokenizer::from_file("/nonexistent/tokenizer.json");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().io_kind(), errors::IoKind::NotFound);
}

TEST(Loading, ModelKindFollowsTheMembersWhenTypeIsAbsent) {
  // Older files leave out the model's type.
  EXPECT_THAT(ids(load_json(R"({"model": {"vocab": [["a", -1.0], ["b", -1.0]]}})"), "ab"),
              ElementsAre(0, 1));
  EXPECT_THAT(
      ids(load_json(R"({"model": {"vocab": {"a": 0, "b": 1, "ab": 2}, "merges": ["a b"]}})"), "ab"),
      ElementsAre(2));
}

TEST(Encoding, InvalidUtf8IsRefused) {
  const Tokenizer t = load_fixture("word_level.json");
  auto e = t.encode("hello \xC3(");
  ASSERT_FALSE(e.has_value());
  EXPECT_THAT(e.error().to_string(), HasSubstr("not valid UTF-8"));
}

TEST(Concurrency, ManyThreadsOnOneTokenizerGiveTheSingleThreadResults) {
  const Tokenizer t = load_fixture("word_piece.json");
  const std::vector<std::string> texts = {"Unaffable caf\u00e9s!", "xyz un", "cafe! cafes",
                                          "un un un unaffable"};
  std::vector<std::vector<std::uint32_t>> expected;
  for (const auto& text : texts) expected.push_back(ids(t, text));
  std::vector<int> failures(8, 0);
  std::vector<std::thread> threads;
  for (int k = 0; k < 8; ++k) {
    threads.emplace_back([&, k] {
      for (int round = 0; round < 200; ++round) {
        const std::size_t i = static_cast<std::size_t>(round + k) % texts.size();
        auto e = t.encode(texts[i]);
        if (!e || e->ids != expected[i]) ++failures[k];
        auto d = t.decode(expected[i]);
        if (!d) ++failures[k];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_THAT(failures, ::testing::Each(0));
}

}  // namespace
}  // namespace tokenizers
