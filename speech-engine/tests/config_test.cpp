/*
 * Checks how a speech model configuration is chosen, read and validated. Config::load turns a
 * language name, a path or a URL into a config paired with its Origin, or into an error, while
 * Config::parse works on YAML text alone. Refusal and acceptance cases take a built-in text,
 * change a few lines of it with `replaced` and compare the outcome, often down to the line and
 * column. The expected wording and positions therefore depend on the layout of the built-in texts
 * as well as on the reader. Tests that touch files, the environment or the log use temporary
 * directories, scoped variables and a shared log capture.
 */
#include "config.h"

#include <algorithm>
#include <functional>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "download.h"
#include "fake_http_server.h"
#include "log_capture.h"
#include "test_env.h"

namespace fenwyn_tts {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Must stay in byte order, because the catalogue is compared with it index by index. Digits sort
// before letters, so "english_18m_2026-10" comes before "english_18m_refl_2026-10", and a name
// comes before its own extensions, as "english_2026-09_2" before "english_2026-09_24l". A new
// built-in needs a name here, one in the list of available languages quoted by the refusal test,
// and a look at the rules that derive the expected dimensions.
const char* const kNames[] = {"dutch",
                              "dutch_24l",
                              "english",
                              "english_18m_2026-10",
                              "english_18m_refl_2026-10",
                              "english_2026-01",
                              "english_2026-04",
                              "english_2026-04_24l",
                              "english_2026-09",
                              "english_2026-09_2",
                              "english_2026-09_24l",
                              "english_2026-10",
                              "english_2m_2026-10",
                              "english_2m_refl_2026-10",
                              "english_7m_2026-10",
                              "english_7m_refl_2026-10",
                              "english_drifting_26-09",
                              "french",
                              "french_24l",
                              "german",
                              "german_24l",
                              "italian",
                              "italian_24l",
                              "portuguese",
                              "portuguese_24l",
                              "spanish",
                              "spanish_24l"};

// Searches the catalogue in order and returns a copy that the caller may edit. An unknown name is
// recorded as a failure and gives an empty text. ADD_FAILURE is used because the ASSERT macros
// can't stand in a function that returns a value.
std::string builtin_yaml(std::string_view name) {
  for (const auto& b : config::BUILTIN_CONFIGS) {
    if (b.name == name) return std::string(b.yaml);
  }
  ADD_FAILURE() << "no built-in " << name;
  return {};
}

// The 1-based line on which `needle` first stands in `text`.
int line_of(const std::string& text, std::string_view needle) {
  std::size_t at = text.find(needle);
  EXPECT_NE(at, std::string::npos) << needle;
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + at, '\n'));
}

// Changes the first occurrence only and works on its own copy. Keys such as `dim`, `channels` or
// `pad_mode` can stand in several sections, so callers put the indentation and neighbouring lines
// into `from` to pick out the right one. When `from` is not found, the test is marked as failed
// and the text comes back unchanged.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(BuiltinCatalogue, HoldsTheTwentySevenNamesInByteOrder) {
  // Fatal, so that the loop below can't index past the end of a shorter catalogue.
  ASSERT_EQ(config::BUILTIN_CONFIGS.size(), std::size(kNames));
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    EXPECT_EQ(config::BUILTIN_CONFIGS[i].name, kNames[i]);
  }
}

TEST(BuiltinCatalogue, EveryEntryLoadsWithItsDerivedDimensions) {
  // The values that differ between model families; what is common to all built-ins is checked as
  // constants in the loop.
  struct Expect {
    std::uint64_t layers, kv_heads, head_dim;
    zorv::FlowType flow;
    std::uint64_t decoder_filters;  // 64 shared, 32 small A, 24 small B
  };
  // Derives the expected dimensions from the name. The three small families are recognised by
  // prefix first, and the rest fall through to the shared shape. For "english_2026-04_24l" no
  // prefix matches, so it gets 24 layers, 16 key/value heads, Lsd flow and 64 filters.
  // "english_drifting_26-09" takes the same path with 6 layers and a Drifting flow.
  auto expect_for = [](std::string_view n) -> Expect {
    using F = zorv::FlowType;
    if (n.starts_with("english_18m")) return {8, 8, 64, F::Drifting, 32};
    if (n.starts_with("english_2m")) return {8, 1, 64, F::Pointwise, 24};
    if (n.starts_with("english_7m")) return {8, 2, 64, F::Drifting, 32};
    F flow = n == "english_drifting_26-09" ? F::Drifting : F::Lsd;
    return {n.ends_with("_24l") ? 24u : 6u, 16, 64, flow, 64};
  };
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    auto loaded = Config::load(name, std::nullopt);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    // The names refer into `loaded`, so they are valid only while it lives.
    const auto& [c, origin] = *loaded;
    Expect e = expect_for(name);
    EXPECT_EQ(origin, Origin::language(name));
    EXPECT_EQ(c.num_layers(), e.layers);
    EXPECT_EQ(c.num_kv_heads(), e.kv_heads);
    EXPECT_EQ(c.head_dim(), e.head_dim);
    EXPECT_EQ(c.flow_lm.flow.type, e.flow);
    // Families with a small decoder report their own filter count here, while the others report
    // the 64 of the seanet that both sides share.
    EXPECT_EQ(c.tovu.decoder_side_seanet().n_filters, e.decoder_filters);
    EXPECT_EQ(c.tovu.sample_rate, 24000u);
    EXPECT_EQ(c.tovu.frame_rate, 12.5);
    EXPECT_EQ(c.flow_lm.dtype, "float32");
    EXPECT_EQ(c.flow_lm.lookup_table.n_bins, 4000u);
    // "english_2026-01" is the one exception among the built-ins: it inserts no BOS before the
    // voice and has an inner dimension of 512 where the others have 32.
    EXPECT_EQ(c.flow_lm.insert_bos_before_voice, std::string_view(name) != "english_2026-01");
    EXPECT_EQ(c.tovu.inner_dim, std::string_view(name) == "english_2026-01" ? 512u : 32u);
    EXPECT_TRUE(c.append_terminal_punctuation);
    EXPECT_TRUE(c.capitalize_first_letter);
    // No built-in sets this optional value, so a config that has it must be a custom one.
    EXPECT_FALSE(c.model_recommended_frames_after_eos);
    EXPECT_EQ(c.weights_path,
              fmt::format("hf://tarnix/fenwyn-tts/languages/{}/model.safetensors", name));
    EXPECT_EQ(c.weights_path_without_voice_cloning,
              fmt::format("hf://tarnix/fenwyn-tts-without-voice-cloning/languages/{}/"
                          "model.safetensors",
                          name));
    // Matching by prefix takes in the "_24l" variants too.
    bool french_or_german = std::string_view(name).starts_with("french") ||
                            std::string_view(name).starts_with("german");
    EXPECT_EQ(c.remove_semicolons, french_or_german);
  }
}

