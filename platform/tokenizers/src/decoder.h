// Decoders: turn the tokens of an encoding back into text pieces, which are then concatenated.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "errors/error.h"
#include "json_fields.h"

namespace tokenizers {

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Rewrites the list of tokens (a step may join or drop some).
  virtual errors::Status decode_chain(std::vector<std::string>& tokens) const = 0;
};

// One of Metaspace, ByteLevel, ByteFallback, Fuse, Replace, Strip, WordPiece, Sequence; any
// other type fails.
errors::Result<std::unique_ptr<Decoder>> load_decoder(const Json& spec);

}  // namespace tokenizers
