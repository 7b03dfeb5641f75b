// The tokenizer front: kind selection, loading of both kinds with the vocabulary-size check,
// encode and decode, the model library's view of it and use from many threads.
#include "tokenizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sentencepiece_processor.h>

#include "log_capture.h"
#include "sentencepiece_support.h"
#include "test_env.h"

namespace fenwyn_tts::tokenizer {
namespace {

using hub::testing::TempDir;
using hub::testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A small sentencepiece model, trained once for the whole executable.
const std::string& sentencepiece_model() {
  // A function-local static is built on the first call and shared after that, so the tests pay for
  // the training once and see the same bytes.
  static const std::string model = [] {
    std::vector<std::string> lines;
    const char* words[] = {"the",   "speech", "engine", "reads", "text", "aloud", "in",   "a",
                           "voice", "of",     "its",    "own",   "3.14", "hello", "world"};
    // A linear congruential generator with a fixed seed: the training text is the same in each
    // run. Unsigned arithmetic wraps at 32 bits by definition, which the generator relies on.
    std::uint32_t s = 7;
    for (int i = 0; i < 400; ++i) {
      std::string line;
      for (int w = 0; w < 8; ++w) {
        s = s * 1664525u + 1013904223u;
        // Skips the low 8 bits, which repeat after short periods in a generator of this kind.
        line += std::string(w ? " " : "") + words[(s >> 8) % std::size(words)];
      }
      lines.push_back(line + ".");
    }
    // Without the hard limit the trainer may settle on fewer than 80 pieces instead of failing, so
    // tests must ask piece_count() for the size and not assume 80.
    return tokenizers::testing::train_model_proto(
        lines, "--vocab_size=80 --num_threads=1 --hard_vocab_limit=false --minloglevel=2");
  }();
  return model;
}

int piece_count() {
  sentencepiece::SentencePieceProcessor p;
  EXPECT_TRUE(p.LoadFromSerializedProto(sentencepiece_model()).ok());
  return p.GetPieceSize();
}

// A WordLevel tokenizer.json with `vocab` tokens t0, t1, ... and the given added tokens, a
// template that ends each text with "</s>" when `eos` is set.
std::string word_level_json(int vocab, const std::vector<std::string>& added, bool eos = false) {
  // Id 0 is the unknown token "?", so the words start at t1: a `vocab` of 4 holds "?", t1, t2 and
  // t3.
  std::string v = R"("?": 0)";
  for (int i = 1; i < vocab; ++i) v += fmt::format(R"(, "t{}": {})", i, i);
  std::string a;
  for (std::size_t i = 0; i < added.size(); ++i) {
    // Added tokens take the ids from `vocab` upwards in their given order: after 3998 entries the
    // two added ones are listed as 3998 and 3999.
    a += fmt::format(R"({}{{"id": {}, "content": "{}", "special": true}})", i ? ", " : "",
                     vocab + static_cast<int>(i), added[i]);
  }
  std::string post = "null";
  if (eos) {
    // The template refers to "</s>" by the id `vocab`, the first added one. A caller that sets
    // `eos` must therefore pass "</s>" as the first element of `added`.
    post = fmt::format(R"({{"type": "TemplateProcessing", "single": "$A </s>",
        "special_tokens": {{"</s>": {{"id": "</s>", "ids": [{}], "tokens": ["</s>"]}}}}}})",
                       vocab);
  }
  return fmt::format(R"({{"added_tokens": [{}], "pre_tokenizer": {{"type": "WhitespaceSplit"}},
      "post_processor": {}, "model": {{"type": "WordLevel", "unk_token": "?", "vocab": {{{}}}}}}})",
                     a, post, v);
}

TEST(ChooseKind, Table) {
  struct Case {
    std::string location, kind;
    Kind expected;
  };
  const Case cases[] = {
      {"hf://owner/repo/tokenizer.json@v1", "sentencepiece", Kind::Json},
      {"hf://owner/repo/tokenizer.json", "sentencepiece", Kind::Json},
      {"models/tokenizer.model", "tokenizers", Kind::Json},
      {"models/tokenizer.model", "json", Kind::Json},
      {"models/tokenizer.model", "JSON", Kind::SentencePiece},
      {"models/tokenizer.json", "JSON", Kind::Json},
      {"models/tokenizer.model", "sentencepiece", Kind::SentencePiece},
      {"models/tokenizer.model", "", Kind::SentencePiece},
      {".json", "", Kind::Json},
      {"json", "", Kind::SentencePiece},
      {"x.JSON", "", Kind::SentencePiece},
      {"a.json@rev@more", "", Kind::Json},
      {"a@b.json", "", Kind::SentencePiece},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_kind(c.location, c.kind), c.expected) << c.location << " / " << c.kind;
  }
}

