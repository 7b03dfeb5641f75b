// safetensors files: the engine's own reader of single tensors (voice-state files, checkpoint
// checks) and the weight store that serves a model's checkpoints to the loaders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "errors/error.h"
#include "safetensors_header.h"
#include "tensor/weights.h"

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

// ---- Weight loading --------------------------------------------------------------------------

// The checkpoint files of one model, as local paths.
struct WeightFiles {
  // A whole model: flow LM tensors under "flow_lm.", codec tensors under "tovu.".
  std::optional<std::filesystem::path> full = std::nullopt;
  // The flow LM alone, its names without the "flow_lm." prefix.
  std::optional<std::filesystem::path> flow_lm = std::nullopt;
  // The codec, its tensor names beginning with "tovu.".
  std::optional<std::filesystem::path> tovu = std::nullopt;
};

// One checkpoint file mapped read-only for the life of the store.
class Mapping {
 public:
  static errors::Result<std::shared_ptr<const Mapping>> map(const std::filesystem::path& path);
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping();

  const std::filesystem::path& path() const { return path_; }
  // The file's bytes (its size when it was mapped; the mapping itself is at least one byte).
  std::string_view bytes() const { return {static_cast<const char*>(address_), size_}; }

 private:
  Mapping(std::filesystem::path path, void* address, std::size_t size, std::size_t length)
      : path_(std::move(path)), address_(address), size_(size), length_(length) {}
  std::filesystem::path path_;
  void* address_;
  std::size_t size_;
  std::size_t length_;
};

// The store behind `Weights`: byte ranges inside mapped checkpoints, converted to tensors only
// when a loader asks. 32-bit data that is suitably aligned is served in place (the tensor keeps
// the mapping alive); other data is converted into a new tensor.
class CheckpointStore final : public tensor::WeightStore {
 public:
  struct Entry {
    tensor::DType dtype;
    tensor::Shape shape;
    std::size_t file;     // index into the mappings
    std::uint64_t begin;  // byte range within the file
    std::uint64_t end;
  };

  errors::Result<tensor::Tensor> get(const std::string& key,
                                     const tensor::Shape& shape) const override;
  bool contains(const std::string& key) const override;

  const Entry* find(std::string_view key) const;
  // Every key, sorted.
  std::vector<std::string> keys() const;
  const std::vector<std::shared_ptr<const Mapping>>& mappings() const { return mappings_; }

 private:
  friend errors::Result<tensor::WeightView> load(const WeightFiles& files);
  std::vector<std::shared_ptr<const Mapping>> mappings_;
  std::unordered_map<std::string, Entry> entries_;
};

// The root view of a weight store: an empty key prefix over the shared store.
using Weights = tensor::WeightView;

// Maps the checkpoint files (the full checkpoint or else the flow-LM checkpoint, then the codec
// checkpoint), validates each one strictly, and stores every F16, BF16 and F32 tensor under the
// name the model's loaders ask for. On failure nothing stays open or mapped.
errors::Result<Weights> load(const WeightFiles& files);

// The store key of a tensor name of a flow-LM checkpoint, or nothing when it is dropped.
std::optional<std::string> flow_lm_key(std::string_view name);

}  // namespace fenwyn_tts::weights
