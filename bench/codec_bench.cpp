// The codec at the built-in english sizes, on random weights:
// - decode: the decoder thread's work per batch of latent frames (quantizer projection and one
//   decoding step), reported per 80 ms frame and as a multiple of real time; the decoder runs
//   beside the backbone and must never be the slower of the two;
// - encode_30s: a 30-second voice prompt through the encoder, with the peak of the heap above
//   what was held before the call (the counting allocator of heap_counter.cpp) and the rise of
//   the process's maximum resident size.
// Each runs on 1 and 4 compute threads (the argument "threads").
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "codec_fixtures.h"
#include "heap_counter.h"
#include "tensor/pool.h"
#include "tensor/weights.h"
#include "tovu.h"

namespace {

using tensor::Tensor;

tensor::WeightView random_weights() {
  return tensor::WeightView(zorv::testing::random_store(), "tovu");
}

Tensor random_tensor(const tensor::Shape& shape, std::uint32_t seed, float amplitude) {
  std::size_t n = 1;
  for (std::size_t d : shape) n *= d;
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return Tensor::from_vector(std::move(v), shape).value();
}

const zorv::tovu::TovuDecoder& decoder() {
  static const auto dec =
      zorv::tovu::TovuDecoder::load(random_weights(), zorv::testing::english_codec()).value();
  return dec;
}

const zorv::tovu::TovuEncoder& encoder() {
  static const auto enc =
      zorv::tovu::TovuEncoder::load(random_weights(), zorv::testing::english_codec()).value();
  return enc;
}

double max_rss_bytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) * 1024.0;
}

void BM_decode(benchmark::State& state) {
  const tensor::ThreadLimit limit(static_cast<std::size_t>(state.range(0)));
  const auto frames = static_cast<std::size_t>(state.range(1));
  const auto& dec = decoder();
  const Tensor latents = random_tensor({1, 32, frames}, 1, 1.0f);
  auto stream = dec.init_state().value();
  // Past the attention window (249 positions, 16 per frame), so every timed step is the steady
  // state of a long segment.
  for (int i = 0; i < 20; ++i) {
    (void)dec.decode_from_latent_step(dec.quantizer.output_proj(latents).value(), stream).value();
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto x = dec.quantizer.output_proj(latents);
    auto samples = dec.decode_from_latent_step(x.value(), stream);
    benchmark::DoNotOptimize(samples.value());
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const double per_frame = ms / (static_cast<double>(state.iterations()) * frames);
  state.counters["ms_per_frame"] = per_frame;
  // A frame is 80 ms of audio.
  state.counters["x_realtime"] = 80.0 / per_frame;
}
BENCHMARK(BM_decode)
    ->ArgNames({"threads", "frames"})
    ->ArgsProduct({{1, 4}, {1, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_encode_30s(benchmark::State& state) {
  const tensor::ThreadLimit limit(static_cast<std::size_t>(state.range(0)));
  const auto& enc = encoder();
  const Tensor audio = random_tensor({1, 1, 30 * 24000}, 2, 0.3f);
  double heap_peak = 0.0, rss_rise = 0.0;
  for (auto _ : state) {
    heap_counter::reset_peak();
    const std::size_t before = heap_counter::current();
    const double rss_before = max_rss_bytes();
    auto latents = enc.encode_to_latent(audio);
    benchmark::DoNotOptimize(latents.value());
    heap_peak = std::max(heap_peak, static_cast<double>(heap_counter::peak() - before));
    rss_rise = std::max(rss_rise, max_rss_bytes() - rss_before);
  }
  state.counters["heap_peak_MB"] = heap_peak / 1e6;
  state.counters["maxrss_rise_MB"] = rss_rise / 1e6;
  state.counters["x_realtime"] = benchmark::Counter(30.0 * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_encode_30s)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(4)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
