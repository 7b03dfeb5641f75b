/*
 * Tests the hub client end to end against local fake servers, then the parsing of repository ids,
 * options and URLs by itself. The HubTest fixture points the client's environment at a temporary
 * folder; a test starts a server, passes it to use(), calls download() and checks the returned
 * path, the files on disk and the requests the server recorded. The request counts matter as much
 * as the results, since they show whether an answer came from the cache or from the network.
 */
#include "hub/api.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_http_server.h"
#include "hub/cache.h"
#include "hub/http.h"
#include "test_env.h"

namespace hub {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;
using ::testing::HasSubstr;
using testing::reply;

// Both have 40 hex digits, the form of a full Git commit hash. The tests use them as revisions and
// as the names of snapshot folders.
constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";
constexpr const char* kOtherCommit = "fedcba9876543210fedcba9876543210fedcba98";

// A hub that serves a fixed set of files of one revision.
struct FakeHub {
  std::map<std::string, std::string> files;  // request path -> body
  std::string commit = kCommit;

  // The lookup uses the target exactly as sent, so keys in `files` must be percent-encoded. Each
  // file found gets the same entity tag, so its blob is expected under the name etag-1 whatever
  // the body.
  FakeResponse operator()(const FakeRequest& req) const {
    auto it = files.find(req.target);
    if (it == files.end()) return reply(404, "Not Found", {}, "Entry not found");
    return reply(200, "OK", {{"X-Repo-Commit", commit}, {"ETag", "\"etag-1\""}}, it->second);
  }
};

// Keeps each test apart from the machine's own cache and token settings. Members are destroyed in
// reverse order, so env_ restores the variables before dir_ removes the folder they point into.
class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HF_HUB_CACHE", (dir_.path() / "cache").string())
        .set("HF_HOME", (dir_.path() / "home").string())
        .set("HF_TOKEN", std::nullopt)
        .set("HF_TOKEN_PATH", std::nullopt)
        .set("HF_HUB_OFFLINE", std::nullopt);
  }
  // Must run before download(), which reads the endpoint from the environment on each call.
  void use(const FakeHttpServer& server) { env_.set("HF_ENDPOINT", server.url()); }
  // Builds a new Api for each call, so a test can change a variable between two downloads and see
  // the effect. Nothing kept in memory by one Api can explain a cache hit in the next; that has to
  // come from disk.
  errors::Result<fs::path> download(std::string_view repo, std::string_view file,
                                    std::optional<std::string_view> revision = {}) {
    auto api = TRY(Api::from_env());
    auto id = TRY(RepoId::parse(repo));
    return api.model(id).download(file, revision);
  }
  fs::path repo_folder() const { return dir_.path() / "cache" / "models--owner--repo"; }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

TEST_F(HubTest, FirstDownloadFillsTheStandardLayoutAndTheSecondMakesNoRequest) {
  FakeHttpServer server(FakeHub{{{"/owner/repo/resolve/main/model.bin", "weights"}}});
  use(server);
  auto path = download("owner/repo", "model.bin");
  ASSERT_TRUE(path) << path.error().to_string();
  EXPECT_EQ(*path, repo_folder() / "snapshots" / kCommit / "model.bin");
  EXPECT_EQ(testing::read_file(*path), "weights");
  // The ref file ties the branch name to a commit. With it the second download can find the
  // snapshot without asking the server what main means.
  EXPECT_EQ(testing::read_file(repo_folder() / "refs" / "main"), kCommit);
  EXPECT_TRUE(fs::is_symlink(*path));
  // The link is relative: from snapshots/<commit>/ two steps up lead to the repository folder, so
  // the cache can be moved as a whole.
  EXPECT_EQ(fs::read_symlink(*path), fs::path("../../blobs/etag-1"));
  EXPECT_THAT(testing::files_under(repo_folder()),
              ::testing::ElementsAre("blobs/etag-1", "refs/main",
                                     fmt::format("snapshots/{}/model.bin", kCommit)));

  auto again = download("owner/repo", "model.bin");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *path);
  EXPECT_EQ(server.request_count(), 1u);
}

