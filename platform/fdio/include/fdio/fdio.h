// Whole reads and writes on an open file descriptor: interrupted and partial transfers are
// retried, and failures come back as the operating system's error.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace fdio {

// Writes all of `bytes` to `fd`.
errors::Status write_all(int fd, std::string_view bytes);
inline errors::Status write_all(int fd, std::span<const std::uint8_t> bytes) {
  return write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Everything `fd` gives until its end; running out of memory is an OutOfMemory error.
errors::Result<std::string> read_to_end(int fd);

}  // namespace fdio
