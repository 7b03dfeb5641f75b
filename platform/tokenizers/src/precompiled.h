// The character map of a sentencepiece normalizer, as the Precompiled normalizer carries it: a
// little-endian 32-bit byte size of a double-array trie, the trie's 32-bit units, then the
// NUL-terminated replacement strings the trie's values point into.
//
// Normalizing walks the text: at each position the longest key of the trie that prefixes the
// remaining bytes is replaced by its string; where no key matches, one character is copied.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace tokenizers {

class CharsMap {
 public:
  // Parses the decoded bytes of a charsmap. An empty blob is the identity map.
  static errors::Result<CharsMap> parse(std::string_view blob);

  errors::Result<std::string> normalize(std::string_view text) const;

 private:
  struct Match {
    std::size_t length;   // bytes of the key
    std::uint32_t value;  // offset of the replacement in normalized_
  };
  // The longest trie key that prefixes `text`. Reads that leave the trie fail.
  errors::Result<std::optional<Match>> longest_prefix(std::string_view text) const;

  std::vector<std::uint32_t> units_;
  std::string normalized_;
};

}  // namespace tokenizers
