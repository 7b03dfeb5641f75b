/*
 * Checks how a flow model is loaded and how it turns one backbone output into a latent frame and
 * an end logit. Two fakes make the path observable: CountingRng returns numbered noise, and
 * RecordingNet logs what decode passes to the network and answers with a known velocity. Decode is
 * tested alone first, then sample_from on a hand-built model without a backbone, where noise,
 * projection, network and logit meet. The load tests follow a small configuration through a
 * recording store, checking the order and shapes of the reads and the choices that depend on the
 * flow type, and finish by sampling from loaded models.
 */
#include "flow_lm.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tensor/weights.h"

namespace zorv::flow_lm {
namespace {

using tensor::Linear;
using tensor::RecordingWeightStore;
using tensor::Shape;
using tensor::Tensor;
using tensor::WeightView;
using ::testing::ElementsAreArray;
using Vec = std::vector<float>;

Tensor make(Vec values, Shape shape) {
  return Tensor::from_vector(std::move(values), std::move(shape)).value();
}
Vec values_of(const Tensor& t) { return t.to_vector().value(); }

// Counts its draws and returns -1, -0.5, 0, 0.5, ...: each value tells its position.
struct CountingRng {
  int calls = 0;
  // The post-increment makes draw 0 return -1 and draw 4 return 1. Multiples of 0.5 are exact in
  // float, so tests can compare the noise for equality.
  float sample() { return 0.5f * static_cast<float>(calls++) - 1.0f; }
};
// Makes a mismatch with the generator concept fail here, with a clear message, rather than inside
// the sampling templates.
static_assert(Rng<CountingRng>);

// Starts from a fresh generator, so the result equals what a sampler handed a new CountingRng
// draws as its first n values, in order.
Vec counting_noise(std::size_t n) {
  CountingRng rng;
  Vec v(n);
  for (float& x : v) x = rng.sample();
  return v;
}

// The time is one number per row, shaped to broadcast over the features: {2, 4, 7} becomes {2, 4,
// 1}. A scalar shape has no last dimension to replace and still gets one, giving {1}.
TEST(TimeCondition, ReplacesTheLastDimensionByOne) {
  struct Case {
    Shape shape;
    Shape want;
  };
  const Case cases[] = {{{2, 3}, {2, 1}}, {{}, {1}}, {{5}, {1}}, {{2, 4, 7}, {2, 4, 1}}};
  for (const Case& c : cases) {
    auto t = time_condition(c.shape, 0.375f);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->shape(), c.want) << tensor::shape_string(c.shape);
    for (float v : values_of(*t)) EXPECT_EQ(v, 0.375f);
  }
}

// Records every call; its velocity for call k is 0.1·(k + 1)·(j + 1) at element j.
struct RecordingNet {
  struct Call {
    // Kept as an address, so a test can tell that the caller's own condition tensor was passed on
    // and not a copy. It is compared and not read through.
    const Tensor* c;
    std::vector<Vec> ts;
    std::vector<Shape> ts_shapes;
    Vec x;
  };
  // Mutable because forward is const, as decode calls it, yet has to log.
  mutable std::vector<Call> calls;

