// Audio input: voice recordings decoded to one channel of 32-bit float samples, and the trim
// that makes a voice prompt end on a clean pause.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace fenwyn_tts {

struct DecodedAudio {
  // One channel: the mean of the file's channels, at the file's own rate.
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
  // The recording went on past the limit asked for, and was cut there.
  bool truncated = false;
};

// Decodes the audio file at `path`. Containers WAV, AIFF, CAF, Matroska/WebM, Ogg, MP4/M4A and
// raw MP3 and FLAC streams; codecs PCM, ADPCM, MP3, FLAC, AAC, ALAC and Vorbis. The file's
// extension is only a hint to the probe. The file cannot make the decoder open anything else.
//
// With `max_seconds`, decoding stops once more than max_seconds × rate samples are known; the
// result keeps exactly that many and says it was truncated.
//
// Failures: "cannot open {}", "unsupported audio format: {}", "no audio track in {}",
// "unsupported audio codec in {}", "cannot read {}", "cannot decode {}", "no sample rate in {}",
// each with the path exactly as given.
errors::Result<DecodedAudio> audio_read(std::string_view path,
                                        std::optional<std::uint64_t> max_seconds = std::nullopt);

// Cuts a recording after its last loud 20 ms window (more than 35 dB below the loudest window
// counts as quiet), fades the last 20 ms kept out to zero and appends 80 ms of silence. A
// recording shorter than one window comes back unchanged.
std::vector<float> end_on_pause(std::vector<float> samples, std::size_t sample_rate);

}  // namespace fenwyn_tts