TEST(BuiltinCatalogue, TokenizersAndReplacementSets) {
  struct Case {
    const char* name;
    const char* tokenizer_path;
    std::size_t replacements;
  };
  // The tokenizer location can't be derived from the model name. "english_2026-10" points into the
  // directory of "english_2026-09", "english_2026-01" uses a file outside the language
  // directories, and "english_7m_refl_2026-10" has a .model file instead of a .json one. The
  // replacement counts are exact, so adding a character to one of these configs means changing its
  // number here.
  const Case cases[] = {
      {"english", "hf://tarnix/fenwyn-tts-without-voice-cloning/languages/english/tokenizer.json",
       2},
      {"english_2026-01", "hf://tarnix/fenwyn-tts-without-voice-cloning/tokenizer.json", 2},
      {"english_2026-10",
       "hf://tarnix/fenwyn-tts-without-voice-cloning/languages/english_2026-09/tokenizer.json", 2},
      {"english_7m_refl_2026-10",
       "hf://tarnix/fenwyn-tts-without-voice-cloning/languages/english_7m_refl_2026-10/"
       "tokenizer.model",
       4},
      {"dutch", "hf://tarnix/fenwyn-tts-without-voice-cloning/languages/dutch/tokenizer.json", 13},
      {"french_24l",
       "hf://tarnix/fenwyn-tts-without-voice-cloning/languages/french_24l/tokenizer.json", 14},
      {"german", "hf://tarnix/fenwyn-tts-without-voice-cloning/languages/german/tokenizer.json",
       14},
      {"spanish", "hf://tarnix/fenwyn-tts-without-voice-cloning/languages/spanish/tokenizer.json",
       15},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto loaded = Config::load(tc.name, std::nullopt);
    ASSERT_TRUE(loaded);
    const Config& c = loaded->first;
    EXPECT_EQ(c.flow_lm.lookup_table.tokenizer_path, tc.tokenizer_path);
    EXPECT_EQ(c.replace_characters.size(), tc.replacements);
    // The curly apostrophe becomes a plain one in each sampled config. `at` throws when the key is
    // missing, which GoogleTest reports as a failure of this test.
    EXPECT_EQ(c.replace_characters.at("\u2019"), "'");
  }
  auto es = Config::load("spanish", std::nullopt);
  ASSERT_TRUE(es);
  // An empty replacement is a valid entry and differs from having no entry, for which `at` would
  // throw.
  EXPECT_EQ(es->first.replace_characters.at("\u00bf"), "");
  EXPECT_EQ(es->first.replace_characters.at("\""), "");
  EXPECT_EQ(es->first.replace_characters.at("\u2013"), ",");
  auto fr = Config::load("french", std::nullopt);
  EXPECT_EQ(fr->first.replace_characters.at(":"), ",");
  auto dash = Config::load("english_2m_2026-10", std::nullopt);
  EXPECT_EQ(dash->first.replace_characters.at("\u2014"), ",");
  // Negative thresholds are ordinary values here. This model has -1 where the default English one
  // has -4, so the default can't be shared across models.
  EXPECT_EQ(dash->first.default_eos_threshold, -1.0f);
  EXPECT_EQ(dash->first.default_temperature, 0.3f);
}

// Accepts exactly 40 lower-case hexadecimal digits, the form of a full Git commit id. Branch
// names, tags, shortened ids and upper-case digits fail the test.
bool is_revision_form(std::string_view r) {
  return r.size() == 40 && std::all_of(r.begin(), r.end(), [](char c) {
           return std::isdigit(c) || (c >= 'a' && c <= 'f');
         });
}

TEST(BuiltinCatalogue, EveryHubLocationHasOneEntryInTheRevisionTable) {
  // Views are enough here, as they point into the revision table itself, which outlives the set.
  std::set<std::string_view> table;
  for (const auto& p : config::PINNED_REVISIONS) {
    // insert reports false for a location that is already present, so a second entry for the same
    // location is caught even if its revision is the same.
    EXPECT_TRUE(table.insert(p.location).second) << "twice: " << p.location;
    // An entry may have an empty revision, but one that is filled in must be a full commit id.
    EXPECT_TRUE(p.revision.empty() || is_revision_form(p.revision)) << p.location;
  }
  // Owns its strings, unlike the set above, because each location is built in a local variable of
  // the loop. A location used by several configs is counted once.
  std::set<std::string> used;
  for (const char* name : kNames) {
    // Copies the config out, because the result of load is a temporary that is gone after this
    // statement.
    auto c = Config::load(name, std::nullopt)->first;
    for (const auto& loc : {*c.weights_path, *c.weights_path_without_voice_cloning,
                            c.flow_lm.lookup_table.tokenizer_path}) {
      // The table is keyed by locations without a revision, so any revision is taken off before
      // the lookup.
      std::string bare(location_without_revision(loc));
      EXPECT_TRUE(table.contains(bare)) << bare;
      used.insert(bare);
    }
  }
  // Each used location was found in the table above, so equal sizes mean that the table holds no
  // entry without a user. Dropping a model without dropping its table entries fails here.
  EXPECT_EQ(used.size(), table.size());
}

