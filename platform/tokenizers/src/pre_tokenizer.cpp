/*
 * Cuts text into the words a model tokenizes one at a time, working on a list of pieces that each
 * step replaces. load_pre_tokenizer picks a class by the spec's type, and that class's
 * pre_tokenize runs through cut_each. Most steps first find byte ranges, by pattern or by
 * character class, then let split_at decide what becomes of them, and append_ranges copies the
 * resulting ranges out as new pieces. The at_start flag travels with the pieces, so that a later
 * Metaspace step can still tell which one opens the input.
 */
#include "pre_tokenizer.h"

#include "component_loading.h"

#include <algorithm>

#include "byte_level.h"
#include "pattern.h"
#include "split.h"
#include "unicode.h"

namespace tokenizers {

namespace {

// Runs `cut(piece, out)` on every piece, collecting what comes out in order.
template <typename Cut>
errors::Status cut_each(std::vector<Piece>& pieces, Cut&& cut) {
  // The new list is built aside and moved in only once every cut has succeeded; a failing cut
  // returns early and leaves `pieces` as it was.
  std::vector<Piece> out;
  out.reserve(pieces.size());
  for (const Piece& p : pieces) TRYV(cut(p, out));
  pieces = std::move(out);
  return {};
}

// The ranges index `text`, which may be a rewritten copy of the piece, as in Metaspace, and need
// not be p.text. Only a range starting at byte 0 inherits at_start: when the blank of " ab" has
// been removed, "ab" begins at 1 and no longer counts as the start.
void append_ranges(const Piece& p, std::string_view text, const std::vector<Range>& ranges,
                   std::vector<Piece>& out) {
  for (const Range& r : ranges) {
    if (r.end > r.begin) {
      out.push_back(
          {std::string(text.substr(r.begin, r.end - r.begin)), p.at_start && r.begin == 0});
    }
  }
}

// Each character for which `is_delimiter` holds, as a range of its own.
template <typename Pred>
std::vector<Range> char_ranges(std::string_view text, Pred&& is_delimiter) {
  std::vector<Range> ranges;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // next_char moves pos past the character, so its first byte has to be noted before the call.
    // Neighbouring delimiters stay separate ranges, {1,2} and {2,3} for the blanks of "a  b",
    // which is what lets Isolated and Contiguous differ.
    const std::size_t begin = pos;
    if (is_delimiter(unicode::next_char(text, pos))) ranges.push_back({begin, pos});
  }
  return ranges;
}

class PatternSplit final : public PreTokenizer {
 public:
  PatternSplit(Pattern pattern, SplitBehavior behavior, bool invert)
      : pattern_(std::move(pattern)), behavior_(behavior), invert_(invert) {}
  errors::Status pre_tokenize(std::vector<Piece>& pieces) const override {
    return cut_each(pieces, [&](const Piece& p, std::vector<Piece>& out) -> errors::Status {
      // TRY returns from the lambda and not from pre_tokenize; the failure reaches the caller
      // through cut_each.
      const auto matches = TRY(pattern_.find_all(p.text));
      append_ranges(p, p.text, split_at(p.text.size(), matches, behavior_, invert_), out);
      return {};
    });
  }

 private:
  Pattern pattern_;
  SplitBehavior behavior_;
  bool invert_;
};

class WhitespaceSplit final : public PreTokenizer {
 public:
  errors::Status pre_tokenize(std::vector<Piece>& pieces) const override {
    return cut_each(pieces, [](const Piece& p, std::vector<Piece>& out) -> errors::Status {
      const auto blanks = char_ranges(p.text, unicode::is_whitespace);
      append_ranges(p, p.text, split_at(p.text.size(), blanks, SplitBehavior::Removed), out);
      return {};
    });
  }
};

// Splits at single characters picked by a plain function, which serves both Punctuation and
// Digits; only the predicate and the behaviour differ.
class CharClassSplit final : public PreTokenizer {
 public:
  CharClassSplit(bool (*is_delimiter)(char32_t), SplitBehavior behavior)
      : is_delimiter_(is_delimiter), behavior_(behavior) {}
  errors::Status pre_tokenize(std::vector<Piece>& pieces) const override {
    return cut_each(pieces, [&](const Piece& p, std::vector<Piece>& out) -> errors::Status {
      const auto delimiters = char_ranges(p.text, is_delimiter_);
      append_ranges(p, p.text, split_at(p.text.size(), delimiters, behavior_), out);
      return {};
    });
  }

