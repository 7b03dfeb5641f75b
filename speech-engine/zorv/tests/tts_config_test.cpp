/*
 * Checks how TTSConfig::from_json turns a JSON document into a config: which defaults it fills in,
 * which unusual shapes it accepts, and the exact error text and path it gives when it refuses. The
 * tests begin from one small valid document, built fresh by minimal(), and most of them edit a
 * copy before parsing, so a failure points to that single change. Refused documents form a
 * parameterised table with one test per row, while accepted forms run in a loop inside one test.
 * The closing tests cover how an unset gelu is resolved after parsing and how enumeration values
 * map to their spellings.
 */
#include "tts_config.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zorv {
namespace {

using Json = nlohmann::json;

// Leaves out time_rms_norm, flow_type, gelu, attn_dim, num_kv_heads, z_dim and lut_rank, so that
// MinimalObjectTakesEveryDefault can check what the reader supplies for them. Adding one of these
// here would make that check meaningless.
Json minimal_flow_lm() {
  return Json{
      {"d_model", 64},         {"num_heads", 4}, {"num_layers", 2}, {"dim_feedforward", 256},
      {"max_period", 10000.0}, {"n_bins", 100},  {"lut_dim", 64},   {"flow_dim", 32},
      {"flow_depth", 2},       {"ldim", 8}};
}

// Leaves out gelu, inner_dim and downsample_channel_wise for the same reason. A single erased key
// is enough to make the document fail, as the `compress` row of the refusal table shows.
Json minimal_tovu() {
  return Json{{"channels", 1},
              {"sample_rate", 24000},
              {"frame_rate", 12.5},
              {"dimension", 512},
              {"quantizer_dimension", 32},
              {"quantizer_output_dimension", 512},
              {"n_filters", 64},
              {"n_residual_layers", 1},
              {"ratios", {6, 5, 4}},
              {"kernel_size", 7},
              {"last_kernel_size", 3},
              {"residual_kernel_size", 3},
              {"dilation_base", 2},
              {"compress", 2},
              {"transformer_d_model", 512},
              {"transformer_num_heads", 8},
              {"transformer_num_layers", 2},
              {"transformer_layer_scale", 0.01},
              {"transformer_context", 249},
              {"transformer_max_period", 10000.0},
              {"transformer_dim_feedforward", 2048}};
}

// Returns a new value on each call, so a test can edit or even replace its document without
// affecting another. It holds four keys; the root record has 16 fields, and the remaining twelve
// come from defaults.
Json minimal() {
  return Json{{"flow_lm", minimal_flow_lm()},
              {"tovu", minimal_tovu()},
              {"lsd_decode_steps", 1},
              {"eos_threshold", -4.0}};
}

// A complete, valid conditioner in object form. Tests erase or change one key of it, so the error
// they see comes from that edit and not from some other gap in the entry.
Json lut_entry() {
  return Json{{"type", "lut"},
              {"name", "speaker"},
              {"lut", {{"n_bins", 3}, {"dim", 16}, {"tokenizer", "noop"}}}};
}

TEST(TTSConfigFromJson, MinimalObjectTakesEveryDefault) {
  auto c = TTSConfig::from_json(minimal());
  // The fatal form is needed because the lines below dereference the result. The streamed error
  // text is evaluated only when the assertion fails, so error() is not called on a successful
  // parse.
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->audio_prompt_min_duration, 10.0f);
  EXPECT_EQ(c->audio_prompt_max_duration, 10.0f);
  EXPECT_FALSE(c->cfg_null_audio_empty);
  EXPECT_FALSE(c->cfg_null_text_empty);
  EXPECT_TRUE(c->conditioners.empty());
  EXPECT_TRUE(c->voices.empty());
  EXPECT_TRUE(c->languages.empty());
  EXPECT_TRUE(c->prefix_sinks.empty());
  EXPECT_FALSE(c->model_id);
  EXPECT_FALSE(c->fuser);
  EXPECT_FALSE(c->speaker_tovu);
  EXPECT_FALSE(c->embeddings_ext);
  // Omitted enumerations have fixed defaults, unlike gelu below, which stays empty so that
  // resolve_gelu can choose later from the presence of model_id.
  EXPECT_EQ(c->flow_lm.time_rms_norm, TimeRmsNorm::RmsVar);
  EXPECT_EQ(c->flow_lm.flow_type, FlowType::Lsd);
  EXPECT_FALSE(c->flow_lm.gelu);
  EXPECT_FALSE(c->flow_lm.attn_dim);
  EXPECT_FALSE(c->flow_lm.num_kv_heads);
  EXPECT_FALSE(c->flow_lm.z_dim);
  EXPECT_FALSE(c->flow_lm.lut_rank);
  EXPECT_FALSE(c->tovu.downsample_channel_wise);
  EXPECT_FALSE(c->tovu.inner_dim);
  EXPECT_FALSE(c->tovu.gelu);
  EXPECT_EQ(c->tovu.ratios, (std::vector<std::uint64_t>{6, 5, 4}));
  // Exact comparison works here because 12.5 and -4.0 are both exactly representable in binary, so
  // reading them loses nothing.
  EXPECT_EQ(c->tovu.frame_rate, 12.5);
  EXPECT_EQ(c->eos_threshold, -4.0f);
}

