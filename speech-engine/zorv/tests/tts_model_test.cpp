/*
 * Checks how a TTSModel and a TovuEnc are assembled from a weight store and how the backbone pass
 * moves its streaming states. The loads run against a store that makes up random tensors and logs
 * each request it answers, so a test can compare the order, keys and shapes of the reads with a
 * written-out list. Keys marked missing or given another shape before the load steer it into its
 * error paths. The pass tests then run a loaded model on random embeddings and latents and look at
 * the per-layer states, and the last test picks between the two tensors of a PrefixSink.
 */
#include "tts_model.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codec_fixtures.h"
#include "tensor/linear.h"
#include "tensor/weights.h"
#include "tensor_fixtures.h"

namespace zorv {
namespace {

using tensor::RecordingWeightStore;
using tensor::Shape;
using tensor::Tensor;
using tensor::WeightView;
using Request = RecordingWeightStore::Request;

// D 8, L 4 over the small codec (latent width E 4 at the encoder output).
TTSConfig small_config() {
  TTSConfig config;
  auto& f = config.flow_lm;
  f.d_model = 8;
  f.num_heads = 2;
  f.num_layers = 2;
  f.dim_feedforward = 16;
  f.max_period = 10000.0f;
  // The embedding table has one row more than this: with 5 bins the first tensor asked for is [6,
  // 8], as the empty-store test below spells out.
  f.n_bins = 5;
  f.lut_dim = 8;
  f.flow_dim = 6;
  f.flow_depth = 1;
  f.ldim = 4;
  config.tovu = testing::small_codec();
  // Left unset so that the choice falls to the rule tested in ThePartsFollowTheGeluRule instead of
  // to whatever the codec fixture carries.
  config.tovu.gelu.reset();
  config.lsd_decode_steps = 3;
  config.eos_threshold = -2.5f;
  config.cfg_null_text_empty = true;
  return config;
}

// A recording store in which some keys are missing and some have another shape than the one
// asked for; everything else is answered with random values and recorded.
class TestStore final : public tensor::WeightStore {
 public:
  // Shapes the store claims to hold. An entry equal to the shape asked for changes nothing; a
  // different one turns the request into a shape error.
  std::map<std::string, Shape> actual_shapes;
  std::vector<std::string> missing;

  // A refused request returns before it reaches recording_, so the log holds answered reads and a
  // failing key never shows up in it. A key listed in both maps is reported as missing, since that
  // check comes first.
  Result<Tensor> get(const std::string& key, const Shape& shape) const override {
    if (!contains(key)) return std::unexpected(tensor::missing_weight_error(key, shape));
    if (auto it = actual_shapes.find(key); it != actual_shapes.end() && it->second != shape) {
      return std::unexpected(tensor::weight_shape_error(key, shape, it->second));
    }
    return recording_.get(key, shape);
  }
  // Asking whether a key exists leaves no entry in the log, so a probe for an optional tensor
  // can't be mistaken for a read.
  bool contains(const std::string& key) const override {
    return std::ranges::find(missing, key) == missing.end();
  }
  std::vector<Request> requests() const { return recording_.requests(); }
  // Keeps the order of the requests and any repeats, which the order checks depend on.
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.key);
    return out;
  }

 private:
  RecordingWeightStore recording_;
};

// The view is built on the same store object the test holds, so missing and actual_shapes have to
// be set before load, and the log can be read from store afterwards.
struct Fixture {
  std::shared_ptr<TestStore> store = std::make_shared<TestStore>();
  WeightView root() const { return WeightView(store); }
};

const std::string kSpeakerSink = "flow_lm.condition_provider.conditioners.speaker_wavs.sink";
const std::string kSpeakerSinkDropped =
    "flow_lm.condition_provider.conditioners.speaker_wavs.sink_dropped";
// The sink named transcript_in_segment in the config lives under this key, which doesn't contain
// that name; speaker_wavs does appear in its own keys.
const std::string kTextSink = "flow_lm.conditioner.sink";
const std::string kTextSinkDropped = "flow_lm.conditioner.sink_dropped";
const std::string kSpeakerProj = "flow_lm.speaker_proj_weight";

