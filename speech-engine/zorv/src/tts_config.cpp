/*
 * Turns a parsed JSON tree into a `TTSConfig`, or into an error that says what was found, what was
 * expected and where. `convert<T>` picks a rule from the target type and calls itself for
 * optionals, lists, maps and records; for a record it hands over to `read_record`, which walks the
 * field table that `spec<T>()` returns. Each table entry converts one member and stores it, so
 * adding a config key means adding one `field(...)` line. A `Path` grows with each step down the
 * tree and is used only for error text. The first failure ends the whole read, and no partly
 * filled configuration is returned. The reader checks types and presence, not how values relate to
 * each other.
 */
#include "tts_config.h"

#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <new>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zorv {

// Builds the tail of an "unknown variant" message. One name gives "expected `a`", two give
// "expected `a` or `b`", and three or more give "expected one of `a`, `b`, `c`".
std::string expected_one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return "there are no variants";
    case 1: return fmt::format("expected `{}`", names[0]);
    case 2: return fmt::format("expected `{}` or `{}`", names[0], names[1]);
    default: break;
  }
  std::string text = "expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) text += ", ";
    text += fmt::format("`{}`", names[i]);
  }
  return text;
}

namespace {

using Json = nlohmann::json;

// Where in the tree a value sits, for the error text ("flow_lm.d_model", "conditioners[1].lut").
class Path {
 public:
  // The empty path stands for the root of the tree, and `error_at` leaves out the "at" part for
  // it.
  Path() = default;
  Path key(std::string_view k) const {
    // Extends a copy, because callers reuse the parent path for the next sibling. The dot is
    // skipped at the root, so "flow_lm" followed by "d_model" gives "flow_lm.d_model" and not
    // ".flow_lm.d_model".
    Path p = *this;
    if (!p.text_.empty()) p.text_ += '.';
    p.text_ += k;
    return p;
  }
  Path index(std::size_t i) const {
    Path p = *this;
    // No dot goes before the bracket: "conditioners" with index 1 and then key "lut" reads
    // "conditioners[1].lut".
    p.text_ += fmt::format("[{}]", i);
    return p;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

Error error_at(const Path& path, std::string sentence) {
  if (path.text().empty()) return Error(std::move(sentence));
  return Error(fmt::format("{} at `{}`", sentence, path.text()));
}

template <typename T>
std::unexpected<Error> fail_at(const Path& path, std::string sentence) {
  return std::unexpected(error_at(path, std::move(sentence)));
}

// A float as the reader shows it: always with a fraction or an exponent, so that 512.0 does not
// read as the integer 512.
std::string show_float(double d) {
  std::string s = fmt::format("{}", d);
  // Infinity and NaN print as words and must not gain a ".0". Text that already has an exponent,
  // such as "1e+30", is left alone too.
  if (std::isfinite(d) && s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// What was found, in the reader's words.
std::string unexpected_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    // The library keeps signed and unsigned integers as separate types. Each is fetched at its own
    // width so that large unsigned values print correctly, while the message calls both "integer".
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", show_float(v.get<double>()));
    // `dump` adds the quotation marks itself, so this case uses no backticks. The `replace`
    // handler substitutes bytes that are not valid UTF-8; the default handler would throw while
    // the error text is being built.
    case Json::value_t::string: {
      // The found text quoted with the usual escapes.
      std::string quoted =
          Json(v.get<std::string>()).dump(-1, ' ', false, Json::error_handler_t::replace);
      return fmt::format("string {}", quoted);
    }
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: break;
  }
  return "value";
}

// Returns a bare `std::unexpected`, which converts to a `Result` of whatever type the caller
// returns, so one function serves every conversion.
std::unexpected<Error> invalid_type(const Path& path, const Json& found,
                                    std::string_view expected) {
  return std::unexpected(error_at(
      path, fmt::format("invalid type: {}, expected {}", unexpected_text(found), expected)));
}

// `path` is the record that lacks the key, not the key itself: "missing field `dim` at
// `conditioners[1].lut`".
std::unexpected<Error> missing_field(const Path& path, std::string_view key) {
  return std::unexpected(error_at(path, fmt::format("missing field `{}`", key)));
}

// The round-to-nearest narrowing of a double to a float, defined for every input: values past
// the largest float round to it or to infinity as IEEE arithmetic does.
float narrow_to_float(double d) {
  // A plain cast of a finite double beyond the float range is undefined in C++, so these values
  // are settled by hand. For example, 3.4028235e38 lies just above FLT_MAX but below the halfway
  // point and becomes FLT_MAX, while 1e39 becomes infinity.
  if (std::isfinite(d) && std::fabs(d) > static_cast<double>(FLT_MAX)) {
    // Halfway between FLT_MAX and 2^128 ties to infinity (FLT_MAX's significand is odd).
    const double halfway = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
    // The comparison uses the magnitude and includes equality, so the tie goes to infinity; the
    // sign is put back on the next line.
    float big = std::fabs(d) >= halfway ? std::numeric_limits<float>::infinity() : FLT_MAX;
    return d < 0 ? -big : big;
  }
  // Infinities and NaN also arrive here, since the test above admits finite values only, and the
  // cast carries them over.
  return static_cast<float>(d);
}

// ---- conversions of single values ----

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
template <typename T>
struct is_vector : std::false_type {};
template <typename T>
struct is_vector<std::vector<T>> : std::true_type {};
template <typename T>
struct is_string_map : std::false_type {};
template <typename T>
struct is_string_map<std::map<std::string, T>> : std::true_type {};
template <typename T>
struct is_string_map<std::unordered_map<std::string, T>> : std::true_type {};

// Declared ahead of its definition because `field` below calls it, while its own record branch
// needs `read_record` and `spec`, which come later.
template <typename T>
Result<T> convert(const Json& v, const Path& path);

// A record's description: its expecting texts and its keys in declaration order.
template <typename T>
struct Field {
  // A view, not a copy: the text must outlive the table. The tables here use string literals,
  // which do.
  std::string_view key;
  bool required;
  // Converts the JSON value and stores it in the record. The path argument already includes this
  // field, so the reader must not extend it again.
  std::function<Status(T&, const Json&, const Path&)> read;
};

template <typename T>
struct RecordSpec {
  std::string_view name;  // "struct TTSConfig"
  // The order is part of the accepted format: it fixes which array position fills which member,
  // and which missing key is reported first.
  std::vector<Field<T>> fields;
};

// `kDefaulted` excuses an absent key only. A key that is present is still converted, so a null
// fails unless the member's type accepts null.
enum Presence { kRequired, kDefaulted };

// Ties a key to a member. The member's type is deduced from the pointer and selects the `convert`
// rule, so changing a member's type in the struct changes what its key accepts without touching
// the table.
template <typename T, typename M>
Field<T> field(std::string_view key, M T::*member, Presence presence) {
  return Field<T>{key, presence == kRequired,
                  [member](T& out, const Json& v, const Path& path) -> Status {
                    // The member is assigned only after a successful conversion.
                    auto value = convert<M>(v, path);
                    if (!value) return std::unexpected(std::move(value).error());
                    out.*member = std::move(*value);
                    return {};
                  }};
}

// Each record type supplies its own specialisation. The tables are function-local statics, so each
// is built once on first use, even with several threads, and the returned reference stays valid
// afterwards.
template <typename T>
const RecordSpec<T>& spec();

// Reads a record from an object (keys visited in ascending byte order, unknown keys skipped,
// then the first missing required key in declaration order) or from a positional array.
template <typename T>
Result<T> read_record(const Json& v, const Path& path, const RecordSpec<T>& rs) {
  // Fields that the input omits keep the values they get here.
  T out{};
  const auto& fields = rs.fields;
  if (v.is_object()) {
    // Runs parallel to `fields`. It is needed because a member's value alone can't show whether
    // its key was present.
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : v.items()) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != key) continue;
        // A bad value is reported before any missing key, since the check for missing keys runs
        // only after all present ones have been read.
        auto status = fields[i].read(out, value, path.key(key));
        if (!status) return std::unexpected(std::move(status).error());
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) return missing_field(path, fields[i].key);
    }
    return out;
  }
  if (v.is_array()) {
    // Tested before any element is read, so an overlong array fails on its length even if its
    // elements are bad too.
    if (v.size() > fields.size()) {
      return fail_at<T>(
          path, fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    }
    // A short array is accepted as long as only defaulted fields are left over. This is why the
    // tables list required fields first; a new required field placed after defaulted ones would
    // make the shorter arrays fail.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= v.size()) {
        if (!fields[i].required) continue;
        // The count in the message covers defaulted fields too. Two good elements for
        // `LutConditionerConfig` give "invalid length 2, expected struct LutConditionerConfig with
        // 4 elements", although three would be enough.
        return fail_at<T>(path, fmt::format("invalid length {}, expected {} with {} elements",
                                            v.size(), rs.name, fields.size()));
      }
      auto status = fields[i].read(out, v[i], path.index(i));
      if (!status) return std::unexpected(std::move(status).error());
    }
    return out;
  }
  return invalid_type(path, v, rs.name);
}

