/*
 * Reads typed values out of parsed JSON and reports a wrong shape as an error result instead of
 * throwing. The readers that take a key start from one lookup, which treats an absent member and a
 * JSON null alike; on top of it, required fields turn a missing member into an error and optional
 * ones into a default or an empty optional. A member that is present with the wrong type is an
 * error even where a default exists. No state is kept between calls.
 */
#include "json_fields.h"

#include <limits>

namespace tokenizers::json_fields {

const Json* find(const Json& object, std::string_view key) {
  // A value that is not an object counts as having no members, so string() on an array reports a
  // missing field, not a wrong type.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  // Points into the object itself, so the caller must keep that object alive and unchanged while
  // using the pointer.
  return &*it;
}

std::string_view kind(const Json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "boolean";
  if (value.is_number()) return "number";
  if (value.is_string()) return "string";
  if (value.is_array()) return "array";
  if (value.is_object()) return "object";
  return "binary";
}

errors::Result<std::string> string(const Json& object, std::string_view key) {
  const Json* v = find(object, key);
  if (!v) return errors::fail("missing string field \"{}\"", key);
  if (!v->is_string()) return errors::fail("field \"{}\" must be a string, not {}", key, kind(*v));
  return v->get<std::string>();
}

errors::Result<std::string> string_or(const Json& object, std::string_view key,
                                      std::string_view fallback) {
  // The fallback covers absence only: a number under this key goes on to string() and fails there.
  if (!find(object, key)) return std::string(fallback);
  return string(object, key);
}

errors::Result<std::optional<std::string>> optional_string(const Json& object,
                                                           std::string_view key) {
  if (!find(object, key)) return std::optional<std::string>();
  return TRY(string(object, key));
}

errors::Result<bool> boolean_or(const Json& object, std::string_view key, bool fallback) {
  const Json* v = find(object, key);
  if (!v) return fallback;
  if (!v->is_boolean())
    return errors::fail("field \"{}\" must be a boolean, not {}", key, kind(*v));
  return v->get<bool>();
}

errors::Result<std::optional<std::uint64_t>> optional_unsigned(const Json& object,
                                                               std::string_view key) {
  const Json* v = find(object, key);
  if (!v) return std::optional<std::uint64_t>();
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // The library keeps signed and unsigned integers apart, so a non-negative value stored as signed
  // is accepted here too. A float such as 3.0 is neither and fails.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  }
  return errors::fail("field \"{}\" must be a non-negative integer", key);
}

errors::Result<std::uint64_t> unsigned_or(const Json& object, std::string_view key,
                                          std::uint64_t fallback) {
  auto v = TRY(optional_unsigned(object, key));
  return v.value_or(fallback);
}

errors::Result<std::uint32_t> token_id(const Json& value, std::string_view what) {
  std::uint64_t id;
  if (value.is_number_unsigned()) {
    id = value.get<std::uint64_t>();
  } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    id = static_cast<std::uint64_t>(value.get<std::int64_t>());
  } else {
    // Numbers are quoted by value, so -1 or 1.5 shows up in the message; other values are named by
    // type.
    return errors::fail("{} must be a token id (an integer from 0), not {}", what,
                        value.is_number() ? value.dump() : std::string(kind(value)));
  }
  // Checked before the cast, which would wrap: 4294967295 passes, while 4294967296 would otherwise
  // become id 0.
  if (id > std::numeric_limits<std::uint32_t>::max()) {
    return errors::fail("{} {} is past the largest token id", what, id);
  }
  return static_cast<std::uint32_t>(id);
}

errors::Result<const Json*> array(const Json& object, std::string_view key) {
  const Json* v = find(object, key);
  if (!v) return errors::fail("missing array field \"{}\"", key);
  if (!v->is_array()) return errors::fail("field \"{}\" must be an array, not {}", key, kind(*v));
  return v;
}

errors::Result<std::string> type(const Json& object) {
  if (!object.is_object()) return errors::fail("expected an object, not {}", kind(object));
  return string(object, "type");
}

}  // namespace tokenizers::json_fields