 private:
  bool (*is_delimiter_)(char32_t);
  SplitBehavior behavior_;
};

// Turns blanks into a visible mark and cuts before each mark. With the three-byte mark "▁", "Hello
// world" at the start becomes "▁Hello▁world", with marks at {0,3} and {8,11}, and is cut into
// {0,8} "▁Hello" and {8,16} "▁world".
class Metaspace final : public PreTokenizer {
 public:
  Metaspace(std::string replacement, PrependScheme scheme, bool split)
      : replacement_(std::move(replacement)), scheme_(scheme), split_(split) {}
  errors::Status pre_tokenize(std::vector<Piece>& pieces) const override {
    return cut_each(pieces, [&](const Piece& p, std::vector<Piece>& out) -> errors::Status {
      std::string text;
      const bool prepend =
          scheme_ == PrependScheme::Always || (scheme_ == PrependScheme::First && p.at_start);
      // A text that already opens with the mark, or with a blank that is about to become one, gets
      // no second mark.
      if (prepend && !p.text.starts_with(replacement_) && !p.text.starts_with(' ')) {
        text = replacement_;
      }
      // Going byte by byte is enough: in UTF-8 the byte of a blank never occurs inside a longer
      // character.
      for (char c : p.text) {
        if (c == ' ') {
          text += replacement_;
        } else {
          text.push_back(c);
        }
      }
      if (!split_) {
        if (!text.empty()) out.push_back({std::move(text), p.at_start});
        return {};
      }
      std::vector<Range> marks;
      // The search resumes after the mark just found, so it ends only because the mark is not
      // empty; read_replacement ensures that for loaded specs.
      for (std::size_t pos = text.find(replacement_); pos != std::string::npos;
           pos = text.find(replacement_, pos + replacement_.size())) {
        marks.push_back({pos, pos + replacement_.size()});
      }
      append_ranges(p, text, split_at(text.size(), marks, SplitBehavior::MergedWithNext), out);
      return {};
    });
  }

 private:
  std::string replacement_;
  PrependScheme scheme_;
  bool split_;
};

// Adds the leading blank to any piece lacking one, whatever its at_start says, and cuts before
// encoding, because the word pattern has to see the real characters and not the byte alphabet.
class ByteLevel final : public PreTokenizer {
 public:
  ByteLevel(bool add_prefix_space, std::optional<Pattern> words)
      : add_prefix_space_(add_prefix_space), words_(std::move(words)) {}
  errors::Status pre_tokenize(std::vector<Piece>& pieces) const override {
    return cut_each(pieces, [&](const Piece& p, std::vector<Piece>& out) -> errors::Status {
      std::string text;
      if (add_prefix_space_ && !p.text.starts_with(' ')) text = " ";
      text += p.text;
      std::vector<Range> ranges{{0, text.size()}};
      if (words_) {
        // Isolated keeps both the matches and the text between them, so no byte is lost in the
        // cut.
        ranges = split_at(text.size(), TRY(words_->find_all(text)), SplitBehavior::Isolated);
      }
      for (const Range& r : ranges) {
        out.push_back({byte_level::encode(std::string_view(text).substr(r.begin, r.end - r.begin)),
                       p.at_start && r.begin == 0});
      }
      return {};
    });
  }

 private:
  bool add_prefix_space_;
  std::optional<Pattern> words_;  // absent: the whole piece is one word
};

class Sequence final : public PreTokenizer {
 public:
  explicit Sequence(std::vector<std::unique_ptr<PreTokenizer>> steps) : steps_(std::move(steps)) {}
  errors::Status pre_tokenize(std::vector<Piece>& pieces) const override {
    // Each step works on the output of the one before, so the order in the spec matters. A failing
    // step ends the run with the earlier steps' cuts already in `pieces`.
    for (const auto& step : steps_) TRYV(step->pre_tokenize(pieces));
    return {};
  }

