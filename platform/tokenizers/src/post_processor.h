// Post-processors: what is done to the encoding of a whole sequence when special tokens are
// asked for (the template's framing tokens and type ids).
#pragma once

#include <memory>

#include "errors/error.h"
#include "json_fields.h"
#include "tokenizers/tokenizer.h"

namespace tokenizers {

class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  // How many tokens `process` adds to a single sequence.
  virtual std::size_t added_tokens() const = 0;
  virtual void process(Encoding& encoding) const = 0;
};

// One of TemplateProcessing, ByteLevel, Sequence; any other type fails.
errors::Result<std::unique_ptr<PostProcessor>> load_post_processor(const Json& spec);

}  // namespace tokenizers
