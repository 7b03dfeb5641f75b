// `fenwyn-tts generate`: one text in one voice, streamed as a 16-bit mono WAV into a file or
// standard output while it is generated.
#pragma once

#include "cli.h"
#include "errors/error.h"

namespace fenwyn_tts {

// Runs the command on the calling thread. Returns the exit status (0 on success; 1 for a blank
// text, which has been logged already) or the error for `main` to report.
errors::Result<int> generate(cli::GenerateArgs args);

}  // namespace fenwyn_tts
