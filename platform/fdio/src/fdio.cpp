/*
 * Moves whole buffers through a descriptor by looping over the system calls until the data or the
 * stream ends.
 */
#include "fdio/fdio.h"

#include <unistd.h>

#include <cerrno>
#include <new>

namespace fdio {

errors::Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::last_os_error();
    }
    // A short write leaves the unsent tail in the view, and the next round continues from there.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

errors::Result<std::string> read_to_end(int fd) {
  std::string out;
  try {
    char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n == 0) return out;
      if (n < 0) {
        if (errno == EINTR) continue;
        return errors::last_os_error();
      }
      out.append(buffer, static_cast<std::size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    // Growing the string can throw; the bytes read so far are dropped.
    return std::unexpected(errors::Error::io(errors::IoKind::OutOfMemory));
  }
}

}  // namespace fdio
