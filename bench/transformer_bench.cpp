// Speed of the streaming transformer at the built-in model's sizes, on random weights:
// - backbone_call: one generated frame (positions 1) or a 50-token text prompt (positions 50)
//   through the backbone (width 1024, 16 heads, 6 layers, feed-forward 4096) after a
//   400-position voice prompt, with 32-bit and 8-bit weights;
// - codec_whole_recording: the codec encoder's transformer (width 512, 8 heads, 2 layers, window
//   250, feed-forward 2048) over a 30-second recording, 6000 positions in one call;
// - codec_decode_step: one decoded frame, 16 positions against a full window.
// Each runs on 1 and 4 threads (the argument "threads").
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "tensor/pool.h"
#include "tensor/weights.h"
#include "transformer.h"

namespace {

using tensor::Tensor;

std::shared_ptr<const tensor::WeightStore> store() {
  static auto s = std::make_shared<tensor::RecordingWeightStore>();
  return s;
}

// Seeded inputs in [-1, 1), from the same generator as the weights.
Tensor random_tensor(const tensor::Shape& shape, std::uint32_t seed) {
  return store()->get("input." + std::to_string(seed), shape).value();
}

template <typename Lin>
const zorv::StreamingTransformer<Lin>& backbone() {
  static const auto t = zorv::StreamingTransformer<Lin>::load(
                            tensor::WeightView(store(), "flow_lm.transformer"), 1024, 16, {}, 6,
                            false, 4096, 10000.0f, std::nullopt, true)
                            .value();
  return t;
}

const zorv::ProjectedTransformer& codec() {
  static const auto t = [] {
    const std::vector<std::size_t> outputs{512};
    return zorv::ProjectedTransformer::load(tensor::WeightView(store(), "tovu.encoder_transformer"),
                                            512, outputs, 512, 8, 2, 250, 10000.0f, 2048)
        .value();
  }();
  return t;
}

// A backbone state after a prompt of `filled` positions, with room for `room` more.
template <typename Lin>
zorv::StreamingTransformerState prompted(std::size_t filled, std::size_t room) {
  auto state = backbone<Lin>().init_state(1, filled + room).value();
  (void)backbone<Lin>().forward(random_tensor({1, filled, 1024}, 1), state).value();
  return state;
}

// One call of `positions` positions after a 400-position prompt.
template <typename Lin>
void backbone_call(benchmark::State& bench) {
  tensor::ThreadLimit limit(static_cast<std::size_t>(bench.range(0)));
  const auto positions = static_cast<std::size_t>(bench.range(1));
  auto state = prompted<Lin>(400, positions);
  const Tensor x = random_tensor({1, positions, 1024}, 2);
  for (auto _ : bench) {
    // Rewind to the prompt so that every call attends over the same positions.
    for (auto& layer : state.layers) std::get<zorv::StreamingMHAState>(layer).filled = 400;
    benchmark::DoNotOptimize(backbone<Lin>().forward(x, state).value());
  }
}

void codec_whole_recording(benchmark::State& bench) {
  tensor::ThreadLimit limit(static_cast<std::size_t>(bench.range(0)));
  const Tensor x = random_tensor({1, 512, 6000}, 4);
  for (auto _ : bench) {
    auto state = codec().init_state(1).value();
    benchmark::DoNotOptimize(codec().forward(x, state).value());
  }
}

void codec_decode_step(benchmark::State& bench) {
  tensor::ThreadLimit limit(static_cast<std::size_t>(bench.range(0)));
  auto warm = codec().init_state(1).value();
  (void)codec().forward(random_tensor({1, 512, 250}, 5), warm).value();
  const Tensor x = random_tensor({1, 512, 16}, 6);
  for (auto _ : bench) {
    auto state = warm;  // shares the window; the cache is never written in place
    benchmark::DoNotOptimize(codec().forward(x, state).value());
  }
}

BENCHMARK(backbone_call<tensor::Linear>)
    ->ArgNames({"threads", "positions"})
    ->ArgsProduct({{1, 4}, {1, 50}});
BENCHMARK(backbone_call<tensor::QLinear>)
    ->ArgNames({"threads", "positions"})
    ->ArgsProduct({{1, 4}, {1, 50}});
BENCHMARK(codec_whole_recording)->ArgName("threads")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(codec_decode_step)->ArgName("threads")->Arg(1)->Arg(4);

}  // namespace

BENCHMARK_MAIN();
