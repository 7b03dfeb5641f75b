// The engine's own safetensors reader: the header into a table, single tensors into arrays.
#include <bit>
#include <limits>
#include <new>

#include "read_only_file.h"
#include "weights.h"

namespace fenwyn_tts::weights {

// Reads the 8-byte length, then that many bytes of JSON, and keeps the path, the table and the
// position where the data starts. The descriptor is closed on return; read_bytes opens the path
// again, so the file must not change in between.
errors::Result<SafetensorsFile> SafetensorsFile::open(const std::filesystem::path& path) {
  auto fd = ReadOnlyFile::open(path);
  if (!fd)
    return errors::fail(
        std::move(fd).error().context(fmt::format("cannot open {}", path.string())));
  const auto size = TRY(fd->regular_size());

  std::vector<unsigned char> buffer;
  TRYV(fd->read_exact(8, true, buffer));
  const std::uint64_t n = load_le64(buffer.data());
  // The length comes from the file, so it is bounded before anything of that size is read.
  if (n > kMaxHeaderLength) {
    return errors::fail("the header of {} is {} bytes long, more than the {} allowed",
                        path.string(), n, kMaxHeaderLength);
  }
  // Testing for fewer than 8 bytes first keeps the subtraction from wrapping. A file of 20 bytes
  // leaves room for a header of at most 12. Without a known size, read_exact has to notice the
  // early end itself.
  if (size && (*size < 8 || n > *size - 8)) return errors::fail(short_read());
  TRYV(fd->read_exact(n, size.has_value(), buffer));

  const std::string_view json(reinterpret_cast<const char*>(buffer.data()), buffer.size());
  auto tensors = TRY(parse_header(json, path.string()));
  return SafetensorsFile(path, std::move(tensors), 8 + n);
}

const TensorInfo* SafetensorsFile::find(std::string_view name) const {
  const auto it = tensors_.find(name);
  return it == tensors_.end() ? nullptr : &it->second;
}

// Both offsets count from the start of the data section, not of the file, and `end` is exclusive;
// equal offsets give an empty result.
errors::Result<std::vector<unsigned char>> SafetensorsFile::read_bytes(std::uint64_t begin,
                                                                       std::uint64_t end) const {
  if (end < begin) {
    return errors::fail("data range [{}, {}) of {} ends before it begins", begin, end,
                        path_.string());
  }
  const ReadOnlyFile fd = TRY(ReadOnlyFile::open(path_));
  const auto size = TRY(fd.regular_size());
  // Guards the addition below, which would otherwise wrap to a small position inside the file.
  if (begin > std::numeric_limits<std::uint64_t>::max() - data_start_) {
    return errors::fail(short_read());
  }
  const std::uint64_t first = data_start_ + begin;
  // Overflow-checked: the range must lie inside the file before a byte is allocated.
  if (size && (first > *size || end - begin > *size - first)) return errors::fail(short_read());
  TRYV(fd.seek(first));
  std::vector<unsigned char> out;
  TRYV(fd.read_exact(end - begin, size.has_value(), out));
  return out;
}

errors::Result<std::vector<unsigned char>> SafetensorsFile::read_entry(
    std::string_view name, const TensorInfo& info) const {
  // Tested here as well as in read_bytes so that the message can name the tensor.
  if (info.data_offsets.second < info.data_offsets.first) {
    return errors::fail("tensor {} in {} has data offsets [{}, {}] that end before they begin",
                        name, path_.string(), info.data_offsets.first, info.data_offsets.second);
  }
  return read_bytes(info.data_offsets.first, info.data_offsets.second);
}

// Widens F32, F16 and BF16 to float. The number of values follows from the byte range, not from
// the shape: 12 bytes give 3 values of F32 or 6 of F16.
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
  // The values take up to twice the memory of the raw bytes, which are still held, so running out
  // here becomes an error instead of an exception.
  try {
    out.shape = info->shape;
    out.values.resize(bytes.size() / element);
  } catch (const std::bad_alloc&) {
    return errors::fail("cannot allocate {} values for tensor {}", bytes.size() / element, name);
  }
  const unsigned char* p = bytes.data();
  if (element == 4) {
    // Values are loaded from bytes rather than through a float pointer, so the buffer's alignment
    // does not matter.
    for (float& v : out.values) v = std::bit_cast<float>(load_le32(p)), p += 4;
  } else if (info->dtype == "F16") {
    for (float& v : out.values) v = f16_to_f32(load_le16(p)), p += 2;
  } else {
    for (float& v : out.values) v = bf16_to_f32(load_le16(p)), p += 2;
  }
  return out;
}

// The integer counterpart of read_f32; I32 is widened, so callers handle a single type.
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
    // The cast to a signed 32-bit value must come before widening: the bytes FF FF FF FF become
    // -1, not 4294967295.
    for (std::int64_t& v : out) v = static_cast<std::int32_t>(load_le32(p)), p += 4;
  }
  return out;
}

}  // namespace fenwyn_tts::weights
