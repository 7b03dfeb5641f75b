/*
 * Turns a repository, a file name and a revision into a local path, from the cache when it holds
 * the file and over HTTP otherwise. Settings come from the environment, and creating the client
 * also computes the endpoint's origin, which a download pairs with the token so that http_get can
 * decide which hops receive it. The body streams into a SHA-256 digest and a temporary blob at the
 * same time; the commit and entity tag are then read from the response chain. The blob is stored
 * before the ref is written, so the new ref names a commit that already has this file.
 */
#include "hub/api.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>

#include <openssl/evp.h>

#include "hub/http.h"

namespace hub {

namespace fs = std::filesystem;

namespace {

// An empty variable counts as unset, so "HF_HOME=" falls through to the next choice.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

std::string trimmed(std::string s) {
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), space));
  // base() of the reverse iterator points just past the last non-space character, so only the tail
  // is erased. An all-blank string is already empty by now.
  s.erase(std::find_if_not(s.rbegin(), s.rend(), space).base(), s.end());
  return s;
}

bool truthy(std::string value) {
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return value == "1" || value == "ON" || value == "YES" || value == "TRUE";
}

// A missing, unreadable or blank file gives no token rather than an error. Trimming drops the
// final newline, which would otherwise end up inside the Authorization header.
std::optional<std::string> read_token_file(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  std::string token = trimmed(text.str());
  if (token.empty()) return std::nullopt;
  return token;
}

bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Percent-encodes all but the unreserved characters (and "/" when `keep_slash`).
std::string encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    if (unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(c);
    } else {
      // The unsigned cast keeps bytes from 0x80 up from giving a negative index. "/" is 0x2F, so
      // it becomes "%2F".
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xf]);
    }
  }
  return out;
}

// An entity tag as a name: weak prefix and quotes dropped.
std::string etag_name(std::string_view tag) {
  // W/"abc" loses W/ and then both quotes, leaving abc; the size check keeps a lone quote from
  // counting as a pair.
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"')
    tag = tag.substr(1, tag.size() - 2);
  return std::string(tag);
}

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string hex(const unsigned char* bytes, unsigned int n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xf]);
  }
  return out;
}

}  // namespace

std::optional<fs::path> home_directory() {
  if (auto home = env("HOME")) return fs::path(*home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit, hence the fallback size. The strings in pw
  // point into buf, so the path has to be built while buf is alive.
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found ||
      !found->pw_dir || !*found->pw_dir) {
    return std::nullopt;
  }
  return fs::path(found->pw_dir);
}

errors::Result<ApiOptions> ApiOptions::from_env() {
  ApiOptions o;
  if (auto endpoint = env("HF_ENDPOINT")) o.endpoint = *endpoint;
  while (o.endpoint.size() > 1 && o.endpoint.back() == '/') o.endpoint.pop_back();

  // HF_HOME is used as given, while the other two bases get subfolders. Finding none is not yet an
  // error, because HF_HUB_CACHE alone is enough.
  std::optional<fs::path> hf_home;
  if (auto h = env("HF_HOME")) {
    hf_home = fs::path(*h);
  } else if (auto xdg = env("XDG_CACHE_HOME")) {
    hf_home = fs::path(*xdg) / "huggingface";
  } else if (auto home = home_directory()) {
    hf_home = *home / ".cache" / "huggingface";
  }
  if (auto cache = env("HF_HUB_CACHE")) {
    o.cache_dir = *cache;
  } else if (hf_home) {
    o.cache_dir = *hf_home / "hub";
  } else {
    return errors::fail("cannot locate the hub cache folder; set HF_HUB_CACHE or HF_HOME");
  }

  // A blank HF_TOKEN falls through to the files. Once HF_TOKEN_PATH is set, however, an unreadable
  // file there means no token; the default file is not tried.
  if (auto token = env("HF_TOKEN"); token && !trimmed(*token).empty()) {
    o.token = trimmed(*token);
  } else if (auto path = env("HF_TOKEN_PATH")) {
    o.token = read_token_file(*path);
  } else if (hf_home) {
    o.token = read_token_file(*hf_home / "token");
  }
  if (auto offline = env("HF_HUB_OFFLINE")) o.offline = truthy(*offline);
  return o;
}

errors::Result<Api> Api::create(ApiOptions options) {
  // A bad endpoint fails here instead of at the first download. The origin has the same normalised
  // form that http_get computes for each hop, so the two compare as plain strings.
  auto origin = url_origin(options.endpoint);
  if (!origin) {
    return std::unexpected(std::move(origin).error().context(
        fmt::format("invalid hub endpoint {}", options.endpoint)));
  }
  if (options.cache_dir.empty()) return errors::fail("the hub cache folder is not set");
  return Api(std::move(options), std::move(*origin));
}

