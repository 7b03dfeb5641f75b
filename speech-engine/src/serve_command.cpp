#include "serve_command.h"

#include <optional>
#include <string>
#include <utility>

#include "config.h"
#include "defaults.h"
#include "log/log.h"
#include "logging.h"
#include "model.h"
#include "server.h"
#include "tensor/linear.h"

LOG_TARGET("fenwyn_tts");

namespace fenwyn_tts {

namespace {

template <typename Lin>
errors::Status serve_with(const cli::ServeArgs& args, server::ServeOptions options) {
  auto [config, origin] = TRY(Config::load(args.language, args.config));
  // Fixed for the service: the configuration's own temperature and threshold, no clamp.
  const ModelOptions model_options{std::nullopt, std::nullopt, std::nullopt, 1};
  TtsModel<Lin> model =
      TRY(TtsModel<Lin>::load(std::move(config), std::move(origin), model_options));
  const std::string voice =
      args.default_voice ? *args.default_voice
                         : get_default_voice_for_language(args.language, args.config.has_value());
  // A recording used as the default voice is not cut to 30 seconds.
  VoiceState default_voice = TRY(model.get_state_for_audio_prompt(voice, /*truncate=*/false));
  return server::serve(std::move(model), std::move(default_voice), args.host, args.port,
                       std::move(options));
}

}  // namespace

errors::Status serve(cli::ServeArgs args) {
  logging::install(logging::Level::Info);
  if (args.reload)
    LOG_WARN(
        "--reload is a development feature of a different server implementation and is "
        "ignored here");
  // A bad origin list is refused before the model is loaded.
  server::ServeOptions options = TRY(server::ServeOptions::from_environment());
  if (args.quantize.quantize) return serve_with<tensor::QLinear>(args, std::move(options));
  return serve_with<tensor::Linear>(args, std::move(options));
}

}  // namespace fenwyn_tts
