#include "weights.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <limits>
#include <new>
#include <optional>
#include <set>

#include "loader.h"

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

// ---- Mapped checkpoints ----------------------------------------------------------------------

errors::Result<std::shared_ptr<const Mapping>> Mapping::map(const std::filesystem::path& path) {
  // The descriptor closes on return; the mapping stays valid without it.
  const Fd fd = TRY(open_read(path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errors::last_os_error();
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > std::numeric_limits<std::size_t>::max()) {
    return errors::fail("the file is too large to map ({} bytes)", size);
  }
  // At least one byte, also for an empty file; only [0, size) is ever read.
  const std::size_t length = std::max<std::size_t>(static_cast<std::size_t>(size), 1);
  void* address = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (address == MAP_FAILED) return errors::last_os_error();
  try {
    return std::shared_ptr<const Mapping>(
        new Mapping(path, address, static_cast<std::size_t>(size), length));
  } catch (const std::bad_alloc&) {
    ::munmap(address, length);
    return errors::fail("out of memory while mapping {}", path.string());
  }
}

Mapping::~Mapping() { ::munmap(address_, length_); }

// ---- The store --------------------------------------------------------------------------------

const CheckpointStore::Entry* CheckpointStore::find(std::string_view key) const {
  const auto it = entries_.find(std::string(key));
  return it == entries_.end() ? nullptr : &it->second;
}

bool CheckpointStore::contains(const std::string& key) const { return entries_.contains(key); }

std::vector<std::string> CheckpointStore::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) out.push_back(key);
  std::sort(out.begin(), out.end());
  return out;
}

errors::Result<tensor::Tensor> CheckpointStore::get(const std::string& key,
                                                    const tensor::Shape& shape) const {
  const auto it = entries_.find(key);
  if (it == entries_.end()) return errors::fail(tensor::missing_weight_error(key, shape));
  const Entry& e = it->second;
  if (e.shape != shape) return errors::fail(tensor::weight_shape_error(key, shape, e.shape));
  const std::shared_ptr<const Mapping>& mapping = mappings_[e.file];
  // The range was validated against the file when the store was built.
  const char* data = mapping->bytes().data() + e.begin;
  const auto size = static_cast<std::size_t>(e.end - e.begin);
  if (e.dtype == tensor::DType::F32 && std::endian::native == std::endian::little &&
      reinterpret_cast<std::uintptr_t>(data) % alignof(float) == 0) {
    return tensor::Tensor::wrap_external(reinterpret_cast<const float*>(data), shape, mapping);
  }
  return tensor::Tensor::from_le_bytes(
      std::span<const std::byte>(reinterpret_cast<const std::byte*>(data), size), e.dtype, shape);
}

// ---- Loading ----------------------------------------------------------------------------------

namespace {

bool starts_with_tovu(std::string_view name) { return name.starts_with("tovu."); }

std::optional<tensor::DType> store_dtype(Dtype dtype) {
  switch (dtype) {
    case Dtype::F32: return tensor::DType::F32;
    case Dtype::F16: return tensor::DType::F16;
    case Dtype::BF16: return tensor::DType::BF16;
    default: return std::nullopt;
  }
}

std::string quoted_list(const std::vector<std::filesystem::path>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{:?}", paths[i].string());
  }
  return out + "]";
}

}  // namespace

std::optional<std::string> flow_lm_key(std::string_view name) {
  if (name.starts_with("flow.w_s_t.") || name == "num_ema_updates" ||
      name == "condition_provider.conditioners.speaker_wavs.learnt_padding" ||
      name == "condition_provider.conditioners.transcript_in_segment.learnt_padding") {
    return std::nullopt;
  }
  std::string renamed(name);
  if (name == "fuser.padding_value") {
    renamed = "bos_before_voice";
  } else if (name == "condition_provider.conditioners.speaker_wavs.output_proj.weight") {
    renamed = "speaker_proj_weight";
  } else if (name == "condition_provider.conditioners.transcript_in_segment.embed.weight") {
    renamed = "conditioner.embed.weight";
  }
  renamed = zorv::replace_all(renamed, ".self_attn.in_proj_weight", ".self_attn.in_proj.weight");
  return zorv::remap_key("flow_lm." + renamed);
}

errors::Result<Weights> load(const WeightFiles& files) {
  std::set<std::string, std::less<>> tovu_names;
  if (files.tovu) {
    const SafetensorsFile codec = TRY(SafetensorsFile::open(*files.tovu));
    for (const auto& [name, info] : codec.tensors()) {
      if (starts_with_tovu(name)) tovu_names.insert(name);
    }
    if (tovu_names.empty()) {
      return errors::fail(
          "{} has no tovu.* tensors: only Tovu weights as a TTSModel holds them are supported by "
          "this binary",
          files.tovu->string());
    }
  }
  if (!files.full) {
    if (!files.flow_lm) {
      return errors::fail(
          "No weights_path specified for the TTSModel, the model would be uninitialized");
    }
    const SafetensorsFile flow = TRY(SafetensorsFile::open(*files.flow_lm));
    for (const auto& [name, info] : flow.tensors()) {
      if (name.starts_with("flow_lm.") || starts_with_tovu(name)) {
        return errors::fail(
            "{} is not a flow LM checkpoint: it has a tensor {}, use it as the config's "
            "weights_path",
            files.flow_lm->string(), name);
      }
    }
  }

  std::vector<std::filesystem::path> paths;
  paths.push_back(files.full ? *files.full : *files.flow_lm);
  if (files.tovu) paths.push_back(*files.tovu);
  const bool flow_lm_checkpoint = !files.full;

  try {
    auto store = std::make_shared<CheckpointStore>();
    for (std::size_t f = 0; f < paths.size(); ++f) {
      const auto fail_file = [&](errors::Error e) {
        return errors::fail(std::move(e)
                                .context(paths[f].string())
                                .context(fmt::format("cannot load the weights in {}",
                                                     quoted_list(paths))));
      };
      auto mapping = Mapping::map(paths[f]);
      if (!mapping) return fail_file(std::move(mapping).error());
      auto header = validate_file((*mapping)->bytes());
      if (!header) return fail_file(std::move(header).error());
      store->mappings_.push_back(std::move(*mapping));

      for (ValidatedTensor& t : header->tensors) {
        std::optional<std::string> key;
        if (starts_with_tovu(t.name)) {
          if (files.tovu && !tovu_names.contains(t.name)) continue;
          key = zorv::remap_key(t.name);
        } else if (flow_lm_checkpoint) {
          key = flow_lm_key(t.name);
        } else {
          key = zorv::remap_key(t.name);
        }
        if (!key) continue;
        if (*key == "flow_lm.bos_before_voice") {
          *key = "flow_lm.condition_provider.conditioners.speaker_wavs.sink";
        }
        const auto dtype = store_dtype(t.dtype);
        if (!dtype) continue;
        store->entries_.insert_or_assign(
            std::move(*key), CheckpointStore::Entry{*dtype, std::move(t.shape), f,
                                                    header->data_start + t.begin,
                                                    header->data_start + t.end});
      }
    }
    return Weights(std::move(store));
  } catch (const std::bad_alloc&) {
    return errors::fail("out of memory while loading the weights in {}", quoted_list(paths));
  }
}

}  // namespace fenwyn_tts::weights
