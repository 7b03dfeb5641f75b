// The YAML configuration of a random-weight model: the configuration it was made from with every
// weights location replaced by the local checkpoint and, when one was written, the tokenizer
// location by the local tokenizer.json. Local paths are used as they stand, so they are written
// absolute.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace fenwyn_tts::checkpoint {

// `yaml` with weights_path set to `weights` and weights_path_without_voice_cloning,
// flow_lm.weights_path and tovu.weights_path removed; with a `tokenizer`, the lookup table's
// tokenizer_path set to it and its tokenizer kind to "tokenizers". Comments are not kept. The
// result is checked to read back as a configuration.
errors::Result<std::string> local_config_yaml(
    std::string_view yaml, const std::filesystem::path& weights,
    const std::optional<std::filesystem::path>& tokenizer);

// The YAML text of a configuration named as the engine names it: a built-in language (english by
// default) or a location string of a YAML file.
errors::Result<std::string> config_text(const std::optional<std::string>& language,
                                        const std::optional<std::string>& location);

}  // namespace fenwyn_tts::checkpoint
