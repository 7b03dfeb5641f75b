// Test support for checking the pipeline against the sentencepiece library. Trains small
// models, and writes the tokenizer.json of a sentencepiece Unigram model, the way converted
// files are commonly laid out (pieces with scores, the model's precompiled character map, the
// whitespace handling of its normalizer spelled out, Metaspace, a template adding </s>), so that
// the pipeline can be checked against the library on the same model.
#pragma once

#include <string>
#include <vector>

#include <sentencepiece_processor.h>

namespace tokenizers::testing {

// The serialized model proto that the sentencepiece trainer makes of `lines` with `options`
// (its command-line flags); fails the calling test (and returns "") when training fails.
std::string train_model_proto(const std::vector<std::string>& lines, const std::string& options);

// The tokenizer.json text for the model loaded in `processor`; fails the calling test (and
// returns "") when the model uses something this converter does not write.
std::string sentencepiece_to_json(const sentencepiece::SentencePieceProcessor& processor);

// A piece of a hand-made model; `type` as the model format numbers it.
struct HandPiece {
  enum Type { Normal = 1, Unknown = 2, Control = 3 };
  std::string piece;
  float score;
  Type type = Normal;
};

// The serialized model proto of a Unigram model with exactly these pieces and the identity
// normalizer (no character map), for cases a trained model would hardly ever show.
std::string unigram_model_proto(const std::vector<HandPiece>& pieces);

}  // namespace tokenizers::testing