TEST(ConfigLoad, DefaultsToEnglish) {
  // With neither a language nor a config given, load falls back to a language, so the origin is
  // the same as if "english" had been asked for by name.
  auto loaded = Config::load(std::nullopt, std::nullopt);
  ASSERT_TRUE(loaded);
  const Config& c = loaded->first;
  EXPECT_EQ(loaded->second.debug_string(), "Language(\"english\")");
  EXPECT_EQ(c.default_temperature, 0.3f);
  EXPECT_EQ(c.default_eos_threshold, -4.0f);
  EXPECT_EQ(c.flow_lm.transformer.d_model, 1024u);
  EXPECT_EQ(c.flow_lm.transformer.hidden_scale, 4u);
  EXPECT_EQ(c.flow_lm.transformer.max_period, 10000.0);
  // Absent in the text and left empty by the reader, with no width filled in from `hidden_scale`.
  EXPECT_FALSE(c.flow_lm.transformer.dim_feedforward);
  EXPECT_EQ(c.flow_lm.lookup_table.tokenizer, "tokenizers");
  EXPECT_EQ(c.tovu.outer_dim, 512u);
  EXPECT_EQ(c.tovu.transformer.max_period, 10000.0);  // the default
  EXPECT_EQ(c.tovu.seanet.ratios, (std::vector<std::uint64_t>{6, 5, 4}));
  // No decoder seanet of its own, so the decoder side uses the shared one.
  EXPECT_FALSE(c.tovu.decoder_seanet);
  EXPECT_FALSE(c.pad_with_spaces_for_short_inputs);
}

TEST(ConfigLoad, RefusalsBeforeAnyFile) {
  struct Case {
    std::optional<std::string> language, config;
    std::string message;
  };
  // Quoted in full and in catalogue order, because the message lists the names that way.
  const std::string list =
      "[\"dutch\", \"dutch_24l\", \"english\", \"english_18m_2026-10\", "
      "\"english_18m_refl_2026-10\", \"english_2026-01\", \"english_2026-04\", "
      "\"english_2026-04_24l\", \"english_2026-09\", \"english_2026-09_2\", "
      "\"english_2026-09_24l\", \"english_2026-10\", \"english_2m_2026-10\", "
      "\"english_2m_refl_2026-10\", \"english_7m_2026-10\", \"english_7m_refl_2026-10\", "
      "\"english_drifting_26-09\", \"french\", \"french_24l\", \"german\", \"german_24l\", "
      "\"italian\", \"italian_24l\", \"portuguese\", \"portuguese_24l\", \"spanish\", "
      "\"spanish_24l\"]";
  const std::string ext = "Config should be a path to a YAML file ending with .yaml";
  // Naming both sources is refused although "a.yaml" does not exist, so that check comes before
  // any file access. Language names and extensions are case-sensitive, as "English" and
  // "model.YAML" show. For a hub location the extension is looked for before the "@", so the
  // ".yaml" at the end of the revision does not help "model.json". A URL with a query string does
  // not end in .yaml and is refused. ".yml" passes the extension check, although the message
  // speaks only of .yaml, and then fails because the file is missing.
  const Case cases[] = {
      {"english", "a.yaml",
       "Cannot specify both config and language, please choose one or the other."},
      {"English", std::nullopt,
       "Config file not found: fenwyn_tts/config/English.yaml. Did you make a typo? Available "
       "languages: " +
           list},
      {std::nullopt, "model.YAML", ext},
      {std::nullopt, "model.json", ext},
      {std::nullopt, "hf://o/r/model.json@v.yaml", ext},
      {std::nullopt, "https://host/model.yaml?x=1", ext},
      {std::nullopt, "/no/such/dir/m.yml",
       "Config file not found: /no/such/dir/m.yml. Did you make a typo?"},
  };
  for (const auto& c : cases) {
    auto r = Config::load(c.language, c.config);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.message);
  }
}

TEST(ConfigLoad, HubPathsAreCheckedBeforeTheRevision) {
  hub::testing::TempDir dir;
  hub::testing::ScopedEnv env;
  // Set before the load. Offline mode with an empty cache makes the fetch fail in the same way on
  // every machine, with no network needed.
  env.set("HF_HUB_CACHE", dir.path().string()).set("HF_HUB_OFFLINE", "1");
  auto r = Config::load(std::nullopt, "hf://o/r/model.yaml@v1.json");
  ASSERT_FALSE(r);
  // Past the extension check: the fetch is what fails (offline, nothing cached).
  EXPECT_EQ(r.error().message(), "cannot download hf://o/r/model.yaml@v1.json");
}

// GoogleTest builds a new fixture object for each test, so each test writes into a temporary
// directory of its own and file names can't clash between tests.
class CustomConfig : public ::testing::Test {
 protected:
  // Returns the full path, since error messages and origins are compared with the path exactly as
  // it was passed to load.
  fs::path write(const std::string& name, const std::string& text) {
    fs::path p = dir_.path() / name;
    hub::testing::write_file(p, text);
    return p;
  }
  hub::testing::TempDir dir_;
};

