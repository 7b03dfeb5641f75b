/*
 * Checks how checkpoint tensor names are rewritten or dropped, how literal text replacement treats
 * its own output, and how the optional speaker projection is loaded. The name tests are plain
 * tables of input and expected result. The projection tests put at most one tensor in a memory
 * store, wrap it in a WeightView and let load_speaker_proj work out the shape it wants from a
 * TTSConfig. Its result has two layers, so a failed load and an absent weight are told apart.
 */
#include "loader.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace zorv {
namespace {

TEST(RemapKey, Table) {
  struct Case {
    std::string_view name;
    // No value means the tensor is dropped. An empty string is still a kept name, as the row with
    // two empty strings shows.
    std::optional<std::string_view> key;
  };
  const Case cases[] = {
      {"flow_lm.backbone.layers.0.self_attn.in_proj.weight",
       "flow_lm.transformer.layers.0.self_attn.in_proj.weight"},
      {"tovu.model.decoder.model.0.conv.weight", "tovu.decoder.model.0.conv.weight"},
      {"flow_lm.condition_provider.conditioners.speaker_wavs.output_proj.weight",
       "flow_lm.speaker_proj_weight"},
      {"flow_lm.condition_provider.conditioners.transcript_in_segment.embed.weight",
       "flow_lm.conditioner.embed.weight"},
      {"flow_lm.flow.blocks.0.linear.weight", "flow_lm.flow_net.blocks.0.linear.weight"},
      // Names that need no change pass through.
      {"flow_lm.emb_std", "flow_lm.emb_std"},
      {"flow_lm.condition_provider.conditioners.speaker_wavs.sink",
       "flow_lm.condition_provider.conditioners.speaker_wavs.sink"},
      {"", ""},
      // Replacements apply anywhere in the name, not only at its start.
      {"x.flow_lm.backbone.y", "x.flow_lm.transformer.y"},
      // Every occurrence is replaced...
      {"tovu.model.a.tovu.model.b", "tovu.a.tovu.b"},
      // ...but what a replacement put in is not scanned again: "tovu.model.model.x" holds one
      // occurrence, and its replacement leaves "tovu.model.x".
      {"tovu.model.model.x", "tovu.model.x"},
      // A later rule sees the result of an earlier one.
      {"flow_lm.condition_provider.conditioners.transcript_in_segment.flow_lm.flow.w",
       "flow_lm.conditioner.flow_lm.flow_net.w"},
      // Dropped: training-only weights and quantizer tables, anywhere in the name.
      {"flow_lm.flow.w_s_t.0.weight", std::nullopt},
      {"tovu.model.quantizer.vq.layers.0._codebook.embed", std::nullopt},
      {"tovu.quantizer.logvar_proj.weight", std::nullopt},
      {"flow.w_s_t", std::nullopt},
      // Near misses stay.
      {"tovu.quantizer.output_proj.weight", "tovu.quantizer.output_proj.weight"},
      {"flow_lm.flow_w_s_t", "flow_lm.flow_w_s_t"},
  };
  for (const Case& c : cases) {
    const auto got = remap_key(c.name);
    if (c.key) {
      // Stops the test here on an empty result, because the next line dereferences it.
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, *c.key) << c.name;
    } else {
      EXPECT_FALSE(got.has_value()) << c.name << " -> " << got.value_or("");
    }
  }
}

// Matches are taken left to right over the original text. In "aab" the "ab" at index 1 becomes
// "a", giving "aa". An empty search string matches nothing and returns the text unchanged.
TEST(ReplaceAll, DoesNotRescanInsertedText) {
  struct Case {
    std::string_view text, from, to, expected;
  };
  const Case cases[] = {
      {"aaa", "a", "aa", "aaaaaa"}, {"abab", "ab", "b", "bb"},
      {"aab", "ab", "a", "aa"},  // a rescanning loop would go on to "a"
      {"xyz", "q", "r", "xyz"},     {"xyz", "", "r", "xyz"},
      {"", "a", "b", ""},           {"aaaa", "aa", "a", "aa"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replace_all(c.text, c.from, c.to), c.expected) << c.text << " " << c.from;
  }
}

}  // namespace
}  // namespace zorv

namespace zorv {
namespace {

// Returns a store that holds only the speaker projection, or nothing at all when no shape is
// given. The values count up from 0, so a {4, 6} tensor holds 0 to 23.
std::shared_ptr<tensor::MemoryWeightStore> store_with(std::optional<tensor::Shape> proj_shape) {
  auto store = std::make_shared<tensor::MemoryWeightStore>();
  if (proj_shape) {
    const std::size_t n = *tensor::element_count(*proj_shape);
    std::vector<float> values(n);
    for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<float>(i);
    store->insert("flow_lm.speaker_proj_weight",
                  *tensor::Tensor::from_vector(std::move(values), *proj_shape));
  }
  return store;
}

// The input width is the speaker codec's inner_dim if one is configured, otherwise the main
// codec's inner_dim, otherwise its dimension. The last row sets 5 and 3 together to show that the
// speaker's value wins.
TEST(LoadSpeakerProj, ShapeComesFromTheBackboneAndTheSpeakerCodec) {
  struct Case {
    std::string name;
    std::optional<std::uint64_t> inner_dim;
    std::optional<std::uint64_t> speaker_inner_dim;  // set: a speaker codec is configured
    std::size_t e;
  };
  const Case cases[] = {
      {"main codec dimension", std::nullopt, std::nullopt, 6},
      {"main codec inner_dim", 5, std::nullopt, 5},
      {"speaker codec inner_dim", 5, 3, 3},
  };
  for (const Case& c : cases) {
    TTSConfig config;
    config.flow_lm.d_model = 4;
    config.tovu.dimension = 6;
    config.tovu.inner_dim = c.inner_dim;
    if (c.speaker_inner_dim) {
      // The speaker codec starts as a copy of the main one, so its inner_dim would stay 5 if the
      // next line did not replace it with 3.
      config.speaker_tovu = SpeakerTovuConfig{"speaker", config.tovu};
      config.speaker_tovu->tovu.inner_dim = c.speaker_inner_dim;
    }
    EXPECT_EQ(speaker_latent_dim(config), c.e) << c.name;
    // Weights are stored as [out, in], so d_model comes first and the latent width second.
    const tensor::WeightView vb(store_with(tensor::Shape{4, c.e}));
    auto proj = load_speaker_proj(vb, config);
    ASSERT_TRUE(proj.has_value()) << c.name << ": " << proj.error().to_string();
    // The outer check says the load did not fail; this one says the weight was found.
    ASSERT_TRUE(proj->has_value()) << c.name;
    EXPECT_EQ((*proj)->in_features(), c.e);
    EXPECT_EQ((*proj)->out_features(), 4u);
    EXPECT_FALSE((*proj)->bias().has_value());
  }
}

TEST(LoadSpeakerProj, AbsentIsNothingAndAnotherShapeFails) {
  TTSConfig config;
  config.flow_lm.d_model = 4;
  config.tovu.dimension = 6;
  auto none = load_speaker_proj(tensor::WeightView(store_with(std::nullopt)), config);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // [6, 4] has the same 24 elements as [4, 6], so an element count alone would not catch the swap.
  auto wrong = load_speaker_proj(tensor::WeightView(store_with(tensor::Shape{6, 4})), config);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().to_string(),
            "tensor flow_lm.speaker_proj_weight has shape [6, 4], expected [4, 6]");
}

}  // namespace
}  // namespace zorv
