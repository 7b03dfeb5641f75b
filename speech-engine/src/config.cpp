/*
 * Turns YAML text into a checked Config. Config::load takes the text from a built-in language
 * entry or a downloaded file, and Config::parse loads it, converts it through read<T> and passes
 * the result to validate. Structs are read by read_record, driven by a static table per struct
 * whose field() entries call back into read for their member's type, so nested structs, lists and
 * optionals recurse through the same two functions. A Place travels down with that recursion and
 * gives errors their key path and position. Hub locations are pinned to revisions last, and just
 * for built-in configurations.
 */
#include "config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <new>
#include <type_traits>

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include "download.h"
#include "fdio/fdio.h"
#include "log/log.h"

LOG_TARGET("fenwyn_tts::config");

namespace fenwyn_tts {

namespace {

// ---- scalars as YAML 1.2's core schema reads them ----

struct Scalar {
  // The kind says which member below holds the value. A number without a minus sign is UInt, and
  // Int is used when a minus sign was written, so "-0" is an Int of 0.
  enum Kind { Null, Bool, Int, UInt, Float, String } kind = Null;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0.0;
  std::string text;
};

// Empty input is refused, so a bare sign or a bare "0x" prefix does not count as an integer.
bool all_digits(std::string_view s, bool (*digit)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!digit(c)) return false;
  }
  return true;
}

bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool looks_like_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_dec(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_dec(s[i])) ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, while ".", "-" and ".e5"
  // stay text.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_dec(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // The whole text must be used up, so "1.2.3" and "5 s" are not numbers.
  return i == s.size();
}

// Returns true when `out` holds the number. On false the caller goes on to the other scalar forms
// and sets the kind itself, so what was left in `out` does not count.
bool parse_integer(std::string_view s, Scalar& out) {
  bool negative = false;
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // The sign is already gone when the prefix is tested, so "-0x10" is -16. A leading zero alone
  // does not mean octal: "010" is 10, "0o10" is 8.
  int base = 10;
  if (digits.starts_with("0x")) {
    base = 16;
    digits.remove_prefix(2);
    if (!all_digits(digits, is_hex)) return false;
  } else if (digits.starts_with("0o")) {
    base = 8;
    digits.remove_prefix(2);
    if (!all_digits(digits, is_oct)) return false;
  } else if (!all_digits(digits, is_dec)) {
    return false;
  }
  std::uint64_t magnitude = 0;
  // from_chars takes no "0x" or "0o" prefix, hence the removal above. The digits have been checked
  // already, so a failure here means the number does not fit.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    // Too large for 64 bits: read as a float, as a YAML reader would.
    out.kind = Scalar::Float;
    out.f = std::strtod(std::string(s).c_str(), nullptr);
    // A decimal such as 18446744073709551616 (2^64) is accepted as a float. Hex and octal numbers
    // of that size return false, and since looks_like_float rejects their prefix letter they end
    // up as text.
    return base == 10;
  }
  if (!negative) {
    out.kind = Scalar::UInt;
    out.u = magnitude;
    return true;
  }
  // The negative range reaches one further than the positive one, to a magnitude of 2^63.
  if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
    out.kind = Scalar::Int;
    // Negates in unsigned arithmetic, which wraps instead of overflowing: for "-5", 0 - 5 is 2^64
    // - 5, which converts to -5. A magnitude of 2^63 becomes the smallest int64, a value that
    // negating a signed number could not reach.
    out.i = magnitude == 0 ? 0 : static_cast<std::int64_t>(0 - magnitude);
    return true;
  }
  out.kind = Scalar::Float;
  out.f = -static_cast<double>(magnitude);
  return true;
}

// Tries the forms from narrowest to widest and falls back to text. Words such as "yes", "on" or
// "tRuE" match none of the spellings and stay strings.
Scalar plain_scalar(const std::string& s) {
  Scalar out;
  out.text = s;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return out;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    out.kind = Scalar::Bool;
    out.b = s[0] == 't' || s[0] == 'T';
    return out;
  }
  // Integers must be tried before floats: looks_like_float accepts "5" as well, and a Float would
  // then be refused where a u64 is expected.
  if (parse_integer(s, out)) return out;
  std::string_view v = s;
  double sign = 1.0;
  if (v.starts_with('-') || v.starts_with('+')) {
    sign = v[0] == '-' ? -1.0 : 1.0;
    v.remove_prefix(1);
  }
  if (v == ".inf" || v == ".Inf" || v == ".INF") {
    out.kind = Scalar::Float;
    out.f = sign * std::numeric_limits<double>::infinity();
    return out;
  }
  // Equal sizes mean that no sign was stripped, so "-.nan" is text although "-.inf" is a number.
  if ((v == ".nan" || v == ".NaN" || v == ".NAN") && v.size() == s.size()) {
    out.kind = Scalar::Float;
    out.f = std::numeric_limits<double>::quiet_NaN();
    return out;
  }
  if (looks_like_float(s)) {
    out.kind = Scalar::Float;
    // An exponent beyond the range of double, as in "1e999", gives infinity and no error, so
    // fields that need a finite value must check it themselves.
    out.f = std::strtod(s.c_str(), nullptr);
    return out;
  }
  out.kind = Scalar::String;
  return out;
}