TEST_F(CustomConfig, LoadsFromAPathAndFromAUrl) {
  // 0.7 differs from the built-in 0.3, and the second key is one that no built-in sets, so both
  // values can only come from this file. The replacement text adds a line, which YAML reads as a
  // further top-level key.
  std::string text = replaced(builtin_yaml("english"), "default_temperature: 0.3",
                              "default_temperature: 0.7\nmodel_recommended_frames_after_eos: 3");
  fs::path p = write("mine.yml", text);
  auto local = Config::load(std::nullopt, p.string());
  ASSERT_TRUE(local) << local.error().to_string();
  EXPECT_EQ(local->second, Origin::custom(p.string()));
  EXPECT_EQ(local->first.default_temperature, 0.7f);
  EXPECT_EQ(local->first.model_recommended_frames_after_eos, 3u);

  hub::testing::ScopedEnv env;
  // Points the home directory at the temporary one before the download, so that files placed under
  // it stay out of the user's real home.
  env.set("HOME", dir_.path().string());
  // The handler answers any path with the same body. It captures `text` by reference, which works
  // because `text` is declared earlier and outlives the server.
  hub::testing::FakeHttpServer server(
      [&](const hub::testing::FakeRequest&) { return hub::testing::reply(200, "OK", {}, text); });
  std::string url = server.url() + "/configs/mine.yaml";
  auto remote = Config::load(std::nullopt, url);
  ASSERT_TRUE(remote) << remote.error().to_string();
  // The origin keeps the URL that was asked for, not the path of a downloaded copy.
  EXPECT_EQ(remote->second.display_path(), url);
  EXPECT_EQ(remote->first.default_temperature, 0.7f);
}

TEST_F(CustomConfig, UnreadableFiles) {
  // The bytes 0xff and 0xfe can't occur in UTF-8, so the text is refused while it is being read
  // and the YAML reader is not reached.
  fs::path bad = write("bad.yaml", "flow_lm: \xff\xfe\n");
  auto r = Config::load(std::nullopt, bad.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            fmt::format("cannot read {}: stream did not contain valid UTF-8", bad.string()));
  // The name ends in .yaml, so the directory passes the extension check and the read itself fails.
  // 21 is EISDIR on Linux, and the number is part of the expected text.
  fs::create_directory(dir_.path() / "folder.yaml");
  auto d = Config::load(std::nullopt, (dir_.path() / "folder.yaml").string());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().to_string(), fmt::format("cannot read {}: Is a directory (os error 21)",
                                               (dir_.path() / "folder.yaml").string()));
}

TEST_F(CustomConfig, ParseErrorsCarryTheOrigin) {
  fs::path p = write("broken.yaml", "flow_lm: [\n");
  auto r = Config::load(std::nullopt, p.string());
  ASSERT_FALSE(r);
  // The outer message names the file and the root message gives the position within it. Only "at
  // line" is looked for in the latter, because exact reader messages are compared elsewhere
  // through Config::parse.
  EXPECT_EQ(r.error().message(), fmt::format("invalid config Custom(\"{}\")", p.string()));
  EXPECT_THAT(r.error().root_message(), HasSubstr("at line"));
  // The seanet has a `channels` key as well. The two-space indent followed by "frame" on the next
  // line selects the codec's own key. This text is valid YAML, so the test also shows that
  // validation errors carry the origin just as syntax errors do.
  fs::path v = write("mono.yaml", replaced(builtin_yaml("english"), "  channels: 1\n  frame",
                                           "  channels: 2\n  frame"));
  auto m = Config::load(std::nullopt, v.string());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().to_string(), fmt::format("invalid config Custom(\"{}\"): only mono Tovu "
                                               "models are supported",
                                               v.string()));
}

// A change to a built-in text and the reader's or the validation's exact refusal; "{line}" in the
// message stands for the line of `at` in the changed text.
struct Refusal {
  const char* what;
  const char* base;
  // Pairs of old and new text, applied in order, each to the result of the one before it.
  std::vector<std::pair<std::string, std::string>> changes;
  std::string message;
  // Must be empty when the message has no position, as with the validation rules, and must
  // otherwise occur in the changed text. The column is written out in the message and is not
  // derived.
  std::string at;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Refusal. It makes failures name the case instead of dumping the bytes of the struct.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.what; }

class Refusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refusals, ExactMessage) {
  // Parses the changed text directly, so no file name or origin appears in the expected message.
  const Refusal& r = GetParam();
  std::string text = builtin_yaml(r.base);
  for (const auto& [from, to] : r.changes) text = replaced(text, from, to);
  std::string expected = r.message;
  if (!r.at.empty()) {
    // The line is looked up after the changes, because a change may add or remove lines above it.
    // The 6 further down is the length of "{line}".
    std::size_t pos = expected.find("{line}");
    ASSERT_NE(pos, std::string::npos);
    expected.replace(pos, 6, std::to_string(line_of(text, r.at)));
  }
  auto c = Config::parse(text);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().to_string(), expected);
}

// The reader lists the accepted keys in a fixed order, so a new, renamed or moved top-level key
// changes this text.
const std::string kConfigKeys =
    "expected one of `flow_lm`, `tovu`, `weights_path`, `weights_path_without_voice_cloning`, "
    "`pad_with_spaces_for_short_inputs`, `remove_semicolons`, `append_terminal_punctuation`, "
    "`capitalize_first_letter`, `replace_characters`, `model_recommended_frames_after_eos`, "
    "`default_temperature`, `default_eos_threshold`";
const std::string kSeanet =
    "  seanet:\n    dimension: 512\n    channels: 1\n    n_filters: 64\n    n_residual_layers: "
    "1\n    ratios: [6, 5, 4]\n    kernel_size: 7\n    residual_kernel_size: 3\n    "
    "last_kernel_size: 3\n    dilation_base: 2\n    pad_mode: constant\n    compress: 2\n";
