// safetensors files: the engine's own reader of single tensors (voice-state files, checkpoint
// checks) and the weight store that serves a model's checkpoints to the loaders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "safetensors_header.h"

namespace fenwyn_tts::weights {

// A tensor read as 32-bit floats, with a copy of its shape.
struct F32Tensor {
  std::vector<float> values;
  std::vector<std::size_t> shape;
};

// The header of one safetensors file. Holds no open file and no data: every read opens the file
// again by its path, so the value is valid as long as the file does not change.
class SafetensorsFile {
 public:
  // Reads and checks the header: "cannot open {path}" over the system error; a file that ends
  // early gives "failed to fill whole buffer"; a header that is not JSON "{path} is not a
  // safetensors file"; a malformed entry "bad entry {name} in {path}". The header length is
  // checked against the file's size before anything is allocated.
  static errors::Result<SafetensorsFile> open(const std::filesystem::path& path);

  // Bytes [begin, end) of the data section. A range that ends before it begins is refused; one that
  // runs past the end of the file fails as a short read, before anything is allocated.
  errors::Result<std::vector<unsigned char>> read_bytes(std::uint64_t begin,
                                                        std::uint64_t end) const;
  // The named tensor as 32-bit floats from "F32", "F16" (widened exactly) or "BF16". The value
  // count is the byte count divided by the element size, rounded down; the shape is not checked.
  errors::Result<F32Tensor> read_f32(std::string_view name) const;
  // The named tensor as 64-bit integers from "I64" or "I32" (sign-extended).
  errors::Result<std::vector<std::int64_t>> read_i64(std::string_view name) const;

  const std::filesystem::path& path() const { return path_; }
  // Every entry but "__metadata__".
  const TensorTable& tensors() const { return tensors_; }
  const TensorInfo* find(std::string_view name) const;
  // 8 + N: the file offset of the data section.
  std::uint64_t data_start() const { return data_start_; }

 private:
  SafetensorsFile(std::filesystem::path path, TensorTable tensors, std::uint64_t data_start)
      : path_(std::move(path)), tensors_(std::move(tensors)), data_start_(data_start) {}
  errors::Result<std::vector<unsigned char>> read_entry(std::string_view name,
                                                        const TensorInfo& info) const;

  std::filesystem::path path_;
  TensorTable tensors_;
  std::uint64_t data_start_;
};

}  // namespace fenwyn_tts::weights
