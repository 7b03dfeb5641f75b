/*
 * Turns configured non-text values into embeddings of the backbone's width and sums them, and
 * embeds token ids through the same kind of lookup table. Loading does the heavy work: a table is
 * projected and extended once, after which an id is a plain row index. For the sum, each
 * configured condition is first loaded, then the given names are checked, then each value text is
 * resolved, embedded by index or by sinusoid, and added up. Failures return as error results
 * through TRY, and the number parser signals a bad text with an empty optional.
 */
#include "conditioners.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tensor/ops.h"

namespace zorv {

using tensor::Tensor;
using tensor::WeightView;

// Applies the projections in sequence: (rows, rank) becomes (rows, dim) through the low-rank
// factor, then (rows, output_dim) through the output projection if there is one. The padding row
// joins last.
Result<LUTConditioner> LUTConditioner::load(const WeightView& vb, std::size_t n_bins,
                                            std::unique_ptr<Tokenizer> tokenizer, std::size_t dim,
                                            std::optional<std::size_t> rank,
                                            std::size_t output_dim) {
  // Room for the extra row and the padding row, so no row count below can wrap around.
  if (n_bins > std::numeric_limits<std::size_t>::max() - 2) {
    return errors::fail("a lookup table of {} entries is too large", n_bins);
  }
  // The checkpoint stores one row more than n_bins: with 10 bins there are 11 rows, ids 0 to 10,
  // and a padding row would land at index 11.
  const std::size_t rows = n_bins + 1;
  Tensor table;
  if (rank) {
    const Tensor embed = TRY(vb.sub("embed").get({rows, *rank}, "weight"));
    const tensor::Linear proj = TRY(tensor::Linear::load(vb.sub("proj"), *rank, dim));
    table = TRY(proj.forward(embed));
  } else {
    table = TRY(vb.sub("embed").get({rows, dim}, "weight"));
  }
  std::optional<Tensor> padding;
  if (vb.contains("learnt_padding")) padding = TRY(vb.get({1, 1, output_dim}, "learnt_padding"));
  const WeightView out_vb = vb.sub("output_proj");
  if (out_vb.contains("weight")) {
    const tensor::Linear output_proj = TRY(tensor::Linear::load(out_vb, dim, output_dim));
    table = TRY(output_proj.forward(table));
  }
  LUTConditioner lut;
  // The padding vector is stored at the output width already, so it must be appended after the
  // output projection and not pass through it. Its index equals the count of ordinary rows, which
  // id_limit relies on.
  if (padding) {
    const Tensor row = TRY(padding->reshape({1, output_dim}));
    table = TRY(tensor::cat({table, row}, 0));
    lut.padding_index = rows;
  }
  lut.table = std::move(table);
  lut.tokenizer = std::move(tokenizer);
  lut.dim = dim;
  lut.output_dim = output_dim;
  return lut;
}

// The padding index doubles as the count of addressable rows, because that row sits directly after
// them. Without padding the table's row count is the limit, and a table with an empty shape gives
// 0, which refuses every id.
std::uint64_t LUTConditioner::id_limit() const {
  return padding_index.value_or(table.shape().empty() ? 0 : table.shape()[0]);
}

// Checks all ids before the lookup, so one bad id fails the whole call. The selected rows come
// back as one row per id and gain a leading batch dimension of 1.
Result<Tensor> LUTConditioner::embed_tokens(std::span<const std::uint32_t> ids) const {
  // Empty segments take the output width too, so they concatenate with any other embedding of
  // the backbone whatever the table's own width.
  if (ids.empty()) return Tensor::zeros({1, 0, output_dim});
  const std::uint64_t limit = id_limit();
  for (const std::uint32_t id : ids) {
    if (id >= limit) {
      return errors::fail(
          "token id {} is past this checkpoint's {}-entry embedding table: the tokenizer.json "
          "does not belong to this checkpoint",
          id, limit);
    }
  }
  std::vector<std::int64_t> rows;
  try {
    rows.assign(ids.begin(), ids.end());
  } catch (const std::bad_alloc&) {
    return errors::fail("cannot allocate the row indices of {} tokens", ids.size());
  }
  const Tensor embeddings = TRY(table.select_rows(rows));
  return embeddings.reshape({1, ids.size(), output_dim});
}

namespace {

// The value a condition takes when the caller gives none.
std::optional<std::string_view> default_condition_value(std::string_view name) {
  // Defaults are texts, not numbers, because they take the same path as a caller's value: for a
  // categorical condition the text must be among its possible values. An empty result makes
  // load_summed_conditions demand a value.
  if (name == "duration_delta" || name == "padding_bonus") return "0.0";
  if (name == "num_speakers") return "1";
  return std::nullopt;
}

// Reads the weights under the condition's own name and fixes the output width at d_model, so that
// all conditions can be summed.
Result<Condition> load_condition(const WeightView& vb, const ConditionerConfig& entry,
                                 std::size_t d_model) {
  const std::string& name = entry.name();
  const WeightView p = vb.sub(name);
  if (const auto* lut = std::get_if<ConditionerConfig::Lut>(&entry.kind)) {
    if (lut->lut.tokenizer != "noop") {
      return errors::fail("unsupported tokenizer {:?} for a lut conditioner", lut->lut.tokenizer);
    }
    if (!lut->lut.possible_values) {
      return errors::fail("a lut conditioner without possible_values is not supported");
    }
    // No tokenizer and no rank: the id comes from the position in possible_values, and the table
    // is stored at full width. The length of possible_values is not compared with n_bins here;
    // embed_tokens refuses an index past the table.
    LUTConditioner table =
        TRY(LUTConditioner::load(p, lut->lut.n_bins, nullptr, lut->lut.dim, std::nullopt, d_model));
    Condition condition{name, {}};
    condition.kind.emplace<LutCondition>(std::move(table), *lut->lut.possible_values);
    return condition;
  }
  const auto& settings = std::get<ConditionerConfig::Continuous>(entry.kind).continuous;
  ContinuousCondition cond;
  cond.dim = settings.dim;
  cond.max_period = settings.max_period;
  cond.scale_factor = settings.scale_factor;
  // The padding vector is only checked: a fixed value never needs it.
  if (p.contains("learnt_padding")) TRY(p.get({1, 1, d_model}, "learnt_padding"));
  const WeightView out_vb = p.sub("output_proj");
  // Without a projection the sinusoid goes into the sum as it is, so its dim has to equal d_model
  // already.
  if (out_vb.contains("weight")) {
    cond.output_proj = TRY(tensor::Linear::load(out_vb, settings.dim, d_model));
  } else if (settings.dim != d_model) {
    return errors::fail("conditioner of dim {} has no output_proj to {}", settings.dim, d_model);
  }
  Condition condition{name, {}};
  condition.kind.emplace<ContinuousCondition>(std::move(cond));
  return condition;
}

// Both branches return (1, 1, width), the shape that load_summed_conditions adds up.
Result<Tensor> embed_condition(const Condition& condition, std::string_view text) {
  if (const auto* lut = std::get_if<LutCondition>(&condition.kind)) {
    const auto& values = lut->possible_values;
    // The match is on exact text, so "1.0" does not find "1". If a value is listed twice, the
    // first position counts.
    const auto hit = std::find(values.begin(), values.end(), text);
    if (hit == values.end()) {
      return errors::fail("{:?} is not one of the conditioner's values {}", text, values);
    }
    const auto index = static_cast<std::uint32_t>(hit - values.begin());
    return lut->lut.embed_tokens(std::span(&index, 1));
  }
  const auto& cond = std::get<ContinuousCondition>(condition.kind);
  const std::optional<float> value = parse_condition_number(text);
  if (!value) return errors::fail("{:?} is not a number", text);
  std::vector<float> emb =
      TRY(sin_embedding(*value * cond.scale_factor, cond.max_period, cond.dim));
  Tensor t = TRY(Tensor::from_vector(std::move(emb), {1, 1, cond.dim}));
  if (cond.output_proj) t = TRY(cond.output_proj->forward(t));
  return t;
}

// Folds only A to Z, independent of the locale. Texts of different length are unequal.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return lower(x) == lower(y);
  });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<std::optional<Tensor>> load_summed_conditions(const WeightView& vb, const TTSConfig& config,
                                                     const ConditionValues& values) {
  const std::size_t d_model = config.flow_lm.d_model;
  std::vector<Condition> conditions;
  for (const ConditionerConfig& entry : config.conditioners) {
    const std::string& name = entry.name();
    if (config.fuser && std::ranges::find(config.fuser->sum, name) == config.fuser->sum.end()) {
      return errors::fail("conditioner {:?} is not in the fuser's sum, the only fusion supported",
                          name);
    }
    conditions.push_back(TRY(load_condition(vb, entry, d_model)));
  }
  // A misspelled name would otherwise be ignored and the default used in its place without notice.
  // This has to run after the loop above, which collects the known names.
  for (const auto& [name, value] : values) {
    const bool known =
        std::ranges::any_of(conditions, [&](const Condition& c) { return c.name == name; });
    if (!known) return errors::fail("no conditioner named {:?} in this checkpoint", name);
  }
  std::optional<Tensor> sum;
  for (const Condition& condition : conditions) {
    std::string_view text;
    if (const auto given = values.find(condition.name); given != values.end()) {
      text = given->second;
    } else if (const auto fallback = default_condition_value(condition.name)) {
      text = *fallback;
    } else {
      return errors::fail("conditioner {:?} has no default, a value has to be given for it",
                          condition.name);
    }
    Tensor emb = TRY(embed_condition(condition, text));
    if (sum) {
      sum = TRY(tensor::add(*sum, emb));
    } else {
      sum = std::move(emb);
    }
  }
  return sum;
}

