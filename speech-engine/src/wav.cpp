#include "wav.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace fenwyn_tts {

using errors::Error;
using errors::IoKind;
using errors::Result;
using errors::Status;

// ---- WavSinkBox: the general byte-sink behaviour built on write ----

Status WavSinkBox::write_all(Bytes bytes) {
  while (!bytes.empty()) {
    Result<std::size_t> n = write(bytes);
    if (!n) {
      if (n.error().io_kind() == IoKind::Interrupted) continue;
      return std::unexpected(std::move(n).error());
    }
    if (*n == 0)
      return std::unexpected(Error::io(IoKind::WriteZero, "failed to write whole buffer"));
    bytes = bytes.subspan(std::min(*n, bytes.size()));
  }
  return {};
}

// ---- FileSink ----

FileSink::FileSink(int fd, std::uint64_t origin) : fd_(fd), origin_(origin) {}

FileSink::~FileSink() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> FileSink::write(Bytes bytes) {
  // A single write is capped like the kernel caps it, so the count fits ssize_t.
  const std::size_t len = std::min<std::size_t>(bytes.size(), 0x7ffff000);
  for (;;) {
    ssize_t n;
    if (position_) {
      n = ::pwrite(fd_, bytes.data(), len, static_cast<off_t>(*position_));
    } else {
      n = ::write(fd_, bytes.data(), len);
    }
    if (n >= 0) {
      if (position_) *position_ += static_cast<std::uint64_t>(n);
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) return errors::last_os_error();
  }
}

Status FileSink::flush() { return {}; }

bool FileSink::rewind() {
  // Writing at a position does not work for a descriptor opened for appending: every write
  // would land at the end.
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || (flags & O_APPEND) != 0) return false;
  if (::lseek(fd_, 0, SEEK_CUR) < 0) return false;
  position_ = origin_;
  return true;
}

// ---- StdoutWriter ----

namespace {

// Writes to descriptor 1 with the stream lock held by the caller.
Result<std::size_t> write_stdout_locked(Bytes bytes) {
  if (std::fflush(stdout) != 0) return errors::last_os_error();
  const std::size_t len = std::min<std::size_t>(bytes.size(), 0x7ffff000);
  for (;;) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), len);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return errors::last_os_error();
  }
}

struct StdoutLock {
  StdoutLock() { ::flockfile(stdout); }
  ~StdoutLock() { ::funlockfile(stdout); }
  StdoutLock(const StdoutLock&) = delete;
  StdoutLock& operator=(const StdoutLock&) = delete;
};

}  // namespace

Result<std::size_t> StdoutWriter::write(Bytes bytes) {
  StdoutLock lock;
  return write_stdout_locked(bytes);
}

Status StdoutWriter::write_all(Bytes bytes) {
  StdoutLock lock;
  while (!bytes.empty()) {
    const std::size_t n = TRY(write_stdout_locked(bytes));
    if (n == 0)
      return std::unexpected(Error::io(IoKind::WriteZero, "failed to write whole buffer"));
    bytes = bytes.subspan(n);
  }
  return {};
}

Status StdoutWriter::flush() {
  if (std::fflush(stdout) != 0) return errors::last_os_error();
  return {};
}

// ---- open_output ----