template <typename Lin>
class TTSModelLoad : public ::testing::Test {};
using WeightKinds = ::testing::Types<tensor::Linear, tensor::QLinear>;
// GoogleTest runs typed tests once per weight kind under names with a suffix, such as
// TTSModelLoad/0, which is why plain TEST cases can use the same suite name further down.
TYPED_TEST_SUITE(TTSModelLoad, WeightKinds);

TYPED_TEST(TTSModelLoad, ReadsItsPartsInOrderAndCopiesTheSettings) {
  TTSConfig config = small_config();
  // Written with the transcript sink first on purpose: speaker_wavs sorts before
  // transcript_in_segment, so the reads expected below come in the opposite order to this list.
  config.prefix_sinks = {{"transcript_in_segment", {.dropped_token = true}},
                         {"speaker_wavs", {.dropped_token = false}}};
  // A config with prefix sinks is refused without this setting, as PrefixSinkRules shows.
  config.cfg_null_audio_empty = true;
  Fixture f;
  auto model = TTSModel<TypeParam>::load(f.root(), config, nullptr, {});
  // The streamed message is evaluated on failure alone, so error() isn't called on a model that
  // did load.
  ASSERT_TRUE(model) << model.error().to_string();

  const auto requests = f.store->requests();
  // The flow model, then the codec decoder, then the assembly's own keys.
  const auto first_tovu =
      std::ranges::find_if(requests, [](const Request& r) { return r.key.starts_with("tovu."); });
  ASSERT_NE(first_tovu, requests.end());
  EXPECT_TRUE(std::all_of(requests.begin(), first_tovu,
                          [](const Request& r) { return r.key.starts_with("flow_lm."); }));
  // Splits the log into three runs: flow_lm keys, tovu keys, and the rest from the first key after
  // the codec. The assembly's keys also start with flow_lm., so they can be told from the flow
  // model's by position but not by prefix.
  const auto own = std::ranges::find_if(
      first_tovu, requests.end(), [](const Request& r) { return !r.key.starts_with("tovu."); });
  // Sinks in ascending name order; the voice sink without dropped_token reads only its sink.
  const std::vector<Request> want = {
      {kSpeakerProj, {8, 4}},
      {kSpeakerSink, {1, 1, 8}},
      {kTextSink, {1, 1, 8}},
      {kTextSinkDropped, {1, 1, 8}},
  };
  // Compares the whole tail, so an extra read, a codec read that comes late or a changed order
  // fails as well as a missing key.
  EXPECT_EQ(std::vector<Request>(own, requests.end()), want);
  // No encoder part is read by the model itself.
  EXPECT_TRUE(std::none_of(requests.begin(), requests.end(),
                           [](const Request& r) { return r.key.starts_with("tovu.encoder"); }));

  // Fatal, because the next line dereferences the optional.
  ASSERT_TRUE(model->speaker_proj);
  EXPECT_EQ(model->speaker_proj->weight().shape(), (Shape{8, 4}));
  ASSERT_TRUE(model->speaker_wavs);
  EXPECT_FALSE(model->speaker_wavs->sink_dropped);
  ASSERT_TRUE(model->transcript_in_segment);
  ASSERT_TRUE(model->transcript_in_segment->sink_dropped);
  EXPECT_EQ(model->transcript_in_segment->sink_dropped->shape(), (Shape{1, 1, 8}));
  EXPECT_EQ(model->lsd_decode_steps, 3u);
  EXPECT_EQ(model->eos_threshold, -2.5f);
  EXPECT_TRUE(model->cfg_null_text_empty);
  EXPECT_EQ(model->tovu_decoder.samples_per_frame(), 24u);
}

// The projection is optional for the model: a store without it still loads and leaves speaker_proj
// empty. TovuEnc treats the same gap as an error.
TYPED_TEST(TTSModelLoad, WithoutSinksOrProjection) {
  Fixture f;
  f.store->missing = {kSpeakerProj};
  auto model = TTSModel<TypeParam>::load(f.root(), small_config(), nullptr, {});
  ASSERT_TRUE(model) << model.error().to_string();
  EXPECT_FALSE(model->speaker_proj);
  EXPECT_FALSE(model->speaker_wavs);
  EXPECT_FALSE(model->transcript_in_segment);
  EXPECT_THAT(f.store->keys(), ::testing::Not(::testing::Contains(kSpeakerProj)));
}