// Accepts a spelling either as a plain string or as the single key of an object whose value is
// null, so "x" and {"x": null} mean the same.
template <typename E>
Result<E> convert_enum(const Json& v, const Path& path) {
  auto by_name = [&](const std::string& name) -> Result<E> {
    if (auto e = from_spelling<E>(name)) return *e;
    return fail_at<E>(
        path, fmt::format("unknown variant `{}`, {}", name, expected_one_of(spellings<E>())));
  };
  if (v.is_string()) return by_name(v.get<std::string>());
  if (v.is_object()) {
    // The one-entry object form: the spelling as key over a null value.
    if (v.size() != 1) {
      return fail_at<E>(path, "invalid value: map, expected map with a single key");
    }
    auto entry = v.begin();
    // The key is checked before its value, so an unknown spelling is reported even when the value
    // is not null either.
    E value = TRY(by_name(entry.key()));
    if (!entry.value().is_null()) return invalid_type(path, entry.value(), "unit variant");
    return value;
  }
  return invalid_type(path, v, "string or map");
}

template <typename T>
Result<T> convert(const Json& v, const Path& path) {
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    // The library answers true here for unsigned values as well, which is why they are taken
    // first: 2^63 fetched as a signed integer would come out negative. What remains is signed
    // storage, where zero and above is accepted. A float such as 4.0 is refused even though it is
    // whole.
    if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if (i >= 0) return static_cast<std::uint64_t>(i);
      return fail_at<T>(path, fmt::format("invalid value: integer `{}`, expected u64", i));
    }
    return invalid_type(path, v, "u64");
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    constexpr std::string_view name = std::is_same_v<T, float> ? "f32" : "f64";
    // Whole numbers convert straight to the target width (one rounding, never out of range).
    if (v.is_number_unsigned()) return static_cast<T>(v.get<std::uint64_t>());
    // Reached only by signed storage, for the same reason as in the integer branch.
    if (v.is_number_integer()) return static_cast<T>(v.get<std::int64_t>());
    if (!v.is_number_float()) return invalid_type(path, v, name);
    if constexpr (std::is_same_v<T, float>) {
      return narrow_to_float(v.get<double>());
    } else {
      return v.get<double>();
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_boolean()) return v.get<bool>();
    return invalid_type(path, v, "a boolean");
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_string()) return v.get<std::string>();
    return invalid_type(path, v, "a string");
  } else if constexpr (std::is_enum_v<T>) {
    return convert_enum<T>(v, path);
  } else if constexpr (is_optional<T>::value) {
    // An explicit null gives an empty optional, even for a field marked required; required means
    // that the key must be present.
    if (v.is_null()) return T{};
    // The path is passed on unchanged, because an optional adds no level to the JSON.
    auto inner = convert<typename T::value_type>(v, path);
    if (!inner) return std::unexpected(std::move(inner).error());
    return T{std::move(*inner)};
  } else if constexpr (is_vector<T>::value) {
    if (!v.is_array()) return invalid_type(path, v, "a sequence");
    T out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      // The index goes into the path, so a bad third ratio is reported at "tovu.ratios[2]".
      auto element = convert<typename T::value_type>(v[i], path.index(i));
      if (!element) return std::unexpected(std::move(element).error());
      out.push_back(std::move(*element));
    }
    return out;
  } else if constexpr (is_string_map<T>::value) {
    if (!v.is_object()) return invalid_type(path, v, "a map");
    T out;
    for (const auto& [key, value] : v.items()) {
      auto element = convert<typename T::mapped_type>(value, path.key(key));
      if (!element) return std::unexpected(std::move(element).error());
      // A JSON object holds each key once, so `emplace` can't meet an existing entry.
      out.emplace(key, std::move(*element));
    }
    return out;
  } else {
    // Any type without a rule above is taken to be a record and needs a `spec<T>()`
    // specialisation.
    return read_record<T>(v, path, spec<T>());
  }
}

