/*
 * Exercises random-weight checkpoints from three sides: the files the build has already written
 * for a tiny model, the library calls that draw and record tensors, and the command-line tool run
 * as a separate process. The central check loads a model and lets `generate` speak a few frames
 * with it, then looks at the end-of-speech logits and at the loudness of the samples. What a
 * checkpoint should hold is not listed here but derived, by loading the model through a recording
 * store and comparing keys and shapes. Tests that write files do so in a `TempDir` of their own,
 * while the tiny model's files are shared and only read.
 */
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config.h"
#include "file_references.h"
#include "local_config.h"
#include "output_file.h"
#include "random_checkpoint.h"
#include "tensor/linear.h"
#include "tensor/ops.h"
#include "tensor/weights.h"
#include "test_env.h"
#include "tokenizer.h"
#include "tokenizer_json.h"
#include "tts_model.h"
#include "weights.h"

namespace fenwyn_tts::checkpoint {
namespace {

namespace fs = std::filesystem;
using tensor::Shape;
using tensor::Tensor;

// The `EXPECT_TRUE` records a failure but does not stop, so the error text is printed before the
// dereference on the next line. `load` yields a pair, and only its configuration is used here.
Config tiny_config() {
  auto loaded = Config::load(std::nullopt, FENWYN_TINY_CONFIG);
  EXPECT_TRUE(loaded) << loaded.error().to_string();
  return loaded->first;
}

// The second argument is the end-of-speech threshold. At -4 it lies between the biases -10 and 10
// that the tests use, so the two fall on opposite sides of it.
zorv::TTSConfig tiny_zorv() { return tiny_config().to_zorv(1, -4.0f).value(); }

using hub::testing::TempDir;

// Noise of the configuration's default temperature.
struct NormalRng {
  // The fixed seed makes each `generate` call draw the same noise, since it builds a fresh
  // generator; two runs then differ only by model and text.
  std::mt19937 gen{5};
  // The distribution takes a standard deviation, so the temperature acts as a variance: 0.3
  // becomes a deviation of about 0.548.
  std::normal_distribution<float> normal{0.0f, std::sqrt(0.3f)};
  float sample() { return normal(gen); }
};

// One segment as the engine generates it: the text through the backbone, then `frames` frames,
// each decoded to samples right away.
struct Generated {
  // One logit per frame, whereas `samples` grows by a whole frame of audio each time: 4 frames
  // give 4 logits and 7680 samples.
  std::vector<float> eos_logits;
  std::vector<float> samples;
};

// Runs the backbone one position at a time: the text fills the state first, then each frame's
// latent is the input of the next. End of speech is recorded but never acted on, so the caller
// gets exactly `frames` frames even from a model whose logits say stop at once. Failures inside
// surface through `value()`, which suits a test but leaves no error to inspect.
template <typename Lin>
Generated generate(const zorv::TTSModel<Lin>& model, std::span<const std::uint32_t> ids,
                   std::size_t frames) {
  Generated out;
  const auto& lm = model.flow_lm;
  const std::size_t l = lm.ldim;
  // The state is sized up front for the whole segment: the text tokens, one step per frame, and
  // one extra position for a sink in front of the text. With 6 tokens and 4 frames that is 11.
  zorv::TTSState state = lm.transformer.init_state(1, ids.size() + frames + 1).value();
  Tensor prompt = lm.conditioner.embed_tokens(ids).value();
  // The sink has to precede the text along the sequence axis, so it is joined in before the
  // backbone sees anything.
  if (model.transcript_in_segment) {
    prompt = tensor::cat({model.transcript_in_segment->in_front_of(ids.size()), prompt}, 1).value();
  }
  // The latent sequence has length 0, so this step feeds the text alone. Its purpose is the filled
  // `state`, which the frame loop continues from.
  EXPECT_TRUE(model.run_backbone_and_increment(state, prompt, Tensor::zeros({1, 0, l}).value()));
  // The decoder state is made once and passed to each step, because a frame is decoded as the
  // continuation of the ones before it.
  auto decoder_state = model.tovu_decoder.init_state().value();
  // The first frame has no predecessor, so the learnt start embedding takes its place, shaped as
  // one batch, one position and `l` latent values.
  Tensor previous = lm.bos_emb.reshape({1, 1, l}).value();
  NormalRng rng;
  for (std::size_t i = 0; i < frames; ++i) {
    Tensor h = lm.input_linear.forward(previous).value();
    // When the model has a summed condition, it is added to the input of each frame rather than
    // taking up a position in the sequence.
    if (lm.summed_condition) h = tensor::add(h, *lm.summed_condition).value();
    Tensor y = lm.transformer.forward(h, state).value();
    // The output covers a single position, so its element count equals the backbone width, which
    // is also the length of the norm's weight; the reshape just drops the position axis.
    y = lm.out_norm.forward(y).value().reshape({1, lm.out_norm.weight.numel()}).value();
    auto [latent, eos] = lm.sample_from(y, 1, model.lsd_decode_steps, rng).value();
    out.eos_logits.push_back(eos.to_vector().value().at(0));
    // The latent goes back in as sampled, in normalised units. The scaling on the next line is for
    // the codec only; feeding the scaled value back would give the backbone inputs of another
    // range.
    previous = latent;
    Tensor x = tensor::add(tensor::mul(latent, lm.emb_std).value(), lm.emb_mean).value();
    // The projection wants channels before time, so [1, 1, l] is turned into [1, l, 1].
    x = model.tovu_decoder.quantizer.output_proj(x.transpose(1, 2).value()).value();
    const auto samples =
        model.tovu_decoder.decode_from_latent_step(x, decoder_state).value().to_vector().value();
    out.samples.insert(out.samples.end(), samples.begin(), samples.end());
  }
  return out;
}

// Sums in double so that many small squares are not lost. For 3 and 4 the result is sqrt(25 / 2),
// about 3.54. An empty vector gives 0 instead of dividing by zero, so a lower bound on the result
// also rules out missing audio.
float rms(const std::vector<float>& v) {
  double sum = 0.0;
  for (float x : v) sum += static_cast<double>(x) * x;
  return v.empty() ? 0.0f : static_cast<float>(std::sqrt(sum / static_cast<double>(v.size())));
}

// True for an empty vector as well, so on its own it does not show that there was any output; the
// speaking tests pair it with a size or loudness check.
bool all_finite(const std::vector<float>& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

// Every request of a plain recording load of the whole model, as the engine loads it.
template <typename Lin>
std::map<std::string, Shape> requested_by_the_loaders(const zorv::TTSConfig& config) {
  // Model and encoder are loaded through the same store, so its request list is the union of what
  // both ask for, which is what a full checkpoint with voice cloning has to hold.
  auto store = std::make_shared<tensor::RecordingWeightStore>();
  const tensor::WeightView root(store);
  EXPECT_TRUE(zorv::TTSModel<Lin>::load(root, config, nullptr, {}));
  EXPECT_TRUE(zorv::TovuEnc::load(root, config));
  std::map<std::string, Shape> out;
  for (const auto& r : store->requests()) {
    // Loaders may ask for a key more than once. `emplace` keeps the first shape, and any later
    // request must agree with it, since a file can hold only one tensor per name.
    auto [it, inserted] = out.emplace(r.key, r.shape);
    if (!inserted) {
      EXPECT_EQ(it->second, r.shape) << r.key;
    }
  }
  return out;
}

// ---- the tiny model of the build tree ----

TEST(TinyModel, ConfigurationNamesItsLocalFiles) {
  const Config c = tiny_config();
  EXPECT_EQ(c.weights_path, FENWYN_TINY_WEIGHTS);
  EXPECT_EQ(c.flow_lm.lookup_table.tokenizer_path, FENWYN_TINY_TOKENIZER);
  EXPECT_TRUE(fs::path(FENWYN_TINY_WEIGHTS).is_absolute());
  EXPECT_TRUE(fs::exists(FENWYN_TINY_WEIGHTS));
  // The temporary file is renamed or gone once the build has finished; a leftover here would mean
  // an interrupted write.
  EXPECT_FALSE(fs::exists(std::string(FENWYN_TINY_WEIGHTS) + ".partial"));
  // The real frame structure: one latent frame is 80 ms at 24 000 Hz.
  EXPECT_EQ(c.tovu.sample_rate, 24000u);
  // 24000 / 12.5 = 1920, the samples per frame that the speaking tests count on.
  EXPECT_EQ(c.tovu.frame_rate, 12.5);
}

// The vocabulary and the embedding table must agree: an id of `n_bins` or more would have no row
// in the table. The sample texts include accents and a symbol to show that characters outside
// ASCII also stay in range.
TEST(TinyModel, TheTokenizerFitsTheLookupTable) {
  const Config c = tiny_config();
  auto tok = tokenizer::Tokenizer::load(c.flow_lm.lookup_table.n_bins,
                                        c.flow_lm.lookup_table.tokenizer_path,
                                        c.flow_lm.lookup_table.tokenizer);
  ASSERT_TRUE(tok) << tok.error().to_string();
  EXPECT_EQ(tok->kind(), tokenizer::Kind::Json);
  for (std::string_view text : {"Hello world.", "The quick brown fox, 42 times!", "Ünïcödé ☃"}) {
    auto ids = tok->encode(text);
    ASSERT_TRUE(ids) << ids.error().to_string();
    EXPECT_FALSE(ids->empty()) << text;
    for (std::uint32_t id : *ids) EXPECT_LT(id, c.flow_lm.lookup_table.n_bins) << text;
  }
  EXPECT_EQ(tok->decode(tok->encode("Hello world.").value()).value(), "Hello world.");
}

template <typename Lin>
class TinyCheckpoint : public ::testing::Test {};
using WeightKinds = ::testing::Types<tensor::Linear, tensor::QLinear>;
// Runs each typed test twice, once with plain linear layers and once with the quantised kind,
// against the same file.
TYPED_TEST_SUITE(TinyCheckpoint, WeightKinds);

// Comparing whole maps works in both directions: a missing tensor, a surplus one or a differing
// shape each fails. Since the file is F32 for both layer kinds, this also shows that the quantised
// model asks for the same keys and shapes as the plain one.
TYPED_TEST(TinyCheckpoint, HoldsExactlyWhatTheLoadersAskFor) {
  const zorv::TTSConfig config = tiny_zorv();
  auto file = weights::SafetensorsFile::open(FENWYN_TINY_WEIGHTS);
  ASSERT_TRUE(file) << file.error().to_string();
  std::map<std::string, Shape> held;
  for (const auto& [name, info] : file->tensors()) {
    EXPECT_EQ(info.dtype, "F32") << name;
    held.emplace(name, info.shape);
  }
  EXPECT_EQ(held, requested_by_the_loaders<TypeParam>(config));
}

TYPED_TEST(TinyCheckpoint, LoadsAndSpeaksWithTheEndOfSpeechItWasWrittenWith) {
  const zorv::TTSConfig config = tiny_zorv();
  auto w = weights::load({.full = FENWYN_TINY_WEIGHTS});
  ASSERT_TRUE(w) << w.error().to_string();
  // As the engine decides whether it can clone voices.
  EXPECT_TRUE(w->contains("tovu.encoder.model.0.conv.weight"));
  EXPECT_TRUE(w->contains("flow_lm.speaker_proj_weight"));
  auto model = zorv::TTSModel<TypeParam>::load(*w, config, nullptr, {});
  ASSERT_TRUE(model) << model.error().to_string();
  ASSERT_TRUE(model->speaker_wavs);  // insert_bos_before_voice
  EXPECT_EQ(model->tovu_decoder.samples_per_frame(), 1920u);

  // Arbitrary token ids; the weights are random, so the text carries no meaning and only the ids'
  // range matters.
  const std::vector<std::uint32_t> ids = {3, 40, 41, 7, 2, 60};
  const Generated g = generate(*model, ids, 4);
  ASSERT_EQ(g.samples.size(), 4u * 1920u);
  EXPECT_TRUE(all_finite(g.samples));
  const float level = rms(g.samples);
  // The bounds are wide on purpose. They separate audible output from near silence and from
  // runaway activations, not one random model from another.
  EXPECT_GT(level, 1e-3f);
  EXPECT_LT(level, 1.0f);
  // The build writes the tiny model with an end-of-speech bias of 10: every frame ends speech.
  for (float logit : g.eos_logits) EXPECT_NEAR(logit, 10.0f, 0.1f);
}

// Follows a voice prompt from audio to backbone state: a tone is encoded and projected to the
// backbone width of 32, then run through the transformer behind the voice sink.
TEST(TinyCheckpoint, ClonesAVoice) {
  const zorv::TTSConfig config = tiny_zorv();
  auto w = weights::load({.full = FENWYN_TINY_WEIGHTS});
  ASSERT_TRUE(w) << w.error().to_string();
  auto encoder = zorv::TovuEnc::load(*w, config);
  ASSERT_TRUE(encoder) << encoder.error().to_string();
  auto model = zorv::TTSModel<tensor::Linear>::load(*w, config, nullptr, {}).value();

  // One second of a tone: 13 frames of 1920 samples, the last one padded.
  std::vector<float> tone(24000);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = 0.3f * std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(i) / 24000.0f);
  }
  const Tensor audio = Tensor::from_vector(tone, {1, 1, tone.size()}).value();
  auto embeddings = encoder->embed_audio(audio);
  ASSERT_TRUE(embeddings) << embeddings.error().to_string();
  EXPECT_EQ(embeddings->shape(), (Shape{1, 13, 32}));
  EXPECT_TRUE(all_finite(embeddings->to_vector().value()));