// Indented by two spaces to fit under `tovu`. Its dimension of 128 needs a decoder transformer of
// the same width, and the English text it is inserted into has none.
const std::string kSmallDecoderSeanet =
    "  decoder_seanet:\n    dimension: 128\n    channels: 1\n    n_filters: 32\n    "
    "n_residual_layers: 1\n    ratios: [6, 5, 4]\n    kernel_size: 3\n    residual_kernel_size: "
    "3\n    last_kernel_size: 3\n    dilation_base: 2\n    pad_mode: constant\n    compress: 2\n";

// Columns count from 1. A wrong key is reported where the key starts, so a four-space indent gives
// 5. A wrong value is reported where the value starts: "  sample_rate: fast" has 2 spaces, 11
// letters, a colon and a space before it, which gives 16. A missing field points at the first key
// of its record, or at the record's own key when the record is empty. A list element names its
// index from 0 and its own column: in "    ratios: [6, x, 4]" the x is element 1 at column 17.
INSTANTIATE_TEST_SUITE_P(
    Table, Refusals,
    ::testing::Values(
        Refusal{"capitalised top-level key",
                "english",
                {{"\nflow_lm:", "\nFlow_lm:"}},
                "unknown field `Flow_lm`, " + kConfigKeys + " at line {line} column 1",
                "Flow_lm:"},
        Refusal{"undeclared key in the backbone",
                "english",
                {{"    num_layers: 6\n", "    num_layers: 6\n    dropout: 0.1\n"}},
                "flow_lm.transformer: unknown field `dropout`, expected one of `hidden_scale`, "
                "`max_period`, `d_model`, `num_heads`, `num_layers`, `attn_dim`, "
                "`num_kv_heads`, `dim_feedforward` at line {line} column 5",
                "dropout"},
        Refusal{"undeclared key in a two-key record",
                "english",
                {{"    output_dimension: 512\n", "    output_dimension: 512\n    bins: 2\n"}},
                "tovu.quantizer: unknown field `bins`, expected `dimension` or "
                "`output_dimension` at line {line} column 5",
                "    bins:"},
        Refusal{"duplicate key",
                "english",
                {{"    depth: 6\n", "    depth: 6\n    depth: 7\n"}},
                "flow_lm.flow: duplicate field `depth` at line {line} column 5",
                "depth: 7"},
        Refusal{"missing required key",
                "english",
                {{"    n_bins: 4000\n", ""}},
                "flow_lm.lookup_table: missing field `n_bins` at line {line} column 5",
                "    dim: 1024"},
        Refusal{"text where a count belongs",
                "english",
                {{"sample_rate: 24000", "sample_rate: fast"}},
                "tovu.sample_rate: invalid type: string \"fast\", expected u64 at line {line} "
                "column 16",
                "sample_rate"},
        Refusal{"quoted number is text",
                "english",
                {{"sample_rate: 24000", "sample_rate: \"24000\""}},
                "tovu.sample_rate: invalid type: string \"24000\", expected u64 at line {line} "
                "column 16",
                "sample_rate"},
        Refusal{"float where a count belongs",
                "english",
                {{"n_bins: 4000", "n_bins: 4000.0"}},
                "flow_lm.lookup_table.n_bins: invalid type: floating point `4000.0`, expected "
                "u64 at line {line} column 13",
                "n_bins"},
        Refusal{"negative count",
                "english",
                {{"    dim: 512\n", "    dim: -1\n"}},
                "flow_lm.flow.dim: invalid value: integer `-1`, expected u64 at line {line} "
                "column 10",
                "dim: -1"},
        Refusal{"bad list element",
                "english",
                {{"ratios: [6, 5, 4]", "ratios: [6, x, 4]"}},
                "tovu.seanet.ratios[1]: invalid type: string \"x\", expected u64 at line {line} "
                "column 17",
                "ratios"},
        Refusal{"record as a scalar",
                "english",
                {{"  quantizer:\n    dimension: 32\n",
                  "  quantizer: 5\n  old_quantizer:\n    dimension: 32\n"}},
                "tovu.quantizer: invalid type: integer `5`, expected struct QuantizerConfig at "
                "line {line} column 14",
                "quantizer: 5"},
        Refusal{"record as a sequence",
                "english",
                {{"  flow:\n    depth: 6\n    dim: 512\n", "  flow: [6, 512]\n"}},
                "flow_lm.flow: invalid type: sequence, expected struct FlowConfig at line "
                "{line} column 9",
                "flow: ["},
        Refusal{
            "empty record counts as an empty mapping",
            "english",
            {{"  quantizer:\n    dimension: 32\n    output_dimension: 512\n", "  quantizer:\n"}},
            "tovu.quantizer: missing field `dimension` at line {line} column 3",
            "quantizer:"},
        Refusal{"key that is a sequence",
                "english",
                {{"\nflow_lm:", "\n[a]: 1\nflow_lm:"}},
                "invalid type: sequence, expected field identifier at line {line} column 1",
                "[a]"},
        Refusal{"null for a key with a default",
                "english",
                {{"default_temperature: 0.3", "remove_semicolons: ~"}},
                "remove_semicolons: invalid type: unit value, expected a boolean at line {line} "
                "column 1",
                "remove_semicolons"},
        Refusal{"flow type spelling is case-sensitive",
                "english",
                {{"    dim: 512\n", "    dim: 512\n    type: Lsd\n"}},
                "flow_lm.flow.type: unknown variant `Lsd`, expected one of `lsd`, "
                "`flow_matching`, `drifting`, `pointwise` at line {line} column 11",
                "type: Lsd"},
        Refusal{"enumeration mapping with a payload",
                "english",
                {{"    dim: 512\n", "    dim: 512\n    type: {lsd: 1}\n"}},
                "flow_lm.flow.type: invalid type: integer `1`, expected unit variant at line "
                "{line} column 17",
                "type: {"},
        Refusal{"yaml syntax",
                "english",
                {{"ratios: [6, 5, 4]\n", "ratios: [6, 5, 4\n"}},
                "end of sequence flow not found at line {line} column 16",
                "    kernel_size: 7"},
        // Validation, in its order.
        Refusal{"outer_dim against the decoder seanet",
                "english",
                {{"outer_dim: 512", "outer_dim: 128"}},
                "tovu.outer_dim different from the decoder's seanet dimension is not supported",
                ""},
        Refusal{"outer_dim is checked before pad_mode",
                "english",
                {{"outer_dim: 512", "outer_dim: 64"}, {"pad_mode: constant", "pad_mode: reflect"}},
                "tovu.outer_dim different from the decoder's seanet dimension is not supported",
                ""},
        Refusal{"pad_mode",
                "english",
                {{"pad_mode: constant", "pad_mode: reflect"}},
                "tovu.seanet.pad_mode \"reflect\" is not supported",
                ""},
        Refusal{"seanet channels",
                "english",
                {{"    channels: 1\n    n_filters: 64", "    channels: 2\n    n_filters: 64"}},
                "only mono Tovu models are supported",
                ""},
        Refusal{"decoder pad_mode",
                "english_2m_2026-10",
                {{"    pad_mode: constant\n    compress: 2\n  decoder_transformer",
                  "    pad_mode: zero\n    compress: 2\n  decoder_transformer"}},
                "tovu.decoder_seanet.pad_mode \"zero\" is not supported",
                ""},
        Refusal{"decoder ratios",
                "english_2m_2026-10",
                {{"    ratios: [6, 5, 4]\n    kernel_size: 3",
                  "    ratios: [8, 5, 4]\n    kernel_size: 3"}},
                "tovu.decoder_seanet.ratios must be those of tovu.seanet",
                ""},
        Refusal{"decoder ratios length",
                "english_2m_2026-10",
                {{"    ratios: [6, 5, 4]\n    kernel_size: 3",
                  "    ratios: [6, 5]\n    kernel_size: 3"}},
                "tovu.decoder_seanet.ratios must be those of tovu.seanet",
                ""},
        Refusal{"encoder transformer input",
                "english",
                {{"    input_dimension: 512", "    input_dimension: 256"}},
                "tovu.transformer must map its seanet dimension to itself",
                ""},
        Refusal{"encoder transformer outputs",
                "english",
                {{"output_dimensions: [512]", "output_dimensions: [512, 512]"}},
                "tovu.transformer must map its seanet dimension to itself",
                ""},
        Refusal{
            "small decoder seanet without its transformer",
            "english",
            {{"  outer_dim: 512\n", ""}, {"  quantizer:", kSmallDecoderSeanet + "  quantizer:"}},
            "tovu.decoder_transformer must map its seanet dimension to itself",
            ""},
        Refusal{"codec channels",
                "english",
                {{"  channels: 1\n  frame", "  channels: 2\n  frame"}},
                "only mono Tovu models are supported",
                ""},
        Refusal{"replacement key of two characters",
                "english",
                {{"  \"\\u2018\": \"'\"", "  \"ab\": \"'\""}},
                "string keys in translate table must be of length 1, got \"ab\"",
                ""},
        Refusal{"empty replacement key",
                "english",
                {{"  \"\\u2018\": \"'\"", "  \"\": \"'\""}},
                "string keys in translate table must be of length 1, got \"\"",
                ""},
        Refusal{"zero sample rate",
                "english",
                {{"sample_rate: 24000", "sample_rate: 0"}},
                "tovu.sample_rate must be above 0",
                ""},
        Refusal{"zero frame rate",
                "english",
                {{"frame_rate: 12.5", "frame_rate: 0"}},
                "tovu.frame_rate must be a finite number above 0, got 0.0",
                ""},
        Refusal{"infinite frame rate",
                "english",
                {{"frame_rate: 12.5", "frame_rate: .inf"}},
                "tovu.frame_rate must be a finite number above 0, got inf",
                ""},
        Refusal{"NaN frame rate",
                "english",
                {{"frame_rate: 12.5", "frame_rate: .nan"}},
                "tovu.frame_rate must be a finite number above 0, got NaN",
                ""}));