TEST(TTSModelLoad, PrefixSinkRules) {
  struct Case {
    std::string name;
    std::map<std::string, PrefixSinkConfig> sinks;
    bool cfg_null_audio_empty;
    std::vector<std::string> missing;
    std::string error;              // empty: the load succeeds
    std::vector<std::string> read;  // sink keys read, in order
  };
  // An empty PrefixSinkConfig means no dropped token, so such a sink reads one key. The read
  // column shows how far a load got before it stopped: aardvark sorts before speaker_wavs and
  // nothing is read, zebra sorts after it and kSpeakerSink is already in the log. With
  // kTextSinkDropped missing, kTextSink has been read and the tensor error wins over the one about
  // cfg_null_audio_empty.
  const Case cases[] = {
      {"a name other than the two",
       {{"speaker", {}}},
       true,
       {},
       R"(unsupported prefix sink "speaker")",
       {}},
      {"names are taken in ascending order: a bad one before a good one stops at once",
       {{"speaker_wavs", {}}, {"aardvark", {}}},
       true,
       {},
       R"(unsupported prefix sink "aardvark")",
       {}},
      {"a bad name after a good one: the good one was read",
       {{"speaker_wavs", {}}, {"zebra", {}}},
       true,
       {},
       R"(unsupported prefix sink "zebra")",
       {kSpeakerSink}},
      {"sinks need cfg_null_audio_empty, checked after they were read",
       {{"speaker_wavs", {.dropped_token = true}}},
       false,
       {},
       "a checkpoint with prefix_sinks needs cfg_null_audio_empty: true",
       {kSpeakerSink, kSpeakerSinkDropped}},
      {"a missing sink tensor is reported before the setting",
       {{"transcript_in_segment", {.dropped_token = true}}},
       false,
       {kTextSinkDropped},
       "cannot find tensor flow_lm.conditioner.sink_dropped (expected shape [1, 1, 8])",
       {kTextSink}},
      {"without sinks the setting does not matter", {}, false, {}, "", {}},
      {"both sinks, dropped tokens only where configured",
       {{"speaker_wavs", {.dropped_token = true}}, {"transcript_in_segment", {}}},
       true,
       {},
       "",
       {kSpeakerSink, kSpeakerSinkDropped, kTextSink}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TTSConfig config = small_config();
    config.prefix_sinks = c.sinks;
    config.cfg_null_audio_empty = c.cfg_null_audio_empty;
    Fixture f;
    f.store->missing = c.missing;
    auto model = TTSModel<tensor::Linear>::load(f.root(), config, nullptr, {});
    if (c.error.empty()) {
      EXPECT_TRUE(model) << model.error().to_string();
    } else {
      // Fatal, as error() may be called on a failed load only; it also ends the test, so the cases
      // after this one don't run.
      ASSERT_FALSE(model);
      EXPECT_EQ(model.error().to_string(), c.error);
    }
    std::vector<std::string> read;
    for (const std::string& key : f.store->keys()) {
      // Both suffixes are needed, since a key ending in .sink_dropped doesn't end in .sink. Flow
      // model, codec and projection keys fall out here.
      if (key.ends_with(".sink") || key.ends_with(".sink_dropped")) read.push_back(key);
    }
    EXPECT_EQ(read, c.read);
  }
}

TEST(TTSModelLoad, ASpeakerProjectionOfAnotherShapeFailsTheLoad) {
  Fixture f;
  // The key still counts as present, so the load doesn't pass over it as it does for an absent
  // projection. Presence is optional, the shape is not.
  f.store->actual_shapes[kSpeakerProj] = {8, 5};
  auto model = TTSModel<tensor::Linear>::load(f.root(), small_config(), nullptr, {});
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().to_string(),
            "tensor flow_lm.speaker_proj_weight has shape [8, 5], expected [8, 4]");
}