  // Depends on both the call and the element, so a skipped call or shuffled elements change the
  // result. Call 1 at element 2 gives 0.1 × 2 × 3 = 0.6.
  static Vec velocity(std::size_t k, std::size_t n) {
    Vec v(n);
    for (std::size_t j = 0; j < n; ++j) v[j] = 0.1f * static_cast<float>((k + 1) * (j + 1));
    return v;
  }
  Result<Tensor> forward(const Tensor& c, std::span<const Tensor> ts, const Tensor& x) const {
    // Copies the values of x at the time of the call, so later updates by decode cannot alter the
    // record.
    Call call{&c, {}, {}, values_of(x)};
    for (const Tensor& t : ts) {
      call.ts.push_back(values_of(t));
      call.ts_shapes.push_back(t.shape());
    }
    calls.push_back(std::move(call));
    // The call must be logged before this line: size() - 1 is then its own index, whereas on an
    // empty log it would wrap around.
    return Tensor::from_vector(velocity(calls.size() - 1, x.numel()), x.shape());
  }
};

// With N steps, call k of Lsd receives the interval ends k / N and (k + 1) / N, while FlowMatching
// receives just the start k / N. Drifting and Pointwise take no time and evaluate the network
// once, even when the step count is 0. For the two stepped types 0 steps means no call at all.
TEST(Decode, TimeValuesAndUpdateOrderOfEveryFlowType) {
  struct Case {
    FlowType type;
    std::size_t steps;
    std::vector<Vec> times;  // the time values of each call, in order
  };
  const float third = 1.0f / 3.0f, two_thirds = 2.0f / 3.0f;
  const Case cases[] = {
      {FlowType::Lsd, 4, {{0, 0.25f}, {0.25f, 0.5f}, {0.5f, 0.75f}, {0.75f, 1}}},
      {FlowType::Lsd, 1, {{0, 1}}},
      {FlowType::Lsd, 3, {{0, third}, {third, two_thirds}, {two_thirds, 1}}},
      {FlowType::Lsd, 0, {}},
      {FlowType::FlowMatching, 4, {{0}, {0.25f}, {0.5f}, {0.75f}}},
      {FlowType::FlowMatching, 1, {{0}}},
      {FlowType::FlowMatching, 3, {{0}, {third}, {two_thirds}}},
      {FlowType::FlowMatching, 0, {}},
      // One evaluation whatever the step count.
      {FlowType::Drifting, 0, {{}}},
      {FlowType::Drifting, 5, {{}}},
      {FlowType::Pointwise, 0, {{}}},
      {FlowType::Pointwise, 5, {{}}},
  };
  const std::size_t batch = 2, l = 3;
  const Vec x0 = {1, -2, 3, 0.5f, 0.25f, -1};
  const Tensor noise = make(x0, {batch, l});
  const Tensor c = make({9, 8, 7, 6}, {batch, 2});
  for (const Case& tc : cases) {
    SCOPED_TRACE(::testing::Message() << spelling(tc.type) << " with " << tc.steps << " steps");
    RecordingNet net;
    auto got = decode(tc.type, net, c, noise, tc.steps);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->shape(), (Shape{batch, l}));
    // Has to stop the test on a mismatch, since the loop below indexes tc.times by the number of
    // recorded calls.
    ASSERT_EQ(net.calls.size(), tc.times.size());

    // Replay the rule: x_{k+1} = x_k + v_k × dt, each call seeing the updated x.
    Vec x = x0;
    // The guard avoids dividing by zero. The value goes unused at 0 steps: the stepped types then
    // make no call, and the other two do not scale by dt.
    const float dt = tc.steps == 0 ? 0.0f : 1.0f / static_cast<float>(tc.steps);
    for (std::size_t k = 0; k < net.calls.size(); ++k) {
      const auto& call = net.calls[k];
      EXPECT_EQ(call.c, &c);
      // Exact float equality, so the replay must round as decode does: multiply by dt first, then
      // add. For 4 Lsd steps the first element goes from 1 to 1 + 0.1 × 0.25 = 1.025, then to
      // 1.025 + 0.2 × 0.25 = 1.075.
      EXPECT_THAT(call.x, ElementsAreArray(x)) << "input of call " << k;
      ASSERT_EQ(call.ts.size(), tc.times[k].size());
      for (std::size_t i = 0; i < call.ts.size(); ++i) {
        EXPECT_EQ(call.ts_shapes[i], (Shape{batch, 1}));
        // The same time is repeated for each batch row, one value per row.
        EXPECT_THAT(call.ts[i], ElementsAreArray(Vec(batch, tc.times[k][i])))
            << "call " << k << " time " << i;
      }
      const Vec v = RecordingNet::velocity(k, x.size());
      for (std::size_t j = 0; j < x.size(); ++j) {
        // Drifting takes the network output as the result and discards the noise, so the first
        // element ends as 0.1. Pointwise adds it unscaled, giving 1 + 0.1 = 1.1.
        if (tc.type == FlowType::Drifting) {
          x[j] = v[j];
        } else if (tc.type == FlowType::Pointwise) {
          x[j] = x[j] + v[j];
        } else {
          x[j] = x[j] + v[j] * dt;
        }
      }
    }
    EXPECT_THAT(values_of(*got), ElementsAreArray(x));
  }
}