// Every rule broken at once reports the first; mending it brings out the next, in the
// validation's order.
TEST(ConfigParse, ValidationRulesInTheirOrder) {
  // The base is a model with a small decoder of its own, since the decoder rules can't be broken
  // without one. Each entry breaks one rule, and entry i belongs to message i. The longer patterns
  // tell the two seanet blocks apart: "transformer:" follows the shared one and
  // "decoder_transformer" the decoder's. No edit may destroy text that a later entry searches for,
  // because they are applied one after another.
  const std::pair<std::string, std::string> changes[] = {
      {"outer_dim: 128", "outer_dim: 64"},
      {"    pad_mode: constant\n    compress: 2\n  transformer:",
       "    pad_mode: reflect\n    compress: 2\n  transformer:"},
      {"    channels: 1\n    n_filters: 64", "    channels: 2\n    n_filters: 64"},
      {"    pad_mode: constant\n    compress: 2\n  decoder_transformer",
       "    pad_mode: zero\n    compress: 2\n  decoder_transformer"},
      {"    dimension: 128\n    channels: 1", "    dimension: 128\n    channels: 3"},
      {"    ratios: [6, 5, 4]\n    kernel_size: 3", "    ratios: [8, 5, 4]\n    kernel_size: 3"},
      {"    input_dimension: 512", "    input_dimension: 256"},
      {"    input_dimension: 128", "    input_dimension: 64"},
      {"  channels: 1\n  frame", "  channels: 2\n  frame"},
      {"  \"\\u2018\": \"'\"", "  \"ab\": \"'\""},
      {"sample_rate: 24000", "sample_rate: 0"},
      {"frame_rate: 12.5", "frame_rate: -1"},
  };
  // The mono message stands here three times, for the shared seanet, the decoder seanet and the
  // codec, at indexes 2, 4 and 8. The text alone does not tell which rule fired, but the
  // neighbouring entries fix its place in the order.
  const char* const messages[] = {
      "tovu.outer_dim different from the decoder's seanet dimension is not supported",
      "tovu.seanet.pad_mode \"reflect\" is not supported",
      "only mono Tovu models are supported",
      "tovu.decoder_seanet.pad_mode \"zero\" is not supported",
      "only mono Tovu models are supported",
      "tovu.decoder_seanet.ratios must be those of tovu.seanet",
      "tovu.transformer must map its seanet dimension to itself",
      "tovu.decoder_transformer must map its seanet dimension to itself",
      "only mono Tovu models are supported",
      "string keys in translate table must be of length 1, got \"ab\"",
      "tovu.sample_rate must be above 0",
      "tovu.frame_rate must be a finite number above 0, got -1.0",
  };
  // The arrays are matched by index, so a rule added to only one of them must not compile.
  static_assert(std::size(changes) == std::size(messages));
  for (std::size_t first = 0; first < std::size(changes); ++first) {
    std::string text = builtin_yaml("english_7m_2026-10");
    // Starting at `first` leaves the earlier rules unbroken. With first = 10, only the sample rate
    // of 0 and the frame rate of -1 are in the text, and the sample rate must be the one reported.
    // Swapping two checks in the validation would make two of these rounds fail.
    for (std::size_t i = first; i < std::size(changes); ++i) {
      text = replaced(text, changes[i].first, changes[i].second);
    }
    auto c = Config::parse(text);
    ASSERT_FALSE(c) << first;
    EXPECT_EQ(c.error().to_string(), messages[first]) << first;
  }
}

