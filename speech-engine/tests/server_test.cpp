// The HTTP service end to end: a real server on 127.0.0.1 serving the test engine, reached by
// raw HTTP/1.1 connections and an HTTP/2 client.
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>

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

// ---- Forms through the server
// --------------------------------------------------------------------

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
       multipart_body(
           {{"text", std::nullopt, std::string(fenwyn_tts::server::kFormBodyLimit, 'b')}}),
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
  c.send(
      "POST /tts HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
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

// ---- Validation and voices
// ------------------------------------------------------------------------

struct ValidationCase {
  std::string name;
  std::vector<Part> parts;
  int status;
  std::string body;  // expected body of a refusal
};

TEST(ServerSpeech, ValidationRunsInItsOrder) {
  const Part wav{"voice_wav", "v.wav", "RIFF"};
  const std::vector<ValidationCase> cases = {
      {"no text beats both voices",
       {{"voice_url", std::nullopt, "alba"}, wav},
       422,
       std::string(kMissingText)},
      {"blank text beats both voices",
       {{"text", std::nullopt, " \t\n\u3000"}, {"voice_url", std::nullopt, "alba"}, wav},
       400,
       detail("Text cannot be empty")},
      {"both voices, empty url",
       {{"text", std::nullopt, "hi"}, {"voice_url", std::nullopt, ""}, wav},
       400,
       detail("Cannot provide both voice_url and voice_wav")},
      {"voice name in other case",
       {{"text", std::nullopt, "hi"}, {"voice_url", std::nullopt, "Alba"}},
       400,
       detail("voice_url must start with http://, https://, or hf://")},
      {"empty voice url",
       {{"text", std::nullopt, "hi"}, {"voice_url", std::nullopt, ""}},
       400,
       detail("voice_url must start with http://, https://, or hf://")},
      {"local path",
       {{"text", std::nullopt, "hi"}, {"voice_url", std::nullopt, "/etc/passwd"}},
       400,
       detail("voice_url must start with http://, https://, or hf://")},
      {"engine refuses the location",
       {{"text", std::nullopt, "hi"}, {"voice_url", std::nullopt, "hf://x"}},
       500,
       "Internal Server Error"},
  };
  auto setup = default_setup();
  setup.control->failing_sources = {"hf://x"};
  TestServer server(std::move(setup));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog::get().clear();
    const HttpResponse r =
        http1(server.port(), form_post(multipart_type(), multipart_body(c.parts)));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 500) {
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
      EXPECT_THAT(CapturedLog::get().lines(), ElementsAre("ERROR: cannot decode hf://x"));
    } else {
      EXPECT_THAT(CapturedLog::get().lines(), IsEmpty());
    }
  }
  EXPECT_EQ(server.engine().generation_count(), 0u);
}

TEST(ServerSpeech, AcceptedVoicesAndTextReachTheEngineAsSent) {
  TestServer server(default_setup());
  for (const auto& [voice_url, expected_voice] :
       std::vector<std::pair<std::optional<std::string>, std::string>>{
           {std::nullopt, "default"},
           {"alba", "alba"},
           {"daan", "daan"},
           {"https://example.com/v.wav", "https://example.com/v.wav"}}) {
    std::vector<Part> parts = {{"text", std::nullopt, "  spoken as sent "}};
    if (voice_url) parts.push_back({"voice_url", std::nullopt, *voice_url});
    const HttpResponse r = http1(server.port(), form_post(multipart_type(), multipart_body(parts)));
    ASSERT_EQ(r.status, 200);
    std::lock_guard lock(server.engine().mutex);
    const auto& g = server.engine().generations.back();
    EXPECT_EQ(g.text, "  spoken as sent ");
    EXPECT_EQ(g.voice, expected_voice);
    EXPECT_EQ(g.max_tokens, 50u);
    EXPECT_FALSE(g.frames_after_eos_given);
  }
}

TEST(ServerSpeech, TheBodyIsTheWavStreamWithItsPlaceholderSizeAndTrailingSilence) {
  auto setup = default_setup();
  setup.control->chunks = 3;
  setup.control->samples_per_chunk = 1000;
  TestServer server(std::move(setup));
  const HttpResponse r = http1(server.port(), text_post("hello"));
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.header("content-type"), "audio/wav");
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename=generated_speech.wav");
  EXPECT_EQ(r.header("transfer-encoding"), "chunked");
  EXPECT_FALSE(r.header("content-length"));
  EXPECT_EQ(r.body, expected_wav(3000));
}

