// The pattern of the Replace and Split components: a literal string or a regular expression,
// written in the file as {"String": "..."} or {"Regex": "..."}.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "json_fields.h"

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class RegexPattern;
U_NAMESPACE_END

namespace tokenizers {

// A byte range [begin, end) of a UTF-8 text.
struct Range {
  std::size_t begin;
  std::size_t end;
};

class Pattern {
 public:
  static errors::Result<Pattern> from_json(const Json& value);
  static Pattern literal(std::string text);
  static errors::Result<Pattern> regex(std::string_view expression);

  // The non-overlapping, non-empty matches in `text`, left to right, on character boundaries.
  errors::Result<std::vector<Range>> find_all(std::string_view text) const;
  // `text` with every match (an empty one included) replaced by `content`, taken literally.
  errors::Result<std::string> replace_all(std::string_view text, std::string_view content) const;

 private:
  Pattern() = default;
  // Calls `visit(begin, end)` for each match, empty ones included.
  template <typename Visit>
  errors::Status each_match(std::string_view text, Visit&& visit) const;

  std::string literal_;
  std::shared_ptr<const icu::RegexPattern> regex_;  // null for a literal
};

}  // namespace tokenizers
