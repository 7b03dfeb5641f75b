/*
 * Tests the conditioners from the bottom up against small in-memory weight stores: the token
 * lookup table, the sinusoidal embedding, the number parser, then the sum of all configured
 * conditions. Table contents are compared with plain loops written here, while the sum tests take
 * `sin_embedding` as given because its own tests pin it first. The refusal tables compare whole
 * messages, so rewording an error means changing them too.
 */
#include "conditioners.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tensor/weights.h"

namespace zorv {
namespace {

using tensor::MemoryWeightStore;
using tensor::Tensor;
using tensor::WeightView;
using ::testing::ElementsAreArray;

Tensor make(std::vector<float> values, tensor::Shape shape) {
  return Tensor::from_vector(std::move(values), std::move(shape)).value();
}

std::vector<float> values_of(const Tensor& t) { return t.to_vector().value(); }

// A row-major matrix whose entry (r, c) is base + 10 r + c: every row is recognisable.
std::vector<float> rows_matrix(std::size_t rows, std::size_t cols, float base = 0.0f) {
  // For example, 4 rows of 2 columns give 0, 1, 10, 11, 20, 21, 30, 31. Rows stay free of shared
  // values up to 10 columns, so a wrong row index shows in the result.
  std::vector<float> v;
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) v.push_back(base + 10.0f * r + c);
  }
  return v;
}

// x (rows, in) · w (out, in)ᵀ, written out.
std::vector<float> matmul_t(const std::vector<float>& x, const std::vector<float>& w,
                            std::size_t rows, std::size_t in, std::size_t out) {
  std::vector<float> y(rows * out, 0.0f);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t o = 0; o < out; ++o) {
      // Summing in double leaves the reference with far less rounding than float arithmetic, so
      // the tolerance is spent on the code under test.
      double acc = 0.0;
      // The weight is stored (out, in), so row `o` of `w` holds the factors of output `o`.
      for (std::size_t i = 0; i < in; ++i) acc += double(x[r * in + i]) * w[o * in + i];
      y[r * out + o] = static_cast<float>(acc);
    }
  }
  return y;
}

void expect_near_all(const std::vector<float>& got, const std::vector<float>& want,
                     float tol = 1e-4f) {
  // The size check comes first because the loop indexes both vectors by the length of `got`. A
  // failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << "at " << i;
}

// Gives empty results for any input. The tests pass token ids directly, so only the object's
// identity matters, not what it encodes.
struct FakeTokenizer final : Tokenizer {
  Result<std::vector<std::uint32_t>> encode(std::string_view) const override { return {}; }
  Result<std::string> decode(std::span<const std::uint32_t>) const override { return ""; }
};

// ---- LUTConditioner ----

TEST(LUTConditioner, PlainTableEmbedsRowsInOrder) {
  auto store = std::make_shared<MemoryWeightStore>();
  store->insert("c.embed.weight", make(rows_matrix(4, 2), {4, 2}));  // n_bins 3
  auto tok = std::make_unique<FakeTokenizer>();
  // The raw pointer is taken before the move, so the test can later check that the conditioner
  // holds this very tokenizer.
  const Tokenizer* kept = tok.get();
  auto lut =
      LUTConditioner::load(WeightView(store).sub("c"), 3, std::move(tok), 2, std::nullopt, 2);
  ASSERT_TRUE(lut) << lut.error().to_string();
  EXPECT_EQ(lut->tokenizer.get(), kept);
  // The store has no `learnt_padding`, which is accepted and leaves the index empty.
  EXPECT_FALSE(lut->padding_index);
  const std::uint32_t ids[] = {3, 0, 3, 1};  // n_bins itself is a valid id
  auto e = lut->embed_tokens(ids);
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_EQ(e->shape(), (tensor::Shape{1, 4, 2}));
  EXPECT_THAT(values_of(*e), ElementsAreArray({30.f, 31.f, 0.f, 1.f, 30.f, 31.f, 10.f, 11.f}));
}

