// Normalizers: text-to-text steps that run before pre-tokenization on each stretch of input
// between added tokens.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "json_fields.h"

namespace tokenizers {

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual errors::Result<std::string> normalize(std::string_view text) const = 0;
};

// One of NFC, NFD, NFKC, NFKD, Lowercase, Strip, Replace, Prepend, Precompiled, Sequence;
// any other type fails.
errors::Result<std::unique_ptr<Normalizer>> load_normalizer(const Json& spec);

}  // namespace tokenizers