// A change to the minimal document and what the reader must say about it.
struct Refusal {
  const char* what;
  // Takes the whole document by reference, so a row may edit one nested key or replace the root
  // altogether.
  std::function<void(Json&)> change;
  // The complete expected text, including the trailing path. An error at the root has no path
  // part, as in the row that replaces the document with the number 3.
  const char* message;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the same
// namespace as Refusal. It makes a failing row print its description instead of a dump of the
// struct's bytes.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.what; }

class Refusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refusals, GiveTheExpectedError) {
  Json j = minimal();
  GetParam().change(j);
  auto c = TTSConfig::from_json(j);
  // Must stop the test when parsing succeeds, because the next line calls error(), which has a
  // value only on failure.
  ASSERT_FALSE(c) << GetParam().what;
  // Compares the full string, so any change to the reader's wording, quoting or path format has to
  // be matched in the table.
  EXPECT_EQ(c.error().to_string(), GetParam().message) << GetParam().what;
}

// Rows are numbered by position in the generated test names, so inserting one in the middle
// renumbers those after it. Several rows contain two faults on purpose: they fix which one is
// reported first, and removing the second fault would empty the row of its point.
INSTANTIATE_TEST_SUITE_P(
    Table, Refusals,
    ::testing::Values(
        Refusal{"empty object: first missing key in declaration order",
                [](Json& j) { j = Json::object(); }, "missing field `flow_lm`"},
        Refusal{"conversion errors come before missing keys, in key order",
                [](Json& j) {
                  // flow_lm is now missing and tovu.channels has the wrong type. The expected
                  // error names channels, so present keys are converted before absent ones are
                  // looked for.
                  j.erase("flow_lm");
                  j["tovu"]["channels"] = "one";
                },
                "invalid type: string \"one\", expected u64 at `tovu.channels`"},
        Refusal{"keys are visited in byte order, not declaration order",
                [](Json& j) {
                  // Both values are invalid and sample_rate is set first, yet `channels` is
                  // reported, because the JSON object keeps its keys sorted and "channels" comes
                  // before "sample_rate".
                  j["tovu"]["sample_rate"] = -1;
                  j["tovu"]["channels"] = -2;
                },
                "invalid value: integer `-2`, expected u64 at `tovu.channels`"},
        Refusal{"null is not absence for a required number",
                [](Json& j) { j["eos_threshold"] = nullptr; },
                "invalid type: null, expected f32 at `eos_threshold`"},
        Refusal{"null is refused where a default exists",
                [](Json& j) { j["conditioners"] = nullptr; },
                "invalid type: null, expected a sequence at `conditioners`"},
        Refusal{"a float where an integer belongs",
                [](Json& j) { j["flow_lm"]["d_model"] = 512.0; },
                "invalid type: floating point `512.0`, expected u64 at `flow_lm.d_model`"},
        Refusal{"a negative integer", [](Json& j) { j["flow_lm"]["d_model"] = -1; },
                "invalid value: integer `-1`, expected u64 at `flow_lm.d_model`"},
        Refusal{"a bool is not a number", [](Json& j) { j["flow_lm"]["max_period"] = true; },
                "invalid type: boolean `true`, expected f32 at `flow_lm.max_period`"},
        Refusal{"a record of the wrong type names its expecting text",
                [](Json& j) { j["tovu"] = "x"; },
                "invalid type: string \"x\", expected struct TovuConfig at `tovu`"},
        Refusal{"the root of the wrong type", [](Json& j) { j = 3; },
                "invalid type: integer `3`, expected struct TTSConfig"},
        Refusal{"a nested missing key", [](Json& j) { j["tovu"].erase("compress"); },
                "missing field `compress` at `tovu`"},
        Refusal{"spellings are case-sensitive", [](Json& j) { j["flow_lm"]["flow_type"] = "Lsd"; },
                "unknown variant `Lsd`, expected one of `lsd`, `flow_matching`, `drifting`, "
                "`pointwise` at `flow_lm.flow_type`"},
        Refusal{"two-spelling enumerations use 'or'",
                [](Json& j) { j["flow_lm"]["time_rms_norm"] = "RMS"; },
                "unknown variant `RMS`, expected `rms` or `rms_var` at `flow_lm.time_rms_norm`"},
        Refusal{"object form with a non-null value",
                [](Json& j) {
                  // The braces build the object {"erf": 1}. In object form the key carries the
                  // spelling and the value must be null, so the 1 is what gets refused.
                  j["flow_lm"]["gelu"] = Json{{"erf", 1}};
                },
                "invalid type: integer `1`, expected unit variant at `flow_lm.gelu`"},
        Refusal{"object form with two entries",
                [](Json& j) {
                  // Both keys are valid spellings with null values, so the number of entries is
                  // the sole reason for the refusal.
                  j["flow_lm"]["gelu"] = Json{{"erf", nullptr}, {"tanh", nullptr}};
                },
                "invalid value: map, expected map with a single key at `flow_lm.gelu`"},
        Refusal{"object form with no entry", [](Json& j) { j["tovu"]["gelu"] = Json::object(); },
                "invalid value: map, expected map with a single key at `tovu.gelu`"},
        Refusal{"an enumeration of the wrong type", [](Json& j) { j["flow_lm"]["flow_type"] = 0; },
                "invalid type: integer `0`, expected string or map at `flow_lm.flow_type`"},
        Refusal{"a bad list element",
                [](Json& j) {
                  // List positions in error paths count from zero, so the bad second element is
                  // reported as ratios[1].
                  j["tovu"]["ratios"] = Json{6, "5", 4};
                },
                "invalid type: string \"5\", expected u64 at `tovu.ratios[1]`"},
        Refusal{"lut entry without its settings",
                [](Json& j) {
                  // The outer braces hold one element that is an object, not a key and value pair,
                  // so the library builds an array of one object, which gives the path
                  // conditioners[0].
                  j["conditioners"] = {{{"type", "lut"}, {"name", "s"}}};
                },
                "missing field `lut` at `conditioners[0]`"},
        Refusal{"entry without a tag",
                [](Json& j) {
                  Json e = lut_entry();
                  e.erase("type");
                  // Json::array states the outer list explicitly, so the result does not depend on
                  // how the library interprets a braced list with a single JSON value in it.
                  j["conditioners"] = Json::array({e});
                },
                "missing field `type` at `conditioners[0]`"},
        Refusal{"tag with a capital letter",
                [](Json& j) {
                  Json e = lut_entry();
                  e["type"] = "Lut";
                  j["conditioners"] = Json::array({e});
                },
                "unknown variant `Lut`, expected `lut` or `continuous` at "
                "`conditioners[0].type`"},
        Refusal{"tag of the wrong type",
                [](Json& j) {
                  Json e = lut_entry();
                  e["type"] = 0;
                  j["conditioners"] = Json::array({e});
                },
                "invalid type: integer `0`, expected variant identifier at "
                "`conditioners[0].type`"},
        Refusal{"the tag is checked before the alternative's keys",
                [](Json& j) {
                  // The name is also wrong, being a number, but the unknown tag is reported. The
                  // tag has to be settled first because it decides which alternative's keys apply.
                  j["conditioners"] = {{{"type", "lutx"}, {"name", 5}}};
                },
                "unknown variant `lutx`, expected `lut` or `continuous` at "
                "`conditioners[0].type`"},
        Refusal{"entry of the wrong type", [](Json& j) { j["conditioners"] = {"lut"}; },
                "invalid type: string \"lut\", expected internally tagged enum "
                "ConditionerConfig at `conditioners[0]`"},
        Refusal{"alternative settings of the wrong type",
                [](Json& j) {
                  j["conditioners"] = {{{"type", "continuous"}, {"name", "s"}, {"continuous", 1}}};
                },
                "invalid type: integer `1`, expected struct ContinuousConditionerConfig at "
                "`conditioners[0].continuous`"},
        Refusal{"positional root too short", [](Json& j) { j = Json::array({j["flow_lm"]}); },
                "invalid length 1, expected struct TTSConfig with 16 elements"},
        Refusal{"positional record too long",
                [](Json& j) {
                  // model_id has two positions, so three values are too many. Extra array elements
                  // are an error, whereas unknown keys in an object are ignored.
                  j["model_id"] = Json::array({"sig", 3, 4});
                },
                "invalid length 3, expected fewer elements in array at `model_id`"},
        Refusal{"positional record missing a required value",
                [](Json& j) { j["model_id"] = Json::array({"sig"}); },
                "invalid length 1, expected struct ModelId with 2 elements at `model_id`"},
        Refusal{"positional conditioner with a short alternative",
                [](Json& j) {
                  // The array has two elements but the message says length 1: the tag is taken off
                  // first, leaving "s" where a name and settings are needed. The inner Json::array
                  // matters too, since plain nested braces around two strings would be read as the
                  // object {"continuous": "s"}.
                  j["conditioners"] = Json::array({Json::array({"continuous", "s"})});
                },
                "invalid length 1, expected struct variant ConditionerConfig::Continuous with 2 "
                "elements at `conditioners[0]`"},
        Refusal{"positional conditioner without a tag",
                [](Json& j) { j["conditioners"] = {Json::array()}; },
                "missing field `type` at `conditioners[0]`"},
        Refusal{"a voice's conditions must be texts",
                [](Json& j) {
                  // Paths mix list positions and map keys, so the offending value is located as
                  // voices[0].conditions.k.
                  j["voices"] = {{{"name", "a"}, {"prefix", "p"}, {"conditions", {{"k", 1}}}}};
                },
                "invalid type: integer `1`, expected a string at `voices[0].conditions.k`"},
        Refusal{"a prefix sink of the wrong type",
                [](Json& j) {
                  // A single string-keyed pair in braces becomes the object {"a": 1}, so the error
                  // path uses the key and not an index.
                  j["prefix_sinks"] = {{"a", 1}};
                },
                "invalid type: integer `1`, expected struct PrefixSinkConfig at "
                "`prefix_sinks.a`"}));

