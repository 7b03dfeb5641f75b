/*
 * Checks the Tovu codec from configuration to audio and back. The rate tests derive hop, SEANet
 * rate and resampling stride from a configuration; the decoder and encoder tests then confirm that
 * these numbers decide which weights are loaded and how many samples or frames come out. Decoding
 * is a stream whose state the caller keeps between steps, while encoding takes a whole signal,
 * pads it to full frames and keeps nothing. Smaller tests pin the quantizer projection and the
 * choice of GELU form. Weights come from recording stores of random values, or from a memory store
 * where exact numbers matter.
 */
#include "tovu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "codec_fixtures.h"
#include "tensor/ops.h"
#include "tensor_fixtures.h"
#include "transformer.h"

namespace zorv::tovu {
namespace {

using tensor::RecordingWeightStore;
using tensor::Tensor;
using tensor::WeightView;
using zorv::testing::english_codec;
using zorv::testing::expect_near;
using zorv::testing::random_store;
using zorv::testing::random_tensor;
using zorv::testing::small_codec;

// The view takes over this copy of the pointer, while the caller's own copy stays valid, which is
// how a test can still read store->requests() after a load.
WeightView codec_view(std::shared_ptr<const tensor::WeightStore> store) {
  return WeightView(std::move(store), "tovu");
}

// The first request for the key decides: a missing key and a key asked for with another shape both
// give false.
bool requested(const RecordingWeightStore& store, const std::string& key, tensor::Shape shape) {
  for (const auto& r : store.requests()) {
    if (r.key == key) return r.shape == shape;
  }
  return false;
}

// ---- rates ----

TEST(CodecRates, DerivedFromTheConfiguration) {
  // The SEANet rate is sample_rate / hop, here 24000 / 120 = 200, and the stride is that rate over
  // frame_rate, cut to an integer: 200 / 12.5 = 16, 200 / 7 = 28.57 becomes 28. Whether to
  // resample is a separate decision from the stride, since 199.98 resamples with a stride of 1.
  struct Case {
    double frame_rate;
    std::vector<std::uint64_t> ratios;
    bool resample;
    std::uint64_t stride;
  };
  const Case cases[] = {
      {12.5, {6, 5, 4}, true, 16},     // built in: 200 per second, 16 steps per frame
      {200.0, {6, 5, 4}, false, 1},    // the SEANet rate itself
      {200.005, {6, 5, 4}, false, 1},  // within 0.01 counts as equal
      {199.98, {6, 5, 4}, true, 1},    // 0.02 away resamples; 1.0001 truncates to 1
      {7.0, {6, 5, 4}, true, 28},      // 28.57 truncates
      {24000.0, {}, false, 1},         // no ratios: hop 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame_rate);
    TovuConfig config = english_codec();
    config.frame_rate = c.frame_rate;
    config.ratios = c.ratios;
    auto rates = codec_rates(config);
    ASSERT_TRUE(rates.has_value()) << rates.error().to_string();
    EXPECT_EQ(rates->resample, c.resample);
    EXPECT_EQ(rates->stride, c.stride);
  }
  const CodecRates builtin = codec_rates(english_codec()).value();
  EXPECT_EQ(builtin.hop, 120u);
  EXPECT_EQ(builtin.seanet_rate, 200.0);
}

// Each case breaks one step of the derivation. 200.02 lies more than 0.01 above 200, so it does
// not count as equal, and its stride of 0.9999 would truncate to 0. With 1e-300 the stride of
// about 2e302 is still a finite double but far beyond a 64-bit integer. The messages print the
// computed values, so a change in the order of the arithmetic can change their last digits.
TEST(CodecRates, RefusesRatesTheArithmeticCannotTake) {
  struct Case {
    double frame_rate;
    std::vector<std::uint64_t> ratios;
    std::uint64_t sample_rate;
    const char* message;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {12.5,
       {6, 0, 4},
       24000,
       "the config's SEANet ratios [6, 0, 4] hold a 0; every ratio must be at least 1"},
      {0.0, {6, 5, 4}, 24000, "the config's Tovu frame_rate 0 must be a finite number above 0"},
      {-12.5,
       {6, 5, 4},
       24000,
       "the config's Tovu frame_rate -12.5 must be a finite number above 0"},
      {inf, {6, 5, 4}, 24000, "the config's Tovu frame_rate inf must be a finite number above 0"},
      {std::nan(""),
       {6, 5, 4},
       24000,
       "the config's Tovu frame_rate nan must be a finite number above 0"},
      {200.02,
       {6, 5, 4},
       24000,
       "the config's Tovu frame_rate 200.02 is above its SEANet rate 200 (sample_rate 24000 over "
       "a hop of 120): the resampling stride 0.9999000099990001 must be at least 1"},
      {12.5,
       {6, 5, 4},
       0,
       "the config's Tovu frame_rate 12.5 is above its SEANet rate 0 (sample_rate 0 over a hop of "
       "120): the resampling stride 0 must be at least 1"},
      {1e-300,
       {6, 5, 4},
       24000,
       "the config's Tovu frame_rate 1e-300 is too far below its SEANet rate 200: a resampling "
       "stride of 1.9999999999999998e+302 is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TovuConfig config = english_codec();
    config.frame_rate = c.frame_rate;
    config.ratios = c.ratios;
    config.sample_rate = c.sample_rate;
    auto rates = codec_rates(config);
    ASSERT_FALSE(rates.has_value());
    EXPECT_EQ(rates.error().to_string(), c.message);
    // Both codec loads refuse it before reading a single weight.
    auto store = random_store();
    // Decoder and encoder share one store, so the single check for an empty request list after
    // both loads covers them together.
    auto dec = TovuDecoder::load(codec_view(store), config);
    ASSERT_FALSE(dec.has_value());
    EXPECT_EQ(dec.error().to_string(), c.message);
    auto enc = TovuEncoder::load(codec_view(store), config);
    ASSERT_FALSE(enc.has_value());
    EXPECT_EQ(enc.error().to_string(), c.message);
    EXPECT_TRUE(store->requests().empty());
  }
}

// ---- decoder ----

TEST(TovuDecoder, BuiltInSizesDecodeOneFrameTo1920Samples) {
  // One frame is 16 SEANet steps of 120 samples, 1920 in all. The upsampling kernel is 32, twice
  // the stride, and its weight shape {512, 1, 32} shows one filter per channel.
  auto store = random_store();
  const TovuDecoder dec = TovuDecoder::load(codec_view(store), english_codec()).value();
  EXPECT_TRUE(requested(*store, "tovu.decoder.model.0.conv.weight", {512, 512, 7}));
  EXPECT_TRUE(requested(*store, "tovu.quantizer.output_proj.weight", {512, 32, 1}));
  EXPECT_TRUE(requested(*store, "tovu.decoder_transformer.transformer.layers.1.linear1.weight",
                        {2048, 512}));
  EXPECT_TRUE(requested(*store, "tovu.upsample.convtr.weight", {512, 1, 32}));
  EXPECT_EQ(dec.samples_per_frame(), 1920u);

  auto state = dec.init_state().value();
  ASSERT_TRUE(state.upsample.has_value());
  // The tail kept between calls is kernel minus stride, 32 - 16 = 16 positions for each of the 512
  // channels.
  EXPECT_EQ(state.upsample->partial.shape(), (tensor::Shape{1, 512, 16}));
  // A decoding step takes latents of the inner width 512, so the 32 quantizer channels have to go
  // through output_proj first. The second step feeds 512 random channels directly and continues
  // the same state.
  const Tensor latents = dec.quantizer.output_proj(random_tensor({1, 32, 1}, 1)).value();
  auto one = dec.decode_from_latent_step(latents, state);
  ASSERT_TRUE(one.has_value()) << one.error().to_string();
  EXPECT_EQ(one->shape(), (tensor::Shape{1, 1, 1920}));
  auto two = dec.decode_from_latent_step(random_tensor({1, 512, 2}, 2), state);
  ASSERT_TRUE(two.has_value()) << two.error().to_string();
  EXPECT_EQ(two->shape(), (tensor::Shape{1, 1, 3840}));
}

TEST(TovuDecoder, OneFramePerCallEqualsAllFramesAtOnce) {
  // Small sizes, with an attention window (6 SEANet positions) shorter than the run (10 frames of
  // 4 positions), so trimming takes part.
  const TovuDecoder dec = TovuDecoder::load(codec_view(random_store()), small_codec()).value();
  // The hop of 6 times the stride of 4 gives 24 samples per frame, so 10 frames make 240 samples
  // and 40 attention positions against a window of 6.
  ASSERT_EQ(dec.samples_per_frame(), 24u);
  const Tensor latents = random_tensor({1, 8, 10}, 5);

  auto whole_state = dec.init_state().value();
  const Tensor whole = dec.decode_from_latent_step(latents, whole_state).value();
  ASSERT_EQ(whole.shape(), (tensor::Shape{1, 1, 240}));

  // With 3 frames per call the run is split into 3, 3, 3 and 1, so the last call is shorter than
  // the others. Each split starts from a fresh state and must match the single call.
  for (std::size_t per_call : {1, 3}) {
    SCOPED_TRACE(per_call);
    auto state = dec.init_state().value();
    std::vector<Tensor> parts;
    for (std::size_t f = 0; f < 10; f += per_call) {
      const std::size_t n = std::min<std::size_t>(per_call, 10 - f);
      auto y = dec.decode_from_latent_step(latents.narrow(2, f, n).value(), state);
      ASSERT_TRUE(y.has_value()) << y.error().to_string();
      parts.push_back(*y);
    }
    expect_near(tensor::cat(parts, 2).value(), whole);
  }
}

// At equal rates there is no upsampling layer, no request for its weights and no state for it.
// Each latent frame is then one SEANet position of 6 samples, so 3 frames give 18.
TEST(TovuDecoder, WithoutResamplingAFrameIsOneHop) {
  TovuConfig config = small_codec();
  config.frame_rate = 100.0;  // the SEANet rate: 600 / 6
  auto store = random_store();
  const TovuDecoder dec = TovuDecoder::load(codec_view(store), config).value();
  EXPECT_FALSE(dec.upsample.has_value());
  for (const auto& r : store->requests()) EXPECT_FALSE(r.key.starts_with("tovu.upsample")) << r.key;
  auto state = dec.init_state().value();
  EXPECT_FALSE(state.upsample.has_value());
  EXPECT_EQ(dec.decode_from_latent_step(random_tensor({1, 8, 3}, 1), state).value().shape(),
            (tensor::Shape{1, 1, 18}));
}

// Zero frames is an error here and not an empty result; the message repeats the shape that was
// passed.
TEST(TovuDecoder, RefusesAStepWithoutFrames) {
  const TovuDecoder dec = TovuDecoder::load(codec_view(random_store()), small_codec()).value();
  auto state = dec.init_state().value();
  auto r = dec.decode_from_latent_step(Tensor::zeros({1, 8, 0}).value(), state);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "a Tovu decoding step takes latents (1, channels, frames) of at least one frame, not "
            "[1, 8, 0]");
}

// ---- quantizer ----

TEST(DummyQuantizer, BiasIsUsedOnlyWhenTheCheckpointHasIt) {
  // weight (2, 3, 1): out[o][f] = sum_c w[o][c] * x[c][f] (+ b[o]).
  const std::vector<float> w{1, 2, 3, -1, 0, 1};
  const std::vector<float> x{1, 2, 3, 4, 5, 6};  // (1, 3, 2)
  // Row 0 of the weight over frame 0 gives 1*1 + 2*3 + 3*5 = 22, and the four results are 22, 28,
  // 4, 4. The output is stored channel by channel, so the first two values are channel 0 at both
  // frames, which is why the bias 10 is added to entries 0 and 1 and 20 to entries 2 and 3.
  const std::vector<float> plain{1 * 1 + 2 * 3 + 3 * 5, 1 * 2 + 2 * 4 + 3 * 6, -1 + 5, -2 + 6};
  for (bool with_bias : {false, true}) {
    SCOPED_TRACE(with_bias);
    auto store = std::make_shared<tensor::MemoryWeightStore>();
    store->insert("tovu.quantizer.output_proj.weight", Tensor::from_data(w, {2, 3, 1}).value());
    if (with_bias) {
      store->insert("tovu.quantizer.output_proj.bias",
                    Tensor::from_data(std::vector<float>{10, 20}, {2}).value());
    }
    const DummyQuantizer q = DummyQuantizer::load(codec_view(store).sub("quantizer"), 3, 2).value();
    EXPECT_EQ(q.bias.has_value(), with_bias);
    const Tensor out = q.output_proj(Tensor::from_data(x, {1, 3, 2}).value()).value();
    std::vector<float> expected = plain;
    if (with_bias) {
      expected[0] += 10, expected[1] += 10, expected[2] += 20, expected[3] += 20;
    }
    EXPECT_EQ(out.shape(), (tensor::Shape{1, 2, 2}));
    // Exact comparison works because these are small integers, which float represents without
    // rounding.
    EXPECT_EQ(zorv::testing::values(out), expected);
  }
  // A bias of another shape fails the load.
  auto store = std::make_shared<tensor::MemoryWeightStore>();
  store->insert("q.output_proj.weight", Tensor::from_data(w, {2, 3, 1}).value());
  // The bias must have one value per output channel, so {2}. A bias of {3} is present but does not
  // fit, and that must be an error, not treated as a checkpoint without bias.
  store->insert("q.output_proj.bias", Tensor::zeros({3}).value());
  EXPECT_FALSE(DummyQuantizer::load(WeightView(store, "q"), 3, 2).has_value());
}

// ---- GELU ----

TEST(CodecGelu, TheConfigurationChoosesTheFormOfBothTransformers) {
  struct Case {
    std::optional<Gelu> configured;
    Gelu expected;
  };
  // An unset option means the erf form. Decoder and encoder are both loaded because each has its
  // own transformer that must receive the setting.
  const Case cases[] = {
      {Gelu::Tanh, Gelu::Tanh}, {Gelu::Erf, Gelu::Erf}, {std::nullopt, Gelu::Erf}};
  for (const Case& c : cases) {
    TovuConfig config = small_codec();
    config.gelu = c.configured;
    const auto dec = TovuDecoder::load(codec_view(random_store()), config).value();
    const auto enc = TovuEncoder::load(codec_view(random_store()), config).value();
    for (const auto& layer : dec.transformer.transformer.layers) EXPECT_EQ(layer.gelu, c.expected);
    for (const auto& layer : enc.transformer.transformer.layers) EXPECT_EQ(layer.gelu, c.expected);
  }
}

TEST(CodecGelu, TanhFormStaysCloseToTheErfForm) {
  std::vector<float> xs;
  // The grid has 1601 points from -8 to 8 in steps of 0.01, with x = (index - 800) / 100, so index
  // 900 is x = 1.
  for (int i = -800; i <= 800; ++i) xs.push_back(static_cast<float>(i) / 100.0f);
  const Tensor x = Tensor::from_data(xs, {xs.size()}).value();
  const std::vector<float> approx = zorv::testing::values(gelu_tanh(x).value());
  const std::vector<float> exact = zorv::testing::values(tensor::gelu_erf(x).value());
  float worst = 0.0f;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    worst = std::max(worst, std::fabs(approx[i] - exact[i]));
  }
  // The tanh approximation is within about 5e-4 of the exact form, and is not the same function.
  EXPECT_LT(worst, 1e-3f);
  // The lower bound matters as much as the upper one: if one function simply called the other, the
  // worst difference would be 0.
  EXPECT_GT(worst, 1e-5f);
  EXPECT_NEAR(approx[900], 0.8412f, 1e-4f);  // x = 1
  EXPECT_EQ(approx[800], 0.0f);              // x = 0
}

// ---- encoder ----

TEST(TovuEncoder, BuiltInSizesPadToWholeFrames) {
  // The padded length is the next multiple of 1920, so 1 and 1920 samples both give one frame and
  // 1921 gives two. The downsampling weight {32, 512, 32} narrows 512 channels to the latent width
  // of 32 with a kernel of twice the stride 16; the attention projection has 3 * 512 = 1536 rows.
  auto store = random_store();
  const TovuEncoder enc = TovuEncoder::load(codec_view(store), english_codec()).value();
  EXPECT_TRUE(requested(*store, "tovu.encoder.model.0.conv.weight", {64, 1, 7}));
  EXPECT_TRUE(requested(*store,
                        "tovu.encoder_transformer.transformer.layers.0.self_attn."
                        "in_proj.weight",
                        {1536, 512}));
  EXPECT_TRUE(requested(*store, "tovu.downsample.conv.weight", {32, 512, 32}));
  EXPECT_EQ(enc.frame_size, 1920u);
  EXPECT_EQ(enc.latent_dim(), 32u);
  struct Case {
    std::size_t samples, frames;
  };
  for (const Case c : {Case{1, 1}, Case{1920, 1}, Case{1921, 2}}) {
    SCOPED_TRACE(c.samples);
    auto latents = enc.encode_to_latent(random_tensor({1, 1, c.samples}, 9, 0.5f));
    ASSERT_TRUE(latents.has_value()) << latents.error().to_string();
    EXPECT_EQ(latents->shape(), (tensor::Shape{1, 32, c.frames}));
  }
}

TEST(TovuEncoder, PiecesGiveTheResultOfOneCallOverThePaddedSignal) {
  const TovuConfig config = small_codec();  // 24 samples per frame, 4 SEANet steps per frame
  const TovuEncoder enc = TovuEncoder::load(codec_view(random_store()), config).value();
  // Long enough for several pieces of the encoder's loop, and not a whole number of frames.
  for (std::size_t n : {50, 9001}) {
    SCOPED_TRACE(n);
    const Tensor audio = random_tensor({2, 1, n}, 13, 0.5f);
    // This rounds up to whole frames: 50 samples give 73 / 24 = 3 frames, and 9001, one sample
    // past 375 frames, gives 376.
    const std::size_t frames = (n + 23) / 24;

    // The reference: one call of each stack over the zero-padded signal.
    Tensor padded = Tensor::zeros({2, 1, frames * 24}).value();
    // Writing the audio at offset 0 leaves the zeros at the end, so the padding follows the
    // signal. Zeros in front would shift the frames against those of encode_to_latent.
    ASSERT_TRUE(padded.write_slice(2, 0, audio).has_value());
    auto seanet_state = enc.seanet.init_state(2).value();
    const Tensor features = enc.seanet.forward(padded, seanet_state).value();
    auto transformer_state = enc.transformer.init_state(2).value();
    const Tensor mixed = enc.transformer.forward(features, transformer_state).value().at(0);
    // The reference runs the downsampling over all features at once and without state, so it has
    // no piece boundaries that could hide a mistake in how the encoder joins its pieces.
    const Tensor expected = enc.downsample->forward_no_state(mixed).value();
    ASSERT_EQ(expected.shape(), (tensor::Shape{2, 4, frames}));

    const Tensor latents = enc.encode_to_latent(audio).value();
    expect_near(latents, expected, 1e-4f);
  }
  // Nothing survives a call.
  const Tensor audio = random_tensor({1, 1, 100}, 14, 0.5f);
  // The two results are compared exactly: a leftover state from the first call would change the
  // second.
  EXPECT_EQ(zorv::testing::values(enc.encode_to_latent(audio).value()),
            zorv::testing::values(enc.encode_to_latent(audio).value()));
}

TEST(TovuEncoder, Refusals) {
  const TovuEncoder enc = TovuEncoder::load(codec_view(random_store()), small_codec()).value();
  auto empty = enc.encode_to_latent(Tensor::zeros({1, 1, 0}).value());
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().to_string(), "cannot encode an empty signal: it has no samples");
  EXPECT_FALSE(enc.encode_to_latent(Tensor::zeros({1, 24}).value()).has_value());

