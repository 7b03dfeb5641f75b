#include "export_voice_command.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config.h"
#include "logging.h"
#include "model.h"
#include "tensor/linear.h"

namespace fenwyn_tts {

errors::Status export_voice(cli::ExportVoiceArgs args) {
  logging::install(args.quiet ? logging::Level::Error : logging::Level::Info);

  auto [config, origin] = TRY(Config::load(args.language, args.config));
  // A stored voice is computed once and reused many times, so with the exact 32-bit backbone;
  // the configuration's defaults and one decode step, as for the service.
  const auto model =
      TRY(TtsModel<tensor::Linear>::load(std::move(config), std::move(origin), ModelOptions{}));
  // A recording longer than 30 seconds is cut to its first 30 seconds.
  const VoiceState state = TRY(model.get_state_for_audio_prompt(args.audio_path, true));
  return state.export_to(args.export_path);
}

}  // namespace fenwyn_tts
