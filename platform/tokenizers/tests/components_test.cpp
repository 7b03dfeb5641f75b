// The pipeline's components one by one, each loaded from its JSON form: input -> expected.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base64.h"
#include "decoder.h"
#include "normalizer.h"
#include "pre_tokenizer.h"
#include "precompiled.h"
#include "unicode.h"

namespace tokenizers {
namespace {

using ::testing::ElementsAreArray;

// One normalizer in its JSON form, with a text and the text it must become.
struct TextCase {
  std::string spec;
  std::string input;
  std::string expected;
};

// Pins the edge cases beside the plain ones: Prepend leaves an empty text empty, a Replace with an
// empty String pattern changes nothing, and U+0130 lowercases to two characters, "i" and a
// combining dot. The Sequence case needs its order of steps to be harmless either way, but both
// steps must run for fullwidth capitals to end as "abc".
TEST(Normalizers, Table) {
  const TextCase cases[] = {
      {R"({"type": "NFC"})", "e\u0301t\u00e9", "\u00e9t\u00e9"},
      {R"({"type": "NFD"})", "\u00e9", "e\u0301"},
      {R"({"type": "NFKC"})", "\ufb01 \u2460 \uff21", "fi 1 A"},
      {R"({"type": "NFKD"})", "\ufb01\u00e9", "fie\u0301"},
      {R"({"type": "Lowercase"})", "\u00c0B \u0130", "\u00e0b i\u0307"},
      // Final sigma takes its final form.
      {R"({"type": "Lowercase"})", "\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},
      {R"({"type": "Strip", "strip_left": true, "strip_right": true})", " \t a b \u3000\n", "a b"},
      {R"({"type": "Strip", "strip_left": true, "strip_right": false})", "  a b \n", "a b \n"},
      {R"({"type": "Strip", "strip_left": false, "strip_right": true})", "  a b \n", "  a b"},
      {R"({"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"})", "a b  c",
       "a\u2581b\u2581\u2581c"},
      {R"({"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "})", "a   b  c d",
       "a b c d"},
      // Byte offsets of regex matches stay right after multi-byte characters.
      {R"({"type": "Replace", "pattern": {"Regex": "\\d"}, "content": "#"})",
       "\u00e9\u20ac1\u2603 2", "\u00e9\u20ac#\u2603 #"},
      {R"({"type": "Replace", "pattern": {"String": ""}, "content": "x"})", "ab", "ab"},
      {R"({"type": "Prepend", "prepend": "\u2581"})", "ab", "\u2581ab"},
      {R"({"type": "Prepend", "prepend": "\u2581"})", "", ""},
      {R"({"type": "Sequence", "normalizers": [{"type": "NFKC"}, {"type": "Lowercase"}]})",
       "\uff21\uff22\uff23", "abc"},
      // An empty character map changes nothing.
      {R"({"type": "Precompiled", "precompiled_charsmap": ""})", "A\u00e9", "A\u00e9"},
  };
  // A spec that does not load ends the whole test, since there is nothing to run; a wrong result
  // is only recorded, so the remaining rows still report.
  for (const TextCase& c : cases) {
    auto n = load_normalizer(Json::parse(c.spec));
    ASSERT_TRUE(n.has_value()) << c.spec << ": " << n.error().to_string();
    auto out = (*n)->normalize(c.input);
    ASSERT_TRUE(out.has_value()) << c.spec;
    EXPECT_EQ(*out, c.expected) << c.spec << " on \"" << c.input << "\"";
  }
}

// Here the expected value is a list, because a pre-tokenizer cuts one text into pieces.
struct SplitCase {
  std::string spec;
  std::string input;
  std::vector<std::string> expected;
};

// Runs one pre-tokenizer on a single piece and returns only the texts of the result. `at_start` is
// handed on with the piece and matters to Metaspace with the "first" scheme.
std::vector<std::string> pre_tokenize(const std::string& spec, const std::string& input,
                                      bool at_start = true) {
  auto p = load_pre_tokenizer(Json::parse(spec));
  EXPECT_TRUE(p.has_value()) << spec << ": " << p.error().to_string();
  // The ASSERT macros need a function returning void, so a failed load is recorded with EXPECT and
  // left here, before `p` is dereferenced.
  if (!p) return {};
  std::vector<Piece> pieces{{input, at_start}};
  // The vector is both input and output: it goes in holding the whole text and comes back holding
  // the cuts.
  auto status = (*p)->pre_tokenize(pieces);
  EXPECT_TRUE(status.has_value()) << spec;
  std::vector<std::string> out;
  for (const Piece& piece : pieces) out.push_back(piece.text);
  return out;
}

// ByteLevel rows show bytes as printable characters: a space is Ġ, a newline is Ċ, and the two
// bytes of é (C3 A9) are Ã©. Of the two blanks in "don't  stop", the first stands alone and the
// second joins the word. In the Metaspace row with leading blanks no further mark is prepended,
// since the text already starts with one.
TEST(PreTokenizers, Table) {
  // Left unclosed on purpose: each row that uses it appends its own "behavior" field and the
  // closing brace.
  const std::string split = R"({"type": "Split", "pattern": {"String": "-"}, "invert": false, )";
  // The Split rows run "a--b-c" through the five behaviors, so the double dash shows how
  // neighbouring matches are treated: Contiguous keeps "--" whole, while Isolated gives two
  // pieces. With "invert" true the pattern names what to keep, so Removed drops the letters of
  // "ab12cd3" and leaves "12" and "3".
  const SplitCase cases[] = {
      {R"({"type": "Whitespace"})",
       "Hey friend!  How are you?!?",
       {"Hey", "friend", "!", "How", "are", "you", "?!?"}},
      {R"({"type": "WhitespaceSplit"})", " Hey friend!\t\u00a0How ", {"Hey", "friend!", "How"}},
      {R"({"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always", "split": true})",
       "Hey friend",
       {"▁Hey", "▁friend"}},
      // Each mark begins a piece of its own: a run of blanks leaves lone marks.
      {R"({"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always", "split": true})",
       "  a  b",
       {"▁", "▁a", "▁", "▁b"}},
      {R"({"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always", "split": false})",
       "Hey friend",
       {"▁Hey▁friend"}},
      {R"({"type": "Metaspace", "replacement": "▁", "prepend_scheme": "never", "split": true})",
       "Hey friend",
       {"Hey", "▁friend"}},
      {R"({"type": "Metaspace", "replacement": "▁", "add_prefix_space": false})",
       "Hey friend",
       {"Hey", "▁friend"}},
      {R"({"type": "ByteLevel", "add_prefix_space": true, "use_regex": true})",
       "Hello world",
       {"ĠHello", "Ġworld"}},
      {R"({"type": "ByteLevel", "add_prefix_space": false, "use_regex": true})",
       "don't  stop\n",
       {"don", "'t", "Ġ", "Ġstop", "Ċ"}},
      {R"({"type": "ByteLevel", "add_prefix_space": false, "use_regex": true})",
       "caf\u00e9 42",
       {"cafÃ©", "Ġ42"}},
      {R"({"type": "ByteLevel", "add_prefix_space": false, "use_regex": false})", "a b", {"aĠb"}},
      {split + R"("behavior": "Removed"})", "a--b-c", {"a", "b", "c"}},
      {split + R"("behavior": "Isolated"})", "a--b-c", {"a", "-", "-", "b", "-", "c"}},
      {split + R"("behavior": "MergedWithPrevious"})", "a--b-c", {"a-", "-", "b-", "c"}},
      {split + R"("behavior": "MergedWithNext"})", "a--b-c", {"a", "-", "-b", "-c"}},
      {split + R"("behavior": "Contiguous"})", "a--b-c", {"a", "--", "b", "-", "c"}},
      {split + R"("behavior": "Isolated"})", "-", {"-"}},
      {R"({"type": "Split", "pattern": {"Regex": "\\d+"}, "behavior": "Removed", "invert": true})",
       "ab12cd3",
       {"12", "3"}},
      {R"({"type": "Punctuation", "behavior": "Isolated"})",
       "Hi, you$!",
       {"Hi", ",", " you", "$", "!"}},
      {R"({"type": "Punctuation", "behavior": "Contiguous"})",
       "wait...\u00bfok?",
       {"wait", "...\u00bf", "ok", "?"}},
      {R"({"type": "Digits", "individual_digits": true})", "a123b", {"a", "1", "2", "3", "b"}},
      {R"({"type": "Digits", "individual_digits": false})",
       "a123b\u0663",
       {"a", "123", "b", "\u0663"}},
      {R"({"type": "Sequence", "pretokenizers": [{"type": "WhitespaceSplit"},
          {"type": "Digits", "individual_digits": true}]})",
       "x12 y",
       {"x", "1", "2", "y"}},
      {R"({"type": "Whitespace"})", "", {}},
  };
  for (const SplitCase& c : cases) {
    // Order and number of pieces must both match; the empty list in the last row demands that
    // empty input give no piece at all.
    EXPECT_THAT(pre_tokenize(c.spec, c.input), ElementsAreArray(c.expected))
        << c.spec << " on \"" << c.input << "\"";
  }
}

