/*
 * Drives a streaming form parser through its public calls and checks the form, or the status and
 * detail text, it answers with. The read helper makes a reader from a content type, feeds it the
 * body pieces in order and asks for the result, so a refusal, a failed feed and a failed finish
 * arrive as one comparable Outcome. Tables pair bodies with expected outcomes, and the loops over
 * them cut the same body in different places, because the answer must not depend on how the bytes
 * arrive. The remaining tests call the reader directly to look at states between feeds.
 */
#include "form.h"

#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using fenwyn_tts::server::FormError;
using fenwyn_tts::server::FormReader;
using fenwyn_tts::server::kFormBodyLimit;
using fenwyn_tts::server::TtsForm;
using fenwyn_tts::server::VoiceWav;
using Outcome = std::expected<TtsForm, FormError>;

// The boundary XyZ is repeated by hand in part(), kClose, kWavHead, kWavTail and the literal
// bodies, so changing it here means changing it there too.
constexpr std::string_view kMultipart = "multipart/form-data; boundary=XyZ";
constexpr std::string_view kUrlEncoded = "application/x-www-form-urlencoded";

// Feeds `pieces` in order, as the HTTP service would, and finishes.
Outcome read(std::optional<std::string_view> content_type,
             const std::vector<std::string_view>& pieces) {
  // A content type that is refused becomes the outcome itself, and no piece is fed.
  auto reader = FormReader::begin(content_type);
  if (!reader) return std::unexpected(reader.error());
  for (std::string_view piece : pieces) {
    // The first failing feed ends the run without a call to finish(). An error therefore compares
    // equal whether it shows up while feeding or only at the end, which lets the same expectation
    // serve a whole body and a cut one.
    if (auto fed = reader->feed(piece); !fed) return std::unexpected(fed.error());
  }
  // Truncated bodies are found out here, since only finish() tells the reader that no more bytes
  // will come.
  return reader->finish();
}

// Used for failure messages only. An absent field prints as none and an empty one as '', because
// the tests treat the two as different results. Recording bytes are printed raw, control bytes
// included.
std::string describe(const Outcome& outcome) {
  if (!outcome)
    return "error " + std::to_string(outcome.error().status) + ": " + outcome.error().detail;
  std::string out = "form{";
  const TtsForm& f = *outcome;
  out += "text=" + (f.text ? "'" + *f.text + "'" : "none");
  out += " voice_url=" + (f.voice_url ? "'" + *f.voice_url + "'" : "none");
  out += " voice_wav=";
  if (f.voice_wav) {
    out += "(" + f.voice_wav->file_name.value_or("<no name>") + ", " +
           std::string(f.voice_wav->bytes.begin(), f.voice_wav->bytes.end()) + ")";
  } else {
    out += "none";
  }
  return out + "}";
}

// Compares whole outcomes with ==, so a form never equals an error and two errors need the same
// status and the same detail. The check is non-fatal: a loop goes on to its next case, and the
// enclosing SCOPED_TRACE tells which one failed.
void expect_outcome(const Outcome& actual, const Outcome& expected) {
  EXPECT_TRUE(actual == expected) << "actual:   " << describe(actual)
                                  << "\nexpected: " << describe(expected);
}

// Sets text alone; the other fields keep their defaults, so comparing with this form also checks
// that nothing else was filled in.
TtsForm text_form(std::string text) {
  TtsForm form;
  form.text = std::move(text);
  return form;
}

// Returns std::unexpected rather than an Outcome; it converts implicitly where a table or a call
// expects an Outcome.
std::unexpected<FormError> error(unsigned status, std::string detail) {
  return std::unexpected(FormError{status, std::move(detail)});
}

// Copies char by char into unsigned bytes, so '\xff' becomes 255 and a NUL inside the view is
// kept.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// ---- Choice of encoding ----------------------------------------------------------------------

