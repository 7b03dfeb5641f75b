/*
 * Writes a file under a temporary name and renames it into place once its content is complete.
 * write_text is the plain-text case, passing its stream code to write_whole as the callback.
 */
#include "output_file.h"

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace fenwyn_tts::checkpoint {

errors::Status write_whole(
    const std::filesystem::path& path,
    const std::function<errors::Status(const std::filesystem::path&)>& write) {
  std::filesystem::path partial = path;
  partial += ".partial";
  std::error_code ec;
  errors::Status status = write(partial);
  if (status) {
    std::filesystem::rename(partial, path, ec);
    if (ec) {
      status = errors::fail(
          errors::Error::from_errno(ec.value())
              .context(fmt::format("cannot move {} to {}", partial.string(), path.string())));
    }
  }
  // The outcome of the removal is ignored, so the caller sees the error that caused it.
  if (!status) std::filesystem::remove(partial, ec);
  return status;
}

errors::Status write_text(const std::filesystem::path& path, std::string_view text) {
  return write_whole(path, [&](const std::filesystem::path& partial) -> errors::Status {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closed explicitly so that a failed flush is noticed before the rename.
    if (out) out.close();
    if (!out) {
      // A stream can fail without setting errno, hence the fallback to EIO.
      const int code = errno != 0 ? errno : EIO;
      return errors::fail(
          errors::Error::from_errno(code).context(fmt::format("cannot write {}", path.string())));
    }
    return {};
  });
}

}  // namespace fenwyn_tts::checkpoint