TEST(PreTokenizers, MetaspaceFirstPrependsOnlyAtTheStart) {
  // The blank inside "a b" becomes a mark in both calls; only the mark before "a" depends on
  // whether the piece opens the text.
  const std::string first =
      R"({"type": "Metaspace", "replacement": "▁", "prepend_scheme": "first", "split": true})";
  EXPECT_THAT(pre_tokenize(first, "a b", true), ElementsAreArray({"▁a", "▁b"}));
  EXPECT_THAT(pre_tokenize(first, "a b", false), ElementsAreArray({"a", "▁b"}));
}

// Both sides are lists because a decoder may keep one string per token or join them: Metaspace
// returns as many as it got, Fuse and ByteLevel return one.
struct DecodeCase {
  std::string spec;
  std::vector<std::string> tokens;
  std::vector<std::string> expected;
};

// Broken bytes are treated differently by the two byte decoders. ByteLevel joins its tokens first,
// so "cafÃ" and "©" still make é. ByteFallback turns a run of byte tokens into one character when
// the run is valid (E2 98 83 is U+2603), and otherwise gives one U+FFFD for each byte token, so E2
// 98 yields two. "<0xZZ>" has no hex digits and passes as plain text.
TEST(Decoders, Table) {
  // Strip counts are upper limits applied to each token: with "start" 1, "  b " loses one of its
  // two leading blanks. WordPiece puts a blank before later tokens without the prefix, and
  // "cleanup" takes it away again before "!" and "n't".
  const DecodeCase cases[] = {
      {R"({"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always"})",
       {"▁Hey", "▁friend", "!"},
       {"Hey", " friend", "!"}},
      {R"({"type": "Metaspace", "replacement": "▁", "prepend_scheme": "never"})",
       {"▁Hey"},
       {" Hey"}},
      {R"({"type": "ByteLevel"})", {"ĠHello", "Ġworld", "Ċ"}, {" Hello world\n"}},
      {R"({"type": "ByteLevel"})", {"cafÃ", "©"}, {"caf\u00e9"}},
      // A lone lead byte cannot be read: one replacement character.
      {R"({"type": "ByteLevel"})", {"aÃ"}, {"a\uFFFD"}},
      {R"({"type": "ByteFallback"})",
       {"a", "<0xE2>", "<0x98>", "<0x83>", "b"},
       {"a", "\u2603", "b"}},
      {R"({"type": "ByteFallback"})", {"<0xE2>", "<0x98>", "x"}, {"\uFFFD", "\uFFFD", "x"}},
      {R"({"type": "ByteFallback"})", {"<0xZZ>", "<0x41>"}, {"<0xZZ>", "A"}},
      {R"({"type": "Fuse"})", {"a", "b", "c"}, {"abc"}},
      {R"({"type": "Replace", "pattern": {"String": "▁"}, "content": " "})",
       {"▁a▁", "b"},
       {" a ", "b"}},
      {R"({"type": "Strip", "content": " ", "start": 1, "stop": 0})", {" a", "  b "}, {"a", " b "}},
      {R"({"type": "Strip", "content": "x", "start": 0, "stop": 2})", {"axxx"}, {"ax"}},
      {R"({"type": "WordPiece", "prefix": "##", "cleanup": true})",
       {"un", "##aff", "##able", "!", "do", "n't"},
       {"un", "aff", "able", "!", " do", "n't"}},
      {R"({"type": "WordPiece", "prefix": "##", "cleanup": false})",
       {"un", "##aff", "!"},
       {"un", "aff", " !"}},
      {R"({"type": "Sequence", "decoders": [{"type": "ByteFallback"}, {"type": "Fuse"}]})",
       {"a", "<0x41>"},
       {"aA"}},
  };
  for (const DecodeCase& c : cases) {
    auto d = load_decoder(Json::parse(c.spec));
    ASSERT_TRUE(d.has_value()) << c.spec << ": " << d.error().to_string();
    // decode_chain rewrites its argument, and the table is const, so each row works on a copy.
    std::vector<std::string> tokens = c.tokens;
    ASSERT_TRUE((*d)->decode_chain(tokens).has_value()) << c.spec;
    EXPECT_THAT(tokens, ElementsAreArray(c.expected)) << c.spec;
  }
}

