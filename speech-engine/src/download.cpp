#include "download.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <new>
#include <system_error>
#include <utility>

#include <openssl/evp.h>

#include "fdio/fdio.h"
#include "hub/api.h"
#include "hub/http.h"

namespace fenwyn_tts {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHubPrefix = "hf://";

bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// An open descriptor, closed on every way out.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Opens the partial file and takes its lock, so that one fetch at a time, across threads and
// processes, writes it. The lock belongs to the file's inode: after waiting, the path must still
// name that inode, otherwise the fetch that held it has moved it to the target or removed it.
// Returns no descriptor when the target exists (another fetch completed it).
errors::Result<Fd> lock_partial(const fs::path& partial, const fs::path& target) {
  while (true) {
    if (metadata_readable(target)) return Fd();
    Fd fd(::open(partial.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!fd.valid()) return errors::last_os_error();
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return errors::last_os_error();
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd.get(), &held) != 0) return errors::last_os_error();
    if (::stat(partial.c_str(), &named) != 0 || named.st_ino != held.st_ino ||
        named.st_dev != held.st_dev) {
      continue;
    }
    if (metadata_readable(target)) {
      // Completed while this fetch waited; the partial file just made is not needed.
      ::unlink(partial.c_str());
      return Fd();
    }
    return fd;
  }
}

errors::Result<fs::path> download_url(std::string_view url) {
  auto home = hub::home_directory();
  if (!home) return errors::fail("cannot locate the home directory");
  fs::path folder = *home / ".cache" / "fenwyn_tts";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    return std::unexpected(errors::Error::from_errno(ec.value())
                               .context(fmt::format("cannot create {}", folder.string())));
  }

  std::string name = url_cache_name(url);
  fs::path target = folder / name;
  if (metadata_readable(target)) return target;
  // The digest holds no dot, so replacing the extension keeps the digest whole.
  fs::path partial = folder / (name.substr(0, name.find('.')) + ".partial");

  Fd fd = TRY(lock_partial(partial, target));
  if (!fd.valid()) return target;
  if (::ftruncate(fd.get(), 0) != 0) return errors::last_os_error();

  // The body goes straight to the partial file. A write failure is the operating system's error;
  // anything else about the transfer is a download failure.
  std::optional<errors::Error> write_error;
  hub::GetOptions options;
  options.total_timeout = std::chrono::seconds(30);
  auto fetched = hub::http_get(url, options, [&](std::string_view bytes) -> errors::Status {
    auto status = fdio::write_all(fd.get(), bytes);
    if (!status) write_error = status.error();
    return status;
  });
  errors::Status stored;
  if (write_error) {
    stored = std::unexpected(std::move(*write_error));
  } else if (!fetched) {
    stored =
        std::unexpected(std::move(fetched).error().context(fmt::format("cannot download {}", url)));
  } else if (const auto& last = fetched->back(); last.status < 200 || last.status >= 300) {
    stored =
        std::unexpected(hub::status_error(last).context(fmt::format("cannot download {}", url)));
  } else if (::fsync(fd.get()) != 0) {
    stored = errors::last_os_error();
  } else if (::rename(partial.c_str(), target.c_str()) != 0) {
    stored = errors::last_os_error();
  }
  if (!stored) {
    // Nothing half-written stays behind; the lock is still held, so the file is this fetch's.
    ::unlink(partial.c_str());
    return std::unexpected(std::move(stored).error());
  }
  return target;
}

errors::Result<fs::path> download_hub(std::string_view location) {
  HubPath path = TRY(parse_hub_path(location));
  auto failed = [&](errors::Error e) {
    return std::unexpected(std::move(e).context(fmt::format("cannot download {}", location)));
  };
  auto api = hub::Api::from_env();
  if (!api) return failed(std::move(api).error());
  auto repo = hub::RepoId::parse(path.repo_id);
  if (!repo) return failed(std::move(repo).error());
  std::optional<std::string_view> revision;
  if (path.revision) revision = *path.revision;
  auto local = api->model(std::move(*repo)).download(path.file, revision);
  if (!local) return failed(std::move(local).error());
  return *local;
}

}  // namespace

LocationKind location_kind(std::string_view location) {
  if (location.starts_with("http://") || location.starts_with("https://")) return LocationKind::Url;
  if (location.starts_with(kHubPrefix)) return LocationKind::Hub;
  return LocationKind::Local;
}

errors::Result<HubPath> parse_hub_path(std::string_view location) {
  std::string_view rest = location.substr(kHubPrefix.size());
  std::size_t first = rest.find('/');
  std::size_t second = first == std::string_view::npos ? first : rest.find('/', first + 1);
  if (second == std::string_view::npos) {
    return errors::fail("`hf://{}` should look like hf://<owner>/<repo>/<file>[@revision]", rest);
  }
  HubPath hub;
  hub.repo_id = std::string(rest.substr(0, second));
  std::string_view file = rest.substr(second + 1);
  if (std::size_t at = file.find('@'); at != std::string_view::npos) {
    hub.revision = std::string(file.substr(at + 1));
    file = file.substr(0, at);
  }
  hub.file = std::string(file);
  return hub;
}

std::string_view location_without_revision(std::string_view location) {
  if (!location.starts_with(kHubPrefix)) return location;
  return location.substr(0, location.find('@'));
}

std::string url_extension(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  // Scheme with colon, empty, host, remainder: only the remainder is a path.
  std::size_t pos = 0;
  for (int piece = 0; piece < 3; ++piece) {
    pos = url.find('/', pos);
    if (pos == std::string_view::npos) return {};
    ++pos;
  }
  std::string_view path = url.substr(pos);
  // The last component of the remainder read as a relative path: empty and "." components
  // (trailing slashes) do not count.
  while (!path.empty()) {
    std::size_t slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last.empty() || last == ".") {
      path = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
      continue;
    }
    if (last == "..") return {};
    std::size_t dot = last.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return std::string(last.substr(dot));
  }
  return {};
}

std::string url_cache_name(std::string_view url) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(url.data(), url.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  name.reserve(2 * length + 8);
  for (unsigned int i = 0; i < length; ++i) {
    name.push_back(kHex[digest[i] >> 4]);
    name.push_back(kHex[digest[i] & 0xf]);
  }
  name += url_extension(url);
  return name;
}

errors::Result<fs::path> download_if_necessary(std::string_view location) try {
  switch (location_kind(location)) {
    case LocationKind::Local: return fs::path(location);
    case LocationKind::Url: return download_url(location);
    case LocationKind::Hub: return download_hub(location);
  }
  return fs::path(location);
} catch (const std::bad_alloc&) {
  return errors::fail("out of memory while fetching {}", location);
} catch (const std::exception& e) {
  return errors::fail("cannot download {}: {}", location, e.what());
}

}  // namespace fenwyn_tts
