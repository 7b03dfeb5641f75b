/*
 * Checks the SEANet encoder and decoder stacks from the outside: which weights a load asks for and
 * in what order, which configurations it refuses, and whether streaming in pieces reproduces a
 * single call. Loads run against a recording store of random values, so a test can read back the
 * requested keys and shapes without a checkpoint. The streaming tests keep one loaded network and
 * give each run a fresh state from init_state; that state goes through successive forward calls,
 * which must follow the order of the signal.
 */
#include "seanet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec_fixtures.h"
#include "tensor/ops.h"
#include "tensor_fixtures.h"

namespace zorv {
namespace {

using tensor::RecordingWeightStore;
using tensor::Tensor;
using tensor::WeightView;
using testing::expect_near;
using testing::random_tensor;

// The layers a load asked for, one word per index below "p.model": "4" a convolution, "4t" a
// transposed one, "4b" a residual block (block.1 then block.3, each with weight and bias).
std::string layer_plan(const std::vector<RecordingWeightStore::Request>& requests) {
  // Weight and bias of one layer give the same word, and a run of equal words is written once, so
  // the four requests from block.1.conv.weight to block.3.conv.bias under index 1 become a single
  // "1b". The plan keeps the order of the requests.
  std::string plan;
  std::string last;
  for (const auto& r : requests) {
    // The prefix is cut off by its length and not compared, so a key has to start with "p.model."
    // for its index to be read correctly.
    std::string key = r.key.substr(std::string("p.model.").size());
    const std::string index = key.substr(0, key.find('.'));
    const std::string rest = key.substr(index.size());
    std::string word;
    if (rest == ".conv.weight" || rest == ".conv.bias") {
      word = index;
    } else if (rest == ".convtr.weight" || rest == ".convtr.bias") {
      word = index + "t";
    } else if (rest.starts_with(".block.1.conv.") || rest.starts_with(".block.3.conv.")) {
      word = index + "b";
    } else {
      // An unexpected key goes into the plan with a question mark, so the comparison fails and
      // shows the key instead of hiding it.
      word = "?" + key;
    }
    if (word != last) plan += (plan.empty() ? "" : " ") + word;
    last = word;
  }
  return plan;
}

// Numbers missing from a plan are indices that load no weights but still count. With ratios 6, 5,
// 4 and one residual block the encoder goes from 1b to 3 because 2 is such a gap; the decoder has
// its gap before the transposed convolution, so 2t is followed directly by 3b. The indices are
// part of the weight keys, so a shift by one would look up other tensors.
TEST(SEANet, WeightKeyNumbering) {
  struct Case {
    std::vector<std::uint64_t> ratios;
    std::uint64_t residual_layers;
    const char* encoder;
    const char* decoder;
  };
  const Case cases[] = {
      {{6, 5, 4}, 1, "0 1b 3 4b 6 7b 9 11", "0 2t 3b 5t 6b 8t 9b 11"},
      {{6, 5, 4}, 0, "0 2 4 6 8", "0 2t 4t 6t 8"},
      {{6, 5, 4}, 2, "0 1b 2b 4 5b 6b 8 9b 10b 12 14", "0 2t 3b 4b 6t 7b 8b 10t 11b 12b 14"},
      {{}, 1, "0 2", "0 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.ratios.size() << " ratios, " << c.residual_layers << " residual blocks");
    tovu::TovuConfig config = testing::english_codec();
    config.ratios = c.ratios;
    config.n_residual_layers = c.residual_layers;
    config.n_filters = 4;  // the numbering does not depend on the widths
    config.dimension = 16;
    // A fresh store for each load keeps the encoder's requests out of the decoder's plan.
    auto enc_store = testing::random_store();
    auto enc = SEANetEncoder::load(WeightView(enc_store, "p"), config);
    ASSERT_TRUE(enc.has_value()) << enc.error().to_string();
    EXPECT_EQ(layer_plan(enc_store->requests()), c.encoder);
    auto dec_store = testing::random_store();
    auto dec = SEANetDecoder::load(WeightView(dec_store, "p"), config);
    ASSERT_TRUE(dec.has_value()) << dec.error().to_string();
    EXPECT_EQ(layer_plan(dec_store->requests()), c.decoder);
  }
}

// Convolution weights are (out, in, kernel) but transposed ones are (in, out, kernel): the
// decoder's {512, 256, 12} goes with a bias of 256. Each resampling kernel is twice its ratio, so
// 4, 5, 6 give 8, 10, 12. A residual block halves its width inside, 64 to 32 and back.
TEST(SEANet, ChannelPlanOfTheBuiltInSizes) {
  auto enc_store = testing::random_store();
  ASSERT_TRUE(SEANetEncoder::load(WeightView(enc_store, "p"), testing::english_codec()));
  auto dec_store = testing::random_store();
  ASSERT_TRUE(SEANetDecoder::load(WeightView(dec_store, "p"), testing::english_codec()));
  // A key that was not requested yields an empty shape, so the comparison that uses it fails.
  auto shape_of = [](const std::shared_ptr<RecordingWeightStore>& store, const std::string& key) {
    for (const auto& r : store->requests()) {
      if (r.key == key) return r.shape;
    }
    return tensor::Shape{};
  };
  using S = tensor::Shape;
  // Encoder: 1 -> 64, then downsampling by 4, 5, 6 while doubling, then 512 -> 512.
  EXPECT_EQ(shape_of(enc_store, "p.model.0.conv.weight"), (S{64, 1, 7}));
  EXPECT_EQ(shape_of(enc_store, "p.model.1.block.1.conv.weight"), (S{32, 64, 3}));
  EXPECT_EQ(shape_of(enc_store, "p.model.1.block.3.conv.weight"), (S{64, 32, 1}));
  EXPECT_EQ(shape_of(enc_store, "p.model.3.conv.weight"), (S{128, 64, 8}));
  EXPECT_EQ(shape_of(enc_store, "p.model.6.conv.weight"), (S{256, 128, 10}));
  EXPECT_EQ(shape_of(enc_store, "p.model.9.conv.weight"), (S{512, 256, 12}));
  EXPECT_EQ(shape_of(enc_store, "p.model.11.conv.weight"), (S{512, 512, 3}));
  // Decoder: 512 -> 512, then upsampling by 6, 5, 4 while halving, then 64 -> 1.
  EXPECT_EQ(shape_of(dec_store, "p.model.0.conv.weight"), (S{512, 512, 7}));
  EXPECT_EQ(shape_of(dec_store, "p.model.2.convtr.weight"), (S{512, 256, 12}));
  EXPECT_EQ(shape_of(dec_store, "p.model.2.convtr.bias"), (S{256}));
  EXPECT_EQ(shape_of(dec_store, "p.model.3.block.1.conv.weight"), (S{128, 256, 3}));
  EXPECT_EQ(shape_of(dec_store, "p.model.3.block.1.conv.bias"), (S{128}));
  EXPECT_EQ(shape_of(dec_store, "p.model.5.convtr.weight"), (S{256, 128, 10}));
  EXPECT_EQ(shape_of(dec_store, "p.model.8.convtr.weight"), (S{128, 64, 8}));
  EXPECT_EQ(shape_of(dec_store, "p.model.11.conv.weight"), (S{1, 64, 3}));
}

// Residual block i has dilation base^i in its first convolution: 3^0 = 1, 3^1 = 3, 3^2 = 9. The
// second convolution stays at 1 even in the last block.
TEST(SEANet, ResidualDilationsGrowByTheBase) {
  tovu::TovuConfig config = testing::english_codec();
  config.n_residual_layers = 3;
  config.dilation_base = 3;
  config.n_filters = 4;
  config.dimension = 16;
  auto dec = SEANetDecoder::load(WeightView(testing::random_store(), "p"), config).value();
  for (const DecoderLayer& layer : dec.layers) {
    ASSERT_EQ(layer.residuals.size(), 3u);
    EXPECT_EQ(layer.residuals[0].block[0].dilation(), 1u);
    EXPECT_EQ(layer.residuals[1].block[0].dilation(), 3u);
    EXPECT_EQ(layer.residuals[2].block[0].dilation(), 9u);
    EXPECT_EQ(layer.residuals[2].block[1].dilation(), 1u);
  }
}

// The hidden width is 64 / compress in integer division: 64 gives 1 and 3 gives 21. A compress of
// 65 would leave 0 channels, hence the upper limit, and 0 would be the divisor itself.
TEST(SEANet, CompressMustLieWithinTheBlockWidth) {
  struct Case {
    std::uint64_t compress;
    const char* message;  // empty: loads
    std::size_t hidden;
  };
  const Case cases[] = {
      {0, "the config's SEANet compress is 0; it must be from 1 to 64", 0},
      {65, "the config's SEANet compress is 65; it must be from 1 to 64", 0},
      {64, "", 1},
      {3, "", 21},  // rounded down
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.compress);
    auto store = testing::random_store();
    auto block = SEANetResnetBlock::load(WeightView(store, "b"), 64, {3, 1}, {1, 1}, c.compress);
    if (*c.message) {
      ASSERT_FALSE(block.has_value());
      EXPECT_EQ(block.error().to_string(), c.message);
      EXPECT_TRUE(store->requests().empty());
    } else {
      ASSERT_TRUE(block.has_value()) << block.error().to_string();
      EXPECT_EQ(store->requests()[0].shape, (tensor::Shape{c.hidden, 64, 3}));
    }
  }
  // In a stack the narrowest residual width (n_filters) bounds compress.
  tovu::TovuConfig config = testing::english_codec();
  // The wider stages of 128 and 256 could take 65, but the first one has 64 channels, so the whole
  // stack is refused with the same bound as the single block above.
  config.compress = 65;
  auto enc = SEANetEncoder::load(WeightView(testing::random_store(), "p"), config);
  ASSERT_FALSE(enc.has_value());
  EXPECT_EQ(enc.error().to_string(), "the config's SEANet compress is 65; it must be from 1 to 64");
}

TEST(SEANet, RatioOfZeroIsRefusedBeforeReading) {
  tovu::TovuConfig config = testing::english_codec();
  config.ratios = {6, 0, 4};
  // The encoder is loaded in the first pass and the decoder in the second; both must give the same
  // message.
  for (int decoder = 0; decoder < 2; ++decoder) {
    auto store = testing::random_store();
    const WeightView vb(store, "p");
    const auto error =
        decoder ? SEANetDecoder::load(vb, config).error() : SEANetEncoder::load(vb, config).error();
    EXPECT_EQ(error.to_string(),
              "the config's SEANet ratios [6, 0, 4] hold a 0; every ratio must be at least 1");
    EXPECT_TRUE(store->requests().empty());
  }
  // The hop is the product of the ratios: 6 * 5 * 4 = 120, and 1 for an empty list. 2^40 * 2^30 =
  // 2^70 does not fit in 64 bits and must come back as an error, not as a wrapped number.
  EXPECT_EQ(seanet_hop({6, 5, 4}).value(), 120u);
  EXPECT_EQ(seanet_hop({}).value(), 1u);
  EXPECT_FALSE(seanet_hop({std::uint64_t{1} << 40, std::uint64_t{1} << 30}).has_value());
}

TEST(SEANet, DecoderOnePositionPerCallEqualsAllAtOnce) {
  const tovu::TovuConfig config = testing::small_codec();  // hop 6
  const auto dec = SEANetDecoder::load(WeightView(testing::random_store(), "p"), config).value();
  const Tensor x = random_tensor({1, 8, 9}, 21);

  auto whole_state = dec.init_state(1).value();
  const Tensor whole = dec.forward(x, whole_state).value();
  ASSERT_EQ(whole.shape(), (tensor::Shape{1, 1, 54}));

  // This run needs its own fresh state: whole_state already stands after the ninth position and
  // would continue from there.
  auto state = dec.init_state(1).value();
  std::vector<Tensor> parts;
  for (std::size_t t = 0; t < 9; ++t) {
    auto y = dec.forward(x.narrow(2, t, 1).value(), state);
    ASSERT_TRUE(y.has_value()) << y.error().to_string();
    EXPECT_EQ(y->shape(), (tensor::Shape{1, 1, 6}));
    parts.push_back(*y);
  }
  expect_near(tensor::cat(parts, 2).value(), whole);
}

// The pieces 6, 18, 12 and 24 are multiples of the hop and add up to 60, so they yield 1, 3, 2 and
// 4 positions, ten together. The batch of 2 also checks that the state keeps its rows apart.
TEST(SEANet, EncoderInPiecesOfTheHopEqualsOneCall) {
  const tovu::TovuConfig config = testing::small_codec();  // hop 6
  const auto enc = SEANetEncoder::load(WeightView(testing::random_store(), "p"), config).value();
  const Tensor x = random_tensor({2, 1, 60}, 22);

  auto whole_state = enc.init_state(2).value();
  const Tensor whole = enc.forward(x, whole_state).value();
  ASSERT_EQ(whole.shape(), (tensor::Shape{2, 8, 10}));

  auto state = enc.init_state(2).value();
  std::vector<Tensor> parts;
  std::size_t at = 0;
  for (std::size_t len : {6, 18, 12, 24}) {
    parts.push_back(enc.forward(x.narrow(2, at, len).value(), state).value());
    at += len;
  }
  expect_near(tensor::cat(parts, 2).value(), whole);
}

}  // namespace
}  // namespace zorv