// ---- the records, keys in declaration order ----

template <>
const RecordSpec<ModelId>& spec<ModelId>() {
  // The specialisations run from inner records to outer ones. C++ requires a specialisation to be
  // declared before the first use that would instantiate it, and an outer table's `field` calls
  // lead to the inner record's `spec`.
  static const RecordSpec<ModelId> s{
      "struct ModelId",
      {field("sig", &ModelId::sig, kRequired), field("epoch", &ModelId::epoch, kRequired)}};
  return s;
}

template <>
const RecordSpec<PrefixSinkConfig>& spec<PrefixSinkConfig>() {
  // With no required field, both an empty object and an empty array are valid here.
  static const RecordSpec<PrefixSinkConfig> s{
      "struct PrefixSinkConfig",
      {field("dropped_token", &PrefixSinkConfig::dropped_token, kDefaulted)}};
  return s;
}

template <>
const RecordSpec<VoiceConfig>& spec<VoiceConfig>() {
  static const RecordSpec<VoiceConfig> s{
      "struct VoiceConfig",
      {field("name", &VoiceConfig::name, kRequired),
       field("prefix", &VoiceConfig::prefix, kRequired),
       field("conditions", &VoiceConfig::conditions, kDefaulted)}};
  return s;
}

template <>
const RecordSpec<FuserConfig>& spec<FuserConfig>() {
  static const RecordSpec<FuserConfig> s{"struct FuserConfig",
                                         {field("sum", &FuserConfig::sum, kDefaulted)}};
  return s;
}

