/*
 * Finds and replaces a literal or a regular expression in UTF-8 text, working in byte offsets. One
 * private routine walks the matches of either kind and calls a visitor; collecting ranges and
 * building the replaced text are two visitors on top of it. Whether the compiled expression is
 * null decides which kind a pattern is. A compiled expression is not modified by matching, because
 * each search creates its own matcher.
 */
#include "pattern.h"

#include <unicode/regex.h>
#include <unicode/utext.h>

namespace tokenizers {

namespace {

// Closes a UText when it goes out of scope.
struct UTextCloser {
  UText* text;
  ~UTextCloser() { utext_close(text); }
};

}  // namespace

errors::Result<Pattern> Pattern::from_json(const Json& value) {
  // Exactly one member is required, so a file cannot give both kinds at once. A null member passes
  // this test but is skipped by find() and reaches the last error.
  if (!value.is_object() || value.size() != 1) {
    return errors::fail("a pattern must be {{\"String\": ...}} or {{\"Regex\": ...}}");
  }
  if (auto s = json_fields::find(value, "String")) {
    if (!s->is_string()) return errors::fail("a String pattern must be a string");
    return literal(s->get<std::string>());
  }
  if (auto r = json_fields::find(value, "Regex")) {
    if (!r->is_string()) return errors::fail("a Regex pattern must be a string");
    return regex(r->get<std::string>());
  }
  return errors::fail("a pattern must be {{\"String\": ...}} or {{\"Regex\": ...}}, not {}",
                      value.dump());
}

Pattern Pattern::literal(std::string text) {
  Pattern p;
  p.literal_ = std::move(text);
  return p;
}

errors::Result<Pattern> Pattern::regex(std::string_view expression) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse{};
  std::unique_ptr<icu::RegexPattern> compiled(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(icu::StringPiece(
                                     expression.data(), static_cast<int32_t>(expression.size()))),
                                 0, parse, status));
  // The status and the pointer are both checked; parse.offset tells where in the expression ICU
  // stopped.
  if (U_FAILURE(status) || !compiled) {
    return errors::fail("invalid regular expression \"{}\" ({} at offset {})", expression,
                        u_errorName(status), parse.offset);
  }
  Pattern p;
  p.regex_ = std::move(compiled);
  return p;
}

template <typename Visit>
errors::Status Pattern::each_match(std::string_view text, Visit&& visit) const {
  if (!regex_) {
    // An empty literal never matches: there is nothing to find.
    if (literal_.empty()) return {};
    std::size_t pos = 0;
    while ((pos = text.find(literal_, pos)) != std::string_view::npos) {
      visit(pos, pos + literal_.size());
      // Goes on after the match, so matches do not overlap: "aa" in "aaa" is found once, at 0 to
      // 2, and the search resumes at 2.
      pos += literal_.size();
    }
    return {};
  }
  // ICU's UTF-8 text keeps native indices in bytes, so matches come back as byte offsets.
  UErrorCode status = U_ZERO_ERROR;
  // Declared before the matcher so that it is destroyed after it: the matcher reads the text
  // through this object, which in turn only refers to the caller's bytes.
  UTextCloser ut{utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status)};
  if (U_FAILURE(status))
    return errors::fail("cannot match a regular expression: {}", u_errorName(status));
  std::unique_ptr<icu::RegexMatcher> matcher(regex_->matcher(status));
  if (U_FAILURE(status) || !matcher) {
    return errors::fail("cannot match a regular expression: {}", u_errorName(status));
  }
  matcher->reset(ut.text);
  while (matcher->find(status)) {
    const auto begin = matcher->start64(status);
    const auto end = matcher->end64(status);
    if (U_FAILURE(status)) break;
    visit(static_cast<std::size_t>(begin), static_cast<std::size_t>(end));
  }
  // find() also returns false when matching fails, so the end of the loop alone does not mean the
  // text was fully searched.
  if (U_FAILURE(status)) {
    return errors::fail("cannot match a regular expression: {}", u_errorName(status));
  }
  return {};
}

errors::Result<std::vector<Range>> Pattern::find_all(std::string_view text) const {
  std::vector<Range> matches;
  TRYV(each_match(text, [&](std::size_t b, std::size_t e) {
    // Empty matches, which an expression such as "x*" produces, cover no text and are left out.
    if (e > b) matches.push_back({b, e});
  }));
  return matches;
}

// Copies the gap before each match, then the content, and finally the tail. Replacing "x*" by "-"
// in "ab" meets empty matches at 0, 1 and 2 and gives "-a-b-".
errors::Result<std::string> Pattern::replace_all(std::string_view text,
                                                 std::string_view content) const {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  TRYV(each_match(text, [&](std::size_t b, std::size_t e) {
    out.append(text.substr(copied, b - copied));
    out.append(content);
    // Marks how far the input is used up; the matches must come from left to right, or the gap
    // length above would underflow.
    copied = e;
  }));
  out.append(text.substr(copied));
  return out;
}

}  // namespace tokenizers
