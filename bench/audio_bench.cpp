// Resampling a voice prompt and converting generated audio to 16-bit PCM.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "resample.h"
#include "wav.h"

namespace {

std::vector<float> tone(std::size_t n, double rate) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440 * double(i) / rate));
  }
  return v;
}

// Thirty seconds (the longest prompt the service keeps) from `from` Hz to 24 000 Hz. 44 101 Hz
// is prime, so its blocks go through the chirp-z transform.
void BM_Resample30s(benchmark::State& state) {
  const auto from = static_cast<std::size_t>(state.range(0));
  const std::vector<float> input = tone(30 * from, double(from));
  for (auto _ : state) {
    auto out = zorv::audio::resample(input, from, 24000);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t(input.size()));
}
BENCHMARK(BM_Resample30s)
    ->Arg(48000)
    ->Arg(44100)
    ->Arg(16000)
    ->Arg(44101)
    ->Unit(benchmark::kMillisecond);

// One 80 ms frame of generated audio at 24 000 Hz.
void BM_AppendPcm16(benchmark::State& state) {
  const std::vector<float> frame = tone(1920, 24000);
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    out.clear();
    fenwyn_tts::append_pcm16(frame, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t(frame.size()));
}
BENCHMARK(BM_AppendPcm16);

}  // namespace

BENCHMARK_MAIN();