std::size_t prompts_for(EngineControl& engine, std::string_view source) {
  std::lock_guard lock(engine.mutex);
  return std::count_if(engine.prompts.begin(), engine.prompts.end(),
                       [&](const PromptCall& p) { return p.source == source; });
}

HttpResponse speak_with(std::uint16_t port, const std::string& voice_url) {
  return http1(port, form_post(std::string(kUrlEncoded), "text=hi&voice_url=" + voice_url));
}

TEST(ServerSpeech, VoiceUrlsAreCachedTwoAtATimeAndLoggedEachTime) {
  TestServer server(default_setup());
  const std::string a = "hf://voices/a.wav", b = "hf://voices/b.wav", c = "hf://voices/c.wav";
  ASSERT_EQ(speak_with(server.port(), a).status, 200);
  ASSERT_EQ(speak_with(server.port(), a).status, 200);
  EXPECT_EQ(prompts_for(server.engine(), a), 1u);
  EXPECT_THAT(CapturedLog::get().lines_starting("WARNING"),
              ElementsAre("WARNING: Using voice from URL: hf://voices/a.wav",
                          "WARNING: Using voice from URL: hf://voices/a.wav"));
  {
    std::lock_guard lock(server.engine().mutex);
    EXPECT_EQ(server.engine().generations.back().voice, a);
  }
  ASSERT_EQ(speak_with(server.port(), b).status, 200);
  ASSERT_EQ(speak_with(server.port(), c).status, 200);  // pushes a out
  ASSERT_EQ(speak_with(server.port(), b).status, 200);  // still cached
  EXPECT_EQ(prompts_for(server.engine(), b), 1u);
  ASSERT_EQ(speak_with(server.port(), a).status, 200);
  EXPECT_EQ(prompts_for(server.engine(), a), 2u);
  for (const auto& p : server.engine().prompts) EXPECT_FALSE(p.truncate);
}

TEST(ServerSpeech, LoggedVoiceUrlsLoseCredentialsAndControlCharacters) {
  auto setup = default_setup();
  setup.control->failing_sources = {"https://user:secret@example.com/bad.wav"};
  TestServer server(std::move(setup));
  ASSERT_EQ(speak_with(server.port(), "https://user:secret@example.com/v.wav").status, 200);
  ASSERT_EQ(speak_with(server.port(), "hf://a/b.wav%0AINFO:+forged%1B[2J").status, 200);
  ASSERT_EQ(speak_with(server.port(), "https://user:secret@example.com/bad.wav").status, 500);
  EXPECT_THAT(CapturedLog::get().lines(),
              ElementsAre("WARNING: Using voice from URL: https://example.com/v.wav",
                          "WARNING: Using voice from URL: hf://a/b.wav\\nINFO: forged\\u{1b}[2J",
                          "ERROR: cannot decode https://example.com/bad.wav"));
  // The engine still got the location as sent.
  EXPECT_EQ(prompts_for(server.engine(), "https://user:secret@example.com/v.wav"), 1u);
}

struct UploadCase {
  std::optional<std::string> file_name;
  std::string content;
  std::string suffix;
  int status;
};