// A flow model without backbone, with a random flow network and hand-made projections.
struct SamplerFixture {
  // Three different sizes, so a width used in the wrong place shows up as a shape mismatch.
  static constexpr std::size_t kD = 5, kL = 3, kC = 8;

  // Sets the parts that sample_from needs and leaves the backbone empty. The flow network and the
  // end logit must accept the same condition width: z_dim when there is a projection, otherwise
  // the width of the backbone output.
  static FlowLMBase make_model(FlowType type, std::optional<std::size_t> z_dim) {
    const std::size_t k = z_dim.value_or(kD);
    auto store = std::make_shared<RecordingWeightStore>(RecordingWeightStore::Options{.seed = 3});
    FlowLMBase m;
    // The number of time embedders has to agree with the count of time values decode passes for
    // this type, which is why it is derived from the type here.
    m.flow_net = SimpleMLPAdaLN::load(WeightView(store).sub("net"), kL, kC, kL, k, 1,
                                      num_time_conditions(type), TimeRmsNorm::RmsVar)
                     .value();
    if (z_dim) {
      Vec w(*z_dim * kD);
      for (std::size_t i = 0; i < w.size(); ++i) w[i] = 0.1f * static_cast<float>(i % 7) - 0.3f;
      m.z_proj = Linear::make(make(w, {*z_dim, kD})).value();
    }
    Vec eos_w(k);
    // For a width of 5 the weights are 0.5, 0.25, 0, -0.25 and -0.5; the logit expected in the
    // zero-step test is worked out from them.
    for (std::size_t i = 0; i < k; ++i) eos_w[i] = 0.5f - 0.25f * static_cast<float>(i);
    m.out_eos = Linear::make(make(eos_w, {1, k}), make({0.125f}, {1})).value();
    m.ldim = kL;
    m.flow_type = type;
    return m;
  }
};

// Covers just the two stepped types, because Drifting and Pointwise evaluate the network even with
// 0 steps and so would not return the noise.
TEST(SampleFrom, DrawsExactlyBTimesLValuesRowMajorAndZeroStepsReturnTheNoise) {
  const std::size_t batch = 2, d = SamplerFixture::kD, l = SamplerFixture::kL;
  const Tensor x = make({1, 2, 3, 4, 5, -1, -2, -3, -4, -5}, {batch, d});
  for (FlowType type : {FlowType::Lsd, FlowType::FlowMatching}) {
    SCOPED_TRACE(spelling(type));
    const FlowLMBase m = SamplerFixture::make_model(type, std::nullopt);
    CountingRng rng;
    auto got = m.sample_from(x, batch, 0, rng);
    ASSERT_TRUE(got) << got.error().to_string();
    // The count is batch × latent width, 2 × 3 = 6, with no draw spent on the condition or the
    // logit.
    EXPECT_EQ(rng.calls, static_cast<int>(batch * l));
    const auto& [latent, eos] = *got;
    EXPECT_EQ(latent.shape(), (Shape{batch, 1, l}));
    // Row 0 holds draws 0..L-1, row 1 the next L.
    EXPECT_THAT(values_of(latent), ElementsAreArray(counting_noise(batch * l)));
    // The logit is still computed, raw: x · w + b per row, without a sigmoid.
    EXPECT_EQ(eos.shape(), (Shape{batch, 1}));
    // Row 0 gives 0.5 + 0.5 + 0 - 1 - 2.5 + 0.125 = -2.375 and row 1, its negated input, 2.5 +
    // 0.125 = 2.625. Both lie outside 0 to 1, so a sigmoid would be noticed.
    const Vec e = values_of(eos);
    EXPECT_NEAR(e[0], 0.5f * 1 + 0.25f * 2 + 0 * 3 - 0.25f * 4 - 0.5f * 5 + 0.125f, 1e-5f);
    EXPECT_NEAR(e[1], -(0.5f * 1 + 0.25f * 2 - 0.25f * 4 - 0.5f * 5) + 0.125f, 1e-5f);
  }
}

