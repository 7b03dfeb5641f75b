// Pre-tokenizers: cut a normalized stretch of text into the words that the model tokenizes one
// by one, possibly rewriting them (Metaspace's word marks, ByteLevel's byte alphabet).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "errors/error.h"
#include "json_fields.h"

namespace tokenizers {

struct Piece {
  std::string text;
  // Whether the piece begins the input: nothing of the text, no added token, precedes it.
  bool at_start = false;
};

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Replaces every piece by the pieces it is cut into. Empty pieces never come out.
  virtual errors::Status pre_tokenize(std::vector<Piece>& pieces) const = 0;
};

// One of Whitespace, WhitespaceSplit, Metaspace, ByteLevel, Split, Punctuation, Digits,
// Sequence; any other type fails.
errors::Result<std::unique_ptr<PreTokenizer>> load_pre_tokenizer(const Json& spec);

// How Metaspace puts its mark in front of a text.
enum class PrependScheme { Always, First, Never };
// Reads "prepend_scheme", or the older "add_prefix_space" (true: always), of a Metaspace spec.
errors::Result<PrependScheme> read_prepend_scheme(const Json& spec);
// Reads the one-character "replacement" of a Metaspace spec ("▁" when absent).
errors::Result<std::string> read_replacement(const Json& spec);

}  // namespace tokenizers
