// A tokenizer.json written from a sentencepiece Unigram model (trained here) encodes a corpus
// exactly as the sentencepiece library does on that model: the precompiled character map, the
// whitespace rules, the Viterbi best path with its tie rule, unknown characters and byte
// fallback all have to agree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <sentencepiece_processor.h>

#include "sentencepiece_support.h"
#include "tokenizers/tokenizer.h"

namespace tokenizers {
namespace {

// A fixed pseudo-random corpus of words built from Latin, accented and German syllables, with
// numbers and punctuation, so that the model learns pieces of several lengths.
std::vector<std::string> training_corpus() {
  static const char* const kSyllables[] = {
      "ka", "to", "ri", "ne", "sa", "mu", "lo", "be", "ch", "qu", "st", "an", "er", "in",
      "é",  "è",  "ü",  "ö",  "ä",  "ß",  "ç",  "on", "en", "th", "re", "ta", "mi", "ko"};
  static const char* const kTails[] = {"", "", "", "", ",", ".", "?", "!", " 3.14", " 42", ":"};
  std::vector<std::string> lines;
  std::uint32_t state = 12345;
  auto next = [&](std::uint32_t n) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % n;
  };
  for (int i = 0; i < 1500; ++i) {
    std::string line;
    const std::uint32_t words = 3 + next(9);
    for (std::uint32_t w = 0; w < words; ++w) {
      if (w > 0) line += ' ';
      const std::uint32_t syllables = 1 + next(4);
      for (std::uint32_t s = 0; s < syllables; ++s) line += kSyllables[next(std::size(kSyllables))];
      line += kTails[next(std::size(kTails))];
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// Texts that probe the edges: blanks of every kind and count, both ends, characters the model
// never saw, compatibility forms the character map folds, and an empty text.
const std::vector<std::string>& probe_texts() {
  static const std::vector<std::string> texts = {
      "kato rine samu",
      "Kato, rine! Samu? 3.14 and 42.",
      "straße über öl çà mère",
      "a    b",
      "a \t\t b",
      "x\n\ny\r\nz",
      "   leading blanks",
      "trailing blanks   ",
      "  both  ",
      " ",
      "",
      "\t",
      "\u2603",
      "snow\u2603man \u2603\u2603 twice",
      "\u65e5\u672c\u8a9e\u30c6\u30ad\u30b9\u30c8",
      "emoji \U0001F600 here",
      "<0x41> looks like a byte piece",
      "\ufb01ne \uff26\uff35\uff2c\uff2c width \u2460",
      "cafe\u0301 composed",
      "a\u00a0b no-break",
      "a\u3000b ideographic",
      "a\u200bb zero width",
      "a\u0007b bell",
      "soft\u00adhyphen",
      "\u00a0\u00a0 leading no-break",
      "Zürich KÖLN ẞ",
      "\u03ba\u03b1\u03bb\u03b7\u03bc\u03ad\u03c1\u03b1 \u043f\u0440\u0438\u0432\u0435\u0442",
  };
  return texts;
}

struct Model {
  sentencepiece::SentencePieceProcessor processor;
  std::optional<Tokenizer> tokenizer;
};

// Trains a Unigram model with the given extra options and loads both forms of it.
void train(const std::string& options, Model& m) {
  const std::string proto = testing::train_model_proto(
      training_corpus(),
      "--model_type=unigram --num_threads=1 --hard_vocab_limit=false --minloglevel=2 "
      "--character_coverage=0.995 " +
          options);
  ASSERT_TRUE(m.processor.LoadFromSerializedProto(proto).ok());
  auto t = Tokenizer::from_json(testing::sentencepiece_to_json(m.processor));
  ASSERT_TRUE(t.has_value()) << t.error().to_string();
  m.tokenizer.emplace(std::move(*t));
}

std::vector<std::string> all_texts() {
  std::vector<std::string> texts = probe_texts();
  const auto corpus = training_corpus();
  texts.insert(texts.end(), corpus.begin(), corpus.begin() + 300);
  return texts;
}

void expect_same_encoding(Model& m) {
  const std::uint32_t eos = static_cast<std::uint32_t>(m.processor.eos_id());
  int unknown_seen = 0;
  for (const std::string& text : all_texts()) {
    std::vector<int> reference;
    ASSERT_TRUE(m.processor.Encode(text, &reference).ok()) << text;
    std::vector<std::uint32_t> expected(reference.begin(), reference.end());
    expected.push_back(eos);
    auto got = m.tokenizer->encode(text);
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().to_string();
    EXPECT_EQ(got->ids, expected) << "text: \"" << text << "\"";
    for (int id : reference) unknown_seen += m.processor.IsUnknown(id) || m.processor.IsByte(id);

    // Decoding agrees too where the library has no unknown piece to render its own way.
    const bool has_unknown = std::any_of(reference.begin(), reference.end(),
                                         [&](int id) { return m.processor.IsUnknown(id); });
    if (!has_unknown) {
      std::string reference_text;
      ASSERT_TRUE(m.processor.Decode(reference, &reference_text).ok());
      auto text_back = m.tokenizer->decode(expected);
      ASSERT_TRUE(text_back.has_value());
      EXPECT_EQ(*text_back, reference_text) << "text: \"" << text << "\"";
    }
  }
  // The probes must really reach the unknown-character path.
  EXPECT_GT(unknown_seen, 0);
}

TEST(SentencepieceEquivalence, UnigramModelEncodesAsTheLibrary) {
  Model m;
  ASSERT_NO_FATAL_FAILURE(train("--vocab_size=300", m));
  ASSERT_GT(m.processor.GetPieceSize(), 100);
  expect_same_encoding(m);
}

TEST(SentencepieceEquivalence, ByteFallbackModelEncodesAsTheLibrary) {
  Model m;
  ASSERT_NO_FATAL_FAILURE(train("--vocab_size=500 --byte_fallback=true", m));
  expect_same_encoding(m);
}

TEST(SentencepieceEquivalence, VocabularySizeIsThePieceCount) {
  Model m;
  ASSERT_NO_FATAL_FAILURE(train("--vocab_size=300", m));
  // <unk>, <s> and </s> are both pieces and added tokens: they count once.
  EXPECT_EQ(m.tokenizer->vocab_size(), static_cast<std::size_t>(m.processor.GetPieceSize()));
}

// Hand-made models for the rules a trained model rarely exercises: an exact tie (the path found
// first stays), a tie only in float (sums are in double), and an unknown character weighed
// against a longer piece (its score is the lowest minus 10).
TEST(SentencepieceEquivalence, HandMadeScoreEdgesEncodeAsTheLibrary) {
  using P = testing::HandPiece;
  const std::string mark = "\u2581";
  struct Edge {
    std::vector<P> pieces;
    std::vector<std::string> texts;
  };
  const std::vector<Edge> edges = {
      {{{"<unk>", 0, P::Unknown},
        {"</s>", 0, P::Control},
        {mark, -2},
        {mark + "a", -3},
        {"b", -2.5f},
        {mark + "ab", -5},
        {"a", -1.5f},
        {"ab", -3},
        {"c", -4}},
       {"ab", "abc", "ab c", "abd", "add", "b"}},
      {{{"<unk>", 0, P::Unknown},
        {mark + "ab", -1.00000011920928955078125f},
        {mark, -1},
        {"ab", -8.94069671630859375e-08f},
        {"a", -100},
        {"b", -100}},
       {"ab"}},
      {{{"<unk>", 0, P::Unknown}, {mark, -1}, {"c", 7}, {"cd", -1}}, {"cd", "cx", "dc"}},
  };
  for (const Edge& edge : edges) {
    sentencepiece::SentencePieceProcessor processor;
    ASSERT_TRUE(processor.LoadFromSerializedProto(testing::unigram_model_proto(edge.pieces)).ok());
    auto t = Tokenizer::from_json(testing::sentencepiece_to_json(processor));
    ASSERT_TRUE(t.has_value()) << t.error().to_string();
    for (const std::string& text : edge.texts) {
      std::vector<int> reference;
      ASSERT_TRUE(processor.Encode(text, &reference).ok());
      std::vector<std::uint32_t> expected(reference.begin(), reference.end());
      if (processor.eos_id() >= 0)
        expected.push_back(static_cast<std::uint32_t>(processor.eos_id()));
      auto got = t->encode(text);
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(got->ids, expected) << "text: \"" << text << "\"";
    }
  }
}

}  // namespace
}  // namespace tokenizers