TEST(ServerSpeech, UploadsGoThroughATemporaryFileThatIsAlwaysRemoved) {
  const std::vector<UploadCase> cases = {
      {"sample.mp3", "voice bytes", ".mp3", 200},
      {"noext", "voice bytes", ".wav", 200},
      {std::nullopt, "voice bytes", ".wav", 200},
      {"dir/take.two.flac", "voice bytes", ".flac", 200},
      {"sample.wav", "bad audio", ".wav", 500},
      {"sample.wav", "", ".wav", 500},
  };
  TestServer server(default_setup());
  const std::regex temp_name(R"(\.tmp[A-Za-z0-9]{6}(\..*))");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_name.value_or("<no name>") + " / " + c.content);
    CapturedLog::get().clear();
    const HttpResponse r =
        http1(server.port(),
              form_post(multipart_type(), multipart_body({{"text", std::nullopt, "hi"},
                                                          {"voice_wav", c.file_name, c.content}})));
    EXPECT_EQ(r.status, c.status);
    PromptCall call;
    {
      std::lock_guard lock(server.engine().mutex);
      ASSERT_FALSE(server.engine().prompts.empty());
      call = server.engine().prompts.back();
    }
    const std::filesystem::path path(call.source);
    EXPECT_EQ(path.parent_path(), std::filesystem::temp_directory_path());
    std::smatch m;
    const std::string name = path.filename().string();
    ASSERT_TRUE(std::regex_match(name, m, temp_name)) << name;
    EXPECT_EQ(m[1].str(), c.suffix);
    EXPECT_TRUE(call.truncate);
    EXPECT_TRUE(call.file_existed);
    EXPECT_EQ(call.file_content, c.content);
    EXPECT_FALSE(std::filesystem::exists(path));
    if (c.status == 200) {
      std::lock_guard lock(server.engine().mutex);
      EXPECT_EQ(server.engine().generations.back().voice, "upload:" + c.content);
      EXPECT_THAT(CapturedLog::get().lines(), IsEmpty());
    } else {
      EXPECT_EQ(r.body, "Internal Server Error");
      ASSERT_EQ(CapturedLog::get().lines().size(), 1u);
      EXPECT_THAT(CapturedLog::get().lines()[0], ::testing::StartsWith("ERROR: cannot decode"));
    }
  }
}

// ---- Generation: one at a time, clients that leave, failures
// --------------------------------------

TEST(ServerSpeech, ConcurrentRequestsGetTheirHeadersAtOnceAndTheSecondBodyWaits) {
  auto setup = default_setup();
  setup.control->gated = true;
  TestServer server(std::move(setup));
  Http1Connection first(server.port()), second(server.port());
  first.send(http1_bytes(text_post("one"), server.port()));
  EXPECT_EQ(first.read_head().status, 200);
  second.send(http1_bytes(text_post("two"), server.port()));
  EXPECT_EQ(second.read_head().status, 200);

  server.engine().wait_until([&] { return server.engine().generations.size() == 1; });
  // The lock is taken in no promised order: whichever started generating goes first.
  std::string leader_text;
  {
    std::lock_guard lock(server.engine().mutex);
    leader_text = server.engine().generations[0].text;
  }
  Http1Connection& leader = leader_text == "one" ? first : second;
  Http1Connection& follower = leader_text == "one" ? second : first;
  bool aborted = false;
  const auto header = leader.read_chunk(aborted);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->size(), fenwyn_tts::WAV_HEADER_SIZE);
  // The leading generation holds the lock and is held in the engine: nothing of the other
  // response, not even its WAV header, can have been produced.
  EXPECT_EQ(follower.bytes_ready(), 0u);

  server.engine().release();
  server.engine().release();
  std::string leader_body = *header;
  while (auto chunk = leader.read_chunk(aborted)) leader_body += *chunk;
  EXPECT_FALSE(aborted);
  std::string follower_body;
  while (auto chunk = follower.read_chunk(aborted)) follower_body += *chunk;
  EXPECT_FALSE(aborted);
  EXPECT_EQ(leader_body, expected_wav(3 * 2400));
  EXPECT_EQ(follower_body, expected_wav(3 * 2400));
  std::lock_guard lock(server.engine().mutex);
  ASSERT_EQ(server.engine().generations.size(), 2u);
  EXPECT_NE(server.engine().generations[0].text, server.engine().generations[1].text);
}

TEST(ServerSpeech, AClientLeavingMidStreamStopsItsGenerationSilently) {
  auto setup = default_setup();
  setup.control->endless = true;
  TestServer server(std::move(setup));
  {
    Http1Connection c(server.port());
    c.send(http1_bytes(text_post("forever"), server.port()));
    ASSERT_EQ(c.read_head().status, 200);
    bool aborted = false;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(c.read_chunk(aborted));
    c.shutdown_write();
    c.read_until_closed();  // the service has dropped the response
  }
  server.engine().wait_until([&] { return server.engine().ends.size() == 1; });
  {
    std::lock_guard lock(server.engine().mutex);
    server.engine().endless = false;
  }
  // The next request generates at once.
  const HttpResponse next = http1(server.port(), text_post("next"));
  EXPECT_EQ(next.status, 200);
  EXPECT_TRUE(next.complete);
  ASSERT_TRUE(server.stop());
  EXPECT_THAT(CapturedLog::get().lines_starting("ERROR"), IsEmpty());
  std::lock_guard lock(server.engine().mutex);
  EXPECT_THAT(server.engine().ends,
              ElementsAre(::testing::AnyOf(GenerationEnd::CallbackFailed, GenerationEnd::Cancelled),
                          GenerationEnd::Completed));
}

