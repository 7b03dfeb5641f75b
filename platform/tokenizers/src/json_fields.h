// Typed reading of the members of a tokenizer.json object, with errors that name the member.
// Absent members and JSON null take the given default where the format has one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "errors/error.h"

namespace tokenizers {

using Json = nlohmann::json;

namespace json_fields {

// The member `key` of `object`, or nullptr when it is absent or null.
const Json* find(const Json& object, std::string_view key);

errors::Result<std::string> string(const Json& object, std::string_view key);
errors::Result<std::string> string_or(const Json& object, std::string_view key,
                                      std::string_view fallback);
errors::Result<std::optional<std::string>> optional_string(const Json& object,
                                                           std::string_view key);
errors::Result<bool> boolean_or(const Json& object, std::string_view key, bool fallback);
errors::Result<std::uint64_t> unsigned_or(const Json& object, std::string_view key,
                                          std::uint64_t fallback);
errors::Result<std::optional<std::uint64_t>> optional_unsigned(const Json& object,
                                                               std::string_view key);
// A token id: an integer from 0 to 2^32 - 1.
errors::Result<std::uint32_t> token_id(const Json& value, std::string_view what);
// The member that must be an array (absent or null is an error).
errors::Result<const Json*> array(const Json& object, std::string_view key);
// The component's "type" member.
errors::Result<std::string> type(const Json& object);

// The JSON type name of a value, for messages ("string", "number", ...).
std::string_view kind(const Json& value);

}  // namespace json_fields
}  // namespace tokenizers
