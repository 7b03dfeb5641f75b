#include "download.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_http_server.h"
#include "test_env.h"

namespace fenwyn_tts {
namespace {

namespace fs = std::filesystem;
using hub::testing::FakeHttpServer;
using hub::testing::FakeRequest;
using hub::testing::FakeResponse;
using hub::testing::reply;
using ::testing::HasSubstr;

constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";

TEST(Location, Kinds) {
  struct Case {
    const char* location;
    LocationKind kind;
  };
  const Case cases[] = {
      {"voices/me.wav", LocationKind::Local},     {"/tmp/x.safetensors", LocationKind::Local},
      {"HTTP://host/a.wav", LocationKind::Local}, {"hf:/a/b/c", LocationKind::Local},
      {"http://host/a.wav", LocationKind::Url},   {"https://host", LocationKind::Url},
      {"hf://o/r/f", LocationKind::Hub},
  };
  for (const auto& c : cases) EXPECT_EQ(location_kind(c.location), c.kind) << c.location;
}

TEST(Location, LocalPathsComeBackUnchanged) {
  for (const char* p : {"voices/me.wav", "/tmp/x.safetensors", "HTTP://host/a.wav", "hf:/a/b/c"}) {
    auto path = download_if_necessary(p);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, fs::path(p));
  }
}

TEST(Location, HubPaths) {
  struct Case {
    const char* location;
    const char* repo;
    const char* file;
    std::optional<std::string> revision;
  };
  const Case cases[] = {
      {"hf://owner/repo/sub/dir/file.bin", "owner/repo", "sub/dir/file.bin", std::nullopt},
      {"hf://owner/repo/file.bin@main", "owner/repo", "file.bin", "main"},
      {"hf://o/r/a@b@c", "o/r", "a", "b@c"},
      {"hf://o/r/", "o/r", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto hub = parse_hub_path(c.location);
    ASSERT_TRUE(hub) << c.location;
    EXPECT_EQ(hub->repo_id, c.repo);
    EXPECT_EQ(hub->file, c.file);
    EXPECT_EQ(hub->revision, c.revision);
  }
  for (const char* bad : {"hf://owner/repo", "hf://owner", "hf://"}) {
    auto hub = download_if_necessary(bad);
    ASSERT_FALSE(hub);
    EXPECT_EQ(hub.error().to_string(),
              fmt::format("`{}` should look like hf://<owner>/<repo>/<file>[@revision]", bad));
    EXPECT_EQ(hub.error().depth(), 1u);
  }
  EXPECT_EQ(location_without_revision("hf://o/r/a.yaml@v1.json"), "hf://o/r/a.yaml");
  EXPECT_EQ(location_without_revision("https://h/a.yaml@x"), "https://h/a.yaml@x");
}

TEST(Location, UrlExtensionsAndCacheNames) {
  struct Case {
    const char* url;
    const char* extension;
  };
  const Case cases[] = {
      {"https://host/voices/a.wav?x=1", ".wav"},
      {"https://host/file", ""},
      {"https://host", ""},
      {"https://host/", ""},
      {"https://host/x/.hidden", ""},
      {"https://host/model.tar.gz", ".gz"},
      {"https://host/a.wav#frag.mp3", ".wav"},
      {"https://host/dir.d/", ".d"},
      {"https://host/a/..", ""},
      {"https://host/a.b/.", ".b"},
      {"https://host/..x", ".x"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_extension(c.url), c.extension) << c.url;
  // Reference digests from a separate SHA-256 implementation (coreutils).
  EXPECT_EQ(url_cache_name("https://host/voices/a.wav?x=1"),
            "648a405bedc856a804dbac5366750863f9bdfb93e57a4fd0d8a740e8109fcdfa.wav");
  EXPECT_EQ(url_cache_name("https://host/file"),
            "0c230997a52ed7b21036956ea4a8e641191ec49193fb8e3de94e02bc440c3e69");
}

class UrlDownload : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("HOME", dir_.path().string()); }
  fs::path cache() const { return dir_.path() / ".cache" / "fenwyn_tts"; }
  std::vector<std::string> cached() const { return hub::testing::files_under(cache()); }

  hub::testing::TempDir dir_;
  hub::testing::ScopedEnv env_;
};

TEST_F(UrlDownload, FirstFetchStoresSecondCallMakesNoRequest) {
  // A success status with an error page is stored as it is and kept.
  FakeHttpServer server([](const FakeRequest&) { return reply(200, "OK", {}, "error page"); });
  std::string url = server.url() + "/voices/a.wav";
  auto path = download_if_necessary(url);
  ASSERT_TRUE(path) << path.error().to_string();
  EXPECT_EQ(*path, cache() / url_cache_name(url));
  EXPECT_EQ(path->extension(), ".wav");
  EXPECT_EQ(hub::testing::read_file(*path), "error page");
  auto again = download_if_necessary(url);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *path);
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_THAT(cached(), ::testing::ElementsAre(url_cache_name(url)));
}

TEST_F(UrlDownload, QueryStringsGiveDifferentFilesWithTheSameExtension) {
  FakeHttpServer server(
      [](const FakeRequest& req) { return reply(200, "OK", {}, "body of " + req.target); });
  auto a = download_if_necessary(server.url() + "/v.wav?speaker=1");
  auto b = download_if_necessary(server.url() + "/v.wav?speaker=2");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->extension(), ".wav");
  EXPECT_EQ(b->extension(), ".wav");
  EXPECT_EQ(hub::testing::read_file(*b), "body of /v.wav?speaker=2");
}

