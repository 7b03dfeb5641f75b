// Writes a WAV of `argv[1]` samples of value 0.25 at 24000 Hz to open_output("-"), in chunks of
// 1920 samples, the way the generate command does. Exit status 0 on success, 1 with the error on
// standard error otherwise.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "wav.h"

int main(int argc, char** argv) {
  // A closed pipe must come back as an error, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  const std::size_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 0;
  auto run = [&]() -> errors::Status {
    auto [sink, seekable] = TRY(fenwyn_tts::open_output("-"));
    auto writer =
        TRY(fenwyn_tts::StreamingWavWriter<std::unique_ptr<fenwyn_tts::WavSinkBox>>::create(
            std::move(sink), 24000, seekable));
    const std::vector<float> chunk(1920, 0.25f);
    for (std::size_t done = 0; done < total; done += chunk.size()) {
      const std::size_t n = std::min(chunk.size(), total - done);
      TRYV(writer.write_pcm(std::span(chunk).first(n)));
    }
    TRY(std::move(writer).finalize());
    return {};
  };
  if (auto s = run(); !s) {
    std::fprintf(stderr, "%s\n", s.error().to_string().c_str());
    return 1;
  }
  return 0;
}