TEST(TTSModelLoad, ThePartsFollowTheGeluRule) {
  struct Case {
    std::optional<Gelu> codec_gelu;
    bool model_id;
    Gelu want;
  };
  // An explicit setting wins whether or not there is a model id. Without one, a config with a
  // model id gets Erf and a config without gets Tanh.
  const Case cases[] = {
      {std::nullopt, false, Gelu::Tanh},
      {std::nullopt, true, Gelu::Erf},
      {Gelu::Tanh, true, Gelu::Tanh},
      {Gelu::Erf, false, Gelu::Erf},
  };
  for (const Case& c : cases) {
    TTSConfig config = small_config();
    config.tovu.gelu = c.codec_gelu;
    // The flow model and the codec carry separate settings; both get the same value so that one
    // expected result fits the layers of either.
    config.flow_lm.gelu = c.codec_gelu;
    if (c.model_id) config.model_id = ModelId{"sig", 1};
    Fixture f;
    auto model = TTSModel<tensor::Linear>::load(f.root(), config, nullptr, {});
    ASSERT_TRUE(model) << model.error().to_string();
    for (const auto& layer : model->tovu_decoder.transformer.transformer.layers) {
      EXPECT_EQ(layer.gelu, c.want);
    }
    for (const auto& layer : model->flow_lm.transformer.layers) EXPECT_EQ(layer.gelu, c.want);
    // The encoder is loaded on its own from the same config, so it has to arrive at the same
    // choice without the model's help.
    auto enc = TovuEnc::load(f.root(), config);
    ASSERT_TRUE(enc) << enc.error().to_string();
    for (const auto& layer : enc->encoder.transformer.transformer.layers) {
      EXPECT_EQ(layer.gelu, c.want);
    }
  }
}

// The store is empty, so the error names the very first tensor the load asks for, which belongs to
// the flow model.
TEST(TTSModelLoad, TheFirstMissingTensorEndsTheLoad) {
  auto store = std::make_shared<tensor::MemoryWeightStore>();
  auto model = TTSModel<tensor::Linear>::load(WeightView(store), small_config(), nullptr, {});
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().to_string(),
            "cannot find tensor flow_lm.conditioner.embed.weight (expected shape [6, 8])");
}

// ---- TovuEnc ----

TEST(TovuEncLoad, TheMainCodecUnderTovu) {
  Fixture f;
  auto enc = TovuEnc::load(f.root(), small_config());
  ASSERT_TRUE(enc) << enc.error().to_string();
  const auto keys = f.store->keys();
  // Guards front(), back() and end() - 1 below, which need at least one key.
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys.front(), "tovu.encoder.model.0.conv.weight");
  EXPECT_EQ(keys.back(), kSpeakerProj);
  // Leaves out the last key, the projection, which is read after the encoder and lies outside the
  // codec's prefix.
  EXPECT_TRUE(std::all_of(keys.begin(), keys.end() - 1,
                          [](const std::string& k) { return k.starts_with("tovu."); }));
  EXPECT_EQ(enc->speaker_proj.weight().shape(), (Shape{8, 4}));

  // A recording of two frames (24 samples each, the second one padded) -> (1, 2, D).
  const Tensor audio = testing::random_tensor({1, 1, 30}, 7, 0.5f);
  auto embeddings = enc->embed_audio(audio);
  ASSERT_TRUE(embeddings) << embeddings.error().to_string();
  EXPECT_EQ(embeddings->shape(), (Shape{1, 2, 8}));
  // The speaker projection of the transposed encoder latents.
  const Tensor latents = enc->encoder.encode_to_latent(audio).value();
  // The encoder gives latents as (1, width, frames), while the projection works on the last
  // dimension, so the two are swapped first. The result is (1, frames, D).
  const Tensor want = enc->speaker_proj.forward(latents.transpose(1, 2).value()).value();
  // A tolerance of zero: embed_audio must give the same numbers as the steps done by hand.
  testing::expect_near(*embeddings, want, 0.0f);
}

