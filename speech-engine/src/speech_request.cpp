/*
 * Judges whether a speech form can go on, and puts an uploaded recording on disk under a fresh
 * name. validate_form and is_accepted_voice_url only inspect their input. For an upload,
 * upload_suffix supplies the end of the name that TempUpload::create opens and fills; the
 * destructor of the returned object deletes the file, so its path must not be used after that
 * object is gone. The log helpers pass outside text through loggable before it is written.
 */
#include "speech_request.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "defaults.h"
#include "error_response.h"
#include "fdio/fdio.h"
#include "log/log.h"
#include "log_text.h"
#include "utf8_lossy.h"

LOG_TARGET("fenwyn_tts::server");

namespace fenwyn_tts::server {

namespace {

constexpr std::string_view kAlphanumerics =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

}  // namespace

std::optional<Response> validate_form(const TtsForm& form) {
  if (!form.text) return missing_text_field();
  if (is_blank(*form.text)) return http_error("Text cannot be empty");
  if (form.voice_url && form.voice_wav)
    return http_error("Cannot provide both voice_url and voice_wav");
  return std::nullopt;
}

bool is_accepted_voice_url(std::string_view voice_url) {
  return voice_url.starts_with("http://") || voice_url.starts_with("https://") ||
         voice_url.starts_with("hf://") || find_predefined_voice(voice_url) != nullptr;
}

std::string upload_suffix(const std::optional<std::string>& file_name) {
  constexpr std::string_view kDefault = ".wav";
  if (!file_name) return std::string(kDefault);
  // The last component, ignoring empty and "." components as a path would.
  std::string_view name;
  std::string_view rest = *file_name;
  // "a/b.tar.gz/./" yields a, b.tar.gz and "."; the last is skipped, so name stays b.tar.gz and
  // the suffix becomes ".gz".
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    if (!component.empty() && component != ".") name = component;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (name.empty() || name == "..") return std::string(kDefault);
  const std::size_t dot = name.rfind('.');
  // A dot in first place belongs to the name and starts no extension: ".wav" and "take" both get
  // the default, while "take." gives a bare ".".
  if (dot == std::string_view::npos || dot == 0) return std::string(kDefault);
  return "." + std::string(name.substr(dot + 1));
}

void log_voice_from_url(std::string_view voice_url) {
  LOG_WARN("Using voice from URL: {}", loggable(voice_url));
}

std::string log_generation_error(const errors::Error& error) {
  std::string line = error.to_string();
  LOG_ERROR("Error in generation: {}", loggable(line));
  return line;
}

errors::Result<TempUpload> TempUpload::create(std::span<const std::uint8_t> bytes,
                                              std::string_view suffix) {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(errors::Error::from_errno(ec.value()));
  // c_str() would end at the NUL, so the file opened would not be the one that path_ names and
  // later removes.
  if (suffix.find('\0') != std::string_view::npos)
    return std::unexpected(errors::Error::io(errors::IoKind::InvalidInput,
                                             "file name contained an unexpected NUL byte"));

  // One generator per thread, seeded on its first use, so concurrent uploads need no lock here.
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphanumerics.size() - 1);
  // Names are drawn until one is new; O_EXCL makes sure the file did not exist.
  for (int attempt = 0;; ++attempt) {
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name.push_back(kAlphanumerics[pick(random)]);
    name += suffix;
    std::filesystem::path path = dir / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Only a name collision is worth another draw; any other error, or a collision on the 1001st
      // try, is returned.
      if (errno == EEXIST && attempt < 1000) continue;
      return std::unexpected(errors::Error::from_errno(errno));
    }
    // The object owns the file before anything is written, so the failure returns below also
    // remove it.
    TempUpload upload{std::move(path)};
    if (auto written = fdio::write_all(fd, bytes); !written) {
      ::close(fd);
      return std::unexpected(std::move(written).error());
    }
    if (::close(fd) != 0) return std::unexpected(errors::Error::from_errno(errno));
    return upload;
  }
}

TempUpload::~TempUpload() {
  // An empty path marks a moved-from object, whose file now belongs to another one.
  if (path_.empty()) return;
  std::error_code ignored;
  // The overload with an error code reports failure without throwing, which a destructor must not
  // do.
  std::filesystem::remove(path_, ignored);
}

}  // namespace fenwyn_tts::server