TEST(FormContentType, SelectsTheEncodingOrRefusesAtOnce) {
  // The two refusals differ in status: 400 once the value starts with the multipart type but
  // yields no usable boundary, 422 when it is neither form type.
  const std::string invalid_boundary = "Invalid `boundary` for `multipart/form-data` request";
  const std::string not_form =
      "Form requests must have `Content-Type: application/x-www-form-urlencoded`";
  struct Case {
    std::optional<std::string_view> content_type;
    std::optional<FormError> refusal;  // nothing: a reader is made
  };
  // Both types are matched as prefixes. That is why "multipart/form-dataX" gets the boundary error
  // rather than the "not a form" one, and why "application/x-www-form-urlencodedish" is accepted.
  // The parameter name is matched without regard to case, as BOUNDARY shows.
  const std::vector<Case> cases = {
      {std::nullopt, FormError{422, not_form}},
      {"", FormError{422, not_form}},
      {"application/json", FormError{422, not_form}},
      {"text/plain; boundary=XyZ", FormError{422, not_form}},
      // The prefix test is case-sensitive: this is not multipart, so not a form at all.
      {"Multipart/Form-Data; boundary=XyZ", FormError{422, not_form}},
      {"Application/x-www-form-urlencoded", FormError{422, not_form}},
      // Bytes outside visible ASCII make the header count as absent.
      {"multipart/form-data; boundary=\xC3\xA9", FormError{422, not_form}},
      {"multipart/form-data", FormError{400, invalid_boundary}},
      {"multipart/form-data; charset=utf-8", FormError{400, invalid_boundary}},
      {"multipart/form-data; boundary=", FormError{400, invalid_boundary}},
      {"multipart/form-data; boundary=\"\"", FormError{400, invalid_boundary}},
      {"multipart/form-data; boundary=\"XyZ", FormError{400, invalid_boundary}},
      {"multipart/form-dataX; boundary=XyZ", FormError{400, invalid_boundary}},
      {"multipart/form-data boundary=XyZ", FormError{400, invalid_boundary}},
      {"multipart/form-data/x; boundary=XyZ", FormError{400, invalid_boundary}},
      {"multipart/form-data; boundary=XyZ", std::nullopt},
      {"multipart/form-data;boundary=XyZ", std::nullopt},
      {"multipart/form-data ; BOUNDARY=XyZ ; charset=utf-8", std::nullopt},
      {"multipart/form-data; boundary=\"Xy Z\"", std::nullopt},
      {"application/x-www-form-urlencoded", std::nullopt},
      {"application/x-www-form-urlencoded; charset=UTF-8", std::nullopt},
      {"application/x-www-form-urlencodedish", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.content_type.value_or("<none>")));
    auto reader = FormReader::begin(c.content_type);
    if (c.refusal) {
      // Fatal on purpose: the next line calls error(), which is only valid on a result that holds
      // no reader.
      ASSERT_FALSE(reader.has_value());
      EXPECT_EQ(reader.error(), *c.refusal);
    } else {
      // The streamed detail is evaluated only when the check fails, so error() is not called on a
      // result that holds a reader.
      EXPECT_TRUE(reader.has_value()) << reader.error().detail;
    }
  }
}

// The quotes are not part of the delimiter: the body uses --Xy Z, with the space and without
// quotes.
TEST(FormContentType, AQuotedBoundaryIsTheQuotedText) {
  const std::string body =
      "--Xy Z\r\nContent-Disposition: form-data; name=\"text\"\r\n\r\nhi\r\n--Xy Z--\r\n";
  expect_outcome(read("multipart/form-data; boundary=\"Xy Z\"", {body}), text_form("hi"));
}

// ---- Multipart --------------------------------------------------------------------------------

std::string part(std::string_view headers, std::string_view content) {
  // The last CRLF belongs to the delimiter that follows, not to the content. With content "a" the
  // bytes are a, CR, LF, and the value is "a" once "--XyZ" comes next. A body made of parts
  // therefore needs kClose or another boundary after the last one.
  return "--XyZ\r\n" + std::string(headers) + "\r\n\r\n" + std::string(content) + "\r\n";
}

// The name is pasted in without escaping, so it must not contain a quote or a backslash.
std::string named(std::string_view name) {
  return "Content-Disposition: form-data; name=\"" + std::string(name) + "\"";
}

// Has no leading CRLF because part() already ends with one. Used alone it is a complete body with
// no parts.
constexpr std::string_view kClose = "--XyZ--\r\n";

// The expected Outcome holds either a form or an error, so good and failing bodies share one
// table.
struct MultipartCase {
  std::string label;
  std::string body;
  Outcome expected;
};

