#include "download.h"

#include <array>

#include <openssl/evp.h>

namespace fenwyn_tts {

namespace {

constexpr std::string_view kHubPrefix = "hf://";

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
  // The last component of the path as a relative path: trailing slashes and "." components do
  // not count as components.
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

errors::Result<std::filesystem::path> download_if_necessary(std::string_view location) {
  switch (location_kind(location)) {
    case LocationKind::Local:
      return std::filesystem::path(location);
    case LocationKind::Url:
    case LocationKind::Hub:
      break;
  }
  return std::unexpected(errors::Error("remote locations are not available in this build yet")
                             .context(fmt::format("cannot download {}", location)));
}

}  // namespace fenwyn_tts
