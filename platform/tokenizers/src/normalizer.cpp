/*
 * Builds text normalizers from their JSON description and runs them on UTF-8 text. The loader maps
 * a type name to an object that holds its settings and does not change afterwards; normalize()
 * then returns a new string or an error. The Unicode forms and lower-casing go through ICU and
 * share a length check before the call and a status check after it. Lists of steps are loaded by
 * calling the public loader again, so they can nest.
 */
#include "normalizer.h"

#include "component_loading.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "base64.h"
#include "pattern.h"
#include "precompiled.h"
#include "unicode.h"

namespace tokenizers {

namespace {

// ICU reports failure through the status, not the return value, so whatever was written to the
// output before a failure is dropped here. Warnings do not count as failures.
errors::Result<std::string> icu_result(std::string out, UErrorCode status, std::string_view what) {
  if (U_FAILURE(status)) return errors::fail("{} failed: {}", what, u_errorName(status));
  return out;
}

// ICU takes lengths as int32_t. This must run before the casts in the callers, where a text over
// 2147483647 bytes would change its length.
errors::Status fits_icu(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    return errors::fail("text of {} bytes is too long to normalize", text.size());
  }
  return {};
}

enum class Form { NFC, NFD, NFKC, NFKD };

class UnicodeForm final : public Normalizer {
 public:
  explicit UnicodeForm(Form form) : form_(form) {}
  errors::Result<std::string> normalize(std::string_view text) const override {
    TRYV(fits_icu(text));
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = nullptr;
    // The instances are singletons owned by ICU: they are shared between calls and must not be
    // deleted.
    switch (form_) {
      case Form::NFC: n = icu::Normalizer2::getNFCInstance(status); break;
      case Form::NFD: n = icu::Normalizer2::getNFDInstance(status); break;
      case Form::NFKC: n = icu::Normalizer2::getNFKCInstance(status); break;
      case Form::NFKD: n = icu::Normalizer2::getNFKDInstance(status); break;
    }
    if (U_FAILURE(status))
      return errors::fail("Unicode normalization is unavailable: {}", u_errorName(status));
    std::string out;
    // The size is only a first reservation; the string still grows when the result is longer than
    // the input, as it often is for the decomposed forms.
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
    n->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                     nullptr, status);
    return icu_result(std::move(out), status, "Unicode normalization");
  }

 private:
  Form form_;
};

// The result can differ from the input in byte length, so nothing may assume that offsets carry
// over: U+0130 takes two bytes, but its lower case is "i" plus a combining dot, three bytes.
class Lowercase final : public Normalizer {
 public:
  errors::Result<std::string> normalize(std::string_view text) const override {
    TRYV(fits_icu(text));
    UErrorCode status = U_ZERO_ERROR;
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
    // The root locale: full Unicode lower-case mappings, final sigma included, no language rules.
    icu::CaseMap::utf8ToLower("", 0,
                              icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                              sink, nullptr, status);
    return icu_result(std::move(out), status, "lower-casing");
  }
};

// Trims by moving two byte offsets inwards, one whole character at a time. For "  a " begin goes
// from 0 to 2 and end from 4 to 3, which leaves "a".
class Strip final : public Normalizer {
 public:
  Strip(bool left, bool right) : left_(left), right_(right) {}
  errors::Result<std::string> normalize(std::string_view text) const override {
    std::size_t begin = 0, end = text.size();
    if (left_) {
      while (begin < end) {
        // The step is taken on a copy, so begin still stands before the first character that is
        // not whitespace when the loop breaks.
        std::size_t next = begin;
        if (!unicode::is_whitespace(unicode::next_char(text, next))) break;
        begin = next;
      }
    }
    if (right_) {
      // Stops at begin, so a text of whitespace alone, already used up from the left, gives an
      // empty string and the length below cannot underflow.
      while (end > begin) {
        std::size_t prev = end;
        if (!unicode::is_whitespace(unicode::previous_char(text, prev))) break;
        end = prev;
      }
    }
    return std::string(text.substr(begin, end - begin));
  }

 private:
  bool left_, right_;
};

