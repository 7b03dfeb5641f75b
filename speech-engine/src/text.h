// Text preparation and chunking: a caller's prompt becomes the text the speech model is
// prompted with, and a long prompt is cut into chunks that fit a token budget, at sentence
// ends first, then at clause marks.
//
// Nothing here keeps state between calls; every function may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace fenwyn_tts {

struct Config;

namespace text {

// What chunking needs of a tokenizer; the engine's tokenizer::Tokenizer is one.
class TextTokenizer {
 public:
  virtual ~TextTokenizer() = default;
  virtual errors::Result<std::vector<std::uint32_t>> encode(std::string_view text) const = 0;
  virtual errors::Result<std::string> decode(std::span<const std::uint32_t> ids) const = 0;
};

// The text switches of a model configuration.
struct TextOptions {
  // One character to its replacement; an empty replacement removes the character.
  std::map<char32_t, std::string> replace_characters;
  bool pad_with_spaces_for_short_inputs = false;
  bool remove_semicolons = false;
  bool append_terminal_punctuation = false;
  bool capitalize_first_letter = false;

  static TextOptions from_config(const Config& config);
};

struct PreparedPrompt {
  std::string text;
  // How many frames the model is likely to need after its end of speech: 3 for a text of fewer
  // than five words, else 1.
  std::size_t frames_after_eos_guess;
};

// A stretch of tokens decoded back to text, with the number of tokens it was decoded from.
struct Segment {
  std::size_t token_count;
  std::string text;
};

// Trims, replaces characters, tidies blanks and punctuation, capitalizes and pads the prompt as
// the options say. An empty prompt fails with "Text prompt cannot be empty".
errors::Result<PreparedPrompt> prepare_text_prompt(std::string_view text,
                                                   const TextOptions& options);

// Token indices where segments begin: 0, the index after each run of boundary tokens, and the
// token count. With a tokenizer, a cut that would split a number at its decimal point is not
// made.
errors::Result<std::vector<std::size_t>> find_boundary_indices(
    std::span<const std::uint32_t> tokens, std::span<const std::uint32_t> boundary_ids,
    const TextTokenizer* tokenizer);

// The segment between each pair of consecutive boundaries.
errors::Result<std::vector<Segment>> segments_from_boundaries(
    std::span<const std::uint32_t> tokens, std::span<const std::size_t> boundaries,
    const TextTokenizer& tokenizer);

// The prepared text cut into chunks of at most `max_tokens` tokens where sentence and clause
// ends allow; a piece that cannot be cut stays whole (with a warning in the log).
errors::Result<std::vector<std::string>> split_into_best_sentences(const TextTokenizer& tokenizer,
                                                                   std::string_view text,
                                                                   std::size_t max_tokens,
                                                                   const TextOptions& options);

}  // namespace text
}  // namespace fenwyn_tts
