#include "tts_config.h"

#include <nlohmann/json.hpp>

namespace zorv {

Result<TTSConfig> TTSConfig::from_json(nlohmann::json) {
  return errors::fail("the configuration reader is not available in this build yet");
}

}  // namespace zorv