// The scalar a node holds: quoted and !!str scalars are always text, plain ones are resolved.
Scalar scalar_of(const YAML::Node& node) {
  if (node.IsNull()) return Scalar{};
  // yaml-cpp tags an untagged plain scalar "?" and a quoted one "!", which is how 5 and "5" are
  // told apart. An explicit tag such as !!int selects plain resolution but does not force the
  // type: `!!int abc` is still a string.
  const std::string& tag = node.Tag();
  if (tag == "?" || tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float" ||
      tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:null") {
    return plain_scalar(node.Scalar());
  }
  Scalar out;
  out.kind = Scalar::String;
  out.text = node.Scalar();
  return out;
}

// Keeps a float recognisable in messages: 3.0 formats as "3" and gets ".0" added, while 0.5 and
// 1e+20 already show what they are.
std::string show_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// What a node holds, in the reader's words ("integer `5`", "sequence").
std::string found_text(const YAML::Node& node) {
  if (node.IsSequence()) return "sequence";
  if (node.IsMap()) return "map";
  Scalar s = scalar_of(node);
  switch (s.kind) {
    case Scalar::Null: return "unit value";
    case Scalar::Bool: return fmt::format("boolean `{}`", s.b);
    case Scalar::Int: return fmt::format("integer `{}`", s.i);
    case Scalar::UInt: return fmt::format("integer `{}`", s.u);
    case Scalar::Float: return fmt::format("floating point `{}`", show_float(s.f));
    // The JSON form adds the quotes and escapes line feeds and control characters, so the message
    // stays on one line.
    case Scalar::String: return fmt::format("string {}", nlohmann::json(s.text).dump());
  }
  return "value";
}

// ---- errors with the place of the fault ----

struct Place {
  std::string path;  // "flow_lm.transformer", empty at the top
  YAML::Mark mark;

  // Extends the path by one step and leaves this Place unchanged: "flow_lm" with key "flow" gives
  // "flow_lm.flow", and index(2) on "ratios" gives "ratios[2]".
  Place key(std::string_view k, YAML::Mark at) const {
    return Place{path.empty() ? std::string(k) : fmt::format("{}.{}", path, k), at};
  }
  Place index(std::size_t i, YAML::Mark at) const {
    return Place{fmt::format("{}[{}]", path, i), at};
  }
};

errors::Error error_at(const Place& place, std::string_view message) {
  std::string text =
      place.path.empty() ? std::string(message) : fmt::format("{}: {}", place.path, message);
  if (!place.mark.is_null()) {
    text += fmt::format(" at line {} column {}", place.mark.line + 1, place.mark.column + 1);
  }
  return errors::Error(std::move(text));
}

std::unexpected<errors::Error> fail_at(const Place& place, std::string_view message) {
  return std::unexpected(error_at(place, message));
}

std::unexpected<errors::Error> invalid_type(const Place& place, const YAML::Node& node,
                                            std::string_view expected) {
  return fail_at(place, fmt::format("invalid type: {}, expected {}", found_text(node), expected));
}

// The mark of a value; a null value has no useful one of its own, so its key's is used.
YAML::Mark value_mark(const YAML::Node& value, YAML::Mark key_mark) {
  return value.IsNull() ? key_mark : value.Mark();
}

// ---- typed reading ----

template <typename T>
struct is_optional : std::false_type {};
// These two traits let read() pick its branch at compile time and go on with the held value_type.
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
template <typename T>
struct is_vector : std::false_type {};
template <typename T>
struct is_vector<std::vector<T>> : std::true_type {};

// Declared ahead of its definition because field() and read_record() below recurse into it.
template <typename T>
errors::Result<T> read(const YAML::Node& node, const Place& place);

// An absent kRequired key is an error, while the other two leave the member as T{} made it. They
// differ on null: kOptional skips it, whereas kDefaulted hands it to the member's reader, so `key:
// ~` fails there for a number or a boolean.
enum Presence { kRequired, kDefaulted, kOptional };

// The reader is type-erased so that members of different types can share one table.
template <typename T>
struct Field {
  std::string_view key;
  Presence presence;
  std::function<errors::Status(T&, const YAML::Node&, const Place&)> read;
};

template <typename T>
struct Record {
  std::string_view name;  // "struct FlowConfig"
  std::vector<Field<T>> fields;
};

