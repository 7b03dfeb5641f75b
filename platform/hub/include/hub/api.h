// The blocking model-hub client: downloads one file of a model repository at a revision into the
// hub's standard cache and returns its local path.
//
// Its settings follow the hub's own conventions, so a cache and a token a user already has are
// reused: the endpoint from HF_ENDPOINT; the token from HF_TOKEN, else the file HF_TOKEN_PATH, else
// <HF_HOME>/token; the cache folder from HF_HUB_CACHE, else <HF_HOME>/hub, HF_HOME defaulting to
// <XDG_CACHE_HOME or ~/.cache>/huggingface; offline mode from HF_HUB_OFFLINE. The token is sent
// only to the endpoint's own origin and appears in no message.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "hub/cache.h"

namespace hub {

// The user's home folder: HOME, else the password database; none when neither gives one.
std::optional<std::filesystem::path> home_directory();

inline constexpr std::string_view kDefaultEndpoint = "https://huggingface.co";

struct ApiOptions {
  std::string endpoint = std::string(kDefaultEndpoint);  // without a trailing "/"
  std::optional<std::string> token;
  std::filesystem::path cache_dir;
  // Only the cache is consulted; a file it does not hold is an error.
  bool offline = false;

  // The settings from the environment variables above.
  static errors::Result<ApiOptions> from_env();
};

class ApiRepo;

class Api {
 public:
  static errors::Result<Api> create(ApiOptions options);
  // `create` with the settings of the environment.
  static errors::Result<Api> from_env();

  // A model repository of the hub.
  ApiRepo model(RepoId repo) const;

  const std::string& endpoint() const { return options_.endpoint; }
  const std::filesystem::path& cache_dir() const { return options_.cache_dir; }
  bool offline() const { return options_.offline; }

 private:
  friend class ApiRepo;
  explicit Api(ApiOptions options, std::string origin)
      : options_(std::move(options)), origin_(std::move(origin)) {}
  ApiOptions options_;
  std::string origin_;  // the endpoint's origin, the only one the token goes to
};

class ApiRepo {
 public:
  // The local path of `file` at `revision` (none: the default branch "main"). A file the cache
  // already holds for that revision is returned without any request.
  errors::Result<std::filesystem::path> download(
      std::string_view file, std::optional<std::string_view> revision = std::nullopt) const;

 private:
  friend class Api;
  ApiRepo(Api api, RepoId repo) : api_(std::move(api)), repo_(std::move(repo)) {}
  Api api_;
  RepoId repo_;
};

}  // namespace hub
