/*
 * Turns token strings back into readable text through steps that rewrite one shared list in place.
 * load_decoder picks a step by its "type", and a Sequence loads its members through the same
 * function and runs them in order on the same list. ByteLevel and Fuse collapse the list to one
 * string and ByteFallback can shorten it, so the order of steps matters to those that treat the
 * first token differently or work within single tokens.
 */
#include "decoder.h"

#include "component_loading.h"

#include <algorithm>

#include "byte_level.h"
#include "pattern.h"
#include "pre_tokenizer.h"
#include "unicode.h"

namespace tokenizers {

namespace {

constexpr std::string_view kReplacementChar = "\uFFFD";

// Word marks become blanks; the mark that the pre-tokenizer put in front of the text goes.
class Metaspace final : public Decoder {
 public:
  Metaspace(std::string replacement, PrependScheme scheme)
      : replacement_(std::move(replacement)), scheme_(scheme) {}
  // With "_" as the mark, "_Hello" and "_world" become "Hello" and " world". Copying the other
  // bytes one at a time keeps multi-byte characters whole, since their bytes stay in order.
  errors::Status decode_chain(std::vector<std::string>& tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      std::string out;
      std::string_view t = tokens[i];
      for (std::size_t pos = 0; pos < t.size();) {
        if (t.substr(pos).starts_with(replacement_)) {
          out.push_back(' ');
          pos += replacement_.size();
        } else {
          out.push_back(t[pos++]);
        }
      }
      // Only the first token can carry the added mark, and only one blank is cut, so further
      // blanks at the start of the text survive.
      if (i == 0 && scheme_ != PrependScheme::Never && out.starts_with(' ')) out.erase(0, 1);
      tokens[i] = std::move(out);
    }
    return {};
  }

 private:
  std::string replacement_;
  PrependScheme scheme_;
};

// Byte-level characters back to their bytes; the joined bytes are read as UTF-8, with U+FFFD
// for what is not. Characters outside the byte alphabet (added tokens) keep their own bytes.
class ByteLevel final : public Decoder {
 public:
  errors::Status decode_chain(std::vector<std::string>& tokens) const override {
    // Bytes of all tokens are joined before they are read as UTF-8, because one character may be
    // spread over several tokens.
    std::string bytes;
    for (const std::string& t : tokens) {
      for (std::size_t pos = 0; pos < t.size();) {
        const std::size_t begin = pos;
        const char32_t c = unicode::next_char(t, pos);
        if (auto b = byte_level::byte_of(c)) {
          bytes.push_back(static_cast<char>(*b));
        } else {
          bytes.append(t, begin, pos - begin);
        }
      }
    }
    // The list ends up with exactly one entry, even if it came in empty.
    tokens.assign(1, unicode::lossy_utf8(bytes));
    return {};
  }
};

// Runs of "<0xHH>" tokens become the text their bytes spell, or one U+FFFD per byte when the
// bytes are not UTF-8.
class ByteFallback final : public Decoder {
 public:
  errors::Status decode_chain(std::vector<std::string>& tokens) const override {
    std::vector<std::string> out;
    std::string bytes;
    std::size_t byte_count = 0;
    // Closes the pending run and does nothing when there is none, so it can be called before every
    // ordinary token. Validity is judged for the run as a whole: one bad byte turns all of its
    // bytes into U+FFFD.
    auto flush = [&] {
      if (byte_count == 0) return;
      if (unicode::is_valid_utf8(bytes)) {
        out.push_back(bytes);
      } else {
        for (std::size_t i = 0; i < byte_count; ++i) out.emplace_back(kReplacementChar);
      }
      bytes.clear();
      byte_count = 0;
    };
    // The tokens "<0xE2>", "<0x82>", "<0xAC>" become the single token "€"; with only the first
    // two, the output is two U+FFFD tokens.
    for (std::string& t : tokens) {
      if (auto b = parse_byte(t)) {
        bytes.push_back(static_cast<char>(*b));
        ++byte_count;
        continue;
      }
      flush();
      out.push_back(std::move(t));
    }
    // A run at the very end has no ordinary token after it to trigger the flush.
    flush();
    tokens = std::move(out);
    return {};
  }

 private:
  static std::optional<std::uint8_t> parse_byte(std::string_view t) {
    // The size is tested first, which keeps the fixed indices below in range. "<0x0A>" gives 0 *
    // 16 + 10 = 10.
    if (t.size() != 6 || !t.starts_with("<0x") || t[5] != '>') return std::nullopt;
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    const int hi = digit(t[3]), lo = digit(t[4]);
    if (hi < 0 || lo < 0) return std::nullopt;
    return static_cast<std::uint8_t>(hi * 16 + lo);
  }
};

// Joins all tokens into one, so that later steps can match across former token borders. An empty
// list becomes one empty string.
class Fuse final : public Decoder {
 public:
  errors::Status decode_chain(std::vector<std::string>& tokens) const override {
    std::string joined;
    for (const std::string& t : tokens) joined += t;
    tokens.assign(1, std::move(joined));
    return {};
  }
};

class Replace final : public Decoder {
 public:
  Replace(Pattern pattern, std::string content)
      : pattern_(std::move(pattern)), content_(std::move(content)) {}
  errors::Status decode_chain(std::vector<std::string>& tokens) const override {
    // Each token is searched alone, so a match that spans two tokens is not found. On an error the
    // tokens before the failing one are already changed.
    for (std::string& t : tokens) t = TRY(pattern_.replace_all(t, content_));
    return {};
  }