// Builds the table anew on each call. Forms that are read successfully come first, then the bodies
// that must fail.
std::vector<MultipartCase> multipart_cases() {
  TtsForm all;
  all.text = "Hello world";
  all.voice_url = "hf://owner/repo/voice.wav";
  // Content may hold CRLFs, dashes and near-boundaries; only CRLF "--XyZ" ends it.
  const std::string wav_content("RIFF\r\n--XyX\r\n-XyZ\0\xff\r\n--Xy", 25);
  // The recording is built with an explicit length of 25 because it holds a NUL, where a plain
  // literal would stop. It ends in CRLF "--Xy", so the reader must first hold back these bytes as
  // a possible delimiter and then give them back as content when CR follows instead of Z.
  all.voice_wav = VoiceWav{"me.wav", bytes(wav_content)};

  // A missing file name is nullopt, while filename="" gives a present but empty string; the two
  // forms must not compare equal.
  TtsForm no_file_name;
  no_file_name.voice_wav = VoiceWav{std::nullopt, bytes("abc")};
  TtsForm empty_recording;
  empty_recording.voice_wav = VoiceWav{"", {}};

  // Two header lines joined by CRLF; part() adds the blank line that ends the block.
  const std::string wav_headers =
      "Content-Disposition: form-data; name=\"voice_wav\"; filename=\"me.wav\"\r\n"
      "Content-Type: audio/wav";
  // Invalid UTF-8 gets one U+FFFD per broken sequence, not per byte: in "a\xff\xc3(b\xe2\x82" the
  // \xff, the \xc3 before "(" and the cut-off pair \xe2\x82 give three in total. Among the
  // failures, the place where the body ends picks the detail: around a boundary the stream is
  // incomplete, inside headers the headers are, and inside content the field is named, or
  // <unknown> if the part has no name.
  return {
      {"all three fields",
       part(named("text"), "Hello world") + part(named("voice_url"), "hf://owner/repo/voice.wav") +
           part(wav_headers, wav_content) + std::string(kClose),
       all},
      {"preamble and epilogue are skipped",
       "preamble --XyZ not a boundary\r\n" + part(named("text"), "a") + std::string(kClose) +
           "epilogue\r\n",
       text_form("a")},
      {"a later field replaces the earlier one",
       part(named("text"), "first") + part(named("text"), "second") + std::string(kClose),
       text_form("second")},
      {"other names, a part without a name and a part without headers are dropped",
       part(named("extra"), "x") + part("Content-Type: text/plain", "y") + "--XyZ\r\n\r\nz\r\n" +
           part(named("Text"), "case matters") + part(named("text"), "kept") + std::string(kClose),
       text_form("kept")},
      {"voice_wav without a file name", part(named("voice_wav"), "abc") + std::string(kClose),
       no_file_name},
      {"voice_wav with empty content and an empty file name",
       part("Content-Disposition: form-data; name=\"voice_wav\"; filename=\"\"", "") +
           std::string(kClose),
       empty_recording},
      {"an empty value is present", part(named("text"), "") + std::string(kClose), text_form("")},
      {"values are not trimmed", part(named("text"), "  a b \r\n") + std::string(kClose),
       text_form("  a b \r\n")},
      {"invalid UTF-8 becomes U+FFFD",
       part(named("text"), "a\xff\xc3(b\xe2\x82") + std::string(kClose),
       text_form("a\xEF\xBF\xBD\xEF\xBF\xBD(b\xEF\xBF\xBD")},
      {"closing boundary without a final CRLF", part(named("text"), "a") + "--XyZ--",
       text_form("a")},
      {"transport padding after a boundary",
       "--XyZ \t\r\n" + named("text") + "\r\n\r\nhi\r\n--XyZ--", text_form("hi")},
      {"header names and parameters are case-insensitive, values may be tokens",
       part("CONTENT-DISPOSITION:form-data; NAME=text; Filename=x", "t") + std::string(kClose),
       text_form("t")},
      {"filename before name",
       part("Content-Disposition: form-data; filename=\"v.wav\"; name=\"voice_wav\"", "w") +
           std::string(kClose),
       TtsForm{std::nullopt, std::nullopt, VoiceWav{"v.wav", bytes("w")}}},
      {"only the first content-disposition counts",
       part(named("text") + "\r\n" + named("voice_url"), "t") + std::string(kClose),
       text_form("t")},
      {"no parts at all", std::string(kClose), TtsForm{}},

      {"empty body", "", error(400, "incomplete multipart stream")},
      {"no boundary in the body", "just text\r\n", error(400, "incomplete multipart stream")},
      {"ends after a boundary", part(named("text"), "a") + "--XyZ",
       error(400, "incomplete multipart stream")},
      {"ends after one dash of the closing boundary", part(named("text"), "a") + "--XyZ-",
       error(400, "incomplete multipart stream")},
      {"boundary followed by other text", "--XyZabc\r\n" + named("text") + "\r\n\r\na\r\n--XyZ--",
       error(400, "incomplete multipart stream")},
      {"boundary followed by a dash and other text", "--XyZ-x",
       error(400, "incomplete multipart stream")},
      {"boundary followed by CR and other text", "--XyZ\rx",
       error(400, "incomplete multipart stream")},
      {"ends inside a header block", "--XyZ\r\n" + named("text") + "\r\n",
       error(400, "failed to read field complete headers")},
      {"ends right after the boundary line", "--XyZ\r\n",
       error(400, "failed to read field complete headers")},
      {"ends inside the content of a named part", "--XyZ\r\n" + named("text") + "\r\n\r\nHel",
       error(400, "field \"text\" received with incomplete data")},
      {"ends inside the content of a part without a name",
       part(named("text"), "a") + "--XyZ\r\nContent-Type: text/plain\r\n\r\nabc",
       error(400, "field \"<unknown>\" received with incomplete data")},
      {"ends with half a delimiter", "--XyZ\r\n" + named("voice_url") + "\r\n\r\nu\r\n--Xy",
       error(400, "field \"voice_url\" received with incomplete data")},
      {"a header line without a colon", part("Content-Disposition form-data", "a"),
       error(400, "failed to read headers")},
      {"a folded header line", part(named("text") + "\r\n  ; filename=x", "a"),
       error(400, "failed to read headers")},
      {"a header line with an empty name", part(": x", "a"), error(400, "failed to read headers")},
      {"a header name that is not a token", part("Bad Name: x", "a"),
       error(400, "failed to decode field's raw header name: \"Bad Name\"")},
      {"a header name with a quote and a control byte", part("a\"b\x01: x", "a"),
       error(400, "failed to decode field's raw header name: \"a\\\"b\\u{1}\"")},
      {"a header value with a control byte", part("X-Thing: a\x01z", "a"),
       error(400, "failed to decode field's raw header value")},
      {"a header value with a bare line feed", part("X-Thing: a\nb", "a"),
       error(400, "failed to decode field's raw header value")},
      {"the first failing part ends the reading even after good ones",
       part(named("text"), "kept?") + part("Bad Name: x", "a") + std::string(kClose),
       error(400, "failed to decode field's raw header name: \"Bad Name\"")},
  };
}