TEST(TovuEncLoad, TheSpeakerCodecUnderItsPrefixSetsTheProjectionWidth) {
  TTSConfig config = small_config();
  tovu::TovuConfig speaker = testing::small_codec();
  // Differs from the width 4 of the main codec and of ldim, so the {8, 6} expected below can only
  // come from the speaker codec.
  speaker.inner_dim = 6;
  config.speaker_tovu = SpeakerTovuConfig{"speaker.codec", speaker};
  Fixture f;
  auto enc = TovuEnc::load(f.root(), config);
  ASSERT_TRUE(enc) << enc.error().to_string();
  const auto keys = f.store->keys();
  EXPECT_TRUE(std::all_of(keys.begin(), keys.end() - 1,
                          [](const std::string& k) { return k.starts_with("speaker.codec."); }));
  EXPECT_EQ(f.store->requests().back(), (Request{kSpeakerProj, {8, 6}}));
}

// The error names the prefix the encoder was looked up under: tovu for the main codec, or the
// configured one when there is a separate speaker codec.
TEST(TovuEncLoad, ARefusalWithoutTheSpeakerProjection) {
  struct Case {
    std::optional<std::string> speaker_prefix;
    std::string shown;
  };
  for (const Case& c : {Case{std::nullopt, "tovu"}, Case{"speaker.codec", "speaker.codec"}}) {
    TTSConfig config = small_config();
    if (c.speaker_prefix) {
      config.speaker_tovu = SpeakerTovuConfig{*c.speaker_prefix, testing::small_codec()};
    }
    Fixture f;
    f.store->missing = {kSpeakerProj};
    auto enc = TovuEnc::load(f.root(), config);
    ASSERT_FALSE(enc);
    EXPECT_EQ(enc.error().to_string(),
              "checkpoint has a speaker encoder under `" + c.shown +
                  "` but no speaker projection (`flow_lm.speaker_proj_weight`), which voice "
                  "cloning needs. A GGUF written by an older `quantize --no-tovu-encoder` "
                  "dropped it: regenerate the GGUF from the safetensors checkpoint.");
  }
}

// A gap in the encoder itself is passed on as the store reports it, and isn't turned into the
// message about the projection. The expected shape at the end of the text is left open.
TEST(TovuEncLoad, AnEncoderKeyMissingIsTheStoreError) {
  Fixture f;
  f.store->missing = {"tovu.encoder.model.0.conv.weight"};
  auto enc = TovuEnc::load(f.root(), small_config());
  ASSERT_FALSE(enc);
  EXPECT_THAT(enc.error().to_string(),
              ::testing::StartsWith("cannot find tensor tovu.encoder.model.0.conv.weight"));
}

// ---- the backbone pass ----

std::size_t filled(const TTSState& state, std::size_t layer) {
  // Both at() and std::get throw, so a missing layer or a state of another kind fails the test
  // instead of giving a wrong count.
  return std::get<StreamingMHAState>(state.layers.at(layer)).filled;
}

template <typename Lin>
class BackbonePass : public ::testing::Test {};
TYPED_TEST_SUITE(BackbonePass, WeightKinds);

TYPED_TEST(BackbonePass, AdvancesTheStatesByBothLengths) {
  Fixture f;
  const auto model = TTSModel<TypeParam>::load(f.root(), small_config(), nullptr, {}).value();
  struct Case {
    std::size_t te, tl;
  };
  // Zero on either side is a valid length: a pass may carry embeddings alone or latents alone.
  for (const Case c : {Case{3, 2}, Case{3, 0}, Case{0, 2}, Case{1, 1}}) {
    SCOPED_TRACE(::testing::Message() << c.te << " embeddings, " << c.tl << " latents");
    // Room for 10 positions is exactly what the largest case needs: 3 + 2 in each of two passes.
    TTSState state = model.flow_lm.transformer.init_state(1, 10).value();
    const Tensor emb = testing::random_tensor({1, c.te, 8}, 1);
    const Tensor lat = testing::random_tensor({1, c.tl, 4}, 2);
    ASSERT_TRUE(model.run_backbone_and_increment(state, emb, lat));
    for (std::size_t layer = 0; layer < 2; ++layer) EXPECT_EQ(filled(state, layer), c.te + c.tl);
    // A second pass continues where the first ended.
    ASSERT_TRUE(model.run_backbone_and_increment(state, emb, lat));
    // For 3 embeddings and 2 latents the count goes from 5 to 10; a pass that started over would
    // leave it at 5.
    EXPECT_EQ(filled(state, 0), 2 * (c.te + c.tl));
  }
}