// Checks that both projections are applied at load time, so that a lookup is a plain row read. Row
// 0 of the embedding is {1, 2}; `proj` turns it into {-1.5, 2.5, 2.25}, and `out_proj` turns that
// into {3, 5, 3, 3.25}, the first row of the final table.
TEST(LUTConditioner, ProjectionsAndPaddingAreFoldedIntoTheTable) {
  // rank 2 -> dim 3 -> output 4, with a learnt padding row; n_bins 2 (3 rows + padding).
  const std::size_t n_bins = 2, rank = 2, dim = 3, out = 4;
  auto store = std::make_shared<MemoryWeightStore>();
  const auto embed = rows_matrix(n_bins + 1, rank, 1.0f);
  const std::vector<float> proj = {0.5f, -1.0f, 2.0f, 0.25f, -0.75f, 1.5f};       // (dim, rank)
  const std::vector<float> out_proj = {1, 0, 2, -1, 0.5f, 1, 0, 3, -2, 1, 1, 1};  // (out, dim)
  const std::vector<float> padding = {7, 8, 9, 10};
  store->insert("c.embed.weight", make(embed, {n_bins + 1, rank}));
  store->insert("c.proj.weight", make(proj, {dim, rank}));
  store->insert("c.output_proj.weight", make(out_proj, {out, dim}));
  store->insert("c.learnt_padding", make(padding, {1, 1, out}));
  auto lut = LUTConditioner::load(WeightView(store).sub("c"), n_bins, nullptr, dim, rank, out);
  ASSERT_TRUE(lut) << lut.error().to_string();

  // The order is fixed by the shapes: (3, 2) through `proj` gives (3, 3), then through `out_proj`
  // gives (3, 4).
  auto want =
      matmul_t(matmul_t(embed, proj, n_bins + 1, rank, dim), out_proj, n_bins + 1, dim, out);
  // The padding row already has the output width, so it is appended as stored, without projection.
  // It becomes row 3, which is `n_bins + 1`, and the table grows to 4 rows.
  want.insert(want.end(), padding.begin(), padding.end());
  EXPECT_EQ(lut->table.shape(), (tensor::Shape{n_bins + 2, out}));
  expect_near_all(values_of(lut->table), want);
  EXPECT_EQ(lut->padding_index, n_bins + 1);

  const std::uint32_t ids[] = {2, 0};
  auto e = lut->embed_tokens(ids);
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_EQ(e->shape(), (tensor::Shape{1, 2, out}));
  // With 4 values per row, id 2 starts at offset 8 and id 0 at offset 0.
  expect_near_all(values_of(*e),
                  {want[8], want[9], want[10], want[11], want[0], want[1], want[2], want[3]});
}

TEST(LUTConditioner, IdsPastTheTableFailNamingTheFirstBadIdAndTheLimit) {
  struct Case {
    bool padding;
    std::vector<std::uint32_t> ids;
    std::string message;
  };
  const std::string tail =
      "-entry embedding table: the tokenizer.json does not belong to this checkpoint";
  // With `n_bins` 3 the limit is 4 in each case, even where a padding row makes the table 5 rows
  // long. In {0, 9, 7} both 9 and 7 are out of range and the earlier one is named. The id
  // 4000000000 fits 32 unsigned bits but not 32 signed ones, so a signed conversion would show as
  // a negative number.
  const Case cases[] = {
      {false, {4}, "token id 4 is past this checkpoint's 4" + tail},
      // The padding row (index 4) is never addressed by an id.
      {true, {4}, "token id 4 is past this checkpoint's 4" + tail},
      {false, {0, 9, 7}, "token id 9 is past this checkpoint's 4" + tail},
      {true, {1, 4000000000u}, "token id 4000000000 is past this checkpoint's 4" + tail},
  };
  for (const Case& c : cases) {
    auto store = std::make_shared<MemoryWeightStore>();
    store->insert("c.embed.weight", make(rows_matrix(4, 2), {4, 2}));
    if (c.padding) store->insert("c.learnt_padding", make({5, 6}, {1, 1, 2}));
    auto lut = LUTConditioner::load(WeightView(store).sub("c"), 3, nullptr, 2, std::nullopt, 2);
    ASSERT_TRUE(lut) << lut.error().to_string();
    auto e = lut->embed_tokens(c.ids);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().to_string(), c.message);
  }
}

