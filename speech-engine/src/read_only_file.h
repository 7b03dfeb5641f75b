// A file opened for reading by descriptor, with the exact-length reads the safetensors readers
// need: interrupted reads are retried, a file that ends early is the I/O error "failed to fill
// whole buffer", and a length that comes from the file itself is never allocated blindly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "errors/error.h"

namespace fenwyn_tts::weights {

class ReadOnlyFile {
 public:
  // Fails with the system error, without a message of its own.
  static errors::Result<ReadOnlyFile> open(const std::filesystem::path& path);

  ReadOnlyFile(ReadOnlyFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ReadOnlyFile& operator=(ReadOnlyFile&&) = delete;
  ~ReadOnlyFile();

  int fd() const { return fd_; }
  // The size of a regular file; nothing for pipes and devices, which have none to check against.
  errors::Result<std::optional<std::uint64_t>> regular_size() const;
  errors::Status seek(std::uint64_t offset) const;
  // Reads exactly `n` bytes into `out`. With `size_checked` (the caller made sure the file holds
  // them) the buffer is allocated at once; otherwise it grows with what actually arrives.
  errors::Status read_exact(std::uint64_t n, bool size_checked,
                            std::vector<unsigned char>& out) const;

 private:
  explicit ReadOnlyFile(int fd) : fd_(fd) {}
  int fd_;
};

// The error of a read past the end of a file.
errors::Error short_read();

}  // namespace fenwyn_tts::weights
