// A tokenizer.json for random-weight models: a character-level Unigram model (letters, digits,
// punctuation, each also with the word-start mark, and a few common English pieces), padded with
// filler tokens that no text produces, so that its vocabulary has exactly the size of a model's
// text lookup table. Any text encodes: what the vocabulary lacks becomes the unknown token 0.
#pragma once

#include <cstdint>
#include <string>

#include "errors/error.h"

namespace fenwyn_tts::checkpoint {

// The tokenizer.json text of a vocabulary of exactly `n_tokens` tokens (at least 1: the unknown
// token). Below the size of the character set the list is cut short.
errors::Result<std::string> character_tokenizer_json(std::uint64_t n_tokens);

}  // namespace fenwyn_tts::checkpoint