TEST(TTSConfigFromJson, AcceptedForms) {
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    // Returns void because the ASSERT macros used in some checks expand to a plain return.
    std::function<void(const TTSConfig&)> check;
  };
  // The number rows pin down widths: 0.1 read as f32 must equal 0.1f, 1e40 exceeds the largest f32
  // (about 3.4e38) and becomes infinity, and frame_rate keeps the double 0.1, which differs from
  // 0.1f.
  const Case cases[] = {
      {"null optional reads as none", [](Json& j) { j["model_id"] = nullptr; },
       [](const TTSConfig& c) { EXPECT_FALSE(c.model_id); }},
      {"whole number where a float belongs", [](Json& j) { j["flow_lm"]["max_period"] = 10000; },
       [](const TTSConfig& c) { EXPECT_EQ(c.flow_lm.max_period, 10000.0f); }},
      {"fraction rounds to the nearest f32", [](Json& j) { j["eos_threshold"] = 0.1; },
       [](const TTSConfig& c) { EXPECT_EQ(c.eos_threshold, 0.1f); }},
      {"an f32 too large for the width becomes infinite, not undefined",
       [](Json& j) { j["eos_threshold"] = 1e40; },
       [](const TTSConfig& c) { EXPECT_TRUE(std::isinf(c.eos_threshold)); }},
      {"f64 keeps the double", [](Json& j) { j["tovu"]["frame_rate"] = 0.1; },
       [](const TTSConfig& c) { EXPECT_EQ(c.tovu.frame_rate, 0.1); }},
      {"every flow type spelling", [](Json& j) { j["flow_lm"]["flow_type"] = "pointwise"; },
       [](const TTSConfig& c) { EXPECT_EQ(c.flow_lm.flow_type, FlowType::Pointwise); }},
      {"object form of an enumeration",
       [](Json& j) {
         j["flow_lm"]["gelu"] = Json{{"erf", nullptr}};
       },
       [](const TTSConfig& c) { EXPECT_EQ(c.flow_lm.gelu, Gelu::Erf); }},
      {"time_rms_norm rms", [](Json& j) { j["flow_lm"]["time_rms_norm"] = "rms"; },
       [](const TTSConfig& c) { EXPECT_EQ(c.flow_lm.time_rms_norm, TimeRmsNorm::Rms); }},
      {"unknown keys at every depth are ignored",
       [](Json& j) {
         // The ignored values have types a real field might reject, which shows that unknown keys
         // are skipped without being converted.
         j["dropout"] = 0.5;
         j["flow_lm"]["dropout"] = "x";
         j["tovu"]["extra"] = Json::array();
         Json e = lut_entry();
         e["continuous"] = 5;  // the other alternative's key is just unknown here
         e["lut"]["extra"] = nullptr;
         j["conditioners"] = Json::array({e});
       },
       [](const TTSConfig& c) {
         // Guards the indexing below. Inside this lambda a failed ASSERT leaves only the lambda,
         // and the loop goes on to the next case.
         ASSERT_EQ(c.conditioners.size(), 1u);
         // std::get throws if the entry holds the other alternative, so this line also checks that
         // the tag selected the right one.
         const auto& lut = std::get<ConditionerConfig::Lut>(c.conditioners[0].kind);
         EXPECT_EQ(lut.name, "speaker");
         EXPECT_EQ(lut.lut.n_bins, 3u);
         EXPECT_EQ(lut.lut.tokenizer, "noop");
         EXPECT_FALSE(lut.lut.possible_values);
       }},
      {"continuous conditioner takes its max_period default",
       [](Json& j) {
         j["conditioners"] = {{{"type", "continuous"},
                               {"name", "c"},
                               {"continuous", {{"scale_factor", 2}, {"dim", 8}}}}};
       },
       [](const TTSConfig& c) {
         const auto& k = std::get<ConditionerConfig::Continuous>(c.conditioners.at(0).kind);
         EXPECT_EQ(k.continuous.max_period, 10000.0f);
         EXPECT_EQ(k.continuous.scale_factor, 2.0f);
         EXPECT_EQ(c.conditioners[0].name(), "c");
       }},
      {"positional conditioner: tag, name, settings",
       [](Json& j) {
         // With three elements the inner list cannot be mistaken for a key and value pair, so
         // plain braces give an array here. The settings are positional as well: 4 is n_bins and
         // the last list is possible_values.
         j["conditioners"] = {{"lut", "p", {4, 2, "noop", {"a", "b"}}}};
       },
       [](const TTSConfig& c) {
         const auto& lut = std::get<ConditionerConfig::Lut>(c.conditioners.at(0).kind);
         EXPECT_EQ(lut.name, "p");
         EXPECT_EQ(lut.lut.n_bins, 4u);
         EXPECT_EQ(lut.lut.possible_values, (std::vector<std::string>{"a", "b"}));
       }},
      {"positional records may leave off trailing defaults",
       [](Json& j) {
         // An empty array is a record with its fields at their defaults, not a missing value, so
         // fuser must be present with an empty sum.
         j["fuser"] = Json::array();
         j["prefix_sinks"] = {{"speaker_wavs", Json::array()}, {"b", {{"dropped_token", true}}}};
         // Two elements, a string and an object, form an array because the list's own elements are
         // not pairs. It supplies prefix and then tovu, with the nested record still in object
         // form.
         j["speaker_tovu"] = {"enc", j["tovu"]};
       },
       [](const TTSConfig& c) {
         ASSERT_TRUE(c.fuser);
         EXPECT_TRUE(c.fuser->sum.empty());
         EXPECT_FALSE(c.prefix_sinks.at("speaker_wavs").dropped_token);
         EXPECT_TRUE(c.prefix_sinks.at("b").dropped_token);
         EXPECT_EQ(c.prefix_sinks.begin()->first, "b");  // byte order
         ASSERT_TRUE(c.speaker_tovu);
         EXPECT_EQ(c.speaker_tovu->prefix, "enc");
         EXPECT_EQ(c.speaker_tovu->tovu.sample_rate, 24000u);
       }},
      {"an empty prefix sink object",
       [](Json& j) {
         j["prefix_sinks"] = {{"speaker_wavs", Json::object()}};
       },
       [](const TTSConfig& c) { EXPECT_FALSE(c.prefix_sinks.at("speaker_wavs").dropped_token); }},
      {"voices, languages and embeddings are carried",
       [](Json& j) {
         j["voices"] = {{{"name", "a"}, {"prefix", "p"}, {"conditions", {{"k", "v"}}}}};
         j["languages"] = {"en", "fr"};
         j["embeddings_ext"] = {"x"};
         j["model_id"] = {{"sig", "abc"}, {"epoch", 7}};
       },
       [](const TTSConfig& c) {
         EXPECT_EQ(c.voices.at(0).conditions.at("k"), "v");
         EXPECT_EQ(c.languages, (std::vector<std::string>{"en", "fr"}));
         EXPECT_EQ(c.embeddings_ext, (std::vector<std::string>{"x"}));
         ASSERT_TRUE(c.model_id);
         EXPECT_EQ(c.model_id->epoch, 7u);
       }},
  };
  for (const auto& tc : cases) {
    // Adds the case description to failures raised in this iteration, including those inside the
    // check lambda, which could not otherwise tell which row they belong to.
    SCOPED_TRACE(tc.what);
    Json j = minimal();
    tc.change(j);
    auto c = TTSConfig::from_json(j);
    // A failed parse returns from the whole test, so later cases do not run until it is resolved.
    // Going on would dereference a result that holds no config.
    ASSERT_TRUE(c) << c.error().to_string();
    tc.check(*c);
  }
}