TYPED_TEST(BackbonePass, EqualsTheBackboneOverEmbeddingsThenProjectedLatents) {
  Fixture f;
  const auto model = TTSModel<TypeParam>::load(f.root(), small_config(), nullptr, {}).value();
  const Tensor emb = testing::random_tensor({1, 3, 8}, 5);
  const Tensor lat = testing::random_tensor({1, 2, 4}, 6);
  TTSState got = model.flow_lm.transformer.init_state(1, 8).value();
  ASSERT_TRUE(model.run_backbone_and_increment(got, emb, lat));

  TTSState want = model.flow_lm.transformer.init_state(1, 8).value();
  // Latents of width 4 become width 8 here, which lets them be joined with the embeddings along
  // the position dimension: 3 + 2 gives 5 positions, embeddings first.
  const Tensor x = model.flow_lm.input_linear.forward(lat).value();
  ASSERT_TRUE(model.flow_lm.transformer.forward(tensor::cat({emb, x}, 1).value(), want));
  for (std::size_t layer = 0; layer < 2; ++layer) {
    const auto& g = std::get<StreamingMHAState>(got.layers[layer]);
    const auto& w = std::get<StreamingMHAState>(want.layers[layer]);
    // The buffers of each layer hold what the pass left behind, so exact equality here shows that
    // the order, the projection and the positions agree.
    testing::expect_near(g.k_buf, w.k_buf, 0.0f);
    testing::expect_near(g.v_buf, w.v_buf, 0.0f);
  }
}

TEST(BackbonePass, RefusalsLeaveTheStatesAlone) {
  Fixture f;
  const auto model = TTSModel<tensor::Linear>::load(f.root(), small_config(), nullptr, {}).value();
  struct Case {
    std::string name;
    Shape emb, lat;
  };
  // In the two width cases one input is valid and the lengths, 2 and 3 positions, fit the budget
  // of 6, so the width alone causes the refusal. In the last case the widths are right but 4 + 3 =
  // 7 positions exceed it.
  const Case cases[] = {
      {"embeddings of another width", {1, 2, 7}, {1, 0, 4}},
      {"latents of another width", {1, 2, 8}, {1, 1, 5}},
      {"more positions than the budget", {1, 4, 8}, {1, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TTSState state = model.flow_lm.transformer.init_state(1, 6).value();
    auto done = model.run_backbone_and_increment(state, testing::random_tensor(c.emb, 1),
                                                 testing::random_tensor(c.lat, 2));
    EXPECT_FALSE(done);
    // Both layers are checked because a refusal that came after the first layer had run would
    // leave the counts uneven, and the state unfit for another pass.
    EXPECT_EQ(filled(state, 0), 0u);
    EXPECT_EQ(filled(state, 1), 0u);
  }
}

TEST(PrefixSink, TheDroppedTokenStandsInFrontOfAnEmptyPrompt) {
  const Tensor sink = testing::random_tensor({1, 1, 8}, 1);
  const Tensor dropped = testing::random_tensor({1, 1, 8}, 2);
  const PrefixSink with{sink, dropped};
  const PrefixSink without{sink, std::nullopt};
  // The argument is the prompt length: 0 picks the dropped token if there is one and the sink
  // otherwise, and a longer prompt gets the sink. Comparing storage instead of values shows which
  // tensor was picked and that its data wasn't copied.
  EXPECT_TRUE(with.in_front_of(0).shares_storage_with(dropped));
  EXPECT_TRUE(with.in_front_of(3).shares_storage_with(sink));
  EXPECT_TRUE(without.in_front_of(0).shares_storage_with(sink));
}

}  // namespace
}  // namespace zorv