// Checks the body whole, in two pieces at each possible cut, and byte by byte. A token split
// across feeds, such as CR | LF or "--Xy" | "Z", is thus met in each case of the table.
TEST(FormMultipart, ReadsTheSameFormWhereverTheBodyIsCut) {
  for (const auto& c : multipart_cases()) {
    SCOPED_TRACE(c.label);
    const std::string_view body = c.body;
    expect_outcome(read(kMultipart, {body}), c.expected);
    // The range includes 0 and body.size(), so an empty piece is fed before or after the whole
    // body and must change nothing.
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << "cut at " << cut);
      expect_outcome(read(kMultipart, {body.substr(0, cut), body.substr(cut)}), c.expected);
    }
    // For the empty body this list stays empty and finish() is called without any feed, whereas
    // the whole read above feeds one empty piece.
    std::vector<std::string_view> bytewise;
    for (std::size_t i = 0; i < body.size(); ++i) bytewise.push_back(body.substr(i, 1));
    expect_outcome(read(kMultipart, bytewise), c.expected);
  }
}

// Bodies assembled from the pieces a multipart body is made of, valid or not, read whole and in
// random pieces: the outcome must not depend on where the body is cut.
TEST(FormMultipart, StreamingEqualsWholeForArbitraryBodies) {
  // Fragments of delimiters, headers and line ends, plus a byte that is invalid in UTF-8 and a
  // control byte, so random sequences often come close to valid syntax.
  const std::vector<std::string> tokens = {"--XyZ",
                                           "\r\n",
                                           "--",
                                           "-",
                                           "\r",
                                           "\n",
                                           " ",
                                           "XyZ",
                                           "Content-Disposition: form-data; ",
                                           "name=\"text\"",
                                           "name=voice_wav",
                                           "; filename=\"f\"",
                                           ":",
                                           "\"",
                                           "a",
                                           "\xff",
                                           "\x01"};
  // The fixed seed repeats the same bodies on each run with the same standard library, so a
  // failure can be reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    // Odd rounds start with an opening boundary so that header and content parsing is reached
    // often; even rounds may begin with anything.
    std::string body = round % 2 ? "--XyZ\r\n" : "";
    const int count = std::uniform_int_distribution<int>(0, 40)(rng);
    for (int k = 0; k < count; ++k) {
      body += tokens[std::uniform_int_distribution<std::size_t>(0, tokens.size() - 1)(rng)];
    }
    SCOPED_TRACE(testing::PrintToString(body));
    // The whole read is the reference. This test proves that the outcomes agree, not that they are
    // right; the table above does that.
    const Outcome whole = read(kMultipart, {body});
    std::vector<std::string_view> pieces;
    for (std::size_t at = 0; at < body.size();) {
      // A length of 0 feeds an empty piece and leaves the position where it is. A length past the
      // end is clamped by substr: at 10 of 12 bytes with n = 9, the piece has 2 bytes, the
      // position becomes 19 and the loop ends.
      const std::size_t n = std::uniform_int_distribution<std::size_t>(0, 9)(rng);
      pieces.push_back(std::string_view(body).substr(at, n));
      at += n;
    }
    expect_outcome(read(kMultipart, pieces), whole);
  }
}

