/*
 * Collects named tensors and string metadata in memory and turns them into safetensors bytes,
 * either as one vector or written straight to a file. The add calls only store their arguments;
 * checking waits until output is requested, when layout() validates and sorts the entries.
 * header() computes the byte ranges from that order and emit() streams the values in the same
 * order, so the two agree as long as no entry is added in between. emit() is generic over its
 * sink, which lets serialize() and write() share one encoding.
 */
#include "safetensors_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <new>
#include <set>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "fdio/fdio.h"
#include "safetensors_header.h"

namespace fenwyn_tts::weights {

namespace {

std::string shape_text(const std::vector<std::size_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

Dtype dtype_of(const std::variant<std::vector<float>, std::vector<std::int64_t>>& values) {
  return std::holds_alternative<std::vector<float>>(values) ? Dtype::F32 : Dtype::I64;
}

std::size_t count_of(const std::variant<std::vector<float>, std::vector<std::int64_t>>& values) {
  return std::visit([](const auto& v) { return v.size(); }, values);
}

// JSON text of a string; names and metadata must be valid UTF-8 to be written at all.
errors::Result<std::string> quoted(const std::string& text, std::string_view what) {
  // dump() throws on invalid UTF-8, which becomes an ordinary failure here; std::bad_alloc is not
  // caught and passes on to header().
  try {
    return nlohmann::json(text).dump();
  } catch (const nlohmann::json::exception&) {
    return errors::fail("{} {:?} is not valid UTF-8", what, text);
  }
}

void store_le64(unsigned char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Writes to a descriptor through a buffer, retrying interrupted and partial writes.
class FdSink {
 public:
  // Reserving the full size up front means that later inserts never reallocate, since the buffer
  // never holds more than kSize bytes.
  explicit FdSink(int fd) : fd_(fd) { buffer_.reserve(kSize); }
  errors::Status operator()(const unsigned char* data, std::size_t n) {
    if (buffer_.size() + n > kSize) TRYV(flush());
    // Large blocks skip the buffer. Order is kept because the buffer is empty by now: with n >=
    // kSize, any buffered byte would have pushed the sum past kSize and caused the flush above.
    if (n >= kSize) return fdio::write_all(fd_, {data, n});
    buffer_.insert(buffer_.end(), data, data + n);
    return {};
  }
  // Must be called once after the last write, because there is no destructor to send out what is
  // still buffered.
  errors::Status flush() {
    TRYV(fdio::write_all(fd_, buffer_));
    buffer_.clear();
    return {};
  }

 private:
  static constexpr std::size_t kSize = 1 << 20;
  int fd_;
  std::vector<unsigned char> buffer_;
};

}  // namespace

void SafetensorsWriter::add_f32(std::string name, std::vector<std::size_t> shape,
                                std::vector<float> values) {
  entries_.push_back({std::move(name), std::move(shape), std::move(values)});
}

void SafetensorsWriter::add_i64(std::string name, std::vector<std::size_t> shape,
                                std::vector<std::int64_t> values) {
  entries_.push_back({std::move(name), std::move(shape), std::move(values)});
}

void SafetensorsWriter::add_metadata(std::string key, std::string value) {
  // A repeated key replaces the earlier value, unlike a repeated tensor name, which layout()
  // rejects.
  metadata_.insert_or_assign(std::move(key), std::move(value));
}

// The returned pointers refer into entries_, so they hold only until the next add call, which may
// reallocate the vector.
errors::Result<std::vector<const SafetensorsWriter::Entry*>> SafetensorsWriter::layout() const {
  std::vector<const Entry*> order;
  std::set<std::string_view> names;
  for (const Entry& e : entries_) {
    if (e.name == "__metadata__") return errors::fail("a tensor cannot be named __metadata__");
    if (!names.insert(e.name).second) return errors::fail("tensor {} is added twice", e.name);
    std::size_t count = 1;
    for (std::size_t d : e.shape) {
      // Keeps count * 8 within size_t, so the byte size of either element type cannot overflow
      // later. Testing d first avoids dividing by zero; a zero dimension makes the count 0, and a
      // shape without dimensions leaves it at 1, a single value.
      if (d != 0 && count > SIZE_MAX / 8 / d) {
        return errors::fail("the shape {} of tensor {} is too large", shape_text(e.shape), e.name);
      }
      count *= d;
    }
    if (count != count_of(e.values)) {
      return errors::fail("tensor {} has {} values, but its shape {} holds {}", e.name,
                          count_of(e.values), shape_text(e.shape), count);
    }
    order.push_back(&e);
  }
  // Widest dtype first (the format's order, descending), then by name, byte by byte.
  std::sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) {
    const auto da = static_cast<int>(dtype_of(a->values));
    const auto db = static_cast<int>(dtype_of(b->values));
    if (da != db) return da > db;
    return a->name < b->name;
  });
  return order;
}

errors::Result<std::string> SafetensorsWriter::header() const {
  const auto order = TRY(layout());
  std::string out = "{";
  try {
    if (!metadata_.empty()) {
      out += "\"__metadata__\":{";
      bool first = true;
      for (const auto& [key, value] : metadata_) {
        if (!first) out += ',';
        first = false;
        out += TRY(quoted(key, "metadata key"));
        out += ':';
        out += TRY(quoted(value, "metadata value"));
      }
      out += '}';
    }
    std::uint64_t offset = 0;
    for (const Entry* e : order) {
      // Anything beyond the opening brace means that metadata or an earlier tensor precedes this
      // one and needs a comma.
      if (out.size() > 1) out += ',';
      const Dtype dtype = dtype_of(e->values);
      const std::uint64_t bytes = count_of(e->values) * dtype_size(dtype);
      out += TRY(quoted(e->name, "tensor name"));
      out += fmt::format(R"(:{{"dtype":"{}","shape":[{}],"data_offsets":[{},{}]}})",
                         dtype_name(dtype), fmt::join(e->shape, ","), offset, offset + bytes);
      offset += bytes;
      // Stops building a header that is already too long; the check after the loop then fails,
      // reporting the length reached so far.
      if (out.size() > kMaxHeaderLength) break;
    }
    out += '}';
    // A length of 61 gets 3 blanks and 64 gets none. With the 8 length bytes in front, the data
    // section therefore starts at a multiple of 8 in the file.
    out.append((8 - out.size() % 8) % 8, ' ');
  } catch (const std::bad_alloc&) {
    return errors::fail("out of memory while writing the header");
  }
  if (out.size() > kMaxHeaderLength) {
    return errors::fail("the header would be {} bytes long, more than the {} allowed", out.size(),
                        kMaxHeaderLength);
  }
  return out;
}

template <typename Sink>
errors::Status SafetensorsWriter::emit(Sink&& sink) const {
  const std::string head = TRY(header());
  const auto order = TRY(layout());
  unsigned char length[8];
  store_le64(length, head.size());
  TRYV(sink(length, 8));
  TRYV(sink(reinterpret_cast<const unsigned char*>(head.data()), head.size()));
  // Values go out little-endian, a block at a time.
  unsigned char block[8 * 4096];
  for (const Entry* e : order) {
    TRYV(std::visit(
        [&](const auto& values) -> errors::Status {
          using T = typename std::decay_t<decltype(values)>::value_type;
          using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
          std::size_t fill = 0;
          for (const T& v : values) {
            // Shifting the raw bits gives the same bytes on any host and keeps NaN payloads
            // intact.
            const auto bits = std::bit_cast<Bits>(v);
            for (std::size_t i = 0; i < sizeof(T); ++i) {
              block[fill++] = static_cast<unsigned char>(bits >> (8 * i));
            }
            // The block size is a multiple of both element sizes, so fill lands on it exactly,
            // after 8192 floats or 4096 integers.
            if (fill == sizeof block) {
              TRYV(sink(block, fill));
              fill = 0;
            }
          }
          if (fill > 0) TRYV(sink(block, fill));
          return {};
        },
        e->values));
  }
  return {};
}

errors::Result<std::vector<unsigned char>> SafetensorsWriter::serialize() const {
  std::vector<unsigned char> out;
  try {
    TRYV(emit([&](const unsigned char* data, std::size_t n) -> errors::Status {
      out.insert(out.end(), data, data + n);
      return {};
    }));
  } catch (const std::bad_alloc&) {
    return errors::fail("out of memory while writing a safetensors file");
  }
  return out;
}

errors::Status SafetensorsWriter::write(const std::filesystem::path& path) const {
  const auto context = [&](errors::Error e) {
    return errors::fail(std::move(e).context(fmt::format("cannot write {}", path.string())));
  };
  // Check everything before the file is touched.
  if (auto checked = header(); !checked) return context(std::move(checked).error());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return context(errors::Error::from_errno(errno));
  errors::Status status;
  try {
    // Built inside the try because reserving its buffer can throw, and the descriptor must still
    // reach close() below.
    FdSink sink(fd);
    status = emit(sink);
    if (status) status = sink.flush();
  } catch (const std::bad_alloc&) {
    status = errors::fail("out of memory while writing a safetensors file");
  }
  // A failing close() counts as a failed write, but it does not replace an earlier error, which is
  // the real cause.
  if (::close(fd) != 0 && status) status = errors::last_os_error();
  if (!status) return context(std::move(status).error());
  return {};
}

}  // namespace fenwyn_tts::weights
