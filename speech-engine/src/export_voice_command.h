// `fenwyn-tts export-voice`: the voice state of one voice source, computed once and stored as a
// voice-state file that later runs name as their voice.
#pragma once

#include "cli.h"
#include "errors/error.h"

namespace fenwyn_tts {

// Runs the command on the calling thread; prints nothing of its own on success. Errors of the
// engine come back unchanged for `main` to report.
errors::Status export_voice(cli::ExportVoiceArgs args);

}  // namespace fenwyn_tts
