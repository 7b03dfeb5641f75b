// `fenwyn-tts serve`: loads the configuration, the model and the default voice once, then runs
// the local HTTP service until the interrupt signal.
#pragma once

#include "cli.h"
#include "errors/error.h"

namespace fenwyn_tts {

// Runs on the main thread and returns after the service has stopped. Failures of the engine
// core and of binding are returned unchanged, for `main` to log.
errors::Status serve(cli::ServeArgs args);

}  // namespace fenwyn_tts