TEST(ConfigParse, DocumentCount) {
  struct Case {
    const char* text;
    const char* message;
  };
  // An empty text and a text with only a comment hold no document at all, which is a different
  // error from a document of the wrong type. The two-document row also has unknown keys, yet the
  // document count is what gets reported. An empty mapping has no first key to point at, so the
  // missing field is placed at its opening brace: "flow_lm: " takes 9 columns and the brace is at
  // 10.
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {"# only a comment\n", "EOF while parsing a value"},
      {"a: 1\n---\nb: 2\n",
       "deserializing from YAML containing more than one document is not supported"},
      {"flow_lm: {}\n", "flow_lm: missing field `dtype` at line 1 column 10"},
      {"tovu: 1\n",
       "tovu: invalid type: integer `1`, expected struct TovuConfig at line 1 column 7"},
      {"5\n", "invalid type: integer `5`, expected struct Config at line 1 column 1"},
  };
  // Nesting deep enough to exhaust a recursive reader is an error, not a crash.
  auto deep = Config::parse("flow_lm: " + std::string(100000, '[') + std::string(100000, ']'));
  ASSERT_FALSE(deep);
  // The limit itself is left open. 100000 open brackets only need to be beyond it.
  EXPECT_THAT(deep.error().to_string(), HasSubstr("nesting deeper than"));
  for (const auto& c : cases) {
    auto r = Config::parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.message) << c.text;
  }
  // A valid text followed by a second document is refused too.
  auto two = Config::parse(builtin_yaml("english") + "---\n" + builtin_yaml("english"));
  // The "---" must start a line to count as a separator, so this relies on the built-in text
  // ending in a newline. The first document is valid by itself, which shows that reading does not
  // stop after it.
  ASSERT_FALSE(two);
  EXPECT_THAT(two.error().to_string(), HasSubstr("more than one document"));
}

TEST(ConfigParse, MissingSections) {
  std::string english = builtin_yaml("english");
  // The newline in front of the pattern makes sure that a top-level key is found, and the + 1
  // steps over it, so that the offset is that of the key itself. `tovu` on the next line is found
  // in the same way.
  std::size_t flow_lm = english.find("\nflow_lm:\n") + 1;
  std::size_t tovu = english.find("\ntovu:\n") + 1;
  // Drops everything from `tovu` to the end of the text, while the next line cuts out only the
  // part between the two section keys.
  std::string no_tovu = english.substr(0, tovu);
  std::string no_flow_lm = english.substr(0, flow_lm) + english.substr(tovu);
  // A missing top-level section is reported at the first key of the document. That key stands
  // ahead of both sections, so its line in the full text also holds for the two shortened ones.
  // The colon keeps the search from stopping at `weights_path_without_voice_cloning`.
  int first_key = line_of(english, "weights_path:");
  auto a = Config::parse(no_tovu);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().to_string(),
            fmt::format("missing field `tovu` at line {} column 1", first_key));
  auto b = Config::parse(no_flow_lm);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().to_string(),
            fmt::format("missing field `flow_lm` at line {} column 1", first_key));
}

