// The HTTP service end to end: a real server on 127.0.0.1 serving the test engine, reached by
// raw HTTP/1.1 connections and an HTTP/2 client.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "defaults.h"
#include "form.h"
#include "http_test_client.h"
#include "page.h"
#include "server_test_support.h"
#include "wav.h"

namespace server_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr std::string_view kUrlEncoded = "application/x-www-form-urlencoded";
constexpr std::string_view kMissingText =
    R"({"detail":[{"input":null,"loc":["body","text"],"msg":"Field required","type":"missing"}]})";
constexpr std::string_view kNotUrlEncoded =
    R"({"detail":"Form requests must have `Content-Type: application/x-www-form-urlencoded`"})";

std::string detail(std::string_view text) { return "{\"detail\":\"" + std::string(text) + "\"}"; }

Request form_post(std::string content_type, std::string body) {
  Request r;
  r.method = "POST";
  r.path = "/tts";
  r.headers = {{"Content-Type", std::move(content_type)}};
  r.body = std::move(body);
  return r;
}

Request text_post(std::string text) { return form_post(std::string(kUrlEncoded), "text=" + text); }

// The body a generation of `samples` test samples streams: the header for the unseekable size,
// the PCM, then 0.2 s of silence.
std::string expected_wav(std::size_t samples) {
  std::vector<float> values(samples);
  for (std::size_t i = 0; i < samples; ++i) values[i] = test_sample(i);
  std::vector<std::uint8_t> pcm;
  fenwyn_tts::append_pcm16(values, pcm);
  const auto header = fenwyn_tts::wav_header(24000, fenwyn_tts::UNSEEKABLE_DATA_SIZE);
  std::string out(header.begin(), header.end());
  out.append(pcm.begin(), pcm.end());
  out.append(4800 * 2, '\0');
  return out;
}

TestServer::Setup default_setup() { return {}; }

// ---- Forms through the server --------------------------------------------------------------------

struct FormCase {
  std::string name;
  std::optional<std::string> content_type;
  std::string body;
  int status;
  std::string answer;  // the body of a refusal, or the text the engine speaks for a 200
};

TEST(ServerForms, EachEncodingAndRefusalThroughTheServer) {
  const std::string big_text(fenwyn_tts::server::kFormBodyLimit - 5, 'a');
  const std::vector<FormCase> cases = {
      {"url-encoded fields", std::string(kUrlEncoded), "text=Hello+world&voice_wav=x&extra=1", 200,
       "Hello world"},
      {"url-encoded text without value", std::string(kUrlEncoded), "text", 400,
       detail("Text cannot be empty")},
      {"url-encoded empty body", std::string(kUrlEncoded), "", 422, std::string(kMissingText)},
      {"no content type", std::nullopt, "text=hi", 422, std::string(kNotUrlEncoded)},
      {"json content type", "application/json", R"({"text":"hi"})", 422,
       std::string(kNotUrlEncoded)},
      {"multipart in other case", "Multipart/Form-Data; boundary=" + std::string(kBoundary),
       multipart_body({{"text", std::nullopt, "hi"}}), 422, std::string(kNotUrlEncoded)},
      {"multipart without boundary", "multipart/form-data", "", 400,
       detail("Invalid `boundary` for `multipart/form-data` request")},
      {"multipart two texts", multipart_type(),
       multipart_body({{"text", std::nullopt, "first"}, {"text", std::nullopt, "second"}}), 200,
       "second"},
      {"multipart empty body", multipart_type(), "", 400, detail("incomplete multipart stream")},
      {"multipart cut inside text", multipart_type(),
       "--" + std::string(kBoundary) +
           "\r\nContent-Disposition: form-data; name=\"text\"\r\n\r\nunfinish",
       400, detail(R"(field \"text\" received with incomplete data)")},
      {"multipart invalid UTF-8", multipart_type(),
       multipart_body({{"text", std::nullopt, "caf\xC3 ok\xFF"}}), 200,
       "caf\xEF\xBF\xBD ok\xEF\xBF\xBD"},
      {"url-encoded at the limit", std::string(kUrlEncoded), "text=" + big_text, 200, big_text},
      {"url-encoded past the limit", std::string(kUrlEncoded), "text=" + big_text + "a", 422,
       detail("Failed to buffer the request body: length limit exceeded")},
      {"multipart past the limit", multipart_type(),
       multipart_body({{"text", std::nullopt, std::string(fenwyn_tts::server::kFormBodyLimit, 'b')}}),
       400, detail("Request payload is too large")},
  };
  TestServer server(default_setup());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = form_post(c.content_type.value_or(""), c.body);
    if (!c.content_type) r.headers.clear();
    const std::size_t before = server.engine().generation_count();
    const HttpResponse response = http1(server.port(), r);
    EXPECT_EQ(response.status, c.status);
    if (c.status == 200) {
      EXPECT_TRUE(response.complete);
      ASSERT_EQ(server.engine().generation_count(), before + 1);
      std::lock_guard lock(server.engine().mutex);
      EXPECT_EQ(server.engine().generations.back().text, c.answer);
    } else {
      EXPECT_EQ(response.body, c.answer);
      EXPECT_EQ(response.header("content-type"), "application/json");
      EXPECT_EQ(server.engine().generation_count(), before);
    }
  }
}

TEST(ServerForms, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
  TestServer server(default_setup());
  Http1Connection c(server.port());
  const std::string body = "text=hello";
  c.send("POST /tts HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Expect: 100-continue\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n");
  // The interim answer comes before the body is sent.
  EXPECT_EQ(c.read_line(), "HTTP/1.1 100 Continue");
  EXPECT_EQ(c.read_line(), "");
  c.send(body);
  const HttpResponse r = c.read_response();
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.complete);
}

}  // namespace
}  // namespace server_test
