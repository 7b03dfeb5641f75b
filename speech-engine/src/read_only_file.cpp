/*
 * Wraps a POSIX descriptor for reading: callers open a file, may ask for its size, then seek and
 * read exact byte counts. Although seek and read_exact are const, they move the descriptor's file
 * position, so the two calls must not be interleaved with those of another thread.
 */
#include "read_only_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <new>

namespace fenwyn_tts::weights {

errors::Error short_read() {
  return errors::Error::io(errors::IoKind::UnexpectedEof, "failed to fill whole buffer");
}

errors::Result<ReadOnlyFile> ReadOnlyFile::open(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor out of programs started through exec.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::last_os_error();
  return ReadOnlyFile(fd);
}

ReadOnlyFile::~ReadOnlyFile() {
  if (fd_ >= 0) ::close(fd_);
}

errors::Result<std::optional<std::uint64_t>> ReadOnlyFile::regular_size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return errors::last_os_error();
  // Pipes and devices have no meaningful size, so they yield an empty optional, not an error.
  if (!S_ISREG(st.st_mode)) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>{static_cast<std::uint64_t>(st.st_size)};
}

errors::Status ReadOnlyFile::seek(std::uint64_t offset) const {
  // An offset that off_t cannot hold lies past the end of a possible file, hence the short-read
  // error.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return errors::fail(short_read());
  }
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return errors::last_os_error();
  return {};
}

errors::Status ReadOnlyFile::read_exact(std::uint64_t n, bool size_checked,
                                        std::vector<unsigned char>& out) const {
  constexpr std::uint64_t kChunk = 1 << 20;
  if (n > std::numeric_limits<std::size_t>::max()) return errors::fail(short_read());
  try {
    out.clear();
    // Reserves up front only when the caller has checked n; otherwise memory grows by at most 1
    // MiB of new data per read.
    if (size_checked) out.reserve(static_cast<std::size_t>(n));
    std::size_t done = 0;
    while (done < n) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, kChunk));
      out.resize(done + want);
      const ssize_t got = ::read(fd_, out.data() + done, want);
      if (got < 0) {
        out.resize(done);
        // A signal interrupted the read before data arrived, so the same range is tried again.
        if (errno == EINTR) continue;
        return errors::last_os_error();
      }
      if (got == 0) return errors::fail(short_read());
      done += static_cast<std::size_t>(got);
      out.resize(done);
    }
  } catch (const std::bad_alloc&) {
    return errors::fail("cannot allocate {} bytes", n);
  }
  return {};
}

}  // namespace fenwyn_tts::weights