TEST(ServerSpeech, AClientLeavingWhileWaitingNeverGenerates) {
  auto setup = default_setup();
  setup.control->gated = true;
  TestServer server(std::move(setup));
  Http1Connection first(server.port());
  first.send(http1_bytes(text_post("one"), server.port()));
  ASSERT_EQ(first.read_head().status, 200);
  server.engine().wait_until([&] { return server.engine().generations.size() == 1; });
  {
    Http1Connection waiting(server.port());
    waiting.send(http1_bytes(text_post("never"), server.port()));
    ASSERT_EQ(waiting.read_head().status, 200);
    waiting.shutdown_write();
    waiting.read_until_closed();
  }
  server.engine().release();
  server.engine().release();
  bool aborted = false;
  while (first.read_chunk(aborted)) {
  }
  EXPECT_FALSE(aborted);
  const HttpResponse third = http1(server.port(), text_post("three"));
  EXPECT_TRUE(third.complete);
  ASSERT_TRUE(server.stop());
  EXPECT_THAT(CapturedLog::get().lines_starting("ERROR"), IsEmpty());
  std::lock_guard lock(server.engine().mutex);
  ASSERT_EQ(server.engine().generations.size(), 2u);
  EXPECT_EQ(server.engine().generations[1].text, "three");
}

TEST(ServerSpeech, AnEngineFailureMidStreamAbortsTheTransferAndIsLogged) {
  auto setup = default_setup();
  setup.control->fail_after = 1;
  TestServer server(std::move(setup));
  const HttpResponse r = http1(server.port(), text_post("breaks"));
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.body, expected_wav(2400).substr(0, 44 + 2 * 2400));
  EXPECT_THAT(CapturedLog::get().lines(),
              ElementsAre("ERROR: Error in generation: frame 7: the decoder produced NaN"));

  std::uint32_t reset = 0;
  const HttpResponse h2 = http2(server.port(), text_post("breaks"), &reset);
  EXPECT_EQ(h2.status, 200);
  EXPECT_FALSE(h2.complete);
  EXPECT_EQ(reset, 2u);  // INTERNAL_ERROR
}

// ---- The HTTP edge: routes, CORS, HEAD, OPTIONS; HTTP/2 answers equal HTTP/1.1 ones
// --------------

constexpr std::string_view kVary =
    "origin, access-control-request-method, access-control-request-headers";

Request get(std::string path, std::vector<std::pair<std::string, std::string>> headers = {},
            std::string method = "GET") {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.headers = std::move(headers);
  return r;
}

// What must be equal between the two protocols: everything but the framing headers.
std::vector<std::pair<std::string, std::string>> comparable_headers(const HttpResponse& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : r.headers)
    if (h.first != "date" && h.first != "connection" && h.first != "transfer-encoding")
      out.push_back(h);
  return out;
}

struct EdgeCase {
  std::string name;
  Request request;
  int status;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides date, in order
};

