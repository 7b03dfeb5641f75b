// The model library's view of a text tokenizer. The engine owns the real tokenizer and hands the
// library an implementation of this interface, which the text conditioner keeps for the life of
// the model. The library itself never needs more than these two operations.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace zorv {

class Tokenizer {
 public:
  virtual ~Tokenizer() = default;

  // UTF-8 text to token ids, in order.
  virtual Result<std::vector<std::uint32_t>> encode(std::string_view text) const = 0;
  // Token ids back to UTF-8 text.
  virtual Result<std::string> decode(std::span<const std::uint32_t> ids) const = 0;

 protected:
  Tokenizer() = default;
  Tokenizer(const Tokenizer&) = default;
  Tokenizer& operator=(const Tokenizer&) = default;
};

}  // namespace zorv
