// Checkpoint tensor names to the names the model's loaders ask for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorv {

// The model's name for a checkpoint tensor, or nothing when the tensor is not part of the model
// (training-only weights and the quantizer's codebooks).
std::optional<std::string> remap_key(std::string_view name);

// Every occurrence of `from` in `text` replaced by `to`, scanning left to right; the text that was
// put in is never scanned again.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

}  // namespace zorv