TEST(LUTConditioner, EmptyIdsGiveTheOutputWidth) {
  // A table of width 3 projected to 5: an empty segment still concatenates with width-5
  // embeddings.
  auto store = std::make_shared<MemoryWeightStore>();
  store->insert("c.embed.weight", make(rows_matrix(3, 3), {3, 3}));
  // The values of the projection do not matter here, only that its 5 rows set the output width.
  store->insert("c.output_proj.weight", make(std::vector<float>(15, 1.0f), {5, 3}));
  auto lut = LUTConditioner::load(WeightView(store).sub("c"), 2, nullptr, 3, std::nullopt, 5);
  ASSERT_TRUE(lut) << lut.error().to_string();
  auto e = lut->embed_tokens({});
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_EQ(e->shape(), (tensor::Shape{1, 0, 5}));
}

TEST(LUTConditioner, LoadFailsOnMissingOrMisshapenWeights) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Tensor>> tensors;
    std::optional<std::size_t> rank;
    std::string message;
  };
  // Each case loads with `n_bins` 2, dim 2 and output width 2, so the table must be [3, 2]. A rank
  // of 1 narrows the table to [3, 1] and makes a `proj` of [2, 1] compulsory. The padding vector
  // must have the output width.
  const Case cases[] = {
      {"no table", {}, std::nullopt, "cannot find tensor c.embed.weight (expected shape [3, 2])"},
      {"short table",
       {{"c.embed.weight", make(rows_matrix(2, 2), {2, 2})}},
       std::nullopt,
       "tensor c.embed.weight has shape [2, 2], expected [3, 2]"},
      {"rank without proj",
       {{"c.embed.weight", make(rows_matrix(3, 1), {3, 1})}},
       1,
       "cannot find tensor c.proj.weight (expected shape [2, 1])"},
      {"padding of another width",
       {{"c.embed.weight", make(rows_matrix(3, 2), {3, 2})},
        {"c.learnt_padding", make({1, 2, 3}, {1, 1, 3})}},
       std::nullopt,
       "tensor c.learnt_padding has shape [1, 1, 3], expected [1, 1, 2]"},
  };
  for (const Case& c : cases) {
    auto store = std::make_shared<MemoryWeightStore>();
    for (const auto& [k, t] : c.tensors) store->insert(k, t);
    auto lut = LUTConditioner::load(WeightView(store).sub("c"), 2, nullptr, 2, c.rank, 2);
    ASSERT_FALSE(lut) << c.name;
    EXPECT_EQ(lut.error().to_string(), c.message) << c.name;
  }
}

TEST(LUTConditioner, HugeBinCountIsRefusedBeforeAnyRead) {
  auto store = std::make_shared<MemoryWeightStore>();
  // One more than the largest `size_t` wraps to 0, so the row count `n_bins + 1` cannot be formed.
  // The store is empty: an attempted read would report a missing tensor, and the wording checked
  // below shows that the size was refused first.
  auto lut = LUTConditioner::load(WeightView(store), std::numeric_limits<std::size_t>::max(),
                                  nullptr, 2, std::nullopt, 2);
  ASSERT_FALSE(lut);
  EXPECT_THAT(lut.error().to_string(), ::testing::HasSubstr("too large"));
}

// ---- sin_embedding and numbers ----

TEST(SinEmbedding, CosinesFirstOverGeometricPeriods) {
  const float x = 0.7f, period = 100.0f;
  auto e4 = sin_embedding(x, period, 4);
  ASSERT_TRUE(e4);
  // dim 4 uses the exponents 0 and 1.
  EXPECT_THAT(*e4, ElementsAreArray(
                       {std::cos(x), std::cos(x / period), std::sin(x), std::sin(x / period)}));
  auto e8 = sin_embedding(x, period, 8);
  ASSERT_TRUE(e8);
  std::vector<float> want(8);
  // Half of 8 gives 4 periods with exponents 0, 1/3, 2/3 and 1, so the last argument is 0.7 / 100
  // = 0.007. Cosines fill places 0 to 3 and sines 4 to 7. The comparison is exact, so this loop
  // has to work in float as well.
  for (int i = 0; i < 4; ++i) {
    const float p = x / std::pow(period, static_cast<float>(i) / 3.0f);
    want[i] = std::cos(p);
    want[4 + i] = std::sin(p);
  }
  EXPECT_THAT(*e8, ElementsAreArray(want));
}