  // The voice prompt as the engine runs it: the voice sink, then the embeddings.
  zorv::TTSState voice = model.flow_lm.transformer.init_state(1, 14).value();
  // One sink position plus 13 embeddings makes 14, exactly the room the state was created with.
  const Tensor prompt = tensor::cat({model.speaker_wavs->in_front_of(13), *embeddings}, 1).value();
  ASSERT_TRUE(model.run_backbone_and_increment(voice, prompt, Tensor::zeros({1, 0, 8}).value()));
  EXPECT_EQ(std::get<zorv::StreamingMHAState>(voice.layers[0]).filled, 14u);
  // The keys of the second layer are computed from the first layer's output, so finite values here
  // show that the prompt passed through a whole layer without blowing up.
  const auto k = std::get<zorv::StreamingMHAState>(voice.layers[1]).k_buf.to_vector().value();
  EXPECT_TRUE(all_finite(k));
}

TEST(TinyCheckpoint, AFailedAssemblyLeavesNoMappingBehind) {
  // A configuration that does not fit the checkpoint: another backbone width.
  zorv::TTSConfig config = tiny_zorv();
  // The checkpoint was written for a width of 32, so the first tensor that depends on the width is
  // refused with a shape error.
  config.flow_lm.d_model = 48;
  const fs::path path = FENWYN_TINY_WEIGHTS;
  auto references = [&] { return testing::references_to(path); };
  // The count must start at zero, or the later counts would include references held by something
  // other than this load.
  ASSERT_EQ(references(), 0);
  {
    auto w = weights::load({.full = path});
    ASSERT_TRUE(w) << w.error().to_string();
    auto model = zorv::TTSModel<tensor::Linear>::load(*w, config, nullptr, {});
    ASSERT_FALSE(model);
    EXPECT_THAT(model.error().to_string(), ::testing::HasSubstr("has shape"));
    EXPECT_EQ(references(), 1);  // the store's mapping; its descriptor is closed
  }
  // The block has released both the store and the failed result. If the partly built model had
  // kept a tensor of the file alive elsewhere, the count would still be 1.
  EXPECT_EQ(references(), 0);
}

// Uses a second tiny checkpoint, built with other options: no voice cloning, another bias and
// another seed. The bias can be compared exactly because its spread has a half-width of 0.
TEST(TinyModel, TheFunctionsOptionsReachTheCheckpoint) {
  const Config c = Config::load(std::nullopt, FENWYN_TINY_PLAIN_CONFIG).value().first;
  EXPECT_EQ(c.weights_path, FENWYN_TINY_PLAIN_WEIGHTS);
  auto w = weights::load({.full = FENWYN_TINY_PLAIN_WEIGHTS});
  ASSERT_TRUE(w) << w.error().to_string();
  EXPECT_FALSE(w->contains("tovu.encoder.model.0.conv.weight"));
  EXPECT_FALSE(w->contains("flow_lm.speaker_proj_weight"));
  EXPECT_THAT(w->get({1}, "flow_lm.out_eos.bias").value().to_vector().value(),
              ::testing::ElementsAre(-10.0f));
  // Another seed: other values for the same key.
  auto plain = w->get({32}, "flow_lm.out_norm.weight").value().to_vector().value();
  auto main = weights::load({.full = FENWYN_TINY_WEIGHTS})
                  .value()
                  .get({32}, "flow_lm.out_norm.weight")
                  .value()
                  .to_vector()
                  .value();
  EXPECT_NE(plain, main);
}

// ---- the random store ----

TEST(RandomWeights, SpreadsByKindOfTensor) {
  const Options options{.seed = 0, .eos_bias = 3.5f, .voice_cloning = true};
  struct Case {
    std::string key;
    Shape shape;
    Spread want;
  };
  // The half-widths follow from the shapes. The linear weight {64, 12} has fan-in 12, so sqrt(3 /
  // 12) = 0.5; the convolution {32, 4, 3} has 4 x 3 = 12 and gets the same. The transposed
  // convolution's 0.25 corresponds to a fan-in of 48, as sqrt(3 / 48) = 0.25.
  const Case cases[] = {
      {"flow_lm.out_eos.bias", {1}, {3.5f, 0.0f}},
      {"flow_lm.out_eos.weight", {1, 32}, {0.0f, 1e-3f}},
      {"flow_lm.out_norm.weight", {32}, {1.0f, 0.05f}},
      {"flow_lm.out_norm.bias", {32}, {0.0f, 0.02f}},
      {"flow_lm.flow_net.time_embed.0.mlp.3.alpha", {32}, {1.0f, 0.05f}},
      {"flow_lm.emb_std", {8}, {1.0f, 0.1f}},
      {"flow_lm.emb_mean", {8}, {0.0f, 0.1f}},
      {"flow_lm.bos_emb", {8}, {0.0f, 1.0f}},
      {"flow_lm.conditioner.embed.weight", {156, 32}, {0.0f, 1.0f}},
      {"flow_lm.condition_provider.conditioners.speaker_wavs.sink", {1, 1, 32}, {0.0f, 1.0f}},
      {"tovu.decoder_transformer.transformer.layers.0.layer_scale_1.scale", {16}, {0.1f, 0.05f}},
      {"tovu.upsample.convtr.weight", {16, 1, 32}, {0.5f, 0.1f}},
      // Unit gain: half-width sqrt(3 / fan-in).
      {"flow_lm.transformer.layers.0.linear1.weight", {64, 12}, {0.0f, 0.5f}},
      {"tovu.decoder.model.0.conv.weight", {32, 4, 3}, {0.0f, 0.5f}},
      {"tovu.decoder.model.2.convtr.weight", {24, 16, 12}, {0.0f, 0.25f}},
  };
  for (const Case& c : cases) {
    const Spread got = spread_of(c.key, c.shape, options);
    EXPECT_EQ(got.center, c.want.center) << c.key;
    EXPECT_FLOAT_EQ(got.half_width, c.want.half_width) << c.key;
    RandomWeightStore store(options);
    const std::vector<float> v = store.get(c.key, c.shape).value().to_vector().value();
    for (float x : v) {
      // The factor leaves room for float rounding at the edges of the interval. With a half-width
      // of 0 it leaves none, so the end-of-speech bias has to be exactly 3.5.
      ASSERT_LE(std::fabs(x - c.want.center), c.want.half_width * 1.0001f) << c.key;
    }
  }
}

// Each call builds a new store, so equal values come from the drawing itself and not from a tensor
// the store remembered.
TEST(RandomWeights, ValuesDependOnSeedAndKeyOnly) {
  auto values = [](std::uint64_t seed, const std::string& key, const Shape& shape) {
    RandomWeightStore store(Options{.seed = seed});
    return store.get(key, shape).value().to_vector().value();
  };
  const Shape shape{4, 4};
  EXPECT_EQ(values(1, "x.weight", shape), values(1, "x.weight", shape));
  EXPECT_NE(values(1, "x.weight", shape), values(2, "x.weight", shape));
  EXPECT_NE(values(1, "x.weight", shape), values(1, "y.weight", shape));
  const auto freqs = values(1, "flow_lm.flow_net.time_embed.0.freqs", {128});
  EXPECT_EQ(freqs.front(), 1.0f);
  // Sorted when read backwards means the frequencies never rise from front to back. The last one
  // must stay strictly above 1/10000, so the ladder stops just short of its lower end.
  EXPECT_TRUE(std::is_sorted(freqs.rbegin(), freqs.rend()));
  EXPECT_GT(freqs.back(), 1e-4f);
}

// Shared storage, not merely equal values, is what shows that the second request got the first
// tensor. The shapes {2, 3} and {3, 2} both have 6 elements, yet the second is refused, as the
// shape itself is compared. Neither the repeat nor the refusal adds a record.
TEST(RandomWeights, ARepeatedKeyGetsTheSameTensorOrAShapeError) {
  RandomWeightStore store(Options{});
  const Tensor first = store.get("a.weight", {2, 3}).value();
  EXPECT_TRUE(store.get("a.weight", {2, 3}).value().shares_storage_with(first));
  auto other = store.get("a.weight", {3, 2});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().to_string(), "tensor a.weight has shape [2, 3], expected [3, 2]");
  const auto records = store.take_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].key, "a.weight");
}

