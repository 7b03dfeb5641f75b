#include "loader.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace zorv {
namespace {

TEST(RemapKey, Table) {
  struct Case {
    std::string_view name;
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
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, *c.key) << c.name;
    } else {
      EXPECT_FALSE(got.has_value()) << c.name << " -> " << got.value_or("");
    }
  }
}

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