// The stepped types use a single step, where dt is 1 and the whole update is x0 + v. One direct
// evaluation of the network is then enough to predict the latent for each of the four types.
TEST(SampleFrom, LatentIsTheDecodedNoiseUnderTheProjectedCondition) {
  const std::size_t batch = 1, d = SamplerFixture::kD, l = SamplerFixture::kL;
  const Tensor x = make({0.3f, -0.6f, 1.2f, 0.0f, -0.9f}, {batch, d});
  const Tensor x0 = make(counting_noise(batch * l), {batch, l});
  struct Case {
    FlowType type;
    std::size_t steps;
    std::optional<std::size_t> z_dim;
  };
  const Case cases[] = {
      {FlowType::Lsd, 1, std::nullopt}, {FlowType::Lsd, 1, 4},
      {FlowType::FlowMatching, 1, 4},   {FlowType::Drifting, 3, std::nullopt},
      {FlowType::Pointwise, 3, 4},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(::testing::Message() << spelling(tc.type) << " z_dim " << tc.z_dim.value_or(0));
    const FlowLMBase m = SamplerFixture::make_model(tc.type, tc.z_dim);
    CountingRng rng;
    auto got = m.sample_from(x, batch, tc.steps, rng);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(rng.calls, static_cast<int>(batch * l));

    // Without z_dim the flow net and the logit read the backbone output itself.
    const Tensor c = tc.z_dim ? m.z_proj->forward(x).value() : x;
    // Stays empty for Drifting and Pointwise. A single Lsd step spans the full interval and so
    // passes 0 and 1, while FlowMatching passes its start, 0.
    std::vector<Tensor> ts;
    if (tc.type == FlowType::Lsd) ts = {make({0}, {1, 1}), make({1}, {1, 1})};
    if (tc.type == FlowType::FlowMatching) ts = {make({0}, {1, 1})};
    const Tensor v = m.flow_net.forward(c, ts, x0).value();
    const Tensor want = tc.type == FlowType::Drifting ? v : tensor::add(x0, v).value();
    EXPECT_THAT(values_of(got->first), ElementsAreArray(values_of(want)));
    EXPECT_THAT(values_of(got->second), ElementsAreArray(values_of(m.out_eos.forward(c).value())));
  }
}

// The input is 6 wide where the model takes 5. The width must be found wrong before noise is
// drawn, so that a failed call does not advance the caller's generator. This has to hold both with
// a projection in front and without one.
TEST(SampleFrom, ABackboneOutputOfAnotherWidthFailsBeforeAnyDraw) {
  for (std::optional<std::size_t> z_dim :
       {std::optional<std::size_t>{}, std::optional<std::size_t>{4}}) {
    const FlowLMBase m = SamplerFixture::make_model(FlowType::Lsd, z_dim);
    CountingRng rng;
    auto got = m.sample_from(make(Vec(SamplerFixture::kD + 1, 1.0f), {1, SamplerFixture::kD + 1}),
                             1, 1, rng);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().to_string(), ::testing::HasSubstr("linear"));
    EXPECT_EQ(rng.calls, 0);
  }
}

// ---- load ----

TTSConfig small_config() {
  TTSConfig config;
  auto& f = config.flow_lm;
  f.d_model = 8;
  f.num_heads = 2;
  f.num_layers = 1;
  f.dim_feedforward = 16;
  f.max_period = 10000.0f;
  f.n_bins = 5;
  f.lut_dim = 8;
  f.flow_dim = 6;
  f.flow_depth = 1;
  f.ldim = 4;
  return config;
}