Result<OutputSink> open_output(std::string_view path) {
  if (path == "-") {
    const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return errors::last_os_error();
    // A regular file (or anything else that reports a position) can have its header patched,
    // unless it was opened for appending: then every write lands at the end.
    const off_t position = ::lseek(fd, 0, SEEK_CUR);
    const int flags = ::fcntl(fd, F_GETFL);
    if (position >= 0 && flags >= 0 && (flags & O_APPEND) == 0) {
      return OutputSink{std::make_unique<FileSink>(fd, static_cast<std::uint64_t>(position)), true};
    }
    ::close(fd);
    return OutputSink{box_wav_sink(Unseekable<StdoutWriter>(StdoutWriter{})), false};
  }
  const std::string context = fmt::format("cannot create {}", path);
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(
        Error::io(IoKind::InvalidInput, "file name contained an unexpected NUL byte")
            .context(context));
  }
  const std::string owned(path);
  int fd;
  do {
    fd = ::open(owned.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(Error::from_errno(errno).context(context));
  return OutputSink{std::make_unique<FileSink>(fd, 0), true};
}

// ---- the writer's pieces ----

double first_chunk_length_seconds() {
  const char* value = std::getenv("FIRST_CHUNK_LENGTH_SECONDS");
  if (value == nullptr) return 0.0;
  std::string_view text(value);
  // A leading '+' is accepted, as by the usual decimal syntax; from_chars does not take it.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  double seconds = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (end != text.data() + text.size()) return 0.0;
  // Decimal text out of range still is a number: infinity or zero, as strtod rounds it.
  if (ec == std::errc::result_out_of_range) return std::strtod(std::string(text).c_str(), nullptr);
  if (ec != std::errc()) return 0.0;
  return seconds;
}

std::uint64_t first_chunk_threshold_bytes(double seconds, std::uint32_t sample_rate) {
  const double frames = seconds * static_cast<double>(sample_rate);
  if (!(frames > 0.0)) return 0;  // negative, zero or NaN
  if (frames >= 9223372036854775808.0) return UINT64_MAX;
  return 2 * static_cast<std::uint64_t>(frames);
}

std::array<std::uint8_t, WAV_HEADER_SIZE> wav_header(std::uint32_t sample_rate,
                                                     std::uint64_t data_size) {
  const auto data = static_cast<std::uint32_t>(std::min(data_size, MAX_DATA_SIZE));
  std::array<std::uint8_t, WAV_HEADER_SIZE> h{};
  std::size_t at = 0;
  auto tag = [&](const char(&t)[5]) {
    std::memcpy(h.data() + at, t, 4);
    at += 4;
  };
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) h[at++] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  auto u16 = [&](std::uint16_t v) {
    h[at++] = static_cast<std::uint8_t>(v);
    h[at++] = static_cast<std::uint8_t>(v >> 8);
  };
  tag("RIFF");
  u32(data + 36);
  tag("WAVE");
  tag("fmt ");
  u32(16);
  u16(1);  // integer PCM
  u16(1);  // mono
  u32(sample_rate);
  u32(sample_rate * 2);  // byte rate (wraps like the 32-bit field it fills)
  u16(2);                // block align
  u16(16);               // bits per sample
  tag("data");
  u32(data);
  return h;
}

namespace {

std::int16_t to_pcm16(float x) {
  const float clamped = x != x ? 0.0f : std::min(std::max(x, -1.0f), 1.0f);
  return static_cast<std::int16_t>(clamped * 32767.0f);
}

// Four lanes: SSE2 on x86-64 and NEON on Arm, written with the compilers' vector extension.
using F32x4 = float __attribute__((vector_size(16)));
using I32x4 = std::int32_t __attribute__((vector_size(16)));
using I16x4 = std::int16_t __attribute__((vector_size(8)));

void to_pcm16_x4(const float* src, std::uint8_t* dst) {
  F32x4 x;
  std::memcpy(&x, src, sizeof x);
  // NaN fails both comparisons, then the self-comparison, and becomes 0.
  x = x > 1.0f ? 1.0f : x;
  x = x < -1.0f ? -1.0f : x;
  x = x == x ? x : 0.0f;
  const I16x4 v = __builtin_convertvector(__builtin_convertvector(x * 32767.0f, I32x4), I16x4);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(dst, &v, sizeof v);
  } else {
    for (int k = 0; k < 4; ++k) {
      const auto u = static_cast<std::uint16_t>(v[k]);
      dst[2 * k] = static_cast<std::uint8_t>(u);
      dst[2 * k + 1] = static_cast<std::uint8_t>(u >> 8);
    }
  }
}

}  // namespace

void append_pcm16(std::span<const float> samples, std::vector<std::uint8_t>& out) {
  const std::size_t base = out.size();
  out.resize(base + 2 * samples.size());
  std::uint8_t* dst = out.data() + base;
  const float* src = samples.data();
  const std::size_t n = samples.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    to_pcm16_x4(src + i, dst + 2 * i);
    to_pcm16_x4(src + i + 4, dst + 2 * i + 8);
  }
  for (; i < n; ++i) {
    const auto u = static_cast<std::uint16_t>(to_pcm16(src[i]));
    dst[2 * i] = static_cast<std::uint8_t>(u);
    dst[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
  }
}

namespace detail {
errors::Error out_of_memory() { return Error::io(IoKind::OutOfMemory, "out of memory"); }
}  // namespace detail

}  // namespace fenwyn_tts
