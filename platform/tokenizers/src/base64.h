// Strict base64 (RFC 4648, standard alphabet, padding optional), for the character map that a
// Precompiled normalizer carries in the JSON.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"

namespace tokenizers {

errors::Result<std::string> base64_decode(std::string_view text);

}  // namespace tokenizers