TEST(SinEmbedding, RefusesOddOrSmallWidths) {
  // The exponents divide by half the width minus one, which is 0 for a width of 2; odd widths
  // cannot be split into equal cosine and sine halves.
  for (std::size_t dim : {0, 2, 3, 5}) {
    auto e = sin_embedding(1.0f, 10.0f, dim);
    ASSERT_FALSE(e) << dim;
    EXPECT_EQ(e.error().to_string(),
              "a sinusoidal embedding needs an even dim of at least 4, got " + std::to_string(dim));
  }
}

TEST(ParseConditionNumber, Table) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::string text;
    std::optional<float> value;  // NaN stands for "some NaN"
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The whole text must be a decimal number, or `inf`, `infinity` or `nan` in any letter case with
  // an optional sign. Blanks, hexadecimal, digit separators and a NaN payload are refused. Size
  // alone is no reason to refuse: values too large become infinity and values too small become
  // zero, even when the exponent itself has more digits than a 64-bit integer can hold.
  const Case cases[] = {
      {"1", 1.0f},
      {"+1", 1.0f},
      {"-2.5", -2.5f},
      {"0.0", 0.0f},
      {".5", 0.5f},
      {"5.", 5.0f},
      {"1e3", 1000.0f},
      {"1E+3", 1000.0f},
      {"-25e-1", -2.5f},
      {"0.1", 0.1f},
      {"1e40", inf},  // past the largest float: infinity, not a refusal
      {"-1e40", -inf},
      {"1e400000000000000000000", inf},
      {"1e-40", 1e-40f},  // a subnormal stays exact
      {"1e-50", 0.0f},
      {"0.0000000000000000000000000000000000000000000000000001", 0.0f},
      {"inf", inf},
      {"-Infinity", -inf},
      {"+INF", inf},
      {"nan", nan},
      {"NaN", nan},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"nan(1)", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {".", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"1.2.3", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"+-1", std::nullopt},
      {"infinit", std::nullopt},
      {"one", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = parse_condition_number(c.text);
    if (!c.value) {
      EXPECT_FALSE(got) << '"' << c.text << "\" -> " << got.value_or(0);
    } else if (std::isnan(*c.value)) {
      // NaN compares unequal to itself, so these rows need their own check instead of EXPECT_EQ.
      ASSERT_TRUE(got) << c.text;
      EXPECT_TRUE(std::isnan(*got)) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.value) << c.text;
      // Negative and positive zero compare equal, so the sign is checked separately.
      EXPECT_EQ(std::signbit(*got), std::signbit(*c.value)) << c.text;
    }
  }
  // Underflow keeps the sign: the result is negative zero, not plain zero.
  EXPECT_TRUE(std::signbit(parse_condition_number("-1e-50").value()));
}

// ---- load_summed_conditions ----

constexpr std::size_t kD = 4;
// `summed` reads below this prefix, so a test stores its weights as `cp.<conditioner>.<tensor>`.
const std::string kPrefix = "cp";

ConditionerConfig continuous(std::string name, float scale, std::size_t dim,
                             float max_period = 10000.0f) {
  // The inner braces fill `ContinuousConditionerConfig` by position, so reordering its fields
  // would silently swap scale, dim and period.
  return ConditionerConfig{
      ConditionerConfig::Continuous{std::move(name), {scale, dim, max_period}}};
}

ConditionerConfig lut(std::string name, std::size_t n_bins, std::size_t dim,
                      std::optional<std::vector<std::string>> values,
                      std::string tokenizer = "noop") {
  return ConditionerConfig{
      ConditionerConfig::Lut{std::move(name), {n_bins, dim, std::move(tokenizer), values}}};
}

// Leaves `fuser` unset, which lets every conditioner into the sum. `d_model` is the width each
// condition has to end up with.
TTSConfig config_with(std::vector<ConditionerConfig> conditioners) {
  TTSConfig config;
  config.flow_lm.d_model = kD;
  config.conditioners = std::move(conditioners);
  return config;
}