// M is deduced from the member pointer, so the struct's own declaration decides how a key is read.
// On failure TRY returns the error before the member is assigned.
template <typename T, typename M>
Field<T> field(std::string_view key, M T::*member, Presence presence) {
  return Field<T>{key, presence,
                  [member](T& out, const YAML::Node& v, const Place& place) -> errors::Status {
                    out.*member = TRY(read<M>(v, place));
                    return {};
                  }};
}

// Specialised below for each struct that is read. A struct without a table does not build.
template <typename T>
const Record<T>& record();

std::string field_list(std::span<const std::string_view> keys) {
  if (keys.empty()) return "there are no fields";
  return zorv::expected_one_of(keys);
}

// Walks the mapping once, matching keys against the table, then looks for required keys that did
// not turn up. Null is let through as an empty mapping, so it normally fails with the first
// missing required field rather than with a type error.
template <typename T>
errors::Result<T> read_record(const YAML::Node& node, const Place& place, const Record<T>& rec) {
  if (node.IsScalar() || node.IsSequence()) return invalid_type(place, node, rec.name);
  T out{};
  // Runs parallel to rec.fields: seen[i] belongs to fields[i].
  std::vector<bool> seen(rec.fields.size(), false);
  if (node.IsMap()) {
    for (const auto& entry : node) {
      const YAML::Node& k = entry.first;
      const YAML::Node& v = entry.second;
      if (k.IsSequence() || k.IsMap()) {
        return invalid_type(Place{place.path, k.Mark()}, k, "field identifier");
      }
      // A null key is looked up as an empty name. No table has such a field, so it is reported as
      // unknown.
      std::string key = k.IsNull() ? std::string() : k.Scalar();
      std::size_t i = 0;
      while (i < rec.fields.size() && rec.fields[i].key != key) ++i;
      // Unknown keys are errors, not ignored, so a misspelt optional key cannot silently leave its
      // default in force. The message lists the accepted keys.
      if (i == rec.fields.size()) {
        std::vector<std::string_view> keys;
        for (const auto& f : rec.fields) keys.push_back(f.key);
        return fail_at(Place{place.path, k.Mark()},
                       fmt::format("unknown field `{}`, {}", key, field_list(keys)));
      }
      if (seen[i])
        return fail_at(Place{place.path, k.Mark()}, fmt::format("duplicate field `{}`", key));
      // Set before the null check below, so an optional key given first as null and then with a
      // value still counts as a duplicate.
      seen[i] = true;
      const Field<T>& f = rec.fields[i];
      Place at = place.key(key, value_mark(v, k.Mark()));
      // Optional keys take null as none; every other key reads its value as given.
      if (f.presence == kOptional && v.IsNull()) continue;
      TRYV(f.read(out, v, at));
    }
  }
  // An empty value counts as an empty mapping, so it reaches this check too.
  for (std::size_t i = 0; i < rec.fields.size(); ++i) {
    // Goes in table order, so when several keys are missing the one declared first is reported, at
    // the position of the enclosing record.
    if (rec.fields[i].presence == kRequired && !seen[i]) {
      return fail_at(place, fmt::format("missing field `{}`", rec.fields[i].key));
    }
  }
  return out;
}

float narrow_to_float(double d) {
  // Past the float range a value rounds to the largest float or to infinity, never to undefined
  // behaviour; halfway (2^128 - 2^103) ties to infinity.
  if (std::isfinite(d) && std::fabs(d) > static_cast<double>(FLT_MAX)) {
    // FLT_MAX is about 3.40282347e38 and the halfway point about 3.40282357e38, so 3.40282350e38
    // becomes FLT_MAX and 3.5e38 becomes infinity. NaN and infinity skip this block and convert
    // directly.
    bool inf = std::fabs(d) >= std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
    return std::copysign(inf ? std::numeric_limits<float>::infinity() : FLT_MAX,
                         static_cast<float>(d < 0 ? -1 : 1));
  }
  return static_cast<float>(d);
}