// With dim 4 and max_period 10000 the exponents are 0 and 1, so the result is cos(x), cos(x /
// 10000), sin(x), sin(x / 10000). A dim of 2 would divide by half - 1 = 0, hence the minimum of 4.
Result<std::vector<float>> sin_embedding(float x, float max_period, std::size_t dim) {
  if (dim % 2 != 0 || dim < 4) {
    return errors::fail("a sinusoidal embedding needs an even dim of at least 4, got {}", dim);
  }
  const std::size_t half = dim / 2;
  std::vector<float> out;
  try {
    // A dim beyond the vector's maximum size throws length_error, not bad_alloc, so the handler
    // catches the common base.
    out.resize(dim);
  } catch (const std::exception&) {
    return errors::fail("cannot allocate a sinusoidal embedding of dim {}", dim);
  }
  const auto last = static_cast<float>(half - 1);
  for (std::size_t i = 0; i < half; ++i) {
    const float exponent = static_cast<float>(i) / last;
    const float p = x / std::pow(max_period, exponent);
    out[i] = std::cos(p);
    out[half + i] = std::sin(p);
  }
  return out;
}

// Works in three steps: strip the sign, walk the grammar while tracking the decimal order, then
// let from_chars compute the value. The sign is taken off by hand because from_chars refuses a
// leading plus; a second sign fails as a missing digit.
std::optional<float> parse_condition_number(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  auto sign = [negative](float v) { return negative ? -v : v; };
  if (ascii_iequals(s, "inf") || ascii_iequals(s, "infinity")) {
    return sign(std::numeric_limits<float>::infinity());
  }
  if (ascii_iequals(s, "nan")) return sign(std::numeric_limits<float>::quiet_NaN());

  // Validate the whole grammar first: the converter below would accept payloads ("nan(1)") and
  // stop silently before trailing text.
  std::size_t i = 0;
  // Decimal order of magnitude of the leading significant digit, for values out of range.
  long long order = 0;
  bool seen_digit = false;
  bool seen_nonzero = false;
  for (; i < s.size() && is_digit(s[i]); ++i) {
    seen_digit = true;
    if (seen_nonzero) {
      // Counts the digits after the first nonzero one: "1234" has order 3, and in the fraction
      // loop "0.05" reaches -2. The caps here and on the exponent keep very long texts from
      // overflowing the integers.
      order = std::min(order + 1, 1LL << 40);
    } else if (s[i] != '0') {
      seen_nonzero = true;
    }
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      seen_digit = true;
      if (!seen_nonzero) {
        order = std::max(order - 1, -(1LL << 40));
        if (s[i] != '0') seen_nonzero = true;
      }
    }
  }
  // Accepts "5." and ".5" but refuses an empty text, a lone sign or a lone point.
  if (!seen_digit) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      exp_negative = s[i] == '-';
      ++i;
    }
    long long exponent = 0;
    const std::size_t start = i;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      exponent = std::min(exponent * 10 + (s[i] - '0'), 1LL << 40);
    }
    // An exponent mark needs at least one digit, so "1e" and "1e+" are refused.
    if (i == start) return std::nullopt;
    order += exp_negative ? -exponent : exponent;
  }
  if (i != s.size()) return std::nullopt;

  float value = 0.0f;
  // On a range error from_chars leaves the value unchanged and does not tell overflow from
  // underflow, so the order decides: "1e40" has order 40 and becomes infinity, "1000e-50" has
  // order 3 - 50 = -47 and becomes zero.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Round to nearest as the decimal value would: past the largest float it is infinity,
    // below the smallest subnormal it is zero.
    value = order >= 0 ? std::numeric_limits<float>::infinity() : 0.0f;
  } else if (ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return sign(value);
}

}  // namespace zorv