// The result has three outcomes: an error, success without a tensor when there is no conditioner,
// and success with the (1, 1, D) sum.
Result<std::optional<Tensor>> summed(const std::shared_ptr<MemoryWeightStore>& store,
                                     const TTSConfig& config, const ConditionValues& values = {}) {
  return load_summed_conditions(WeightView(store).sub(kPrefix), config, values);
}

TEST(SummedConditions, NoConditionerGivesNothing) {
  auto store = std::make_shared<MemoryWeightStore>();
  auto sum = summed(store, config_with({}));
  ASSERT_TRUE(sum) << sum.error().to_string();
  EXPECT_FALSE(sum->has_value());
}

TEST(SummedConditions, NumSpeakersDefaultsToOne) {
  auto store = std::make_shared<MemoryWeightStore>();
  // The default 1 times the scale 0.5 gives 0.5 as the embedded number. The width already equals
  // D, so no `output_proj` is needed, and the empty store shows that a padding vector may be
  // absent too.
  auto sum = summed(store, config_with({continuous("num_speakers", 0.5f, kD, 100.0f)}));
  ASSERT_TRUE(sum) << sum.error().to_string();
  ASSERT_TRUE(sum->has_value());
  EXPECT_EQ((*sum)->shape(), (tensor::Shape{1, 1, kD}));
  EXPECT_THAT(values_of(**sum), ElementsAreArray(sin_embedding(0.5f, 100.0f, kD).value()));
}

TEST(SummedConditions, EmbeddingsOfEveryKindAreSummedInOrder) {
  // A LUT condition (row 1 of its table for "1"), a projected continuous one with an explicit
  // value, and a defaulted one whose padding vector is only checked.
  auto store = std::make_shared<MemoryWeightStore>();
  const auto table = rows_matrix(3, kD);
  // Two bins need 3 rows. The value "1" is at index 1 of the possible values and so selects row 1,
  // {10, 11, 12, 13}.
  store->insert("cp.speaker.embed.weight", make(table, {3, kD}));
  const std::vector<float> proj = rows_matrix(kD, 6, -20.0f);  // (D, 6)
  store->insert("cp.pace.output_proj.weight", make(proj, {kD, 6}));
  store->insert("cp.padding_bonus.learnt_padding", make({1, 2, 3, 4}, {1, 1, kD}));
  TTSConfig config =
      config_with({lut("speaker", 2, kD, std::vector<std::string>{"0", "1"}),
                   continuous("pace", 2.0f, 6, 50.0f), continuous("padding_bonus", 3.0f, kD)});
  // Names are listed in another order than the conditioners; the fuser is a set of members here,
  // not a sequence.
  config.fuser = FuserConfig{{"padding_bonus", "speaker", "pace"}};
  auto sum = summed(store, config, {{"speaker", "1"}, {"pace", "-0.25"}});
  ASSERT_TRUE(sum) << sum.error().to_string();
  ASSERT_TRUE(sum->has_value());

  // The given -0.25 times the scale 2 is -0.5, embedded at width 6 and then projected to 4.
  const auto pace = matmul_t(sin_embedding(-0.5f, 50.0f, 6).value(), proj, 1, 6, kD);
  // Without a value this conditioner defaults to 0, and 0 times 3 is still 0, so its embedding is
  // {1, 1, 0, 0}. The stored padding {1, 2, 3, 4} must not show up in the sum.
  const auto bonus = sin_embedding(0.0f, 10000.0f, kD).value();
  std::vector<float> want(kD);
  for (std::size_t i = 0; i < kD; ++i) want[i] = (table[kD + i] + pace[i]) + bonus[i];
  expect_near_all(values_of(**sum), want);
}