 private:
  std::vector<std::unique_ptr<PreTokenizer>> steps_;
};

// The word pattern of the byte-level pre-tokenizer: contractions, letters, numbers and other
// symbols each with an optional leading blank, and runs of whitespace.
constexpr std::string_view kByteLevelWords =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// Words and runs of other non-blank characters.
constexpr std::string_view kWhitespaceWords = R"(\w+|[^\w\s]+)";

errors::Result<std::unique_ptr<PreTokenizer>> load_known(const Json& spec,
                                                         const std::string& type) {
  using namespace json_fields;
  if (type == "Whitespace") {
    // Here the pattern matches what is kept, hence the inverted split: "Hi, you" matches at {0,2},
    // {2,3} and {4,7}, and the uncovered blank at {3,4} is the delimiter that gets removed.
    return std::make_unique<PatternSplit>(TRY(Pattern::regex(kWhitespaceWords)),
                                          SplitBehavior::Removed, true);
  }
  if (type == "WhitespaceSplit") return std::make_unique<WhitespaceSplit>();
  if (type == "Metaspace") {
    return std::make_unique<Metaspace>(TRY(read_replacement(spec)), TRY(read_prepend_scheme(spec)),
                                       TRY(boolean_or(spec, "split", true)));
  }
  if (type == "ByteLevel") {
    const bool add_prefix_space = TRY(boolean_or(spec, "add_prefix_space", true));
    std::optional<Pattern> words;
    // With use_regex false, `words` stays empty and ByteLevel encodes each piece whole.
    if (TRY(boolean_or(spec, "use_regex", true))) words = TRY(Pattern::regex(kByteLevelWords));
    return std::make_unique<ByteLevel>(add_prefix_space, std::move(words));
  }
  if (type == "Split") {
    const Json* pattern = find(spec, "pattern");
    if (!pattern) return errors::fail("missing field \"pattern\"");
    return std::make_unique<PatternSplit>(TRY(Pattern::from_json(*pattern)),
                                          TRY(parse_split_behavior(TRY(string(spec, "behavior")))),
                                          TRY(boolean_or(spec, "invert", false)));
  }
  if (type == "Punctuation") {
    return std::make_unique<CharClassSplit>(
        unicode::is_punctuation,
        TRY(parse_split_behavior(TRY(string_or(spec, "behavior", "Isolated")))));
  }
  if (type == "Digits") {
    const bool individual = TRY(boolean_or(spec, "individual_digits", false));
    // "a12b" gives "a", "1", "2", "b" with individual digits, and "a", "12", "b" without.
    return std::make_unique<CharClassSplit>(
        unicode::is_numeric, individual ? SplitBehavior::Isolated : SplitBehavior::Contiguous);
  }
  if (type == "Sequence") {
    // The steps are loaded through load_pre_tokenizer itself, so a Sequence may contain further
    // Sequences.
    return std::make_unique<Sequence>(
        TRY(load_list<PreTokenizer>(spec, "pretokenizers", load_pre_tokenizer)));
  }
  // Reached only by a type that has no branch above.
  return errors::fail("no loader for {}", type);
}

// Each name here has its branch in load_known; a new type needs both.
constexpr std::string_view kTypes[] = {"Whitespace", "WhitespaceSplit", "Metaspace", "ByteLevel",
                                       "Split",      "Punctuation",     "Digits",    "Sequence"};

}  // namespace

errors::Result<PrependScheme> read_prepend_scheme(const Json& spec) {
  // When prepend_scheme is found it decides alone and add_prefix_space is not looked at. The older
  // flag can express only Always and Never, so First has to be asked for by name.
  if (const Json* scheme = json_fields::find(spec, "prepend_scheme")) {
    if (*scheme == "always") return PrependScheme::Always;
    if (*scheme == "first") return PrependScheme::First;
    if (*scheme == "never") return PrependScheme::Never;
    return errors::fail("unknown prepend_scheme {}", scheme->dump());
  }
  const bool add_prefix_space = TRY(json_fields::boolean_or(spec, "add_prefix_space", true));
  return add_prefix_space ? PrependScheme::Always : PrependScheme::Never;
}

errors::Result<std::string> read_replacement(const Json& spec) {
  std::string replacement = TRY(json_fields::string_or(spec, "replacement", "\u2581"));
  // Characters are counted, not bytes: the default mark is one character but three bytes long in
  // UTF-8.
  if (unicode::count_chars(replacement) != 1) {
    return errors::fail("the replacement must be one character, not \"{}\"", replacement);
  }
  return replacement;
}

errors::Result<std::unique_ptr<PreTokenizer>> load_pre_tokenizer(const Json& spec) {
  return load_component<PreTokenizer>(spec, "pre-tokenizer", kTypes, load_known);
}

}  // namespace tokenizers