TEST(ServerEdge, RoutesCorsHeadAndOptionsAnswerAlikeOnBothProtocols) {
  const std::string page = fenwyn_tts::server::render_page("fenwyn_tts/config/english.yaml");
  const std::string dev = "http://localhost:3000";
  const std::vector<EdgeCase> cases = {
      {"health",
       get("/health"),
       200,
       R"({"status":"healthy"})",
       {{"content-type", "application/json"},
        {"vary", std::string(kVary)},
        {"content-length", "20"}}},
      {"health with query",
       get("/health?probe=1"),
       200,
       R"({"status":"healthy"})",
       {{"content-type", "application/json"},
        {"vary", std::string(kVary)},
        {"content-length", "20"}}},
      {"health from the dev origin",
       get("/health", {{"Origin", dev}}),
       200,
       R"({"status":"healthy"})",
       {{"content-type", "application/json"},
        {"access-control-allow-origin", dev},
        {"vary", std::string(kVary)},
        {"content-length", "20"}}},
      {"health from another origin",
       get("/health", {{"Origin", "https://evil.example"}}),
       200,
       R"({"status":"healthy"})",
       {{"content-type", "application/json"},
        {"vary", std::string(kVary)},
        {"content-length", "20"}}},
      {"head of health",
       get("/health", {}, "HEAD"),
       200,
       "",
       {{"content-type", "application/json"},
        {"vary", std::string(kVary)},
        {"content-length", "20"}}},
      {"page",
       get("/"),
       200,
       page,
       {{"content-type", "text/html; charset=utf-8"},
        {"vary", std::string(kVary)},
        {"content-length", std::to_string(page.size())}}},
      {"head of page",
       get("/", {}, "HEAD"),
       200,
       "",
       {{"content-type", "text/html; charset=utf-8"},
        {"vary", std::string(kVary)},
        {"content-length", std::to_string(page.size())}}},
      {"unknown path",
       get("/nope"),
       404,
       "",
       {{"vary", std::string(kVary)}, {"content-length", "0"}}},
      {"trailing slash",
       get("/health/"),
       404,
       "",
       {{"vary", std::string(kVary)}, {"content-length", "0"}}},
      {"get of tts",
       get("/tts"),
       405,
       "",
       {{"allow", "POST"}, {"vary", std::string(kVary)}, {"content-length", "0"}}},
      {"post of health",
       get("/health", {}, "POST"),
       405,
       "",
       {{"allow", "GET,HEAD"}, {"vary", std::string(kVary)}, {"content-length", "0"}}},
      {"preflight",
       get("/tts", {{"Origin", dev}, {"Access-Control-Request-Method", "POST"}}, "OPTIONS"),
       200,
       "",
       {{"access-control-allow-origin", dev},
        {"vary", std::string(kVary)},
        {"content-length", "0"}}},
      {"options of an unknown path",
       get("/nope", {}, "OPTIONS"),
       200,
       "",
       {{"vary", std::string(kVary)}, {"content-length", "0"}}},
      {"maker origin",
       get("/health", {{"Origin", "https://app.example.com"}}),
       200,
       R"({"status":"healthy"})",
       {{"content-type", "application/json"},
        {"access-control-allow-origin", "https://app.example.com"},
        {"vary", std::string(kVary)},
        {"content-length", "20"}}},
      {"missing text",
       form_post(std::string(kUrlEncoded), "voice_url=alba"),
       422,
       std::string(kMissingText),
       {{"content-type", "application/json"},
        {"vary", std::string(kVary)},
        {"content-length", std::to_string(kMissingText.size())}}},
  };
  auto setup = default_setup();
  setup.options.maker_origins = {"https://app.example.com"};
  TestServer server(std::move(setup));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse h1 = http1(server.port(), c.request);
    const HttpResponse h2 = http2(server.port(), c.request);
    for (const HttpResponse* r : {&h1, &h2}) {
      SCOPED_TRACE(r == &h1 ? "HTTP/1.1" : "HTTP/2");
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->body, c.body);
      EXPECT_TRUE(r->complete);
      auto headers = comparable_headers(*r);
      std::sort(headers.begin(), headers.end());
      auto expected = c.headers;
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(headers, expected);
      EXPECT_EQ(r->header_count("date"), 1u);
    }
  }
  EXPECT_EQ(server.engine().generation_count(), 0u);
}

TEST(ServerEdge, SpeechOverHttp2EqualsSpeechOverHttp1) {
  TestServer server(default_setup());
  const Request request =
      form_post(multipart_type(), multipart_body({{"text", std::nullopt, "hi"}}));
  const HttpResponse h1 = http1(server.port(), request);
  const HttpResponse h2 = http2(server.port(), request);
  EXPECT_EQ(h1.status, 200);
  EXPECT_EQ(h2.status, 200);
  EXPECT_TRUE(h2.complete);
  EXPECT_EQ(comparable_headers(h1), comparable_headers(h2));
  EXPECT_EQ(h1.body, h2.body);
  EXPECT_EQ(h2.body, expected_wav(3 * 2400));
}

TEST(ServerEdge, OneConnectionCarriesRequestAfterRequest) {
  TestServer server(default_setup());
  Http1Connection c(server.port());
  for (const Request& r : {get("/health"), text_post("one"), get("/nope"), text_post("two")}) {
    c.send(http1_bytes(r, server.port()));
    const HttpResponse response = c.read_response();
    EXPECT_TRUE(response.complete);
    EXPECT_NE(response.status, 0);
  }
  EXPECT_EQ(server.engine().generation_count(), 2u);
}