// Every key present except the optional extras of the lookup tables.
std::shared_ptr<RecordingWeightStore> store_without_extras() {
  RecordingWeightStore::Options options;
  // The loader asks the store whether an optional tensor exists; answering no for these two name
  // parts makes it go on without them.
  options.contains = [](std::string_view key) {
    return key.find("learnt_padding") == std::string_view::npos &&
           key.find("output_proj") == std::string_view::npos;
  };
  return std::make_shared<RecordingWeightStore>(options);
}

// Exists to be owned: the load test compares its address. An empty return from encode is a
// successful, empty token list and not an error.
struct NullTokenizer final : Tokenizer {
  Result<std::vector<std::uint32_t>> encode(std::string_view) const override { return {}; }
  Result<std::string> decode(std::span<const std::uint32_t>) const override { return ""; }
};

TEST(FlowLMLoad, ReadsItsPartsInCheckpointOrder) {
  TTSConfig config = small_config();
  // Differs from the model width 8, so the shapes show which side of the projection a layer reads:
  // z_proj is {6, 8} and out_eos is {1, 6}.
  config.flow_lm.z_dim = 6;
  config.conditioners.push_back(
      ConditionerConfig{ConditionerConfig::Continuous{"num_speakers", {1.0f, 8, 10000.0f}}});
  auto store = store_without_extras();
  auto tokenizer = std::make_unique<NullTokenizer>();
  // Taken before the move, which leaves the unique_ptr empty; afterwards the model owns the object
  // and this pointer just identifies it.
  const Tokenizer* kept = tokenizer.get();
  auto model = FlowLM<Linear>::load(WeightView(store), config, std::move(tokenizer), {});
  ASSERT_TRUE(model) << model.error().to_string();
  EXPECT_EQ(model->conditioner.tokenizer.get(), kept);
  ASSERT_TRUE(model->summed_condition);
  EXPECT_EQ(model->summed_condition->shape(), (Shape{1, 1, 8}));
  EXPECT_EQ(model->ldim, 4u);

  // Group order: conditioner, flow net, backbone, then the model's own tensors.
  const auto requests = store->requests();
  // Gives the index of the first request with the prefix, or the size of the log when there is
  // none. A missing group therefore fails the comparison in which it should come first.
  auto first = [&](std::string_view prefix) {
    return std::ranges::find_if(requests,
                                [&](const auto& r) { return r.key.starts_with(prefix); }) -
           requests.begin();
  };
  EXPECT_LT(first("flow_lm.conditioner."), first("flow_lm.flow_net."));
  EXPECT_LT(first("flow_lm.flow_net."), first("flow_lm.transformer."));
  EXPECT_LT(first("flow_lm.transformer."), first("flow_lm.emb_std"));
  std::vector<RecordingWeightStore::Request> own;
  for (const auto& r : requests) {
    if (!r.key.starts_with("flow_lm.conditioner.") && !r.key.starts_with("flow_lm.flow_net.") &&
        !r.key.starts_with("flow_lm.transformer.")) {
      own.push_back(r);
    }
  }
  const std::vector<RecordingWeightStore::Request> want = {
      {"flow_lm.emb_std", {4}},          {"flow_lm.emb_mean", {4}},
      {"flow_lm.bos_emb", {4}},          {"flow_lm.input_linear.weight", {8, 4}},
      {"flow_lm.out_norm.weight", {8}},  {"flow_lm.out_norm.bias", {8}},
      {"flow_lm.z_proj.weight", {6, 8}}, {"flow_lm.out_eos.weight", {1, 6}},
      {"flow_lm.out_eos.bias", {1}},
  };
  // Vector equality covers keys, shapes, order and count, so a read of an unexpected tensor fails
  // as well, such as a bias for input_linear or z_proj.
  EXPECT_EQ(own, want);
  // The flow net takes the projected width as its condition.
  EXPECT_NE(
      std::ranges::find(
          requests, RecordingWeightStore::Request{"flow_lm.flow_net.cond_embed.weight", {6, 6}}),
      requests.end());
}