// One compile-time chain over the supported member types. A type that matches no branch is taken
// for a struct and read through its table.
template <typename T>
errors::Result<T> read(const YAML::Node& node, const Place& place) {
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    if (!node.IsScalar() && !node.IsNull()) return invalid_type(place, node, "u64");
    Scalar s = scalar_of(node);
    if (s.kind == Scalar::UInt) return s.u;
    if (s.kind == Scalar::Int) {
      // Reached for "-0", the one negative spelling whose value fits, while "-3" gets the range
      // message. 5.0 and 2^64 arrive as Float and are refused by type.
      if (s.i >= 0) return static_cast<std::uint64_t>(s.i);
      return fail_at(place, fmt::format("invalid value: integer `{}`, expected u64", s.i));
    }
    return invalid_type(place, node, "u64");
  } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
    constexpr std::string_view name = std::is_same_v<T, float> ? "f32" : "f64";
    if (!node.IsScalar()) return invalid_type(place, node, name);
    Scalar s = scalar_of(node);
    double d;
    switch (s.kind) {
      // Whole numbers are accepted where a float is expected, so `1` and `1.0` read alike.
      // Integers above 2^53 may round.
      case Scalar::UInt: d = static_cast<double>(s.u); break;
      case Scalar::Int: d = static_cast<double>(s.i); break;
      case Scalar::Float: d = s.f; break;
      default: return invalid_type(place, node, name);
    }
    if constexpr (std::is_same_v<T, float>) {
      return narrow_to_float(d);
    } else {
      return d;
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    // Takes just the true/false spellings of plain_scalar: 1, yes and a quoted "true" are refused.
    Scalar s = node.IsScalar() ? scalar_of(node) : Scalar{};
    if (node.IsScalar() && s.kind == Scalar::Bool) return s.b;
    return invalid_type(place, node, "a boolean");
  } else if constexpr (std::is_same_v<T, std::string>) {
    // Any scalar reads as its text; only null, sequences and mappings are not texts.
    if (!node.IsScalar()) return invalid_type(place, node, "a string");
    return node.Scalar();
  } else if constexpr (std::is_same_v<T, zorv::FlowType>) {
    // Three notations (tagged, one-entry mapping, plain scalar) are reduced to one spelling, which
    // is looked up once at the end.
    std::string spelling;
    const std::string& tag = node.Tag();
    // The size check lets the lone "!" of a quoted scalar pass on to the plain notation below.
    if (tag.size() > 1 && tag[0] == '!' && !tag.starts_with("!!")) {
      // The tagged notation, `!drifting`, with an empty payload.
      if (node.IsScalar() && plain_scalar(node.Scalar()).kind != Scalar::Null) {
        // The payload is tested with plain_scalar because scalar_of would call a node with a tag
        // of its own a string, even an empty one.
        return invalid_type(place, node, "unit variant");
      }
      if (!node.IsScalar() && !node.IsNull()) return invalid_type(place, node, "unit variant");
      spelling = tag.substr(1);
    } else if (node.IsMap()) {
      // The one-entry mapping notation, `{drifting: ~}`.
      if (node.size() != 1) {
        return fail_at(place, "invalid value: map, expected map with a single key");
      }
      auto entry = *node.begin();
      if (!entry.first.IsScalar()) return invalid_type(place, entry.first, "variant identifier");
      if (!entry.second.IsNull()) {
        return invalid_type(Place{place.path, entry.second.Mark()}, entry.second, "unit variant");
      }
      spelling = entry.first.Scalar();
    } else if (node.IsScalar()) {
      spelling = node.Scalar();
    } else {
      return invalid_type(place, node, "variant identifier");
    }
    if (auto t = zorv::from_spelling<zorv::FlowType>(spelling)) return *t;
    return fail_at(place, fmt::format("unknown variant `{}`, {}", spelling,
                                      zorv::expected_one_of(zorv::kFlowTypeSpellings)));
  } else if constexpr (is_optional<T>::value) {
    // Null is none. Anything else is read as the held type, so an error names that type and not an
    // optional.
    if (node.IsNull()) return T{};
    return T{TRY(read<typename T::value_type>(node, place))};
  } else if constexpr (is_vector<T>::value) {
    // Null is not an empty list here: an empty one has to be written as [].
    if (!node.IsSequence()) return invalid_type(place, node, "a sequence");
    T out;
    std::size_t i = 0;
    for (const auto& element : node) {
      // The first bad element ends the read, and its index appears in the path, as in "ratios[2]".
      out.push_back(TRY(read<typename T::value_type>(element, place.index(i, element.Mark()))));
      ++i;
    }
    return out;
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    if (!node.IsMap()) return invalid_type(place, node, "a map");
    T out;
    for (const auto& entry : node) {
      if (!entry.first.IsScalar()) {
        return invalid_type(Place{place.path, entry.first.Mark()}, entry.first, "a string");
      }
      const std::string& key = entry.first.Scalar();
      // The key enters the path in JSON quotes, so a space or a line feed used as a key remains
      // visible in the message.
      Place at =
          place.key(nlohmann::json(key).dump(), value_mark(entry.second, entry.first.Mark()));
      // Checked explicitly because emplace would keep the first entry and drop the second without
      // a word.
      if (out.contains(key)) {
        return fail_at(Place{place.path, entry.first.Mark()},
                       fmt::format("duplicate entry with key {}", nlohmann::json(key).dump()));
      }
      // A null replacement stands for the empty text.
      std::string value =
          entry.second.IsNull() ? std::string() : TRY(read<std::string>(entry.second, at));
      out.emplace(key, std::move(value));
    }
    return out;
  } else {
    return read_record<T>(node, place, record<T>());
  }
}

}  // namespace

