/*
 * Checks how a Config is mapped to the zorv form, both as a JSON tree from to_zorv_json and as the
 * typed struct from to_zorv. Each test starts from built-in configurations loaded by name, and
 * some then overwrite a field to reach an edge case. The first tests pin literal values for chosen
 * configurations, and the last one compares the typed result with its source Config for the whole
 * built-in table.
 */
#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config.h"

namespace fenwyn_tts {
namespace {

using Json = nlohmann::json;

// The name goes into the failure message because many tests share this helper. The loaded value is
// a pair, and its first half is the configuration.
Config builtin(const char* name) {
  auto loaded = Config::load(name, std::nullopt);
  EXPECT_TRUE(loaded) << name;
  return loaded->first;
}

TEST(ToZorv, EnglishTree) {
  Json got = builtin("english").to_zorv_json(1, -4.0f);
  // Comparing whole objects also catches missing and extra keys, so the null entries matter: an
  // unset optional such as z_dim must be present as null, not left out. lsd_decode_steps and
  // eos_threshold are the two call arguments, 1 and -4.
  Json expected = R"({
    "flow_lm": {"d_model": 1024, "num_heads": 16, "num_layers": 6, "dim_feedforward": 4096,
                "max_period": 10000.0, "n_bins": 4000, "lut_dim": 1024, "flow_dim": 512,
                "flow_depth": 6, "ldim": 32, "flow_type": "lsd", "z_dim": null,
                "attn_dim": null, "num_kv_heads": null, "lut_rank": null},
    "tovu": {"channels": 1, "sample_rate": 24000, "frame_rate": 12.5, "dimension": 512,
             "quantizer_dimension": 32, "quantizer_output_dimension": 512, "n_filters": 64,
             "n_residual_layers": 1, "ratios": [6, 5, 4], "kernel_size": 7,
             "last_kernel_size": 3, "residual_kernel_size": 3, "dilation_base": 2,
             "compress": 2, "transformer_d_model": 512, "transformer_num_heads": 8,
             "transformer_num_layers": 2, "transformer_layer_scale": 0.01,
             "transformer_context": 249, "transformer_max_period": 10000.0,
             "transformer_dim_feedforward": 2048, "downsample_channel_wise": false,
             "inner_dim": 32},
    "lsd_decode_steps": 1,
    "eos_threshold": -4.0,
    "model_id": null,
    "prefix_sinks": {"speaker_wavs": {}},
    "cfg_null_audio_empty": true
  })"_json;
  // JSON equality compares numbers by value across kinds, so 10000 would equal 10000.0. That is
  // why the number kinds are checked separately below.
  EXPECT_EQ(got, expected) << got.dump(2);
  // Counts are unsigned integers in the tree, floats are floats.
  EXPECT_TRUE(got["flow_lm"]["d_model"].is_number_unsigned());
  EXPECT_TRUE(got["flow_lm"]["max_period"].is_number_float());
}

// When the decoder has its own, smaller network, "tovu" describes that decoder, while
// "speaker_tovu" carries the full-size encoder settings: dimension 128 against 512, and 24 filters
// against 64.
TEST(ToZorv, SmallDecoderKeepsTheEncoderSideForVoicePrompts) {
  Json got = builtin("english_2m_2026-10").to_zorv_json(1, -1.0f);
  const Json& lm = got["flow_lm"];
  EXPECT_EQ(lm["dim_feedforward"], 96);  // given, not 112 × 1
  EXPECT_EQ(lm["attn_dim"], 192);
  EXPECT_EQ(lm["num_kv_heads"], 1);
  EXPECT_EQ(lm["lut_rank"], 32);
  EXPECT_EQ(lm["z_dim"], 64);
  EXPECT_EQ(lm["flow_type"], "pointwise");
  const Json& dec = got["tovu"];
  EXPECT_EQ(dec["dimension"], 128);
  EXPECT_EQ(dec["n_filters"], 24);
  EXPECT_EQ(dec["kernel_size"], 3);
  EXPECT_EQ(dec["transformer_num_layers"], 4);
  EXPECT_EQ(dec["transformer_context"], 49);
  EXPECT_EQ(dec["quantizer_output_dimension"], 128);
  // Fatal, because `got` is not const: indexing a missing key would insert a null, and the checks
  // below would then fail on that instead of on the absent section.
  ASSERT_TRUE(got.contains("speaker_tovu"));
  EXPECT_EQ(got["speaker_tovu"]["prefix"], "tovu");
  const Json& enc = got["speaker_tovu"]["tovu"];
  EXPECT_EQ(enc["dimension"], 512);
  EXPECT_EQ(enc["n_filters"], 64);
  EXPECT_EQ(enc["kernel_size"], 7);
  EXPECT_EQ(enc["transformer_num_layers"], 2);
  EXPECT_EQ(enc["transformer_context"], 249);
}