TEST(Load, VocabularySizeCountsAddedTokensOutsideTheVocabulary) {
  TempDir dir;
  // 3998 tokens and two added tokens that are not among them: 4000.
  const auto both_new = write_file(dir / "a.json", word_level_json(3998, {"<s>", "</s>"}));
  EXPECT_TRUE(Tokenizer::load(4000, both_new.string(), "tokenizers").has_value());
  // One of the two is already in the vocabulary: 3999.
  const auto one_known = write_file(dir / "b.json", word_level_json(3998, {"<s>", "t7"}));
  auto t = Tokenizer::load(4000, one_known.string(), "tokenizers");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().to_string(), "tokenizer has vocab size=3999 but nbins=4000 was specified");
}

TEST(Load, FailuresNameTheFile) {
  TempDir dir;
  const auto model = write_file(dir / "tokenizer.model", sentencepiece_model());
  const auto garbage = write_file(dir / "garbage.model", "not a model");
  const auto bad_json = write_file(dir / "bad.json", "{\"model\": ");
  const auto missing = dir / "missing.json";
  const int pieces = piece_count();
  struct Case {
    std::string location, kind;
    std::uint64_t n_bins;
    std::string message;  // the start of the whole chain
  };
  // The last location has a zero byte in it, so both strings are built with explicit lengths; from
  // the bare literal they would stop at that byte. The lengths are 9 for the location and 12 + 9 +
  // 2 = 23 for the message.
  const Case cases[] = {
      // The kind says tokenizer.json, so a sentencepiece file is not valid JSON.
      {model.string(), "tokenizers", 80, "cannot load " + model.string() + ": "},
      {garbage.string(), "sentencepiece", 80, "cannot load " + garbage.string() + ": "},
      {bad_json.string(), "tokenizers", 80, "cannot load " + bad_json.string() + ": "},
      {missing.string(), "tokenizers", 80,
       "cannot load " + missing.string() + ": No such file or directory (os error 2)"},
      {model.string(), "sentencepiece", 79,
       fmt::format("sentencepiece tokenizer has vocab size={} but nbins=79 was specified", pieces)},
      {std::string("a\0b.model", 9), "sentencepiece", 80,
       std::string("cannot load a\0b.model: ", 23)},
  };
  for (const Case& c : cases) {
    auto t = Tokenizer::load(c.n_bins, c.location, c.kind);
    ASSERT_FALSE(t.has_value()) << c.location;
    // Compares only the start, because for most cases the text after the file name is the parser's
    // own wording.
    EXPECT_TRUE(t.error().to_string().starts_with(c.message)) << t.error().to_string();
  }
}

TEST(Load, LogsTheKindAndLocation) {
  auto* capture = testing::LogCapture::get();
  ASSERT_NE(capture, nullptr);
  TempDir dir;
  const auto model = write_file(dir / "tokenizer.model", sentencepiece_model());
  const auto json = write_file(dir / "tokenizer.json", word_level_json(3, {}));
  // Drops records from earlier tests, so the two loads below account for all that is counted.
  capture->take();
  ASSERT_TRUE(Tokenizer::load(piece_count(), model.string(), "sentencepiece").has_value());
  // Asks for "sentencepiece" but names a ".json" file: the log line must show the kind that was
  // chosen, not the one requested.
  ASSERT_TRUE(Tokenizer::load(3, json.string(), "sentencepiece").has_value());
  const auto records = capture->take();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, logfacade::Level::Info);
  EXPECT_EQ(records[0].target, "fenwyn_tts::tokenizer");
  EXPECT_EQ(records[0].message, "Loading sentencepiece tokenizer from " + model.string());
  EXPECT_EQ(records[1].message, "Loading tokenizers json from " + json.string());
}

TEST(SentencePiece, EncodesAndDecodesAsTheLibrary) {
  TempDir dir;
  const auto path = write_file(dir / "tokenizer.model", sentencepiece_model());
  auto t = Tokenizer::load(piece_count(), path.string(), "sentencepiece");
  ASSERT_TRUE(t.has_value()) << t.error().to_string();
  EXPECT_EQ(t->kind(), Kind::SentencePiece);
  // Loaded from the same bytes as the file, so ids and decoded text can be compared with the
  // library's without fixing them in the test.
  sentencepiece::SentencePieceProcessor reference;
  ASSERT_TRUE(reference.LoadFromSerializedProto(sentencepiece_model()).ok());
  for (const std::string text : {"the speech engine reads 3.14 aloud.", "", "  hello   world  "}) {
    std::vector<int> expected;
    ASSERT_TRUE(reference.Encode(text, &expected).ok());
    auto ids = t->encode(text);
    ASSERT_TRUE(ids.has_value());
    // No begin or end token is added.
    EXPECT_EQ(*ids, std::vector<std::uint32_t>(expected.begin(), expected.end())) << text;
    std::string expected_text;
    ASSERT_TRUE(reference.Decode(expected, &expected_text).ok());
    EXPECT_EQ(t->decode(*ids).value(), expected_text);
  }
  EXPECT_EQ(t->decode({}).value(), "");
  // An id past the pieces is the library's error.
  EXPECT_FALSE(t->decode(std::vector<std::uint32_t>{5000}).has_value());
  // This id does not fit in the signed int that the library uses for ids, so it must be refused
  // and not wrap to a negative one.
  EXPECT_FALSE(t->decode(std::vector<std::uint32_t>{0x80000000u}).has_value());
}