TEST(TTSConfigFromJson, PositionalRootWithTrailingDefaultsLeftOff) {
  Json j = minimal();
  // Gives the first four of the root's 16 positions: flow_lm, tovu, lsd_decode_steps and
  // eos_threshold. The array may stop here because what follows has defaults; stopping after
  // flow_lm alone is refused in the table above.
  Json positional = Json::array({j["flow_lm"], j["tovu"], 3, -2.5});
  auto c = TTSConfig::from_json(positional);
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->lsd_decode_steps, 3u);
  EXPECT_EQ(c->eos_threshold, -2.5f);
  EXPECT_EQ(c->audio_prompt_max_duration, 10.0f);
}

// An explicit gelu wins. Without one, the result is Erf when model_id is present and Tanh when it
// is absent. The last row sets only the flow_lm value and expects the codec to stay Tanh, so the
// two settings resolve independently.
TEST(TTSConfigGelu, ResolutionFollowsModelId) {
  struct Case {
    Json model_id;  // null: absent or null
    Json flow_gelu;
    Json tovu_gelu;
    Gelu backbone, codec;
  };
  const Json absent;
  const Case cases[] = {
      {absent, absent, absent, Gelu::Tanh, Gelu::Tanh},
      {Json{{"sig", "s"}, {"epoch", 1}}, absent, absent, Gelu::Erf, Gelu::Erf},
      {Json{{"sig", "s"}, {"epoch", 1}}, "tanh", "tanh", Gelu::Tanh, Gelu::Tanh},
      {absent, "erf", absent, Gelu::Erf, Gelu::Tanh},
  };
  for (const auto& tc : cases) {
    Json j = minimal();
    // A null in the table means the key is not written at all, so these rows test absence and not
    // an explicit null.
    if (!tc.model_id.is_null()) j["model_id"] = tc.model_id;
    if (!tc.flow_gelu.is_null()) j["flow_lm"]["gelu"] = tc.flow_gelu;
    if (!tc.tovu_gelu.is_null()) j["tovu"]["gelu"] = tc.tovu_gelu;
    auto c = TTSConfig::from_json(j);
    ASSERT_TRUE(c) << c.error().to_string();
    EXPECT_EQ(c->resolve_gelu(c->flow_lm.gelu), tc.backbone) << j.dump();
    // Returns a codec config with gelu filled in. The n_filters check confirms that other settings
    // are carried over.
    auto codec = c->tovu_with_gelu(c->tovu);
    EXPECT_EQ(codec.gelu, tc.codec) << j.dump();
    EXPECT_EQ(codec.n_filters, c->tovu.n_filters);
  }
}

TEST(Spellings, IndicesAndNames) {
  EXPECT_EQ(spelling(Gelu::Erf), "erf");
  EXPECT_EQ(spelling(TimeRmsNorm::RmsVar), "rms_var");
  EXPECT_EQ(spelling(FlowType::FlowMatching), "flow_matching");
  // The numeric value follows the order of the spellings listed in the unknown-variant message:
  // lsd is 0 and pointwise is 3. Reordering the enumeration would break this.
  EXPECT_EQ(static_cast<int>(FlowType::Pointwise), 3);
  EXPECT_EQ(from_spelling<FlowType>("drifting"), FlowType::Drifting);
  // Lookup is case-sensitive and reports a miss as an empty optional, leaving the caller to
  // produce an error message.
  EXPECT_EQ(from_spelling<FlowType>("Drifting"), std::nullopt);
}

}  // namespace
}  // namespace zorv