template <>
const RecordSpec<LutConditionerConfig>& spec<LutConditionerConfig>() {
  using L = LutConditionerConfig;
  static const RecordSpec<L> s{
      "struct LutConditionerConfig",
      {field("n_bins", &L::n_bins, kRequired), field("dim", &L::dim, kRequired),
       field("tokenizer", &L::tokenizer, kRequired),
       field("possible_values", &L::possible_values, kDefaulted)}};
  return s;
}

template <>
const RecordSpec<ContinuousConditionerConfig>& spec<ContinuousConditionerConfig>() {
  using C = ContinuousConditionerConfig;
  static const RecordSpec<C> s{
      "struct ContinuousConditionerConfig",
      {field("scale_factor", &C::scale_factor, kRequired), field("dim", &C::dim, kRequired),
       field("max_period", &C::max_period, kDefaulted)}};
  return s;
}

template <>
const RecordSpec<tovu::TovuConfig>& spec<tovu::TovuConfig>() {
  using T = tovu::TovuConfig;
  // The first 21 of the 24 fields are required, so a positional array may hold 21 to 24 elements.
  // Inserting a field anywhere but at the end shifts the meaning of existing arrays.
  static const RecordSpec<T> s{
      "struct TovuConfig",
      {
          field("channels", &T::channels, kRequired),
          field("sample_rate", &T::sample_rate, kRequired),
          field("frame_rate", &T::frame_rate, kRequired),
          field("dimension", &T::dimension, kRequired),
          field("quantizer_dimension", &T::quantizer_dimension, kRequired),
          field("quantizer_output_dimension", &T::quantizer_output_dimension, kRequired),
          field("n_filters", &T::n_filters, kRequired),
          field("n_residual_layers", &T::n_residual_layers, kRequired),
          field("ratios", &T::ratios, kRequired),
          field("kernel_size", &T::kernel_size, kRequired),
          field("last_kernel_size", &T::last_kernel_size, kRequired),
          field("residual_kernel_size", &T::residual_kernel_size, kRequired),
          field("dilation_base", &T::dilation_base, kRequired),
          field("compress", &T::compress, kRequired),
          field("transformer_d_model", &T::transformer_d_model, kRequired),
          field("transformer_num_heads", &T::transformer_num_heads, kRequired),
          field("transformer_num_layers", &T::transformer_num_layers, kRequired),
          field("transformer_layer_scale", &T::transformer_layer_scale, kRequired),
          field("transformer_context", &T::transformer_context, kRequired),
          field("transformer_max_period", &T::transformer_max_period, kRequired),
          field("transformer_dim_feedforward", &T::transformer_dim_feedforward, kRequired),
          field("downsample_channel_wise", &T::downsample_channel_wise, kDefaulted),
          field("inner_dim", &T::inner_dim, kDefaulted),
          field("gelu", &T::gelu, kDefaulted),
      }};
  return s;
}