struct OriginCase {
  std::string name;
  std::optional<std::string> origin;
  int status;
};

TEST(ServerEdge, SpeechIsRefusedToPagesOfOtherOrigins) {
  TestServer server(default_setup());
  const std::string port = std::to_string(server.port());
  const std::vector<OriginCase> cases = {
      {"no origin", std::nullopt, 200},
      {"development origin", "http://localhost:3000", 200},
      {"maker origin", "https://brimlo.norwickforge.com", 200},
      {"own page by address", "http://127.0.0.1:" + port, 200},
      {"own page by localhost", "http://localhost:" + port, 200},
      {"own page, upper case", "http://LOCALHOST:" + port, 200},
      {"another site", "https://evil.example", 403},
      {"another site on our port", "http://evil.example:" + port, 403},
      {"another local port", "http://127.0.0.1:1", 403},
      {"opaque origin", "null", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = text_post("hi");
    if (c.origin) r.headers.emplace_back("Origin", *c.origin);
    const std::size_t before = server.engine().generation_count();
    for (bool use_h2 : {false, true}) {
      const HttpResponse response = use_h2 ? http2(server.port(), r) : http1(server.port(), r);
      EXPECT_EQ(response.status, c.status);
      if (c.status == 403) {
        EXPECT_EQ(response.body, detail("Requests from this origin are not allowed"));
        EXPECT_EQ(response.header("content-type"), "application/json");
        EXPECT_FALSE(response.header("access-control-allow-origin"));
      }
    }
    EXPECT_EQ(server.engine().generation_count(), before + (c.status == 200 ? 2 : 0));
  }
}

// ---- Fixed bodies
// ------------------------------------------------------------------------------------

std::string replace_placeholder(std::string_view page, std::string_view text) {
  const std::size_t at = page.find(fenwyn_tts::server::kDefaultTextPlaceholder);
  std::string out(page);
  out.replace(at, fenwyn_tts::server::kDefaultTextPlaceholder.size(), text);
  return out;
}

TEST(ServerBodies, ThePageIsTheStoredPageWithTheGreetingOfItsConfiguration) {
  const std::string_view stored = fenwyn_tts::server::page_template();
  std::size_t occurrences = 0;
  for (std::size_t at = stored.find("DEFAULT_TEXT_PROMPT"); at != std::string_view::npos;
       at = stored.find("DEFAULT_TEXT_PROMPT", at + 1))
    ++occurrences;
  ASSERT_EQ(occurrences, 1u);

  for (const auto& [path, language] : std::vector<std::pair<std::string, std::string>>{
           {"fenwyn_tts/config/french_24l.yaml", "french"},
           {"fenwyn_tts/config/english.yaml", "english"},
           {"/models/custom.yaml", "english"}}) {
    SCOPED_TRACE(path);
    auto setup = default_setup();
    setup.origin.path = path;
    TestServer server(std::move(setup));
    const HttpResponse r = http1(server.port(), get("/"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.body,
              replace_placeholder(stored, fenwyn_tts::get_default_text_for_language(language)));
    EXPECT_THAT(r.body, Not(HasSubstr("DEFAULT_TEXT_PROMPT")));
  }
}

TEST(ServerBodies, ThePageLoadsItsFrameworkPinnedAndChecked) {
  const std::string page(fenwyn_tts::server::page_template());
  const std::regex script(
      R"re(<script async src="https://[^"]+@(\d+\.\d+\.\d+)/[^"]+\.js" integrity="sha384-[A-Za-z0-9+/]{64}" crossorigin="anonymous"></script>)re");
  EXPECT_TRUE(std::regex_search(page, script));
  // The only other script is inline: nothing else is fetched.
  std::size_t scripts = 0;
  for (std::size_t at = page.find("<script"); at != std::string::npos;
       at = page.find("<script", at + 1))
    ++scripts;
  EXPECT_EQ(scripts, 2u);
}

// ---- Start-up and shutdown
// ------------------------------------------------------------------------

TEST(ServerLifecycle, StartUpLinesNameTheProcessAndTheUrl) {
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto setup = default_setup();
    setup.host = host;
    TestServer server(std::move(setup));
    ASSERT_NE(server.port(), 0);
    const std::string url = host == "localhost" ? "http://localhost:" : "http://127.0.0.1:";
    EXPECT_THAT(server.startup_log(),
                ElementsAre("INFO: Started server process [" + std::to_string(::getpid()) + "]",
                            "INFO: Server running on " + url + std::to_string(server.port()) +
                                " (Press CTRL+C to quit)"));
    EXPECT_TRUE(server.stop());
    EXPECT_THAT(CapturedLog::get().lines(), ElementsAre("INFO: Shutting down"));
  }
}

TEST(ServerLifecycle, APortInUseFailsWithTheSystemErrorAndNoStartUpLines) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

  auto setup = default_setup();
  setup.port = ntohs(addr.sin_port);
  TestServer server(std::move(setup));
  EXPECT_EQ(server.port(), 0);
  const auto& result = server.stop();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().io_kind(), errors::IoKind::AddrInUse);
  EXPECT_THAT(server.startup_log(), IsEmpty());
  ::close(fd);
}

