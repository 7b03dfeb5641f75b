// Added tokens: strings that the file lists with fixed ids and that are cut out of the text
// whole before the model sees it. Tokens marked `normalized` are looked for in the normalized
// text (in their normalized form), the others in the raw input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "errors/error.h"
#include "json_fields.h"
#include "normalizer.h"
#include "prefix_trie.h"

namespace tokenizers {

struct AddedToken {
  std::uint32_t id;
  std::string content;
  bool single_word = false;  // only where no word character touches it on either side
  bool lstrip = false;       // takes the whitespace before it
  bool rstrip = false;       // takes the whitespace after it
  bool normalized = true;
  bool special = false;
};

// A stretch of input: text for the rest of the pipeline, or one added token.
struct Segment {
  std::string text;
  std::optional<std::uint32_t> added_id;  // set for an added token (text is then its content)
  bool at_start = false;                  // whether the segment begins the input
};

class AddedVocabulary {
 public:
  AddedVocabulary() = default;
  // Reads the "added_tokens" array. `normalizer` (may be null) gives the normalized form of the
  // tokens marked `normalized`.
  static errors::Result<AddedVocabulary> from_json(const Json& list, const Normalizer* normalizer);

  // Cuts the raw input at the tokens that are not normalized.
  std::vector<Segment> split_raw(std::string_view text, bool at_start) const;
  // Cuts a normalized stretch at the normalized tokens.
  std::vector<Segment> split_normalized(std::string_view text, bool at_start) const;

  const AddedToken* by_id(std::uint32_t id) const;
  const std::vector<AddedToken>& tokens() const { return tokens_; }

 private:
  struct Matcher {
    PrefixTrie trie;  // pattern -> index into tokens_
    bool empty = true;
  };
  std::vector<Segment> split(const Matcher& matcher, std::string_view text, bool at_start) const;

  std::vector<AddedToken> tokens_;
  std::unordered_map<std::uint32_t, std::size_t> by_id_;
  Matcher raw_;
  Matcher normalized_;
};

}  // namespace tokenizers