class Replace final : public Normalizer {
 public:
  Replace(Pattern pattern, std::string content)
      : pattern_(std::move(pattern)), content_(std::move(content)) {}
  errors::Result<std::string> normalize(std::string_view text) const override {
    return pattern_.replace_all(text, content_);
  }

 private:
  Pattern pattern_;
  std::string content_;
};

class Prepend final : public Normalizer {
 public:
  explicit Prepend(std::string prefix) : prefix_(std::move(prefix)) {}
  errors::Result<std::string> normalize(std::string_view text) const override {
    // An empty text stays empty; otherwise it would turn into the bare prefix and yield tokens for
    // no input.
    if (text.empty()) return std::string();
    std::string out = prefix_;
    out.append(text);
    return out;
  }

 private:
  std::string prefix_;
};

class Precompiled final : public Normalizer {
 public:
  explicit Precompiled(CharsMap map) : map_(std::move(map)) {}
  errors::Result<std::string> normalize(std::string_view text) const override {
    return map_.normalize(text);
  }

 private:
  CharsMap map_;
};

class Sequence final : public Normalizer {
 public:
  explicit Sequence(std::vector<std::unique_ptr<Normalizer>> steps) : steps_(std::move(steps)) {}
  errors::Result<std::string> normalize(std::string_view text) const override {
    std::string current(text);
    // Each step reads the output of the one before, so their order is part of the result. The
    // first failure ends the chain, and an empty list returns the text unchanged.
    for (const auto& step : steps_) current = TRY(step->normalize(current));
    return current;
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> steps_;
};

// Turns an already determined type name into its normalizer. TRY leaves with the error of a bad
// field before anything is constructed.
errors::Result<std::unique_ptr<Normalizer>> load_known(const Json& spec, const std::string& type) {
  using namespace json_fields;
  if (type == "NFC") return std::make_unique<UnicodeForm>(Form::NFC);
  if (type == "NFD") return std::make_unique<UnicodeForm>(Form::NFD);
  if (type == "NFKC") return std::make_unique<UnicodeForm>(Form::NFKC);
  if (type == "NFKD") return std::make_unique<UnicodeForm>(Form::NFKD);
  if (type == "Lowercase") return std::make_unique<Lowercase>();
  if (type == "Strip") {
    // A side is stripped unless the file says false, so a Strip without fields trims both ends.
    return std::make_unique<Strip>(TRY(boolean_or(spec, "strip_left", true)),
                                   TRY(boolean_or(spec, "strip_right", true)));
  }
  if (type == "Replace") {
    const Json* pattern = find(spec, "pattern");
    if (!pattern) return errors::fail("missing field \"pattern\"");
    return std::make_unique<Replace>(TRY(Pattern::from_json(*pattern)),
                                     TRY(string(spec, "content")));
  }
  if (type == "Prepend") return std::make_unique<Prepend>(TRY(string(spec, "prepend")));
  if (type == "Precompiled") {
    const std::string encoded = TRY(string_or(spec, "precompiled_charsmap", ""));
    // The decoder's own error does not know which field it came from, so the field name is added
    // here.
    const std::string blob = TRY(with_context(base64_decode(encoded), "precompiled_charsmap"));
    return std::make_unique<Precompiled>(TRY(CharsMap::parse(blob)));
  }
  if (type == "Sequence") {
    // Passing load_normalizer, not load_known, gives each nested step the same loading path as a
    // top-level one.
    return std::make_unique<Sequence>(
        TRY(load_list<Normalizer>(spec, "normalizers", load_normalizer)));
  }
  return errors::fail("no loader for {}", type);
}

// Keep in step with the branches of load_known: a name listed here without a branch there ends in
// its "no loader" error.
constexpr std::string_view kTypes[] = {"NFC",   "NFD",     "NFKC",    "NFKD",        "Lowercase",
                                       "Strip", "Replace", "Prepend", "Precompiled", "Sequence"};

}  // namespace

errors::Result<std::unique_ptr<Normalizer>> load_normalizer(const Json& spec) {
  return load_component<Normalizer>(spec, "normalizer", kTypes, load_known);
}

}  // namespace tokenizers