  // Without resampling the latent width cannot change.
  TovuConfig config = english_codec();
  // A frame rate of 200 equals the SEANet rate, so there is no downsampling layer that could
  // narrow 512 channels to the configured inner width of 32. The load is refused before it reads
  // weights.
  config.frame_rate = 200.0;
  auto store = random_store();
  auto refused = TovuEncoder::load(codec_view(store), config);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "a Tovu inner_dim needs a downsampling, which this frame rate does not have");
  EXPECT_TRUE(store->requests().empty());
  // With inner_dim equal to dimension there is nothing to narrow, so the same frame rate loads and
  // latent_dim is 512. The 4 filters just make the SEANet stack small.
  config.inner_dim = 512;
  config.n_filters = 4;
  config.dimension = 512;
  auto same = TovuEncoder::load(codec_view(random_store()), config);
  ASSERT_TRUE(same.has_value()) << same.error().to_string();
  EXPECT_FALSE(same->downsample.has_value());
  EXPECT_EQ(same->latent_dim(), 512u);

  // A channel-wise downsampling keeps the width.
  config = small_codec();
  // The small configuration asks for 4 latent channels from 8, which one filter per channel cannot
  // deliver, so the combination must be refused.
  config.downsample_channel_wise = true;
  auto channel_wise = TovuEncoder::load(codec_view(random_store()), config);
  ASSERT_FALSE(channel_wise.has_value());
  EXPECT_EQ(channel_wise.error().to_string(), "a channel-wise downsampling keeps its 8 channels");
}

}  // namespace
}  // namespace zorv::tovu