template <>
const RecordSpec<flow_lm::FlowLMConfig>& spec<flow_lm::FlowLMConfig>() {
  using F = flow_lm::FlowLMConfig;
  // Ten required fields come first, then seven defaulted ones. Each is converted on its own, so
  // code that relies on a relation between sizes, such as heads dividing a width, must test it
  // itself.
  static const RecordSpec<F> s{"struct FlowLMConfig",
                               {
                                   field("d_model", &F::d_model, kRequired),
                                   field("num_heads", &F::num_heads, kRequired),
                                   field("num_layers", &F::num_layers, kRequired),
                                   field("dim_feedforward", &F::dim_feedforward, kRequired),
                                   field("max_period", &F::max_period, kRequired),
                                   field("n_bins", &F::n_bins, kRequired),
                                   field("lut_dim", &F::lut_dim, kRequired),
                                   field("flow_dim", &F::flow_dim, kRequired),
                                   field("flow_depth", &F::flow_depth, kRequired),
                                   field("ldim", &F::ldim, kRequired),
                                   field("gelu", &F::gelu, kDefaulted),
                                   field("time_rms_norm", &F::time_rms_norm, kDefaulted),
                                   field("flow_type", &F::flow_type, kDefaulted),
                                   field("attn_dim", &F::attn_dim, kDefaulted),
                                   field("num_kv_heads", &F::num_kv_heads, kDefaulted),
                                   field("z_dim", &F::z_dim, kDefaulted),
                                   field("lut_rank", &F::lut_rank, kDefaulted),
                               }};
  return s;
}

template <>
const RecordSpec<SpeakerTovuConfig>& spec<SpeakerTovuConfig>() {
  static const RecordSpec<SpeakerTovuConfig> s{
      "struct SpeakerTovuConfig",
      {field("prefix", &SpeakerTovuConfig::prefix, kRequired),
       field("tovu", &SpeakerTovuConfig::tovu, kRequired)}};
  return s;
}

// ---- the conditioner union ----

constexpr std::array<std::string_view, 2> kConditionerTags{"lut", "continuous"};

// Kept outside `spec<T>()` because the union's converter chooses between this table and the next
// by tag and passes its choice straight to `read_record`.
const RecordSpec<ConditionerConfig::Lut>& lut_variant_spec() {
  using L = ConditionerConfig::Lut;
  static const RecordSpec<L> s{
      "struct variant ConditionerConfig::Lut",
      {field("name", &L::name, kRequired), field("lut", &L::lut, kRequired)}};
  return s;
}

// The counterpart for the "continuous" tag. The payload sits under a key equal to the tag:
// {"type": "continuous", "name": ..., "continuous": {...}}.
const RecordSpec<ConditionerConfig::Continuous>& continuous_variant_spec() {
  using C = ConditionerConfig::Continuous;
  static const RecordSpec<C> s{
      "struct variant ConditionerConfig::Continuous",
      {field("name", &C::name, kRequired), field("continuous", &C::continuous, kRequired)}};
  return s;
}

