#include "weights.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <limits>
#include <new>
#include <optional>

namespace fenwyn_tts::weights {

namespace {

// An owned file descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

errors::Result<Fd> open_read(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::last_os_error();
  return Fd(fd);
}

errors::Error short_read() {
  return errors::Error::io(errors::IoKind::UnexpectedEof, "failed to fill whole buffer");
}

// The file's size when it is a regular file; other files (pipes, devices) have none to check
// against.
errors::Result<std::optional<std::uint64_t>> regular_size(const Fd& fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errors::last_os_error();
  if (!S_ISREG(st.st_mode)) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>{static_cast<std::uint64_t>(st.st_size)};
}

// Reads exactly `n` bytes into `out`, retrying interrupted reads. When the size was checked
// beforehand the buffer is allocated at once; otherwise it grows with what actually arrives, so a
// length announced by the file never becomes an allocation by itself.
errors::Status read_exact(const Fd& fd, std::uint64_t n, bool size_known,
                          std::vector<unsigned char>& out) {
  constexpr std::uint64_t kChunk = 1 << 20;
  if (n > std::numeric_limits<std::size_t>::max()) return errors::fail(short_read());
  try {
    out.clear();
    if (size_known) out.reserve(static_cast<std::size_t>(n));
    std::size_t done = 0;
    while (done < n) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, kChunk));
      out.resize(done + want);
      const ssize_t got = ::read(fd.get(), out.data() + done, want);
      if (got < 0) {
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

}  // namespace

errors::Result<SafetensorsFile> SafetensorsFile::open(const std::filesystem::path& path) {
  auto fd = open_read(path);
  if (!fd)
    return errors::fail(
        std::move(fd).error().context(fmt::format("cannot open {}", path.string())));
  const auto size = TRY(regular_size(*fd));

  std::vector<unsigned char> buffer;
  TRYV(read_exact(*fd, 8, true, buffer));
  const std::uint64_t n = load_le64(buffer.data());
  if (n > kMaxHeaderLength) {
    return errors::fail("the header of {} is {} bytes long, more than the {} allowed",
                        path.string(), n, kMaxHeaderLength);
  }
  if (size && (*size < 8 || n > *size - 8)) return errors::fail(short_read());
  TRYV(read_exact(*fd, n, size.has_value(), buffer));

  const std::string_view json(reinterpret_cast<const char*>(buffer.data()), buffer.size());
  auto tensors = TRY(parse_header(json, path.string()));
  return SafetensorsFile(path, std::move(tensors), 8 + n);
}

const TensorInfo* SafetensorsFile::find(std::string_view name) const {
  const auto it = tensors_.find(name);
  return it == tensors_.end() ? nullptr : &it->second;
}

errors::Result<std::vector<unsigned char>> SafetensorsFile::read_bytes(std::uint64_t begin,
                                                                       std::uint64_t end) const {
  if (end < begin) {
    return errors::fail("data range [{}, {}) of {} ends before it begins", begin, end,
                        path_.string());
  }
  const Fd fd = TRY(open_read(path_));
  const auto size = TRY(regular_size(fd));
  const std::uint64_t max_offset = std::numeric_limits<off_t>::max();
  if (data_start_ > max_offset || begin > max_offset - data_start_)
    return errors::fail(short_read());
  const std::uint64_t first = data_start_ + begin;
  // Overflow-checked: the range must lie inside the file before a byte is allocated.
  if (size && (first > *size || end - begin > *size - first)) return errors::fail(short_read());
  if (::lseek(fd.get(), static_cast<off_t>(first), SEEK_SET) < 0) return errors::last_os_error();
  std::vector<unsigned char> out;
  TRYV(read_exact(fd, end - begin, size.has_value(), out));
  return out;
}

errors::Result<std::vector<unsigned char>> SafetensorsFile::read_entry(
    std::string_view name, const TensorInfo& info) const {
  if (info.data_offsets.second < info.data_offsets.first) {
    return errors::fail("tensor {} in {} has data offsets [{}, {}] that end before they begin",
                        name, path_.string(), info.data_offsets.first, info.data_offsets.second);
  }
  return read_bytes(info.data_offsets.first, info.data_offsets.second);
}

errors::Result<F32Tensor> SafetensorsFile::read_f32(std::string_view name) const {
  const TensorInfo* info = find(name);
  if (!info) return errors::fail("no tensor {}", name);
  std::size_t element = 0;
  if (info->dtype == "F32") {
    element = 4;
  } else if (info->dtype == "F16" || info->dtype == "BF16") {
    element = 2;
  } else {
    return errors::fail("unsupported dtype {}, expected a float", info->dtype);
  }
  const auto bytes = TRY(read_entry(name, *info));
  F32Tensor out;
  try {
    out.shape = info->shape;
    out.values.resize(bytes.size() / element);
  } catch (const std::bad_alloc&) {
    return errors::fail("cannot allocate {} values for tensor {}", bytes.size() / element, name);
  }
  const unsigned char* p = bytes.data();
  if (element == 4) {
    for (float& v : out.values) v = std::bit_cast<float>(load_le32(p)), p += 4;
  } else if (info->dtype == "F16") {
    for (float& v : out.values) v = f16_to_f32(load_le16(p)), p += 2;
  } else {
    for (float& v : out.values) v = bf16_to_f32(load_le16(p)), p += 2;
  }
  return out;
}

errors::Result<std::vector<std::int64_t>> SafetensorsFile::read_i64(std::string_view name) const {
  const TensorInfo* info = find(name);
  if (!info) return errors::fail("no tensor {}", name);
  std::size_t element = 0;
  if (info->dtype == "I64") {
    element = 8;
  } else if (info->dtype == "I32") {
    element = 4;
  } else {
    return errors::fail("tensor {} has dtype {}, expected an integer", name, info->dtype);
  }
  const auto bytes = TRY(read_entry(name, *info));
  std::vector<std::int64_t> out;
  try {
    out.resize(bytes.size() / element);
  } catch (const std::bad_alloc&) {
    return errors::fail("cannot allocate {} values for tensor {}", bytes.size() / element, name);
  }
  const unsigned char* p = bytes.data();
  if (element == 8) {
    for (std::int64_t& v : out) v = static_cast<std::int64_t>(load_le64(p)), p += 8;
  } else {
    for (std::int64_t& v : out) v = static_cast<std::int32_t>(load_le32(p)), p += 4;
  }
  return out;
}

}  // namespace fenwyn_tts::weights