// The logit stays near the bias because the projection's 32 weights are at most 0.001 in size and
// act on normalised values, which adds roughly 0.03 at the very most. The tolerance of 0.1 leaves
// room above that.
TEST(RandomWeights, EndOfSpeechIsSteeredByTheBias) {
  const zorv::TTSConfig config = tiny_zorv();
  const std::vector<std::uint32_t> ids = {5, 6, 7};
  for (float bias : {-10.0f, 10.0f}) {
    auto store = std::make_shared<RandomWeightStore>(Options{.seed = 3, .eos_bias = bias});
    auto model =
        zorv::TTSModel<tensor::Linear>::load(tensor::WeightView(store), config, nullptr, {});
    ASSERT_TRUE(model) << model.error().to_string();
    const Generated g = generate(*model, ids, 3);
    for (float logit : g.eos_logits) {
      EXPECT_NEAR(logit, bias, 0.1f);
      // Checks both directions at once: with bias 10 each frame is past the threshold, with -10
      // none is.
      EXPECT_EQ(logit > config.eos_threshold, bias > 0.0f);
    }
    EXPECT_TRUE(all_finite(g.samples));
    EXPECT_GT(rms(g.samples), 1e-3f);
  }
}

// Compares the two recordings by key: the smaller one must lack the encoder side, including the
// codec's downsampling, must introduce no key of its own, and must be strictly shorter.
TEST(RecordModel, WithoutVoiceCloningTheEncoderAndProjectionAreLeftOut) {
  const Config c = tiny_config();
  auto with = record_model(c, Options{});
  auto without = record_model(c, Options{.voice_cloning = false});
  ASSERT_TRUE(with) << with.error().to_string();
  ASSERT_TRUE(without) << without.error().to_string();
  auto keys = [](const std::vector<RandomWeightStore::Record>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.key);
    return out;
  };
  const auto all = keys(*with);
  const auto some = keys(*without);
  EXPECT_THAT(all, ::testing::Contains("flow_lm.speaker_proj_weight"));
  EXPECT_THAT(all, ::testing::Contains("tovu.encoder.model.0.conv.weight"));
  for (const std::string& key : some) {
    EXPECT_FALSE(key.starts_with("tovu.encoder") || key.starts_with("tovu.downsample") ||
                 key == "flow_lm.speaker_proj_weight")
        << key;
    EXPECT_THAT(all, ::testing::Contains(key));
  }
  EXPECT_LT(some.size(), all.size());
}