TEST(FormMultipart, IsCompleteOnceTheClosingBoundaryIsRead) {
  auto reader = FormReader::begin(kMultipart);
  ASSERT_TRUE(reader);
  // After a single dash the closing boundary is still undecided. The body string is a temporary
  // that dies with this statement, so whatever the reader needs later it must have copied.
  ASSERT_TRUE(reader->feed(part(named("text"), "a") + "--XyZ-"));
  EXPECT_FALSE(reader->complete());
  ASSERT_TRUE(reader->feed("-"));
  EXPECT_TRUE(reader->complete());
  // What follows is not needed and not parsed.
  ASSERT_TRUE(reader->feed("\r\ngarbage --XyZ\r\nBad Name: x\r\n\r\n"));
  expect_outcome(reader->finish(), text_form("a"));
}

TEST(FormMultipart, AFailureIsFinal) {
  auto reader = FormReader::begin(kMultipart);
  ASSERT_TRUE(reader);
  const auto first = reader->feed(part("Bad Name: x", "a"));
  ASSERT_FALSE(first);
  // A well-formed body fed after the failure must bring back the first error, not a form.
  EXPECT_EQ(reader->feed(part(named("text"), "a") + std::string(kClose)), first);
  expect_outcome(reader->finish(), std::unexpected(first.error()));
}

TEST(FormMultipart, TransportFailureIsAnsweredAs400) {
  auto reader = FormReader::begin(kMultipart);
  ASSERT_TRUE(reader);
  // The multipart answer is a fixed text without the cause; the URL-encoded one further down
  // appends it.
  EXPECT_EQ(reader->transport_failed("connection reset"),
            (FormError{400, "failed to read stream"}));
}

// A body of exactly `size` bytes: one voice_wav part padded to fit, then the closing boundary.
const std::string kWavHead = "--XyZ\r\n" + named("voice_wav") + "\r\n\r\n";
// No CRLF after the closing boundary, so the last byte of the body is the dash that completes the
// form.
const std::string kWavTail = "\r\n--XyZ--";
std::string multipart_body_of_size(std::size_t size) {
  // Needs size to be at least the head and tail together, 59 + 9 = 68 bytes, or the unsigned
  // subtraction wraps around. A size of 100 gives 32 bytes of 'w'.
  return kWavHead + std::string(size - kWavHead.size() - kWavTail.size(), 'w') + kWavTail;
}

// Feeds `body` in pieces of `piece` bytes.
Outcome read_in_pieces(std::string_view content_type, std::string_view body, std::size_t piece) {
  // The pieces are views into body, which has to outlive the read. A piece size of 0 would never
  // advance; the last piece may be shorter, as substr clamps it.
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0; at < body.size(); at += piece) pieces.push_back(body.substr(at, piece));
  return read(content_type, pieces);
}