// The server has no files and would answer 404, so success here can come only from the files
// written by hand.
TEST_F(HubTest, AnExistingCacheIsReusedWithoutRequests) {
  FakeHttpServer server(FakeHub{});
  use(server);
  // The newline at the end must be trimmed, or the commit read from the ref would not match the
  // snapshot folder's name.
  testing::write_file(repo_folder() / "refs" / "v1", std::string(kOtherCommit) + "\n");
  testing::write_file(repo_folder() / "snapshots" / kOtherCommit / "a" / "b.txt", "cached");
  auto path = download("owner/repo", "a/b.txt", "v1");
  ASSERT_TRUE(path) << path.error().to_string();
  EXPECT_EQ(testing::read_file(*path), "cached");
  auto by_hash = download("owner/repo", "a/b.txt", kOtherCommit);
  ASSERT_TRUE(by_hash);
  EXPECT_EQ(*by_hash, *path);
  EXPECT_EQ(server.request_count(), 0u);
}

// Slashes in a revision are encoded as %2F, keeping it one path segment, while slashes in the file
// name stay separators. The space in the file name becomes %20 in the request but is passed
// unencoded by the caller.
TEST_F(HubTest, SubFoldersRevisionsAndEncoding) {
  FakeHub hub{{{"/owner/repo/resolve/refs%2Fpr%2F1/sub/dir/f%20x.bin", "pr"},
               {"/owner/repo/resolve/0123456789abcdef0123456789abcdef01234567/g.bin", "pinned"}}};
  FakeHttpServer server(hub);
  use(server);
  auto pr = download("owner/repo", "sub/dir/f x.bin", "refs/pr/1");
  ASSERT_TRUE(pr) << pr.error().to_string();
  EXPECT_EQ(testing::read_file(*pr), "pr");
  // The file lies two folders deeper, in snapshots/<commit>/sub/dir/, so the link needs four steps
  // up instead of two.
  EXPECT_EQ(fs::read_symlink(*pr), fs::path("../../../../blobs/etag-1"));
  // The revision itself begins with refs/, hence the doubled folder: it is stored under refs/ by
  // its full name.
  EXPECT_EQ(testing::read_file(repo_folder() / "refs" / "refs" / "pr" / "1"), kCommit);

  auto pinned = download("owner/repo", "g.bin", kCommit);
  ASSERT_TRUE(pinned) << pinned.error().to_string();
  EXPECT_EQ(testing::read_file(*pinned), "pinned");
  // A commit needs no ref.
  EXPECT_FALSE(fs::exists(repo_folder() / "refs" / kCommit));
}

// The two servers listen on different ports and so are different origins. The storage server sends
// neither a commit nor a tag, so both must be taken from the redirect response, with X-Linked-Etag
// naming the blob.
TEST_F(HubTest, TokenGoesOnlyToTheHubAcrossARedirect) {
  FakeHttpServer storage([](const FakeRequest&) { return reply(200, "OK", {}, "big"); });
  std::string storage_url = storage.url() + "/blob/xyz?sig=1";
  FakeHttpServer server([&](const FakeRequest&) {
    return reply(302, "Found",
                 {{"Location", storage_url},
                  {"X-Repo-Commit", kCommit},
                  {"X-Linked-Etag", "\"sha-of-big\""}},
                 "");
  });
  use(server);
  env_.set("HF_TOKEN", "secret-token");
  auto path = download("owner/repo", "model.safetensors");
  ASSERT_TRUE(path) << path.error().to_string();
  EXPECT_EQ(testing::read_file(*path), "big");
  EXPECT_EQ(fs::read_symlink(*path), fs::path("../../blobs/sha-of-big"));
  // An ASSERT, so that a wrong count ends the test before requests()[0] is read from an empty
  // list.
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer secret-token");
  ASSERT_EQ(storage.request_count(), 1u);
  EXPECT_EQ(storage.requests()[0].header("authorization"), std::nullopt);
  EXPECT_EQ(storage.requests()[0].target, "/blob/xyz?sig=1");
}