// ---- the records, keys in declaration order ----

namespace {

using namespace config;

// Each table is built on first use and shared by later reads. The specialisations stand in
// dependency order, inner structs before those that hold them: field() instantiates read<M>, and
// through it record<M>, which must be specialised by then.
template <>
const Record<FlowConfig>& record<FlowConfig>() {
  static const Record<FlowConfig> r{
      "struct FlowConfig",
      {field("dim", &FlowConfig::dim, kRequired), field("depth", &FlowConfig::depth, kRequired),
       field("type", &FlowConfig::type, kDefaulted)}};
  return r;
}

// The three optional keys become none when left out or null. The reader fills in no substitute for
// them.
template <>
const Record<FlowLMTransformerConfig>& record<FlowLMTransformerConfig>() {
  using T = FlowLMTransformerConfig;
  static const Record<T> r{
      "struct FlowLMTransformerConfig",
      {field("hidden_scale", &T::hidden_scale, kRequired),
       field("max_period", &T::max_period, kRequired), field("d_model", &T::d_model, kRequired),
       field("num_heads", &T::num_heads, kRequired), field("num_layers", &T::num_layers, kRequired),
       field("attn_dim", &T::attn_dim, kOptional),
       field("num_kv_heads", &T::num_kv_heads, kOptional),
       field("dim_feedforward", &T::dim_feedforward, kOptional)}};
  return r;
}

template <>
const Record<LookupTable>& record<LookupTable>() {
  using T = LookupTable;
  static const Record<T> r{
      "struct LookupTable",
      {field("dim", &T::dim, kRequired), field("n_bins", &T::n_bins, kRequired),
       field("tokenizer", &T::tokenizer, kRequired),
       field("tokenizer_path", &T::tokenizer_path, kRequired), field("rank", &T::rank, kOptional)}};
  return r;
}

template <>
const Record<config::FlowLMConfig>& record<config::FlowLMConfig>() {
  using T = config::FlowLMConfig;
  static const Record<T> r{
      "struct FlowLMConfig",
      {field("dtype", &T::dtype, kRequired), field("flow", &T::flow, kRequired),
       field("transformer", &T::transformer, kRequired),
       field("lookup_table", &T::lookup_table, kRequired),
       field("weights_path", &T::weights_path, kOptional),
       field("insert_bos_before_voice", &T::insert_bos_before_voice, kDefaulted),
       field("z_dim", &T::z_dim, kOptional)}};
  return r;
}

// Serves both `seanet` and `decoder_seanet`. All its keys are required, so a decoder block must be
// complete and inherits nothing from the encoder's.
template <>
const Record<SEANetConfig>& record<SEANetConfig>() {
  using T = SEANetConfig;
  static const Record<T> r{
      "struct SEANetConfig",
      {field("dimension", &T::dimension, kRequired), field("channels", &T::channels, kRequired),
       field("n_filters", &T::n_filters, kRequired),
       field("n_residual_layers", &T::n_residual_layers, kRequired),
       field("ratios", &T::ratios, kRequired), field("kernel_size", &T::kernel_size, kRequired),
       field("residual_kernel_size", &T::residual_kernel_size, kRequired),
       field("last_kernel_size", &T::last_kernel_size, kRequired),
       field("dilation_base", &T::dilation_base, kRequired),
       field("pad_mode", &T::pad_mode, kRequired), field("compress", &T::compress, kRequired)}};
  return r;
}

// Also read for `decoder_transformer`. A missing max_period takes the struct's own initial value,
// not the one given for the other transformer.
template <>
const Record<TovuTransformerConfig>& record<TovuTransformerConfig>() {
  using T = TovuTransformerConfig;
  static const Record<T> r{
      "struct TovuTransformerConfig",
      {field("d_model", &T::d_model, kRequired),
       field("input_dimension", &T::input_dimension, kRequired),
       field("output_dimensions", &T::output_dimensions, kRequired),
       field("num_heads", &T::num_heads, kRequired), field("num_layers", &T::num_layers, kRequired),
       field("layer_scale", &T::layer_scale, kRequired), field("context", &T::context, kRequired),
       field("max_period", &T::max_period, kDefaulted),
       field("dim_feedforward", &T::dim_feedforward, kRequired)}};
  return r;
}

template <>
const Record<QuantizerConfig>& record<QuantizerConfig>() {
  using T = QuantizerConfig;
  static const Record<T> r{"struct QuantizerConfig",
                           {field("dimension", &T::dimension, kRequired),
                            field("output_dimension", &T::output_dimension, kRequired)}};
  return r;
}

// The two decoder blocks may be left out. validate then reaches the decoder side through the
// decoder_side_ accessors.
template <>
const Record<config::TovuConfig>& record<config::TovuConfig>() {
  using T = config::TovuConfig;
  static const Record<T> r{
      "struct TovuConfig",
      {field("dtype", &T::dtype, kRequired), field("sample_rate", &T::sample_rate, kRequired),
       field("channels", &T::channels, kRequired), field("frame_rate", &T::frame_rate, kRequired),
       field("seanet", &T::seanet, kRequired), field("transformer", &T::transformer, kRequired),
       field("quantizer", &T::quantizer, kRequired),
       field("weights_path", &T::weights_path, kOptional),
       field("inner_dim", &T::inner_dim, kOptional), field("outer_dim", &T::outer_dim, kOptional),
       field("decoder_seanet", &T::decoder_seanet, kOptional),
       field("decoder_transformer", &T::decoder_transformer, kOptional)}};
  return r;
}

// The root table. A weights_path may appear here, under flow_lm and under tovu, and pin_revisions
// handles each of them.
template <>
const Record<Config>& record<Config>() {
  using T = Config;
  static const Record<T> r{
      "struct Config",
      {field("flow_lm", &T::flow_lm, kRequired), field("tovu", &T::tovu, kRequired),
       field("weights_path", &T::weights_path, kOptional),
       field("weights_path_without_voice_cloning", &T::weights_path_without_voice_cloning,
             kOptional),
       field("pad_with_spaces_for_short_inputs", &T::pad_with_spaces_for_short_inputs, kDefaulted),
       field("remove_semicolons", &T::remove_semicolons, kDefaulted),
       field("append_terminal_punctuation", &T::append_terminal_punctuation, kDefaulted),
       field("capitalize_first_letter", &T::capitalize_first_letter, kDefaulted),
       field("replace_characters", &T::replace_characters, kDefaulted),
       field("model_recommended_frames_after_eos", &T::model_recommended_frames_after_eos,
             kOptional),
       field("default_temperature", &T::default_temperature, kDefaulted),
       field("default_eos_threshold", &T::default_eos_threshold, kDefaulted)}};
  return r;
}

// Number of Unicode scalar values in well-formed UTF-8, or none.
std::optional<std::size_t> scalar_count(std::string_view s) {
  // Decodes one character per round: `i` moves on by its byte length and `count` by one.
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xC3 >> 5 is 0x6, so 2 bytes. A continuation byte (0x80 to
    // 0xBF) in this position matches nothing and yields 0.
    std::size_t len = b < 0x80           ? 1
                      : (b >> 5) == 0x6  ? 2
                      : (b >> 4) == 0xe  ? 3
                      : (b >> 3) == 0x1e ? 4
                                         : 0;
    // Also catches a sequence cut off by the end of the text, so the loop below cannot read past
    // it.
    if (len == 0 || i + len > s.size()) return std::nullopt;
    // The mask keeps the lead byte's payload: 0x1f, 0x0f or 0x07 for 2, 3 or 4 bytes. For C3 A9,
    // 0xC3 gives 3, then (3 << 6) | 0x29 is 0xE9, "é".
    std::uint32_t cp = len == 1 ? b : b & (0x7f >> len);
    for (std::size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xc0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (c & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin is indexed by length. C0 80, for example, decodes to 0, below the 0x80 that two bytes
    // must reach.
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
    i += len;
  }
  return count;
}

// Exactly one output is allowed. An empty or longer list fails even if it contains the dimension.
bool maps_dimension_to_itself(const TovuTransformerConfig& t, std::uint64_t dimension) {
  return t.input_dimension == dimension && t.output_dimensions.size() == 1 &&
         t.output_dimensions[0] == dimension;
}

// Checks the rules that span fields or restrict values, which the tables cannot express. It
// expects a completely read Config and stops at the first fault.
errors::Status validate(const Config& c) {
  const auto& tovu = c.tovu;
  const SEANetConfig& decoder_seanet = tovu.decoder_side_seanet();
  const TovuTransformerConfig& decoder_transformer = tovu.decoder_side_transformer();
  auto quoted = [](const std::string& s) { return nlohmann::json(s).dump(); };
  // Compared just when given, as an absent outer_dim puts no demand on the decoder.
  if (tovu.outer_dim && *tovu.outer_dim != decoder_seanet.dimension) {
    return errors::fail(
        "tovu.outer_dim different from the decoder's seanet dimension is not supported");
  }
  if (tovu.seanet.pad_mode != "constant") {
    return errors::fail("tovu.seanet.pad_mode {} is not supported", quoted(tovu.seanet.pad_mode));
  }
  if (tovu.seanet.channels != 1) return errors::fail("only mono Tovu models are supported");
  // A separate decoder block has to meet the same limits as the encoder's and, in addition, repeat
  // its ratios exactly.
  if (tovu.decoder_seanet) {
    const SEANetConfig& d = *tovu.decoder_seanet;
    if (d.pad_mode != "constant") {
      return errors::fail("tovu.decoder_seanet.pad_mode {} is not supported", quoted(d.pad_mode));
    }
    if (d.channels != 1) return errors::fail("only mono Tovu models are supported");
    if (d.ratios != tovu.seanet.ratios) {
      return errors::fail("tovu.decoder_seanet.ratios must be those of tovu.seanet");
    }
  }
  if (!maps_dimension_to_itself(tovu.transformer, tovu.seanet.dimension)) {
    return errors::fail("tovu.transformer must map its seanet dimension to itself");
  }
  if (!maps_dimension_to_itself(decoder_transformer, decoder_seanet.dimension)) {
    return errors::fail("tovu.decoder_transformer must map its seanet dimension to itself");
  }
  if (tovu.channels != 1) return errors::fail("only mono Tovu models are supported");
  for (const auto& [key, value] : c.replace_characters) {
    // Counts characters, not bytes: "é" passes with 1, while "" (0) and "ab" (2) are refused.
    // Ill-formed UTF-8 gives no count, which also compares unequal to 1.
    if (scalar_count(key) != 1) {
      return errors::fail("string keys in translate table must be of length 1, got {}",
                          quoted(key));
    }
  }
  // The codec's sample and frame rates divide and multiply sample counts; zero or a non-finite
  // rate would only fail much later, or never.
  if (tovu.sample_rate == 0) return errors::fail("tovu.sample_rate must be above 0");
  // The finite test is needed because .nan and .inf are valid YAML floats, and `NaN <= 0.0` is
  // false.
  if (!std::isfinite(tovu.frame_rate) || tovu.frame_rate <= 0.0) {
    return errors::fail("tovu.frame_rate must be a finite number above 0, got {}",
                        show_float(tovu.frame_rate));
  }
  return {};
}

// Appends the pinned revision to a built-in hub location that has one.
void pin(std::optional<std::string>& location) {
  // A location that already carries an "@" keeps the revision it names, so pinning twice changes
  // nothing.
  if (!location || location->find('@') != std::string::npos) return;
  for (const auto& p : config::PINNED_REVISIONS) {
    // Needs an exact match with a listed location. An entry with an empty revision leaves the
    // location unpinned.
    if (p.location == *location && !p.revision.empty()) {
      *location += "@";
      *location += p.revision;
      return;
    }
  }
}

void pin_revisions(Config& c) {
  pin(c.weights_path);
  pin(c.weights_path_without_voice_cloning);
  pin(c.flow_lm.weights_path);
  pin(c.tovu.weights_path);
  // tokenizer_path is a required plain string, so it goes through a temporary optional to fit
  // pin(). pin() never empties its argument, so the dereference below is sound.
  std::optional<std::string> tokenizer = c.flow_lm.lookup_table.tokenizer_path;
  pin(tokenizer);
  c.flow_lm.lookup_table.tokenizer_path = *tokenizer;
}

// Reads a whole local file as UTF-8 text.
errors::Result<std::string> read_text(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Taken straight after open(), before another call can overwrite errno.
  if (fd < 0) return errors::last_os_error();
  auto read = fdio::read_to_end(fd);
  ::close(fd);
  // The result is unwrapped after the descriptor is closed. A TRY on the read itself would return
  // early on failure and leak it.
  std::string text = TRY(std::move(read));
  // Tests whether there is a count, not its value: an empty file has a count of 0 and passes here.
  if (!scalar_count(text)) {
    return std::unexpected(
        errors::Error::io(errors::IoKind::InvalidData, "stream did not contain valid UTF-8"));
  }
  return text;
}

// Gives a list of the form ["a", "b"] in table order, for the message about an unknown language.
std::string available_languages() {
  std::string list = "[";
  for (std::size_t i = 0; i < config::BUILTIN_CONFIGS.size(); ++i) {
    if (i) list += ", ";
    list += fmt::format("\"{}\"", config::BUILTIN_CONFIGS[i].name);
  }
  return list + "]";
}

}  // namespace

std::string Origin::display_path() const {
  if (const auto* l = std::get_if<Language>(&value_)) {
    return fmt::format("fenwyn_tts/config/{}.yaml", l->name);
  }
  return std::get<Custom>(value_).location;
}

// The origin as it appears in error messages, for example Language("english"), with the held text
// escaped so that odd characters show.
std::string Origin::debug_string() const {
  // The held text with the usual escapes, in double quotes.
  auto quote = [](const std::string& s) {
    std::string out = "\"";
    // Unsigned, so bytes of 0x80 and above do not turn negative and fall under the
    // control-character test; they are copied as they are, which keeps UTF-8 text intact.
    for (unsigned char c : s) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
    }
    return out + "\"";
  };
  if (const auto* l = std::get_if<Language>(&value_))
    return fmt::format("Language({})", quote(l->name));
  return fmt::format("Custom({})", quote(std::get<Custom>(value_).location));
}

// The function-level try turns exceptions from yaml-cpp, the JSON dump and allocation into error
// results, so callers have one way of failing to handle.
errors::Result<Config> Config::parse(std::string_view yaml) try {
  std::vector<YAML::Node> documents;
  try {
    // LoadAll rather than Load, which would read the first document and hide the fact that more
    // follow.
    documents = YAML::LoadAll(std::string(yaml));
  } catch (const YAML::DeepRecursion& e) {
    return fail_at(Place{"", e.mark}, fmt::format("nesting deeper than {} levels", e.depth()));
  } catch (const YAML::Exception& e) {
    return fail_at(Place{"", e.mark}, e.msg);
  }
  // Empty text holds no document at all, which is different from a document whose value is null:
  // that one goes on to the missing-field check.
  if (documents.empty()) return errors::fail("EOF while parsing a value");
  if (documents.size() > 1) {
    return errors::fail(
        "deserializing from YAML containing more than one document is not supported");
  }
  Config c = TRY(read<Config>(documents[0], Place{"", documents[0].Mark()}));
  // Runs after the typed read, when the required fields are known to be filled.
  TRYV(validate(c));
  return c;
} catch (const std::bad_alloc&) {
  return errors::fail("out of memory while reading the configuration");
} catch (const std::exception& e) {
  // yaml-cpp reports, for example, too deep nesting by exception.
  return errors::fail("{}", e.what());
}

// `config` names a YAML file by location and `language` a built-in entry; with neither, "english"
// is used. Both routes end in the same parse, and the returned Origin records which one was taken.
errors::Result<std::pair<Config, Origin>> Config::load(std::optional<std::string_view> language,
                                                       std::optional<std::string_view> config) try {
  if (language && config) {
    return errors::fail("Cannot specify both config and language, please choose one or the other.");
  }
  std::string text;
  std::optional<Origin> origin;
  if (config) {
    // The suffix is tested without the revision, so "my.yaml@abc" qualifies, while the download
    // below receives the location in full.
    std::string_view named = location_without_revision(*config);
    if (!named.ends_with(".yaml") && !named.ends_with(".yml")) {
      return errors::fail("Config should be a path to a YAML file ending with .yaml");
    }
    std::filesystem::path local = TRY(download_if_necessary(*config));
    struct stat st {};
    // Tested before reading so that a mistyped path gets this hint instead of a bare system error.
    if (::stat(local.c_str(), &st) != 0) {
      return errors::fail("Config file not found: {}. Did you make a typo?", local.string());
    }
    LOG_INFO("Loading model from config at {}...", *config);
    auto read = read_text(local);
    if (!read) {
      return std::unexpected(
          std::move(read).error().context(fmt::format("cannot read {}", local.string())));
    }
    text = std::move(*read);
    // Keeps the location as the caller gave it, revision included, not the local path it was
    // resolved to.
    origin = Origin::custom(std::string(*config));
  } else {
    std::string_view name = language.value_or("english");
    const config::BuiltinConfig* entry = nullptr;
    for (const auto& b : config::BUILTIN_CONFIGS) {
      // An exact, case-sensitive match. `entry` stays null when nothing fits, which leads to the
      // message with the available names.
      if (b.name == name) {
        entry = &b;
        break;
      }
    }
    if (!entry) {
      return errors::fail(
          "Config file not found: fenwyn_tts/config/{}.yaml. Did you make a typo? Available "
          "languages: {}",
          name, available_languages());
    }
    LOG_INFO("Loading model from config at {}.yaml...", name);
    // Built-in text is parsed and validated like a user's file, so a faulty entry is reported in
    // the same way.
    text = std::string(entry->yaml);
    origin = Origin::language(std::string(name));
  }
  auto parsed = Config::parse(text);
  if (!parsed) {
    // Adds where the text came from, since parse sees just the text and cannot name its source.
    return std::unexpected(std::move(parsed).error().context(
        fmt::format("invalid config {}", origin->debug_string())));
  }
  // A custom file's locations are left as written, so its author decides whether to name a
  // revision.
  if (origin->is_language()) pin_revisions(*parsed);
  return std::pair<Config, Origin>(std::move(*parsed), std::move(*origin));
} catch (const std::bad_alloc&) {
  return errors::fail("out of memory while loading the configuration");
}

}  // namespace fenwyn_tts
