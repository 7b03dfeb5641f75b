// libFuzzer target for the safetensors readers: the strict checkpoint validation over the whole
// input, and the engine's own reader over the same bytes as a file, reading every tensor it
// lists. Any crash, sanitizer report, oversized allocation or broken invariant is a finding.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "safetensors_header.h"
#include "weights.h"

using namespace fenwyn_tts::weights;

namespace {

// One in-memory file, rewritten for every input and opened by path like any other.
const std::string& input_path(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("safetensors_fuzz", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
    std::perror("memfd");
    std::abort();
  }
  return path;
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto strict = validate_file(bytes);

  auto file = SafetensorsFile::open(input_path(data, size));
  if (strict) {
    // Whatever the strict reading accepts, the lenient one accepts with the same entries, and
    // every tensor of a float or integer kind reads back with as many values as its shape holds.
    check(file.has_value(), "strict accepts but the own reader refuses");
    check(file->data_start() == strict->data_start, "data start differs");
    check(file->tensors().size() == strict->tensors.size(), "tensor count differs");
    for (const ValidatedTensor& t : strict->tensors) {
      const TensorInfo* info = file->find(t.name);
      check(info && info->shape == t.shape && info->data_offsets.first == t.begin &&
                info->data_offsets.second == t.end,
            "entry differs");
      std::size_t count = 1;
      for (std::size_t d : t.shape) count *= d;
      if (t.dtype == Dtype::F32 || t.dtype == Dtype::F16 || t.dtype == Dtype::BF16) {
        auto values = file->read_f32(t.name);
        check(values && values->values.size() == count, "float read");
      } else if (t.dtype == Dtype::I64 || t.dtype == Dtype::I32) {
        auto values = file->read_i64(t.name);
        check(values && values->size() == count, "integer read");
      }
    }
  }
  if (file) {
    for (const auto& [name, info] : file->tensors()) {
      (void)file->read_f32(name);
      (void)file->read_i64(name);
      (void)file->read_bytes(info.data_offsets.first, info.data_offsets.second);
    }
  }
  return 0;
}