TEST_F(UrlDownload, TheBodyIsWrittenToThePartialNameThenRenamed) {
  std::vector<std::string> seen_during_transfer;
  std::string url;
  FakeHttpServer server([&](const FakeRequest&) {
    seen_during_transfer = cached();
    return reply(200, "OK", {}, "archive");
  });
  url = server.url() + "/pack/model.tar.gz";
  std::string digest = url_cache_name(url).substr(0, 64);
  auto path = download_if_necessary(url);
  ASSERT_TRUE(path) << path.error().to_string();
  EXPECT_EQ(path->filename(), digest + ".gz");
  EXPECT_THAT(seen_during_transfer, ::testing::ElementsAre(digest + ".partial"));
  EXPECT_THAT(cached(), ::testing::ElementsAre(digest + ".gz"));
}

TEST_F(UrlDownload, FailuresStoreNothing) {
  FakeResponse cut = reply(200, "OK", {}, std::string(100000, 'x'));
  cut.cut_after = 1000;
  struct Case {
    const char* what;
    FakeResponse response;
    const char* cause;
  };
  const Case cases[] = {
      {"not found", reply(404, "Not Found", {}, "missing"), "HTTP status 404 Not Found"},
      {"server error", reply(503, "Service Unavailable", {}, ""), "HTTP status 503"},
      {"broken transfer", cut, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHttpServer server([&](const FakeRequest&) { return c.response; });
    std::string url = server.url() + "/a.wav";
    auto path = download_if_necessary(url);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message(), "cannot download " + url);
    EXPECT_THAT(path.error().to_string(), HasSubstr(c.cause));
    EXPECT_THAT(cached(), ::testing::IsEmpty());
  }
}

TEST_F(UrlDownload, UnreachableHost) {
  int port;
  {
    FakeHttpServer closed([](const FakeRequest&) { return reply(200, "OK", {}, ""); });
    port = closed.port();
  }
  std::string url = fmt::format("http://127.0.0.1:{}/a.wav", port);
  auto path = download_if_necessary(url);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), "cannot download " + url);
  EXPECT_THAT(cached(), ::testing::IsEmpty());
}

TEST_F(UrlDownload, ManyThreadsFetchingOneUrlEndWithOneCompleteFile) {
  std::string body(1 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7919 % 251);
  FakeHttpServer server([&](const FakeRequest&) {
    FakeResponse r = reply(200, "OK", {}, body);
    r.piece = 4096;
    return r;
  });
  std::string url = server.url() + "/voices/big.wav";
  constexpr int kThreads = 8;
  std::vector<errors::Result<fs::path>> results(kThreads, fs::path());
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] { results[i] = download_if_necessary(url); });
    }
  }
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, cache() / url_cache_name(url));
  }
  EXPECT_EQ(hub::testing::read_file(cache() / url_cache_name(url)), body);
  EXPECT_THAT(cached(), ::testing::ElementsAre(url_cache_name(url)));
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(UrlDownload, CacheFolderThatCannotBeCreated) {
  hub::testing::write_file(dir_.path() / "file", "x");
  env_.set("HOME", (dir_.path() / "file").string());
  auto path = download_if_necessary("http://127.0.0.1:1/a.wav");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().to_string(),
            fmt::format("cannot create {}/file/.cache/fenwyn_tts: Not a directory (os error 20)",
                        dir_.path().string()));
}

class HubDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HF_HUB_CACHE", (dir_.path() / "hub").string())
        .set("HF_HOME", (dir_.path() / "hf").string())
        .set("HF_TOKEN", std::nullopt)
        .set("HF_HUB_OFFLINE", std::nullopt);
  }
  hub::testing::TempDir dir_;
  hub::testing::ScopedEnv env_;
};

TEST_F(HubDownload, RevisionAndSubFolderReachTheHub) {
  FakeHttpServer server([](const FakeRequest& req) {
    if (req.target == "/owner/repo/resolve/v2/sub/dir/file.bin") {
      return reply(200, "OK", {{"X-Repo-Commit", kCommit}, {"ETag", "\"e1\""}}, "hub file");
    }
    return reply(404, "Not Found", {}, "");
  });
  env_.set("HF_ENDPOINT", server.url());
  auto path = download_if_necessary("hf://owner/repo/sub/dir/file.bin@v2");
  ASSERT_TRUE(path) << path.error().to_string();
  EXPECT_EQ(*path, dir_.path() / "hub" / "models--owner--repo" / "snapshots" / kCommit / "sub" /
                       "dir" / "file.bin");
  EXPECT_EQ(hub::testing::read_file(*path), "hub file");
  ASSERT_TRUE(download_if_necessary("hf://owner/repo/sub/dir/file.bin@v2"));
  EXPECT_EQ(server.request_count(), 1u);

  auto missing = download_if_necessary("hf://owner/repo/other.bin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "cannot download hf://owner/repo/other.bin");
  EXPECT_EQ(server.requests().back().target, "/owner/repo/resolve/main/other.bin");
}

TEST_F(HubDownload, TraversalIsRefused) {
  FakeHttpServer server([](const FakeRequest&) { return reply(500, "No", {}, ""); });
  env_.set("HF_ENDPOINT", server.url());
  for (const char* location :
       {"hf://owner/repo/../x", "hf://owner/repo/a/../../x", "hf://owner/repo/./a",
        "hf://owner/repo/a//b", "hf://owner/repo//etc/passwd", "hf://owner/repo/a\\b",
        "hf://owner/repo/f@../../x", "hf://owner/repo/f@", "hf://../repo/f", "hf://owner/../f"}) {
    auto path = download_if_necessary(location);
    ASSERT_FALSE(path) << location;
    EXPECT_EQ(path.error().message(), fmt::format("cannot download {}", location));
    EXPECT_GE(path.error().depth(), 2u) << location;
  }
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_FALSE(fs::exists(dir_.path() / "hub"));
}

}  // namespace
}  // namespace fenwyn_tts