TEST(ServerLifecycle, WithoutItsInterruptHandlerTheServiceDoesNotStart) {
  auto setup = default_setup();
  setup.options.interrupt_signal = SIGKILL;  // no handler can be installed for it
  TestServer server(std::move(setup));
  EXPECT_EQ(server.port(), 0);
  const auto& result = server.stop();
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().to_string(), HasSubstr("cannot install the interrupt handler"));
  EXPECT_THAT(server.startup_log(), IsEmpty());
}

// The service in a child process, with pipes to its standard streams.
class ChildServer {
 public:
  ChildServer() {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
      throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    char* argv[] = {const_cast<char*>(SERVER_TEST_CHILD), nullptr};
    if (posix_spawn(&pid_, SERVER_TEST_CHILD, &actions, nullptr, argv, environ) != 0)
      throw std::runtime_error("spawn failed");
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
  }
  ~ChildServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {stdin_, stdout_, stderr_}) ::close(fd);
  }

  std::string read_line(int fd, std::string& buffer) {
    while (true) {
      const std::size_t nl = buffer.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return line;
      }
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("child stream ended; log so far: " + stderr_seen_);
      buffer.append(buf, static_cast<std::size_t>(n));
    }
  }
  std::string stdout_line() { return read_line(stdout_, stdout_buf_); }
  std::string stderr_line() {
    std::string line = read_line(stderr_, stderr_buf_);
    stderr_seen_ += line + "\n";
    return line;
  }
  void say(std::string_view line) {
    const std::string text = std::string(line) + "\n";
    ASSERT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  pid_t pid() const { return pid_; }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  std::string stdout_buf_, stderr_buf_, stderr_seen_;
};

bool connection_refused(std::uint16_t port) {
  try {
    Http1Connection c(port);
    return false;
  } catch (const std::runtime_error& e) {
    return std::string(e.what()).find("Connection refused") != std::string::npos;
  }
}

TEST(ServerLifecycle, AnInterruptDrainsTheOpenStreamThenExitsWithZero) {
  ChildServer child;
  const std::string port_line = child.stdout_line();
  ASSERT_TRUE(port_line.starts_with("PORT ")) << port_line;
  const auto port = static_cast<std::uint16_t>(std::stoi(port_line.substr(5)));
  EXPECT_EQ(child.stderr_line(),
            "INFO: Started server process [" + std::to_string(child.pid()) + "]");
  EXPECT_EQ(child.stderr_line(), "INFO: Server running on http://127.0.0.1:" + port_line.substr(5) +
                                     " (Press CTRL+C to quit)");

  Http1Connection streaming(port);
  streaming.send(http1_bytes(text_post("drained"), port));
  ASSERT_EQ(streaming.read_head().status, 200);
  bool aborted = false;
  auto header = streaming.read_chunk(aborted);  // the generation holds the lock, held in the engine
  ASSERT_TRUE(header);
  Http1Connection idle(port);  // connected, no request: closed at the interrupt

  ASSERT_EQ(::kill(child.pid(), SIGINT), 0);
  EXPECT_EQ(child.stderr_line(), "INFO: Shutting down");
  EXPECT_TRUE(connection_refused(port));
  EXPECT_TRUE(idle.read_until_closed());

  child.say("release");
  std::string body = *header;
  while (auto chunk = streaming.read_chunk(aborted)) body += *chunk;
  EXPECT_FALSE(aborted);
  EXPECT_EQ(body, expected_wav(3 * 2400));
  const int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace server_test