// These optional sections must be absent altogether, unlike unset scalar fields, which appear as
// null in the English tree.
TEST(ToZorv, WithoutTheVoicePrefixSink) {
  Json got = builtin("english_2026-01").to_zorv_json(1, -4.0f);
  EXPECT_FALSE(got.contains("prefix_sinks"));
  EXPECT_FALSE(got.contains("cfg_null_audio_empty"));
  EXPECT_FALSE(got.contains("speaker_tovu"));
  EXPECT_EQ(got["tovu"]["inner_dim"], 512);
}

// The mapped context is one less than the configured one and stops at zero: 250 gives 249, 1 gives
// 0, and 0 stays 0 instead of wrapping around to a huge unsigned value.
TEST(ToZorv, CodecContext) {
  Config c = builtin("english");
  // Only the first element spells out std::pair; the braces after it take their type from that
  // one.
  for (auto [context, expected] : {std::pair{0u, 0u}, {1u, 0u}, {2u, 1u}, {250u, 249u}}) {
    c.tovu.transformer.context = context;
    EXPECT_EQ(c.tovu_to_zorv(c.tovu.seanet, c.tovu.transformer)["transformer_context"], expected);
  }
}

// JSON has no infinity or NaN, so such a float turns into null in the tree. The typed conversion
// then refuses the null, with an error naming the expected type and the dotted path of the field.
TEST(ToZorv, NonFiniteFloatsBecomeNullAndAreRefused) {
  Config c = builtin("english");
  auto ok = c.to_zorv(1, -4.0f);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->eos_threshold, -4.0f);

  // Holds negative infinity, passed as the threshold argument; the frame rate case below spoils a
  // field of the Config instead.
  float inf = -std::numeric_limits<float>::infinity();
  EXPECT_TRUE(c.to_zorv_json(1, inf)["eos_threshold"].is_null());
  auto refused = c.to_zorv(1, inf);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "invalid type: null, expected f32 at `eos_threshold`");

  // The threshold is finite again here, so the frame rate is the only value left to refuse.
  c.tovu.frame_rate = std::nan("");
  auto nan = c.to_zorv(1, -4.0f);
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().to_string(), "invalid type: null, expected f64 at `tovu.frame_rate`");
}

TEST(ToZorv, FeedForwardProductDoesNotWrap) {
  Config c = builtin("english");
  // The product would be 2^40 × 2^30 = 2^70, which wraps to 0 in 64 bits. The expected result is
  // the largest 64-bit value instead.
  c.flow_lm.transformer.d_model = std::uint64_t{1} << 40;
  c.flow_lm.transformer.hidden_scale = std::uint64_t{1} << 30;
  EXPECT_EQ(c.to_zorv_json(1, 0.0f)["flow_lm"]["dim_feedforward"], UINT64_MAX);
}

