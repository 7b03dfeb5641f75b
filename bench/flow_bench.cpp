// The flow sampler's per-frame cost at the built-in model sizes (backbone width 1024, latent 32,
// flow net 512 wide and 6 blocks deep), with random weights. One iteration is one frame:
// condition, end-of-speech logit, noise and the flow-net evaluations of `steps` steps.
#include <memory>

#include <benchmark/benchmark.h>

#include "flow_lm.h"
#include "tensor/weights.h"

namespace {

using zorv::FlowType;
using zorv::flow_lm::FlowLMBase;

constexpr std::size_t kD = 1024, kL = 32, kC = 512, kDepth = 6;

struct ConstantRng {
  float sample() { return 0.5f; }
};

FlowLMBase make_model(FlowType type) {
  auto store = std::make_shared<tensor::RecordingWeightStore>();
  const tensor::WeightView vb(store);
  FlowLMBase m;
  m.flow_net = zorv::SimpleMLPAdaLN::load(vb.sub("flow_net"), kL, kC, kL, kD, kDepth,
                                          zorv::flow_lm::num_time_conditions(type),
                                          zorv::TimeRmsNorm::RmsVar)
                   .value();
  m.out_eos = tensor::Linear::load(vb.sub("out_eos"), kD, 1, true).value();
  m.ldim = kL;
  m.flow_type = type;
  return m;
}

void BM_SampleFrom(benchmark::State& state, FlowType type) {
  const FlowLMBase m = make_model(type);
  const auto steps = static_cast<std::size_t>(state.range(0));
  const tensor::Tensor x = tensor::Tensor::full({1, kD}, 0.1f).value();
  ConstantRng rng;
  for (auto _ : state) {
    auto out = m.sample_from(x, 1, steps, rng);
    if (!out) state.SkipWithError(out.error().to_string().c_str());
    benchmark::DoNotOptimize(out);
  }
}

BENCHMARK_CAPTURE(BM_SampleFrom, lsd, FlowType::Lsd)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SampleFrom, flow_matching, FlowType::FlowMatching)
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SampleFrom, pointwise, FlowType::Pointwise)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