TEST(FormMultipart, BodyLimitIsTwoMebibytes) {
  const std::string fits = multipart_body_of_size(kFormBodyLimit);
  // One byte more of recording pushes the final dash to position kFormBodyLimit + 1, so the form
  // cannot complete within the limit.
  const std::string too_long = multipart_body_of_size(kFormBodyLimit + 1);
  // The closing boundary within the limit completes the form; an epilogue past it is not read.
  const std::string with_epilogue = fits + "\r\n" + std::string(1000, 'e');
  // The limit counts bytes over all feeds: pieces of 1000 stay far below it singly, yet must give
  // the same answers as large ones.
  for (std::size_t piece : {std::size_t{1} << 22, std::size_t{65536}, std::size_t{1000}}) {
    SCOPED_TRACE(testing::Message() << "pieces of " << piece);
    const Outcome read_fits = read_in_pieces(kMultipart, fits, piece);
    // Fatal, because the next check dereferences the outcome.
    ASSERT_TRUE(read_fits) << describe(read_fits);
    EXPECT_EQ(read_fits->voice_wav->bytes.size(),
              kFormBodyLimit - kWavHead.size() - kWavTail.size());
    EXPECT_TRUE(read_in_pieces(kMultipart, with_epilogue, piece));
    expect_outcome(read_in_pieces(kMultipart, too_long, piece),
                   error(400, "Request payload is too large"));
  }
}

// ---- URL-encoded ------------------------------------------------------------------------------

TEST(FormUrlEncoded, DecodesPairsOfTheTwoTextFields) {
  // The expected values for the pair case below: %E2%82%AC decodes to three UTF-8 bytes, a plain +
  // to a space and %2B to a real +, which gives "\xE2\x82\xAC 1+1".
  TtsForm both;
  both.text = "\xE2\x82\xAC 1+1";
  both.voice_url = "https://x.test/y.wav?a=1&b=2";
  struct Case {
    std::string body;
    Outcome expected;
  };
  // Pairs are split before decoding, so %26 and %3D inside voice_url do not start a new pair. Only
  // the first = separates, hence "text==y" gives "=y". Names are decoded before they are compared:
  // te%78t is text, while "text+" becomes "text " and is dropped. Malformed escapes stay as
  // written, and voice_wav is ignored in this encoding.
  const std::vector<Case> cases = {
      {"text=Hello+world&voice_wav=x&extra=1", text_form("Hello world")},
      {"text", text_form("")},
      {"text=", text_form("")},
      {"", TtsForm{}},
      {"&&&", TtsForm{}},
      {"text=a&text=b", text_form("b")},
      {"voice_url=https%3A%2F%2Fx.test%2Fy.wav%3Fa%3D1%26b%3D2&&text=%E2%82%AC+1%2B1", both},
      {"text=%zz%4", text_form("%zz%4")},
      {"text=100%", text_form("100%")},
      {"text=%FF%c3", text_form("\xEF\xBF\xBD\xEF\xBF\xBD")},
      {"text=\xff", text_form("\xEF\xBF\xBD")},
      {"=x&text==y", text_form("=y")},
      {"te%78t=hi", text_form("hi")},
      {"Text=no&text+=no2", TtsForm{}},
      {"text=  spaced  ", text_form("  spaced  ")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    expect_outcome(read(kUrlEncoded, {c.body}), c.expected);
    const std::string_view body = c.body;
    // Cuts also fall inside escapes, for example "%E" | "2", and between the bytes of one
    // character.
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
      expect_outcome(read(kUrlEncoded, {body.substr(0, cut), body.substr(cut)}), c.expected);
    }
  }
}

TEST(FormUrlEncoded, BodyLimitIsTwoMebibytes) {
  const std::string prefix = "text=";
  // Prefix and filler together make exactly kFormBodyLimit bytes; the extra 'a' below is the first
  // byte too many.
  const std::string fits = prefix + std::string(kFormBodyLimit - prefix.size(), 'a');
  const std::string too_long = fits + "a";
  for (std::size_t piece : {std::size_t{1} << 22, std::size_t{65536}, std::size_t{999}}) {
    SCOPED_TRACE(testing::Message() << "pieces of " << piece);
    const Outcome read_fits = read_in_pieces(kUrlEncoded, fits, piece);
    ASSERT_TRUE(read_fits) << describe(read_fits);
    EXPECT_EQ(read_fits->text->size(), kFormBodyLimit - prefix.size());
    // The same overrun that is answered with 400 for multipart is a 422 here, with another text.
    expect_outcome(read_in_pieces(kUrlEncoded, too_long, piece),
                   error(422, "Failed to buffer the request body: length limit exceeded"));
  }
}

// The cause takes the place that "length limit exceeded" has in the limit test, after the same
// fixed prefix.
TEST(FormUrlEncoded, TransportFailureCarriesTheCause) {
  auto reader = FormReader::begin(kUrlEncoded);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->transport_failed("connection reset"),
            (FormError{422, "Failed to buffer the request body: connection reset"}));
}

}  // namespace