TEST(RecordModel, BuiltinConfigurationsLoadThroughTheRandomStore) {
  // Only the sizes matter here, so each configuration is loaded through a store that records
  // requests; the biggest ones take a moment, so this runs over the smallest two and english.
  for (const char* name : {"english_2m_2026-10", "english_7m_2026-10", "english"}) {
    SCOPED_TRACE(name);
    auto loaded = Config::load(name, std::nullopt);
    ASSERT_TRUE(loaded);
    auto records = record_model(loaded->first, Options{});
    ASSERT_TRUE(records) << records.error().to_string();
    // A loose floor that catches a load which stops early or records next to nothing, without
    // tying the test to each configuration's exact count.
    EXPECT_GT(records->size(), 50u);
  }
}

// ---- the tokenizer and the configuration beside the checkpoint ----

TEST(CharacterTokenizer, HasExactlyTheSizeAskedForAndEncodesAnyText) {
  TempDir dir;
  // The sizes run from far too few entries for the text to plenty. With a size of 1 each id has to
  // be 0, so characters without an entry of their own must still map to a valid id.
  for (std::uint64_t n : {1u, 20u, 155u, 4000u}) {
    SCOPED_TRACE(n);
    auto json = character_tokenizer_json(n);
    ASSERT_TRUE(json) << json.error().to_string();
    const fs::path path = dir.path() / ("tokenizer-" + std::to_string(n) + ".json");
    ASSERT_TRUE(write_text(path, *json));
    // The engine's tokenizer front refuses a vocabulary of another size.
    auto tok = tokenizer::Tokenizer::load(n, path.string(), "tokenizers");
    ASSERT_TRUE(tok) << tok.error().to_string();
    auto ids = tok->encode("Hello, world! Ünïcödé 123.");
    ASSERT_TRUE(ids) << ids.error().to_string();
    EXPECT_FALSE(ids->empty());
    for (std::uint32_t id : *ids) EXPECT_LT(id, n);
  }
  // The two refused sizes are an empty vocabulary and one entry past a million.
  for (std::uint64_t n : {0u, 1'000'001u}) {
    auto refused = character_tokenizer_json(n);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().to_string(), ::testing::HasSubstr("cannot be made"));
  }
}