TEST(ConfigParse, AcceptedForms) {
  struct Case {
    const char* what;
    std::string from, to;
    std::function<void(const Config&)> check;
  };
  // A null is accepted where the field is optional, as an explicit "none", or where the value is a
  // text, as an empty one. Flow types may be plain, tagged, or a mapping with a null payload.
  // 0xFA0 is 15 * 256 + 10 * 16 = 4000. Numbers too large for a float, whose maximum is about
  // 3.4e38, become infinite and are not refused. The emoji takes four bytes in UTF-8 but is one
  // character, so it meets the length rule for replacement keys.
  const Case cases[] = {
      {"missing flow type is lsd", "", "",
       [](const Config& c) { EXPECT_EQ(c.flow_lm.flow.type, zorv::FlowType::Lsd); }},
      {"plain flow type", "    dim: 512\n", "    dim: 512\n    type: flow_matching\n",
       [](const Config& c) { EXPECT_EQ(c.flow_lm.flow.type, zorv::FlowType::FlowMatching); }},
      {"tagged flow type", "    dim: 512\n", "    dim: 512\n    type: !drifting\n",
       [](const Config& c) { EXPECT_EQ(c.flow_lm.flow.type, zorv::FlowType::Drifting); }},
      {"tagged flow type with a null", "    dim: 512\n", "    dim: 512\n    type: !drifting ~\n",
       [](const Config& c) { EXPECT_EQ(c.flow_lm.flow.type, zorv::FlowType::Drifting); }},
      {"mapping flow type", "    dim: 512\n", "    dim: 512\n    type: {pointwise: ~}\n",
       [](const Config& c) { EXPECT_EQ(c.flow_lm.flow.type, zorv::FlowType::Pointwise); }},
      {"optional null is none", "    num_layers: 6\n", "    num_layers: 6\n    attn_dim: null\n",
       [](const Config& c) { EXPECT_FALSE(c.flow_lm.transformer.attn_dim); }},
      {"integer where a float belongs", "frame_rate: 12.5", "frame_rate: 25",
       [](const Config& c) { EXPECT_EQ(c.tovu.frame_rate, 25.0); }},
      {"hex count", "n_bins: 4000", "n_bins: 0xFA0",
       [](const Config& c) { EXPECT_EQ(c.flow_lm.lookup_table.n_bins, 4000u); }},
      {"codec max_period default", "", "",
       [](const Config& c) { EXPECT_EQ(c.tovu.transformer.max_period, 10000.0); }},
      {"null replacement is the empty text", "  \"\\u2018\": \"'\"", "  \"\\u2018\": ~",
       [](const Config& c) { EXPECT_EQ(c.replace_characters.at("\u2018"), ""); }},
      {"a four-byte character key", "  \"\\u2018\": \"'\"", "  \"\\U0001F600\": x",
       [](const Config& c) { EXPECT_EQ(c.replace_characters.at("\U0001F600"), "x"); }},
      {"float32 beyond range is infinite", "default_temperature: 0.3", "default_temperature: 1e40",
       [](const Config& c) { EXPECT_TRUE(std::isinf(c.default_temperature)); }},
      {"comments and flow mappings", "  quantizer:\n    dimension: 32\n    output_dimension: 512\n",
       "  quantizer: {dimension: 32, output_dimension: 512}  # inline\n",
       [](const Config& c) { EXPECT_EQ(c.tovu.quantizer.output_dimension, 512u); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    std::string text = builtin_yaml("english");
    // An empty `from` marks a case about defaults, which reads the built-in text as it is.
    if (!tc.from.empty()) text = replaced(text, tc.from, tc.to);
    auto c = Config::parse(text);
    // Fatal, because the check below dereferences the result.
    ASSERT_TRUE(c) << c.error().to_string();
    tc.check(*c);
  }
}

TEST(Origin, DisplayAndDebugForms) {
  // A language origin shows a path made from its name, while a custom one shows its location
  // unchanged.
  EXPECT_EQ(Origin::language("french").display_path(), "fenwyn_tts/config/french.yaml");
  EXPECT_EQ(Origin::custom("models/my.yaml").display_path(), "models/my.yaml");
  EXPECT_EQ(Origin::custom("models/my.yaml").debug_string(), "Custom(\"models/my.yaml\")");
  // The debug form escapes quotes, backslashes and newlines, so an origin stays on one line within
  // an error message.
  EXPECT_EQ(Origin::custom("a\"b\\c\nd").debug_string(), "Custom(\"a\\\"b\\\\c\\nd\")");
  // Formatting an origin gives the debug form, not the display path.
  EXPECT_EQ(fmt::format("{}", Origin::language("english")), "Language(\"english\")");
  EXPECT_TRUE(Origin::language("x").is_language());
  // The kind takes part in the comparison, so a file and a language with the same name are
  // different origins.
  EXPECT_FALSE(Origin::custom("x") == Origin::language("x"));
}

TEST(ConfigLoad, LogsWhatItLoads) {
  auto* capture = testing::LogCapture::get();
  // The capture can't be used when another logger is already in place, so the test is skipped
  // rather than failed.
  if (capture == nullptr) GTEST_SKIP() << "another logger is installed";
  // Discards what earlier tests in this process logged, as the capture is shared between them.
  capture->take();
  ASSERT_TRUE(Config::load("german", std::nullopt));
  hub::testing::TempDir dir;
  hub::testing::write_file(dir.path() / "c.yaml", builtin_yaml("english"));
  std::string location = (dir.path() / "c.yaml").string();
  ASSERT_TRUE(Config::load(std::nullopt, location));
  std::vector<std::string> lines;
  // Keeps only the records that pass at level Info, so more detailed output may be added to the
  // loader without breaking this test. The target is put in front of the message so that both are
  // compared.
  for (const auto& r : capture->take())
    if (logfacade::passes(r.level, logfacade::Level::Info))
      lines.push_back(r.target + " " + r.message);
  // ElementsAre also fixes the number and the order of the lines, so each load must log exactly
  // one line at this level. A built-in is logged by its bare file name, without the directory that
  // display_path shows, and a custom config by the path that was passed in.
  EXPECT_THAT(lines, ::testing::ElementsAre(
                         "fenwyn_tts::config Loading model from config at german.yaml...",
                         "fenwyn_tts::config Loading model from config at " + location + "..."));
}

}  // namespace
}  // namespace fenwyn_tts
