// The HTTP service's parts that need no connection: log text, upload suffixes, blank text, the
// origin settings and checks, and the error bodies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cors.h"
#include "error_response.h"
#include "log_text.h"
#include "server_test_support.h"
#include "speech_request.h"
#include "utf8_lossy.h"

namespace server_test {
namespace {

using namespace fenwyn_tts::server;
using ::testing::ElementsAre;

TEST(ServerParts, LogTextLosesCredentialsAndControlCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"hf://owner/repo/v.wav", "hf://owner/repo/v.wav"},
      {"https://user:secret@example.com/v.wav", "https://example.com/v.wav"},
      {"http://token@example.com", "http://example.com"},
      {"https://a:b@c@example.com:8080/x?y=1", "https://example.com:8080/x?y=1"},
      {"https://example.com/a@b.wav", "https://example.com/a@b.wav"},  // not in the authority
      {"cannot fetch https://u:p@h/x: 404", "cannot fetch https://h/x: 404"},
      {"line\nINFO: forged", "line\\nINFO: forged"},
      {"tab\tcr\rnul", "tab\\tcr\\rnul"},
      {std::string("a\0b", 3), "a\\0b"},
      {"esc\x1b[2J del\x7f", "esc\\u{1b}[2J del\\u{7f}"},
      {"c1 \xC2\x9B end", "c1 \\u{9b} end"},
      {"bad \xFF utf-8", "bad \xEF\xBF\xBD utf-8"},
      {"back\\slash caf\xC3\xA9", "back\\slash caf\xC3\xA9"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(loggable(input), expected) << input;
  EXPECT_EQ(debug_quoted("say \"hi\"\n\\"), R"("say \"hi\"\n\\")");
}

TEST(ServerParts, UploadSuffixComesFromTheLastComponentsExtension) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"sample.mp3", ".mp3"}, {"take.two.flac", ".flac"}, {"noext", ".wav"},
      {std::nullopt, ".wav"}, {".hidden", ".wav"},        {"trailing.", "."},
      {"dir/v.ogg", ".ogg"},  {"dir.d/noext", ".wav"},    {"v.m4a/", ".m4a"},
      {"..", ".wav"},         {"a/..", ".wav"},           {"", ".wav"},
      {"./x.wav/.", ".wav"},
  };
  for (const auto& [name, suffix] : cases)
    EXPECT_EQ(upload_suffix(name), suffix) << name.value_or("<none>");
}

TEST(ServerParts, BlankIsUnicodeWhiteSpaceOnly) {
  for (std::string_view blank : {"", " ", "\t\n\r\v\f", "\xC2\xA0", "\xE3\x80\x80 \xE2\x80\xA8"})
    EXPECT_TRUE(fenwyn_tts::is_blank(blank)) << blank;
  for (std::string_view text : {"a", " a ", "\xE2\x80\x8B", "\xEF\xBF\xBD"})
    EXPECT_FALSE(fenwyn_tts::is_blank(text)) << text;  // a zero-width space is no white space
}

TEST(ServerParts, MakerOriginsComeFromTheVariableOrTheDefaults) {
  using Outcome = errors::Result<std::vector<std::string>>;
  auto ok = [](std::vector<std::string> v) { return Outcome(std::move(v)); };
  const std::vector<std::pair<std::optional<std::string>, std::optional<Outcome>>> cases = {
      {std::nullopt, ok({"https://brimlo.norwickforge.com", "https://norwickforge.com"})},
      {"https://a.example, https://B.Example:8443",
       ok({"https://a.example", "https://b.example:8443"})},
      {"https://a.example:443,", ok({"https://a.example"})},
      {"", std::nullopt},
      {" , ", std::nullopt},
      {"http://a.example", std::nullopt},
      {"https://a.example/", std::nullopt},
      {"https://a.example:0", std::nullopt},
      {"https://a.example:65536", std::nullopt},
      {"https://user@a.example", std::nullopt},
      {"*", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.value_or("<unset>"));
    const auto parsed = parse_maker_origins(value);
    if (expected) {
      ASSERT_TRUE(parsed) << parsed.error().to_string();
      EXPECT_EQ(*parsed, **expected);
    } else {
      EXPECT_FALSE(parsed);
    }
  }
}

TEST(ServerParts, OwnOriginsAreLocalhostTheHostAndTheReachedAddress) {
  EXPECT_THAT(own_origins("localhost", "127.0.0.1", 8000),
              ElementsAre("http://localhost:8000", "http://127.0.0.1:8000"));
  EXPECT_THAT(own_origins("0.0.0.0", "192.168.1.5", 8000),
              ElementsAre("http://localhost:8000", "http://192.168.1.5:8000"));
  EXPECT_THAT(own_origins("::1", "[::1]", 80), ElementsAre("http://localhost", "http://[::1]"));
  EXPECT_THAT(
      own_origins("My-Box.local", "10.0.0.2", 9000),
      ElementsAre("http://localhost:9000", "http://my-box.local:9000", "http://10.0.0.2:9000"));
}

TEST(ServerParts, ErrorBodiesAreCompactJsonWithEscapes) {
  CapturedLog::get().clear();
  const Response r = http_error("a \"quote\", a \\ and\na line\x01");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(*r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, R"({"detail":"a \"quote\", a \\ and\na line\u0001"})");
  EXPECT_EQ(http_error(422, "x").status, 422u);

  const Response internal = internal_error(
      errors::Error("decoder failed").context("cannot decode v.wav").context("voice prompt"));
  EXPECT_EQ(internal.status, 500u);
  EXPECT_EQ(internal.body, "Internal Server Error");
  EXPECT_EQ(*internal.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(internal_error(TaskFailure{7, "boom \"x\""}).body, "Internal Server Error");
  internal_error(TaskFailure{8, std::nullopt});
  EXPECT_THAT(
      CapturedLog::get().lines(),
      ElementsAre("ERROR: voice prompt: cannot decode v.wav: decoder failed",
                  R"(ERROR: task 7 panicked with message "boom \"x\"")", "ERROR: task 8 panicked"));
}

}  // namespace
}  // namespace server_test