TEST(Json, SpecialTokensAddedOnEncodeAndSkippedOnDecode) {
  TempDir dir;
  // Four vocabulary entries and "</s>" with id 4 make the size of 5 passed to load().
  const auto path = write_file(dir / "tokenizer.json", word_level_json(4, {"</s>"}, true));
  auto t = Tokenizer::load(5, path.string(), "json");
  ASSERT_TRUE(t.has_value()) << t.error().to_string();
  EXPECT_EQ(t->kind(), Kind::Json);
  // "zz" is not in the vocabulary and becomes 0; the closing 4 is the "</s>" from the template.
  EXPECT_THAT(t->encode("t1 t3 zz").value(), ElementsAre(1, 3, 0, 4));
  // An empty text is only what the template adds.
  EXPECT_THAT(t->encode("").value(), ElementsAre(4));
  EXPECT_EQ(t->decode(std::vector<std::uint32_t>{1, 3, 4}).value(), "t1 t3");
  EXPECT_EQ(t->decode(std::vector<std::uint32_t>{4}).value(), "");
  EXPECT_EQ(t->decode({}).value(), "");
  // The byte 0xFF does not occur in valid UTF-8, so the text has to be refused before it is split
  // into tokens.
  auto bad = t->encode("t1 \xFF");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().to_string(), HasSubstr("not valid UTF-8"));
}

TEST(SharedTokenizer, SameResultsAndErrorsAsOneMessage) {
  TempDir dir;
  const auto path = write_file(dir / "tokenizer.json", word_level_json(4, {"</s>"}, true));
  auto loaded = Tokenizer::load(5, path.string(), "json");
  ASSERT_TRUE(loaded.has_value());
  auto engine = std::make_shared<const Tokenizer>(std::move(*loaded));
  std::unique_ptr<zorv::Tokenizer> boxed = std::make_unique<SharedTokenizer>(engine);
  // One reference here and one inside the wrapper: it shares the engine's tokenizer and does not
  // copy it. The count must fall back to 1 when the wrapper goes, or a reference has leaked.
  EXPECT_EQ(engine.use_count(), 2);
  EXPECT_EQ(boxed->encode("t2").value(), engine->encode("t2").value());
  EXPECT_EQ(boxed->decode(std::vector<std::uint32_t>{2, 4}).value(), "t2");
  const auto engine_error = engine->encode("\xFF").error();
  const auto library_error = boxed->encode("\xFF").error();
  EXPECT_EQ(library_error.to_string(), engine_error.to_string());
  // The wrapper's error has the same text as the engine's, but as a single message with no chain
  // of contexts beneath it.
  EXPECT_EQ(library_error.depth(), 1u);
  boxed.reset();
  EXPECT_EQ(engine.use_count(), 1);
}

TEST(Concurrency, BothKindsEncodeFromManyThreads) {
  TempDir dir;
  const auto model = write_file(dir / "tokenizer.model", sentencepiece_model());
  const auto json = write_file(dir / "tokenizer.json", word_level_json(4, {"</s>"}, true));
  std::vector<Tokenizer> tokenizers;
  // With an empty kind the file name decides: ".model" gives the sentencepiece tokenizer and
  // ".json" the other one.
  tokenizers.push_back(std::move(Tokenizer::load(piece_count(), model.string(), "").value()));
  tokenizers.push_back(std::move(Tokenizer::load(5, json.string(), "").value()));
  const std::vector<std::string> texts = {"the voice of its own", "t1 t2 t3", "hello world."};
  for (const Tokenizer& t : tokenizers) {
    std::vector<std::vector<std::uint32_t>> expected;
    // Computed on one thread before the others start, as the answers they are checked against.
    for (const auto& text : texts) expected.push_back(t.encode(text).value());
    // One counter per thread, so no lock is needed: writing to different ints of a vector is not a
    // data race. The result is checked after the joins.
    std::vector<int> failures(8, 0);
    std::vector<std::thread> threads;
    for (int k = 0; k < 8; ++k) {
      // `k` is captured by value because the loop changes it while the threads run; the rest is
      // captured by reference and lives until they are joined.
      threads.emplace_back([&, k] {
        for (int round = 0; round < 300; ++round) {
          // Adding `k` shifts the starting text: thread 0 begins with text 0, thread 1 with text 1
          // and thread 3 with text 0 again, so different texts tend to be encoded at the same
          // moment.
          const std::size_t i = static_cast<std::size_t>(round + k) % texts.size();
          auto ids = t.encode(texts[i]);
          if (!ids || *ids != expected[i] || !t.decode(*ids)) ++failures[k];
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_THAT(failures, ::testing::Each(0));
  }
}

}  // namespace
}  // namespace fenwyn_tts::tokenizer