TEST(LocalConfig, PointsEveryWeightsLocationAtTheLocalFiles) {
  const std::string yaml = config_text(std::string("english_2m_2026-10"), std::nullopt).value();
  const Config original = Config::parse(yaml).value();
  // The entry has to name this location to begin with, or finding it absent from the rewritten
  // configuration would prove nothing.
  ASSERT_TRUE(original.weights_path_without_voice_cloning);
  // The same with the flow model's and the codec's own checkpoints named as well.
  std::string split = yaml;
  // The search text starts with a newline so that only a top-level key matches, and 10 is its
  // length, both newlines included. The replacement repeats the key and adds a line below it, so
  // the rest of the section still follows. The codec's key below works alike with a length of 7.
  split.replace(split.find("\nflow_lm:\n"), 10,
                "\nflow_lm:\n  weights_path: hf://o/r/flow.safetensors\n");
  split.replace(split.find("\ntovu:\n"), 7,
                "\ntovu:\n  weights_path: hf://o/r/codec.safetensors\n");
  ASSERT_TRUE(Config::parse(split).value().tovu.weights_path);
  struct Case {
    std::string name;
    // A reference, so `yaml` and `split` must outlive the table of cases; both are locals declared
    // before it.
    const std::string& yaml;
    std::optional<fs::path> tokenizer;
  };
  const Case cases[] = {
      {"the catalogue entry", yaml, "/models/t/tokenizer.json"},
      {"without a tokenizer its location stays", yaml, std::nullopt},
      {"split checkpoints", split, "/models/t/tokenizer.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = local_config_yaml(c.yaml, "/models/t/model.safetensors", c.tokenizer);
    ASSERT_TRUE(out) << out.error().to_string();
    auto local = Config::parse(*out);
    ASSERT_TRUE(local) << local.error().to_string();
    EXPECT_EQ(local->weights_path, "/models/t/model.safetensors");
    EXPECT_FALSE(local->weights_path_without_voice_cloning);
    EXPECT_FALSE(local->flow_lm.weights_path);
    EXPECT_FALSE(local->tovu.weights_path);
    const auto& table = local->flow_lm.lookup_table;
    if (c.tokenizer) {
      EXPECT_EQ(table.tokenizer_path, "/models/t/tokenizer.json");
      EXPECT_EQ(table.tokenizer, "tokenizers");
    } else {
      EXPECT_EQ(table.tokenizer_path, original.flow_lm.lookup_table.tokenizer_path);
      EXPECT_EQ(table.tokenizer, original.flow_lm.lookup_table.tokenizer);
    }
    // Everything else reads back as it was.
    EXPECT_EQ(local->to_zorv_json(1, -1.0f), original.to_zorv_json(1, -1.0f));
    EXPECT_EQ(local->replace_characters, original.replace_characters);
    EXPECT_EQ(local->default_eos_threshold, original.default_eos_threshold);
  }
  // Relative paths are made absolute: the engine uses local paths as they stand.
  auto relative = local_config_yaml(yaml, "m.safetensors", fs::path("t.json"));
  ASSERT_TRUE(relative);
  const Config r = Config::parse(*relative).value();
  EXPECT_EQ(r.weights_path, fs::absolute("m.safetensors").string());
  EXPECT_EQ(r.flow_lm.lookup_table.tokenizer_path, fs::absolute("t.json").string());
  // An unclosed bracket is not valid YAML, so the failure has to come back as an error result.
  auto broken = local_config_yaml("tovu: [", "m", std::nullopt);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().to_string(), ::testing::HasSubstr("cannot rewrite the configuration"));
}