// Four characters carry three bytes, so a shorter last group holds one or two. Padding may be left
// out entirely ("TQ") but not in part ("TQ=").
TEST(Base64, DecodesAndRefuses) {
  EXPECT_EQ(base64_decode("").value(), "");
  EXPECT_EQ(base64_decode("TWFu").value(), "Man");
  EXPECT_EQ(base64_decode("TWE=").value(), "Ma");
  EXPECT_EQ(base64_decode("TQ==").value(), "M");
  EXPECT_EQ(base64_decode("TQ").value(), "M");
  // In turn: six bits, too few for a byte; one "=" where two belong; three "=", which no length
  // needs; "-" from the URL-safe alphabet; a line break, which is not skipped.
  for (const char* bad : {"T", "TQ=", "T===", "TW-u", "TWFu\n"}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
}

TEST(Unicode, Utf8Validation) {
  EXPECT_TRUE(unicode::is_valid_utf8("a\u00e9\u20ac\U0001F600"));
  // In turn: a lone continuation byte, overlong forms of two and three bytes, the surrogate
  // U+D800, the value 0x110000 just past the limit, a five-byte form, and two characters cut off
  // by the end of the text.
  for (const char* bad : {"\x80", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                          "\xF8\x88\x80\x80\x80", "\xE2\x82", "a\xC3"}) {
    EXPECT_FALSE(unicode::is_valid_utf8(bad)) << bad;
  }
  // E2 82 is one cut-off character and becomes a single U+FFFD, and FF becomes another. The
  // literal is split because "\x82b" would be read as one longer hex escape.
  EXPECT_EQ(unicode::lossy_utf8("a\xE2\x82"
                                "b\xFF"),
            "a\uFFFDb\uFFFD");
}

// A character map from a file can hold anything: malformed tries must fail or normalize, never
// read outside the map.
TEST(CharsMap, ArbitraryBlobsNeverReadOutOfBounds) {
  // The fixed seed makes each run try the same 300 blobs, so a failure can be repeated.
  std::mt19937 rng(7);
  const std::string inputs[] = {"hello world", "\u00e9\u2603\U0001F600 \ufb01ne"};
  for (int round = 0; round < 300; ++round) {
    const std::uint32_t units = 1 + rng() % 64;
    // Layout: four bytes for the trie's size, then 1 to 64 units of four bytes, then 0 to 39
    // further bytes.
    std::string blob(4 + 4 * units + rng() % 40, '\0');
    for (char& c : blob) c = static_cast<char>(rng());
    const std::uint32_t trie_bytes = 4 * units;
    // Overwrites the random header with the true size, so that parse accepts the blob and the
    // random units are really used as a trie.
    std::memcpy(blob.data(), &trie_bytes, 4);  // little-endian machine
    auto map = CharsMap::parse(blob);
    ASSERT_TRUE(map.has_value());
    for (const std::string& text : inputs) {
      auto out = map->normalize(text);
      // An error is an accepted outcome for a random map; a result, when there is one, must be
      // valid UTF-8.
      if (out) {
        EXPECT_TRUE(unicode::is_valid_utf8(*out));
      }
    }
  }
}

}  // namespace
}  // namespace tokenizers