TEST_F(HubTest, TokenSources) {
  FakeHttpServer server(FakeHub{{{"/owner/repo/resolve/main/f", "x"}}});
  use(server);
  struct Case {
    std::optional<std::string> env_token;
    std::optional<std::string> token_path_file;  // content of the HF_TOKEN_PATH file
    std::optional<std::string> home_file;        // content of <HF_HOME>/token
    std::optional<std::string> expected;
  };
  // The rows show the precedence: HF_TOKEN, then the HF_TOKEN_PATH file, then the token file in
  // HF_HOME. White space around a token read from a file is dropped, and an empty variable or a
  // blank file yields no authorization header.
  const Case cases[] = {
      {"from-env", "from-path", "from-home", "Bearer from-env"},
      {std::nullopt, "  from-path\n", "from-home", "Bearer from-path"},
      {std::nullopt, std::nullopt, "from-home\n", "Bearer from-home"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, "\n", std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // Restored at the end of each round, so one row's HF_TOKEN_PATH does not reach the next. The
    // endpoint set through env_ stays in force.
    testing::ScopedEnv env;
    fs::path home = dir_.path() / fmt::format("home{}", i);
    // Each row needs an empty cache. With a shared one, later rows would make no request and
    // back() would return the header of the first row.
    fs::path cache = dir_.path() / fmt::format("cache{}", i);
    env.set("HF_HOME", home.string()).set("HF_HUB_CACHE", cache.string());
    env.set("HF_TOKEN", c.env_token);
    if (c.token_path_file) {
      testing::write_file(dir_.path() / fmt::format("tok{}", i), *c.token_path_file);
      env.set("HF_TOKEN_PATH", (dir_.path() / fmt::format("tok{}", i)).string());
    }
    if (c.home_file) testing::write_file(home / "token", *c.home_file);
    auto path = download("owner/repo", "f");
    ASSERT_TRUE(path) << path.error().to_string();
    EXPECT_EQ(server.requests().back().header("authorization"), c.expected) << i;
  }
}

// Goes through three states: offline with an empty cache fails without a request, "0" turns the
// mode off and fills the cache with one request, and "true" serves that copy, leaving the count at
// 1.
TEST_F(HubTest, OfflineModeUsesOnlyTheCache) {
  FakeHttpServer server(FakeHub{{{"/owner/repo/resolve/main/f", "x"}}});
  use(server);
  env_.set("HF_HUB_OFFLINE", "1");
  auto missing = download("owner/repo", "f");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().to_string(), HasSubstr("offline mode (HF_HUB_OFFLINE) is on"));
  EXPECT_EQ(server.request_count(), 0u);

  env_.set("HF_HUB_OFFLINE", "0");
  ASSERT_TRUE(download("owner/repo", "f"));
  env_.set("HF_HUB_OFFLINE", "true");
  auto cached = download("owner/repo", "f");
  ASSERT_TRUE(cached);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(HubTest, FailedDownloadsStoreNothing) {
  struct Case {
    const char* what;
    FakeResponse response;
    const char* message;
  };
  // Announces 1000 bytes but sends 10 before closing, so the client must notice the short body
  // despite status 200.
  FakeResponse broken = reply(200, "OK", {{"X-Repo-Commit", kCommit}}, std::string(1000, 'x'));
  broken.cut_after = 10;
  // Each row pairs a response with text expected in the error. The empty text of the broken body
  // row matches any message, so that row checks just that the download fails and leaves no files.
  const Case cases[] = {
      {"not found", reply(404, "Not Found", {{"X-Repo-Commit", kCommit}}, "no"),
       "f.bin not found in owner/repo at revision main"},
      {"gated", reply(401, "Unauthorized", {}, ""), "access to owner/repo refused"},
      {"server error", reply(500, "Internal Server Error", {}, ""), "HTTP status 500"},
      {"broken body", broken, ""},
      {"commit that is a path", reply(200, "OK", {{"X-Repo-Commit", "../../../x"}}, "body"),
       "invalid commit"},
      {"tag that is a path",
       reply(200, "OK", {{"X-Repo-Commit", kCommit}, {"ETag", "\"../../evil\""}}, "body"),
       "invalid entity tag"},
      {"no commit", reply(200, "OK", {}, "body"), "named no commit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHttpServer server([&](const FakeRequest&) { return c.response; });
    use(server);
    auto path = download("owner/repo", "f.bin");
    ASSERT_FALSE(path);
    EXPECT_THAT(path.error().to_string(), HasSubstr(c.message));
    EXPECT_THAT(testing::files_under(dir_.path() / "cache"), ::testing::IsEmpty());
    // Looks at the whole temporary folder, so a partial file left outside the cache is found too.
    // files_under() lists files and links, not folders, so empty folders do not fail the check.
    EXPECT_THAT(testing::files_under(dir_.path()), ::testing::IsEmpty());
  }
}

// The response carries a commit but no entity tag, so the blob's name has to be computed from the
// bytes received.
TEST_F(HubTest, BlobWithoutTagIsNamedByItsContent) {
  FakeHttpServer server([](const FakeRequest&) {
    return reply(200, "OK", {{"X-Repo-Commit", kCommit}}, "abc");
  });
  use(server);
  auto path = download("owner/repo", "f");
  ASSERT_TRUE(path) << path.error().to_string();
  // SHA-256 of "abc".
  EXPECT_EQ(fs::read_symlink(*path).filename(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(HubTest, ConcurrentDownloadsOfOneFileAllGetItWhole) {
  std::string body(1 << 20, '\0');
  // The period 253 does not divide the piece size of 4096: the second piece starts with 4096 % 253
  // = 48, not 0. A piece lost, repeated or out of place therefore changes the content.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i % 253);
  FakeHttpServer server([&](const FakeRequest&) {
    FakeResponse r = reply(200, "OK", {{"X-Repo-Commit", kCommit}, {"ETag", "\"big\""}}, body);
    // Splits the 1 MiB body into 256 pieces with a yield after each, which gives the eight
    // downloads time to overlap.
    r.piece = 4096;
    return r;
  });
  use(server);
  auto api = Api::from_env();
  ASSERT_TRUE(api);
  ApiRepo repo = api->model(*RepoId::parse("owner/repo"));
  std::vector<errors::Result<fs::path>> results(8, fs::path());
  {
    // The jthreads join when this block ends, so all results are written before they are read
    // below. Each thread writes its own element, and the vector is not resized meanwhile, so no
    // lock is needed.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
      threads.emplace_back([&, i] { results[i] = repo.download("weights.bin"); });
    }
  }
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(testing::read_file(*r), body);
  }
  // No temporary blob or link is left behind.
  EXPECT_THAT(testing::files_under(repo_folder()),
              ::testing::ElementsAre("blobs/big", "refs/main",
                                     fmt::format("snapshots/{}/weights.bin", kCommit)));
}

// Bad file names and revisions must be refused before any work starts: the request count stays 0
// and the cache folder is not even created.
TEST_F(HubTest, UnsafeNamesNeverReachTheFileSystemOrTheNetwork) {
  FakeHttpServer server(FakeHub{});
  use(server);
  struct Case {
    std::string file;
    std::optional<std::string> revision;
    const char* cause;
  };
  // An empty `{}` revision means none was given, which differs from the "" that must be refused.
  // The name with a NUL is built with its length, 3, because a plain literal would end at the NUL
  // and become "a".
  const Case cases[] = {
      {"../x", {}, "it has a '..' segment"},
      {"a/../../x", {}, "it has a '..' segment"},
      {"./x", {}, "it has a '.' segment"},
      {"a//b", {}, "it has an empty segment"},
      {"a/", {}, "it has an empty segment"},
      {"/etc/passwd", {}, "it begins with '/'"},
      {"a\\b", {}, "it holds a backslash"},
      {std::string("a\0b", 3), {}, "it holds a NUL character"},
      {"", {}, "it is empty"},
      {"f", "../../x", "invalid revision"},
      {"f", "", "invalid revision \"\": it is empty"},
      {"f", "/main", "it begins with '/'"},
  };
  for (const auto& c : cases) {
    auto path = download("owner/repo", c.file, c.revision);
    ASSERT_FALSE(path) << c.file;
    EXPECT_THAT(path.error().to_string(), HasSubstr(c.cause)) << c.file;
  }
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_FALSE(fs::exists(dir_.path() / "cache"));
}

// An id needs exactly one slash with a valid name on each side. "o--x/r" is refused although its
// characters are allowed singly; "--" is also what separates owner and name in the cache folder,
// as in models--owner--repo.
TEST(RepoId, Parse) {
  struct Case {
    const char* id;
    bool ok;
  };
  const Case cases[] = {{"owner/repo", true}, {"o-1/r_2.x", true},  {"owner", false},
                        {"a/b/c", false},     {"/repo", false},     {"owner/", false},
                        {"../repo", false},   {"own..er/r", false}, {"o--x/r", false},
                        {"o/-r", false},      {"o/r.", false},      {"o w/r", false}};
  for (const auto& c : cases) {
    auto id = RepoId::parse(c.id);
    EXPECT_EQ(id.has_value(), c.ok) << c.id;
    if (c.ok) {
      // An accepted id must come back unchanged, with no normalising on the way.
      EXPECT_EQ(id->id(), c.id);
    }
  }
}

// Sets the cache variables from weakest to strongest: XDG_CACHE_HOME gives /xdg/huggingface/hub,
// HF_HOME then gives /hfhome/hub, and HF_HUB_CACHE is used as it stands. The endpoint loses its
// trailing slash, and "yes" turns offline mode on.
TEST(ApiOptions, FromEnvironment) {
  testing::ScopedEnv env;
  env.set("HF_ENDPOINT", "http://127.0.0.1:1/")
      .set("HF_HUB_CACHE", std::nullopt)
      .set("HF_HOME", std::nullopt)
      .set("XDG_CACHE_HOME", "/xdg")
      .set("HF_TOKEN", std::nullopt)
      .set("HF_TOKEN_PATH", std::nullopt)
      .set("HF_HUB_OFFLINE", "yes");
  auto o = ApiOptions::from_env();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->endpoint, "http://127.0.0.1:1");
  EXPECT_EQ(o->cache_dir, fs::path("/xdg/huggingface/hub"));
  EXPECT_TRUE(o->offline);
  env.set("HF_HOME", "/hfhome");
  EXPECT_EQ(ApiOptions::from_env()->cache_dir, fs::path("/hfhome/hub"));
  env.set("HF_HUB_CACHE", "/direct");
  EXPECT_EQ(ApiOptions::from_env()->cache_dir, fs::path("/direct"));
  env.set("HF_ENDPOINT", std::nullopt);
  EXPECT_EQ(ApiOptions::from_env()->endpoint, kDefaultEndpoint);
}

TEST(Http, OriginAndStatusError) {
  // An origin keeps scheme, host and port. The host is put in lower case and the default port
  // written out, so two spellings of one origin compare equal as strings.
  EXPECT_EQ(url_origin("https://Host.example/a?b").value(), "https://host.example:443");
  EXPECT_EQ(url_origin("http://127.0.0.1:8080/x").value(), "http://127.0.0.1:8080");
  EXPECT_FALSE(url_origin("not a url"));
  HttpResponse r{"http://h/x", 404, "Not Found", {}};
  EXPECT_EQ(status_error(r).to_string(), "HTTP status 404 Not Found for url (http://h/x)");
}

// Each redirect adds an "x", so no URL repeats and the chain can be stopped only by counting. With
// a limit of 3 the client requests /a, /ax, /axx and /axxx, then fails on the fourth redirect,
// which gives 4 requests. The Location is a bare path, so it must be resolved against the current
// URL.
TEST(Http, RedirectLoopsEnd) {
  FakeHttpServer server([](const FakeRequest& req) {
    return reply(302, "Found", {{"Location", req.target + "x"}}, "");
  });
  GetOptions options;
  options.max_redirects = 3;
  auto r =
      http_get(server.url() + "/a", options, [](std::string_view) -> errors::Status { return {}; });
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().to_string(), HasSubstr("too many redirects"));
  EXPECT_EQ(server.request_count(), 4u);
}

}  // namespace
}  // namespace hub