errors::Result<Api> Api::from_env() { return create(TRY(ApiOptions::from_env())); }

ApiRepo Api::model(RepoId repo) const { return ApiRepo(*this, std::move(repo)); }

// The try block is the whole function body, so the locals are gone before a handler runs, and an
// unfinished blob has already been unlinked.
errors::Result<fs::path> ApiRepo::download(std::string_view file,
                                           std::optional<std::string_view> revision) const try {
  const ApiOptions& o = api_.options_;
  std::string rev(revision.value_or("main"));
  // CacheRepo::find treats a bad name as a plain miss, so checking here is what gives the caller a
  // proper error.
  TRYV(check_file_name(file));
  TRYV(check_revision(rev));

  CacheRepo cache(o.cache_dir, repo_);
  // A cached branch is answered through its stored ref without asking the hub, even if the branch
  // has moved since.
  if (auto hit = cache.find(rev, file)) return *hit;
  if (o.offline) {
    return errors::fail(
        "{} of {} at revision {} is not in the hub cache {} and offline mode (HF_HUB_OFFLINE) is "
        "on",
        file, repo_.id(), rev, o.cache_dir.string());
  }

  // The revision must stay one URL segment, so its slashes are encoded while those of the file are
  // kept: "refs/pr/1" and "a/b.json" end in "refs%2Fpr%2F1/a/b.json".
  std::string url = fmt::format("{}/{}/resolve/{}/{}", o.endpoint, repo_.id(), encode(rev, false),
                                encode(file, true));
  BlobWriter blob = TRY(cache.begin_blob());
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> sha(EVP_MD_CTX_new());
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) {
    return errors::fail("cannot start a SHA-256 digest");
  }

  GetOptions get;
  get.connect_timeout = std::chrono::seconds(30);
  get.stall_timeout = std::chrono::seconds(60);
  // The hub's entity tags name the stored bytes, so ask for them unencoded.
  get.headers.push_back("Accept-Encoding: identity");
  if (o.token) get.credentials = Credentials{api_.origin_, *o.token};
  auto chain = TRY(http_get(url, get, [&](std::string_view bytes) -> errors::Status {
    EVP_DigestUpdate(sha.get(), bytes.data(), bytes.size());
    return blob.write(bytes);
  }));

  const HttpResponse& last = chain.back();
  if (last.status >= 400) {
    errors::Error e = status_error(last);
    if (last.status == 401 || last.status == 403) {
      return std::unexpected(std::move(e).context(fmt::format(
          "access to {} refused; a gated or private repository needs a token (HF_TOKEN)",
          repo_.id())));
    }
    if (last.status == 404) {
      return std::unexpected(std::move(e).context(
          fmt::format("{} not found in {} at revision {}", file, repo_.id(), rev)));
    }
    return std::unexpected(std::move(e));
  }
  // A redirect without a target or a 304 ends up here. No body reached the sink, so storing the
  // blob would cache an empty file.
  if (last.status < 200 || last.status >= 300) {
    return errors::fail("unexpected HTTP status {} for url ({})", last.status, last.url);
  }

  std::optional<std::string> commit;
  std::optional<std::string> etag;
  // The earliest response carrying each header wins, so values sent with a redirect take
  // precedence over those of the host it leads to. The plain ETag is a fallback and is read from
  // the final response only.
  for (const auto& r : chain) {
    if (auto c = r.header("x-repo-commit"); c && !commit) commit = std::string(*c);
    if (auto t = r.header("x-linked-etag"); t && !etag) etag = etag_name(*t);
  }
  if (!etag) {
    if (auto t = last.header("etag")) etag = etag_name(*t);
  }
  // Snapshots are keyed by commit, so only a revision that is itself a full hash can stand in for
  // the missing header.
  if (!commit) {
    if (!is_commit_hash(rev)) {
      return errors::fail("the hub named no commit (X-Repo-Commit) for url ({})", url);
    }
    commit = rev;
  }
  if (!etag || etag->empty()) {
    // Without a tag the blob is named by its content.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(sha.get(), digest.data(), &n);
    etag = hex(digest.data(), n);
  }

  // The data must be on disk before store renames it; otherwise a crash could leave a truncated
  // file under its final name.
  TRYV(blob.finish());
  fs::path path = TRY(cache.store(blob, *commit, file, *etag));
  // commit_of accepts a hash without reading refs/, so a revision equal to the commit needs no
  // ref.
  if (rev != *commit) TRYV(cache.write_ref(rev, *commit));
  return path;
} catch (const std::bad_alloc&) {
  return errors::fail("out of memory while downloading {}", file);
} catch (const std::exception& e) {
  return errors::fail("cannot download {}: {}", file, e.what());
}

}  // namespace hub