// An internally tagged entry: the tag is checked first, then the rest is read as the chosen
// alternative. In the positional form the tag is the first element.
template <>
Result<ConditionerConfig> convert<ConditionerConfig>(const Json& v, const Path& path) {
  constexpr std::string_view kExpecting = "internally tagged enum ConditionerConfig";
  const Json* tag = nullptr;
  Json rest;
  if (v.is_object()) {
    auto it = v.find("type");
    if (it == v.end()) return missing_field(path, "type");
    // Points into `v`, not into `rest`, so erasing the tag from the copy below leaves it valid.
    tag = &*it;
    rest = v;
    rest.erase("type");
  } else if (v.is_array()) {
    if (v.empty()) return missing_field(path, "type");
    tag = &v[0];
    // Dropping the tag lets the remaining elements line up with the table: ["lut", "a", {...}]
    // becomes ["a", {...}]. Lengths and indices in later errors therefore count from the element
    // after the tag.
    rest = Json::array();
    for (std::size_t i = 1; i < v.size(); ++i) rest.push_back(v[i]);
  } else {
    return invalid_type(path, v, kExpecting);
  }
  // The tag's own type is checked before the rest is looked at, since no table can be chosen
  // without it.
  if (!tag->is_string()) return invalid_type(path.key("type"), *tag, "variant identifier");
  const std::string& name = tag->get_ref<const std::string&>();
  if (name == kConditionerTags[0]) {
    auto lut = TRY(read_record(rest, path, lut_variant_spec()));
    return ConditionerConfig{std::move(lut)};
  }
  if (name == kConditionerTags[1]) {
    auto continuous = TRY(read_record(rest, path, continuous_variant_spec()));
    return ConditionerConfig{std::move(continuous)};
  }
  return fail_at<ConditionerConfig>(
      path.key("type"),
      fmt::format("unknown variant `{}`, {}", name, expected_one_of(kConditionerTags)));
}

template <>
const RecordSpec<TTSConfig>& spec<TTSConfig>() {
  using T = TTSConfig;
  // The root table: four required fields, then twelve defaulted ones. Top-level errors carry just
  // the key, such as "at `eos_threshold`", or no location when a required key is missing.
  static const RecordSpec<T> s{
      "struct TTSConfig",
      {
          field("flow_lm", &T::flow_lm, kRequired),
          field("tovu", &T::tovu, kRequired),
          field("lsd_decode_steps", &T::lsd_decode_steps, kRequired),
          field("eos_threshold", &T::eos_threshold, kRequired),
          field("model_id", &T::model_id, kDefaulted),
          field("audio_prompt_min_duration", &T::audio_prompt_min_duration, kDefaulted),
          field("audio_prompt_max_duration", &T::audio_prompt_max_duration, kDefaulted),
          field("cfg_null_audio_empty", &T::cfg_null_audio_empty, kDefaulted),
          field("cfg_null_text_empty", &T::cfg_null_text_empty, kDefaulted),
          field("prefix_sinks", &T::prefix_sinks, kDefaulted),
          field("speaker_tovu", &T::speaker_tovu, kDefaulted),
          field("conditioners", &T::conditioners, kDefaulted),
          field("fuser", &T::fuser, kDefaulted),
          field("voices", &T::voices, kDefaulted),
          field("languages", &T::languages, kDefaulted),
          field("embeddings_ext", &T::embeddings_ext, kDefaulted),
      }};
  return s;
}

}  // namespace

Result<TTSConfig> TTSConfig::from_json(nlohmann::json value) {
  // Bad input comes back as a `Result` error and does not throw. The handlers turn exceptions from
  // the standard and JSON libraries into the same kind of error, so callers have one failure path.
  try {
    return convert<TTSConfig>(value, Path{});
  } catch (const std::bad_alloc&) {
    return errors::fail("out of memory while reading the model configuration");
  } catch (const std::exception& e) {
    return errors::fail("cannot read the model configuration: {}", e.what());
  }
}

}  // namespace zorv