// ---- the command line ----

struct ToolRun {
  // Stays negative when the tool did not exit by itself, for example after a signal, so a crash
  // cannot pass for one of the expected codes.
  int status = -1;
  std::string output;  // standard output and error together
};

// Goes through the shell, so `args` may hold several arguments and callers put their own quotes
// around paths. The error stream is redirected after standard output, which is what sends both to
// the same file. Each run in a directory overwrites the output of the previous one.
ToolRun run_tool(const std::string& args, const TempDir& dir) {
  const fs::path out = dir.path() / "tool-output.txt";
  const std::string command =
      std::string("'") + FENWYN_CHECKPOINT_TOOL + "' " + args + " > '" + out.string() + "' 2>&1";
  const int raw = std::system(command.c_str());
  ToolRun run;
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  std::ifstream in(out);
  run.output.assign(std::istreambuf_iterator<char>(in), {});
  return run;
}

TEST(CheckpointTool, CommandLine) {
  TempDir dir;
  const std::string config = std::string("--config '") + FENWYN_TINY_CONFIG + "'";
  const std::string output = "--output '" + (dir.path() / "m.safetensors").string() + "'";
  struct Case {
    std::string args;
    int status;
    std::string says;
  };
  // The exit codes form three groups: 2 for a command line that cannot be accepted, 1 for a
  // well-formed one whose work fails, 0 for success. The final case also covers the `--name=value`
  // form, with a value that starts with a dash. It must stay last and be the only one to write the
  // file, as the checks after the loop read what it left.
  const Case cases[] = {
      {"--help", 0, "usage: fenwyn-checkpoint"},
      {config, 2, "--output is required"},
      {"--language english " + config + " " + output, 2, "give --language or --config, not both"},
      {config + " " + output + " --seed -1", 2, "--seed takes an unsigned integer"},
      {config + " " + output + " --eos-bias inf", 2, "--eos-bias takes a finite number"},
      {config + " " + output + " --eos-bias", 2, "--eos-bias needs a value"},
      {config + " " + output + " --frobnicate", 2, "unknown argument \"--frobnicate\""},
      {"--config '" + (dir.path() / "missing.yaml").string() + "' " + output, 1, "missing.yaml"},
      {"--language klingon " + output, 1, "klingon"},
      {config + " " + output + " --seed=7 --eos-bias=-3.5 --no-voice-cloning", 0,
       "fenwyn-checkpoint: wrote "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const ToolRun run = run_tool(c.args, dir);
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_THAT(run.output, ::testing::HasSubstr(c.says));
  }
  // The last case wrote a checkpoint without the voice encoder, under its final name only.
  EXPECT_FALSE(fs::exists(dir.path() / "m.safetensors.partial"));
  auto w = weights::load({.full = dir.path() / "m.safetensors"});
  ASSERT_TRUE(w) << w.error().to_string();
  EXPECT_FALSE(w->contains("tovu.encoder.model.0.conv.weight"));
  EXPECT_FALSE(w->contains("flow_lm.speaker_proj_weight"));
  EXPECT_THAT(w->get({1}, "flow_lm.out_eos.bias").value().to_vector().value(),
              ::testing::ElementsAre(-3.5f));
  // The speaking model loads without the voice tensors; only the encoder would need them.
  EXPECT_TRUE(zorv::TTSModel<tensor::Linear>::load(*w, tiny_zorv(), nullptr, {}));
}

// The three outputs have to fit together, so they are read back the way the engine would: the
// written configuration leads to the tokenizer and names the weights, and both must match the
// sizes it states.
TEST(CheckpointTool, WritesAWholeModelForABuiltInLanguage) {
  TempDir dir;
  const fs::path weights = dir.path() / "model.safetensors";
  const fs::path tokenizer = dir.path() / "tokenizer.json";
  const fs::path config = dir.path() / "config.yaml";
  const ToolRun run = run_tool("--language english_2m_2026-10 --output '" + weights.string() +
                                   "' --tokenizer-output '" + tokenizer.string() +
                                   "' --config-output '" + config.string() + "'",
                               dir);
  ASSERT_EQ(run.status, 0) << run.output;
  auto loaded = Config::load(std::nullopt, config.string());
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  const Config& c = loaded->first;
  EXPECT_EQ(c.weights_path, weights.string());
  auto tok = tokenizer::Tokenizer::load(c.flow_lm.lookup_table.n_bins,
                                        c.flow_lm.lookup_table.tokenizer_path,
                                        c.flow_lm.lookup_table.tokenizer);
  ASSERT_TRUE(tok) << tok.error().to_string();
  auto w = weights::load({.full = weights});
  ASSERT_TRUE(w) << w.error().to_string();
  const zorv::TTSConfig z = c.to_zorv(1, c.default_eos_threshold).value();
  EXPECT_TRUE(zorv::TTSModel<tensor::QLinear>::load(*w, z, nullptr, {}));
  // Its own voice encoder (the speaker codec) with the projection to the small backbone.
  auto encoder = zorv::TovuEnc::load(*w, z);
  ASSERT_TRUE(encoder) << encoder.error().to_string();
  // Output size comes first: the projection takes the 32 values of the speaker codec to the
  // backbone's 112.
  EXPECT_EQ(encoder->speaker_proj.weight().shape(), (Shape{112, 32}));
  // Scans the whole directory, so it covers temporary files of the configuration and tokenizer as
  // well as of the weights.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().string().ends_with(".partial")) << entry.path();
  }
}

// The parent directories do not exist, and the tool must report that instead of creating them; the
// final check looks at the topmost missing one, so even a partly created path would show.
TEST(CheckpointTool, AnUnwritableOutputFailsWithoutAFile) {
  TempDir dir;
  const ToolRun run = run_tool(std::string("--config '") + FENWYN_TINY_CONFIG + "' --output '" +
                                   (dir.path() / "no" / "such" / "m.safetensors").string() + "'",
                               dir);
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.output, ::testing::HasSubstr("cannot write"));
  EXPECT_FALSE(fs::exists(dir.path() / "no"));
}

}  // namespace
}  // namespace fenwyn_tts::checkpoint