 private:
  Pattern pattern_;
  std::string content_;
};

// Up to `start` leading and `stop` trailing copies of one character are cut from each token.
class Strip final : public Decoder {
 public:
  Strip(std::string content, std::uint64_t start, std::uint64_t stop)
      : content_(std::move(content)), start_(start), stop_(stop) {}
  errors::Status decode_chain(std::vector<std::string>& tokens) const override {
    for (std::string& t : tokens) {
      std::string_view v = t;
      // Leading copies go first and trailing ones are cut from what remains. With "_", start 1 and
      // stop 0, "__a_" becomes "_a_". The loader guarantees a content of one character, so every
      // round shortens the view.
      for (std::uint64_t i = 0; i < start_ && v.starts_with(content_); ++i)
        v.remove_prefix(content_.size());
      for (std::uint64_t i = 0; i < stop_ && v.ends_with(content_); ++i)
        v.remove_suffix(content_.size());
      // The view points into t, so a new string is built before t is overwritten.
      t = std::string(v);
    }
    return {};
  }

 private:
  std::string content_;
  std::uint64_t start_, stop_;
};

// Continuation pieces lose their prefix; every other piece after the first gets a blank in
// front. With cleanup, the blanks that English punctuation and contractions do not take go.
class WordPiece final : public Decoder {
 public:
  WordPiece(std::string prefix, bool cleanup) : prefix_(std::move(prefix)), cleanup_(cleanup) {}
  errors::Status decode_chain(std::vector<std::string>& tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      std::string& t = tokens[i];
      // "play", "##ing", "well" become "play", "ing", " well". The first token stays as it is,
      // even if it starts with the prefix.
      if (i != 0) {
        if (!prefix_.empty() && t.starts_with(prefix_)) {
          t.erase(0, prefix_.size());
        } else {
          t = " " + t;
        }
      }
      // Runs after the blank is added, so that "." which has just become " ." is turned back into
      // ".". The rules see one token at a time and do not match across tokens.
      if (cleanup_) t = clean_up(t);
    }
    return {};
  }

 private:
  static std::string clean_up(std::string text) {
    static constexpr std::pair<std::string_view, std::string_view> kRules[] = {
        {" .", "."},   {" ?", "?"},     {" !", "!"},    {" ,", ","},
        {" ' ", "'"},  {" n't", "n't"}, {" 'm", "'m"},  {" do not", " don't"},
        {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"}};
    // Rules apply in table order, each to the result of the one before. Within one rule the search
    // goes on behind the match, so replaced text is not searched again.
    for (const auto& [from, to] : kRules) {
      std::string out;
      std::size_t pos = 0;
      for (std::size_t hit; (hit = text.find(from, pos)) != std::string::npos;
           pos = hit + from.size()) {
        out.append(text, pos, hit - pos);
        out.append(to);
      }
      out.append(text, pos);
      text = std::move(out);
    }
    return text;
  }

  std::string prefix_;
  bool cleanup_;
};

class Sequence final : public Decoder {
 public:
  explicit Sequence(std::vector<std::unique_ptr<Decoder>> steps) : steps_(std::move(steps)) {}
  errors::Status decode_chain(std::vector<std::string>& tokens) const override {
    // Stops at the first step that fails, leaving the list as the steps so far have made it. With
    // no steps the tokens pass through unchanged.
    for (const auto& step : steps_) TRYV(step->decode_chain(tokens));
    return {};
  }

 private:
  std::vector<std::unique_ptr<Decoder>> steps_;
};

// Called through load_component, which has already checked the type against kTypes. A new decoder
// therefore needs both a branch here and an entry there; the error at the end is reached only by a
// listed type without a branch.
errors::Result<std::unique_ptr<Decoder>> load_known(const Json& spec, const std::string& type) {
  using namespace json_fields;
  if (type == "Metaspace") {
    return std::make_unique<Metaspace>(TRY(read_replacement(spec)), TRY(read_prepend_scheme(spec)));
  }
  if (type == "ByteLevel") return std::make_unique<ByteLevel>();
  if (type == "ByteFallback") return std::make_unique<ByteFallback>();
  if (type == "Fuse") return std::make_unique<Fuse>();
  if (type == "Replace") {
    const Json* pattern = find(spec, "pattern");
    if (!pattern) return errors::fail("missing field \"pattern\"");
    return std::make_unique<Replace>(TRY(Pattern::from_json(*pattern)),
                                     TRY(string(spec, "content")));
  }
  if (type == "Strip") {
    std::string content = TRY(string(spec, "content"));
    // Counts characters, not bytes, so a multi-byte character is accepted while an empty string is
    // refused.
    if (unicode::count_chars(content) != 1) {
      return errors::fail("content must be one character, not \"{}\"", content);
    }
    return std::make_unique<Strip>(std::move(content), TRY(unsigned_or(spec, "start", 0)),
                                   TRY(unsigned_or(spec, "stop", 0)));
  }
  if (type == "WordPiece") {
    return std::make_unique<WordPiece>(TRY(string_or(spec, "prefix", "##")),
                                       TRY(boolean_or(spec, "cleanup", true)));
  }
  if (type == "Sequence") {
    // Recursion runs through load_list, whose depth limit also covers decoders nested in decoders.
    return std::make_unique<Sequence>(TRY(load_list<Decoder>(spec, "decoders", load_decoder)));
  }
  return errors::fail("no loader for {}", type);
}

constexpr std::string_view kTypes[] = {"Metaspace", "ByteLevel", "ByteFallback", "Fuse",
                                       "Replace",   "Strip",     "WordPiece",    "Sequence"};

}  // namespace

errors::Result<std::unique_ptr<Decoder>> load_decoder(const Json& spec) {
  return load_component<Decoder>(spec, "decoder", kTypes, load_known);
}

}  // namespace tokenizers