TEST(SummedConditions, Refusals) {
  struct Case {
    const char* name;
    std::vector<ConditionerConfig> conditioners;
    std::optional<FuserConfig> fuser;
    ConditionValues values;
    std::string message;
  };
  // The second value contains a quote, so the message has to show it escaped.
  const std::vector<std::string> two = {"a", "b\"c"};
  // A fuser that is present but empty refuses each conditioner, unlike an unset one. Values are
  // matched case-sensitively: "A" is not "a". The `pace` rows also fix the order of checks: its
  // width 3 is invalid throughout, yet a missing value or a malformed number is reported first,
  // and the width only once the number parses.
  const Case cases[] = {
      {"outside the fuser",
       {continuous("num_speakers", 1, kD), continuous("duration_delta", 1, kD)},
       FuserConfig{{"num_speakers"}},
       {},
       "conditioner \"duration_delta\" is not in the fuser's sum, the only fusion supported"},
      {"empty fuser",
       {continuous("num_speakers", 1, kD)},
       FuserConfig{},
       {},
       "conditioner \"num_speakers\" is not in the fuser's sum, the only fusion supported"},
      {"tokenizer",
       {lut("speaker", 1, kD, two, "sentencepiece")},
       std::nullopt,
       {},
       "unsupported tokenizer \"sentencepiece\" for a lut conditioner"},
      {"no values",
       {lut("speaker", 1, kD, std::nullopt)},
       std::nullopt,
       {},
       "a lut conditioner without possible_values is not supported"},
      {"no projection",
       {continuous("num_speakers", 1, 6)},
       std::nullopt,
       {},
       "conditioner of dim 6 has no output_proj to 4"},
      {"unknown value name",
       {continuous("num_speakers", 1, kD)},
       std::nullopt,
       {{"num_speaker", "1"}},
       "no conditioner named \"num_speaker\" in this checkpoint"},
      {"no default",
       {continuous("pace", 1, 3)},
       std::nullopt,
       {},
       "conditioner \"pace\" has no default, a value has to be given for it"},
      {"not a value",
       {lut("speaker", 1, kD, two)},
       std::nullopt,
       {{"speaker", "A"}},
       "\"A\" is not one of the conditioner's values [\"a\", \"b\\\"c\"]"},
      {"blank before a number",
       {continuous("pace", 1, 3)},
       std::nullopt,
       {{"pace", " 1"}},
       "\" 1\" is not a number"},
      {"payload",
       {continuous("pace", 1, 3)},
       std::nullopt,
       {{"pace", "nan(1)"}},
       "\"nan(1)\" is not a number"},
      {"escapes",
       {continuous("pace", 1, 3)},
       std::nullopt,
       {{"pace", "1\n"}},
       "\"1\\n\" is not a number"},
      {"odd width",
       {continuous("pace", 1, 3)},
       std::nullopt,
       {{"pace", "1"}},
       "a sinusoidal embedding needs an even dim of at least 4, got 3"},
  };
  for (const Case& c : cases) {
    auto store = std::make_shared<MemoryWeightStore>();
    // Every case gets the same two well-shaped tensors, so each refusal comes from the
    // configuration or the values. The `pace` projection is 3 wide on purpose, to let the
    // odd-width case get past the projection.
    store->insert("cp.speaker.embed.weight", make(rows_matrix(2, kD), {2, kD}));
    store->insert("cp.pace.output_proj.weight", make(rows_matrix(kD, 3), {kD, 3}));
    TTSConfig config = config_with(c.conditioners);
    config.fuser = c.fuser;
    auto sum = summed(store, config, c.values);
    ASSERT_FALSE(sum) << c.name;
    EXPECT_EQ(sum.error().to_string(), c.message) << c.name;
  }
}

TEST(SummedConditions, CheckpointErrorsPassThrough) {
  auto store = std::make_shared<MemoryWeightStore>();
  // The padding vector is optional, but one that is present must have width D = 4. It is checked
  // although the condition takes its default value, and the tensor error arrives with its full key
  // and no added text.
  store->insert("cp.num_speakers.learnt_padding", make({1, 2}, {1, 1, 2}));
  auto sum = summed(store, config_with({continuous("num_speakers", 1, kD)}));
  ASSERT_FALSE(sum);
  EXPECT_EQ(sum.error().to_string(),
            "tensor cp.num_speakers.learnt_padding has shape [1, 1, 2], expected [1, 1, 4]");
}

}  // namespace
}  // namespace zorv