// Loading an embedder a flow type does not use would demand tensors from a checkpoint that need
// not have them, so both the list size and the actual reads are checked.
TEST(FlowLMLoad, TheFlowTypeFixesTheTimeEmbedders) {
  struct Case {
    FlowType type;
    std::size_t embedders;
  };
  for (const Case c : {Case{FlowType::Lsd, 2}, Case{FlowType::FlowMatching, 1},
                       Case{FlowType::Drifting, 0}, Case{FlowType::Pointwise, 0}}) {
    TTSConfig config = small_config();
    config.flow_lm.flow_type = c.type;
    auto store = store_without_extras();
    auto model = FlowLM<Linear>::load(WeightView(store), config, nullptr, {});
    ASSERT_TRUE(model) << model.error().to_string();
    EXPECT_EQ(model->flow_type, c.type);
    EXPECT_EQ(model->flow_net.time_embed.size(), c.embedders) << spelling(c.type);
    const auto requests = store->requests();
    // Runs one index past the largest count, 2, so a third embedder would be noticed too.
    for (std::size_t i = 0; i < 3; ++i) {
      const std::string key = "flow_lm.flow_net.time_embed." + std::to_string(i) + ".freqs";
      const bool read =
          std::ranges::find(requests, RecordingWeightStore::Request{key, {128}}) != requests.end();
      EXPECT_EQ(read, i < c.embedders) << spelling(c.type) << " " << key;
    }
  }
}

// An explicit setting wins, even over a model id. Without one, the id used here selects Erf, and
// no id leaves Tanh. The row with Tanh and an id separates the two rules, since the id alone would
// give Erf.
TEST(FlowLMLoad, BackboneGeluFollowsTheConfigurationThenTheModelId) {
  struct Case {
    std::optional<Gelu> gelu;
    bool model_id;
    Gelu want;
  };
  const Case cases[] = {
      {std::nullopt, false, Gelu::Tanh},
      {std::nullopt, true, Gelu::Erf},
      {Gelu::Tanh, true, Gelu::Tanh},
      {Gelu::Erf, false, Gelu::Erf},
  };
  for (const Case& c : cases) {
    TTSConfig config = small_config();
    config.flow_lm.gelu = c.gelu;
    if (c.model_id) config.model_id = ModelId{"sig", 1};
    auto model =
        FlowLM<tensor::QLinear>::load(WeightView(store_without_extras()), config, nullptr, {});
    ASSERT_TRUE(model) << model.error().to_string();
    // Stops the test before layers[0] is read from an empty list.
    ASSERT_EQ(model->transformer.layers.size(), 1u);
    EXPECT_EQ(model->transformer.layers[0].gelu, c.want);
  }
}

// The store is empty, so the error names the very first tensor requested, which belongs to the
// conditioner. Its 6 rows are the 5 bins of the configuration plus one.
TEST(FlowLMLoad, TheFirstMissingTensorEndsTheLoad) {
  auto store = std::make_shared<tensor::MemoryWeightStore>();
  auto model = FlowLM<Linear>::load(WeightView(store), small_config(), nullptr, {});
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().to_string(),
            "cannot find tensor flow_lm.conditioner.embed.weight (expected shape [6, 8])");
}

// Joins load and sampling: the network built for a type must accept the number of time values that
// decode passes for it. The 4 draws equal the latent width for a batch of 1 and do not grow with
// the 2 steps, because noise is drawn once at the start.
TEST(FlowLMLoad, ALoadedModelSamplesOneFrame) {
  for (FlowType type :
       {FlowType::Lsd, FlowType::FlowMatching, FlowType::Drifting, FlowType::Pointwise}) {
    TTSConfig config = small_config();
    config.flow_lm.flow_type = type;
    auto model = FlowLM<Linear>::load(WeightView(store_without_extras()), config, nullptr, {});
    ASSERT_TRUE(model) << model.error().to_string();
    CountingRng rng;
    auto got = model->sample_from(make(Vec(8, 0.25f), {1, 8}), 1, 2, rng);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->first.shape(), (Shape{1, 1, 4}));
    EXPECT_EQ(got->second.shape(), (Shape{1, 1}));
    EXPECT_EQ(rng.calls, 4);
  }
}

}  // namespace
}  // namespace zorv::flow_lm