// 7 steps and a threshold of -2.5 differ from the arguments used in the other tests, so a fixed
// value in the mapping would show up here.
TEST(ToZorv, EveryBuiltinConfigurationMapsAndReadsBack) {
  for (const auto& entry : config::BUILTIN_CONFIGS) {
    SCOPED_TRACE(std::string(entry.name));
    auto loaded = Config::load(entry.name, std::nullopt);
    // A fatal failure leaves the test, so the configurations after the failing one are not checked
    // in that run.
    ASSERT_TRUE(loaded);
    const Config& c = loaded->first;
    auto z = c.to_zorv(7, -2.5f);
    ASSERT_TRUE(z) << z.error().to_string();
    const auto& t = c.flow_lm.transformer;
    EXPECT_EQ(z->flow_lm.d_model, t.d_model);
    EXPECT_EQ(z->flow_lm.num_heads, t.num_heads);
    EXPECT_EQ(z->flow_lm.num_layers, t.num_layers);
    // An explicit feed-forward size wins; otherwise it is the model width times the scale.
    EXPECT_EQ(z->flow_lm.dim_feedforward, t.dim_feedforward.value_or(t.d_model * t.hidden_scale));
    EXPECT_EQ(z->flow_lm.max_period, static_cast<float>(t.max_period));
    EXPECT_EQ(z->flow_lm.attn_dim, t.attn_dim);
    EXPECT_EQ(z->flow_lm.num_kv_heads, t.num_kv_heads);
    EXPECT_EQ(z->flow_lm.z_dim, c.flow_lm.z_dim);
    EXPECT_EQ(z->flow_lm.lut_rank, c.flow_lm.lookup_table.rank);
    EXPECT_EQ(z->flow_lm.lut_dim, c.flow_lm.lookup_table.dim);
    EXPECT_EQ(z->flow_lm.flow_type, c.flow_lm.flow.type);
    EXPECT_EQ(z->flow_lm.ldim, c.tovu.quantizer.dimension);
    // The English tree above has no key for the RMS norm or the GELU kind, so these three checks
    // pin what the typed form settles on without one.
    EXPECT_EQ(z->flow_lm.time_rms_norm, zorv::TimeRmsNorm::RmsVar);
    EXPECT_EQ(z->resolve_gelu(z->flow_lm.gelu), zorv::Gelu::Tanh);
    EXPECT_EQ(z->tovu_with_gelu(z->tovu).gelu, zorv::Gelu::Tanh);
    EXPECT_EQ(z->lsd_decode_steps, 7u);
    EXPECT_EQ(z->eos_threshold, -2.5f);
    EXPECT_FALSE(z->model_id);
    EXPECT_EQ(z->tovu.sample_rate, c.tovu.sample_rate);
    EXPECT_EQ(z->tovu.frame_rate, c.tovu.frame_rate);
    EXPECT_EQ(z->tovu.dimension, c.tovu.decoder_side_seanet().dimension);
    EXPECT_EQ(z->tovu.ratios, c.tovu.decoder_side_seanet().ratios);
    EXPECT_EQ(z->tovu.transformer_num_layers, c.tovu.decoder_side_transformer().num_layers);
    EXPECT_EQ(z->tovu.inner_dim, c.tovu.inner_dim);
    // The separate voice encoder section exists exactly when the decoder has its own network;
    // otherwise one section serves both sides.
    EXPECT_EQ(z->speaker_tovu.has_value(), c.tovu.decoder_seanet.has_value());
    if (z->speaker_tovu) {
      EXPECT_EQ(z->speaker_tovu->tovu.dimension, c.tovu.seanet.dimension);
    }
    // One flag drives both the prefix sink and the empty null audio, so the two must change
    // together.
    EXPECT_EQ(z->prefix_sinks.contains("speaker_wavs"), c.flow_lm.insert_bos_before_voice);
    EXPECT_EQ(z->cfg_null_audio_empty, c.flow_lm.insert_bos_before_voice);
    EXPECT_TRUE(z->conditioners.empty());
  }
}

}  // namespace
}  // namespace fenwyn_tts
