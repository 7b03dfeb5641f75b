// The weight store: where loaders read their tensors from, by dotted key and expected shape.
//
// `WeightStore` is the interface that backs are written against: the engine's memory-mapped
// checkpoint store, `MemoryWeightStore` for tests and `RecordingWeightStore` (random values of
// whatever shape is asked for, with a log of the requests) for tools that write checkpoints.
// Loaders take a `WeightView`: a shared store plus a key prefix, extended segment by segment:
//
//   TRY(vb.sub("layers").sub(3).sub("linear1").get({out, in}, "weight"))
//     reads the key "<prefix>.layers.3.linear1.weight" with shape (out, in).
//
// Stores are read-only once built and may be read from several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tensor/q8.h"
#include "tensor/tensor.h"

namespace tensor {

class WeightStore {
 public:
  virtual ~WeightStore() = default;

  // The tensor under `key` with exactly `shape`. A missing key fails with missing_weight_error,
  // another shape with weight_shape_error.
  virtual Result<Tensor> get(const std::string& key, const Shape& shape) const = 0;
  virtual bool contains(const std::string& key) const = 0;

  // An 8-bit weight stored already quantised under `key`, for stores that hold such weights.
  // The default store holds none.
  virtual bool contains_q8(const std::string& key) const;
  virtual Result<Q8Matrix> get_q8(const std::string& key, const Shape& shape) const;
};

// The errors every store reports, so that all backs read alike:
// "cannot find tensor {key} (expected shape {shape})" and
// "tensor {key} has shape {actual}, expected {expected}".
errors::Error missing_weight_error(std::string_view key, const Shape& expected);
errors::Error weight_shape_error(std::string_view key, const Shape& expected, const Shape& actual);

// A key prefix over a shared store. Cheap to copy; extending the prefix makes a new view.
class WeightView {
 public:
  explicit WeightView(std::shared_ptr<const WeightStore> store, std::string prefix = {});

  // The view whose prefix has one more segment ("a.b" + "c" -> "a.b.c").
  WeightView sub(std::string_view segment) const;
  WeightView sub(std::size_t index) const;

  // The full key of a name under this prefix.
  std::string key(std::string_view name) const;
  const std::string& prefix() const { return prefix_; }
  const std::shared_ptr<const WeightStore>& store() const { return store_; }

  Result<Tensor> get(const Shape& shape, std::string_view name) const;
  bool contains(std::string_view name) const;
  bool contains_q8(std::string_view name) const;
  Result<Q8Matrix> get_q8(const Shape& shape, std::string_view name) const;

 private:
  std::shared_ptr<const WeightStore> store_;
  std::string prefix_;
};

// A store in memory, filled by the test or tool that owns it before it is shared.
class MemoryWeightStore final : public WeightStore {
 public:
  void insert(std::string key, Tensor value);
  void insert_q8(std::string key, Q8Matrix value);

  Result<Tensor> get(const std::string& key, const Shape& shape) const override;
  bool contains(const std::string& key) const override;
  bool contains_q8(const std::string& key) const override;
  Result<Q8Matrix> get_q8(const std::string& key, const Shape& shape) const override;

  // Every key of 32-bit tensors, in key order.
  std::vector<std::string> keys() const;

 private:
  std::map<std::string, Tensor, std::less<>> tensors_;
  std::map<std::string, Q8Matrix, std::less<>> q8_;
};

// Answers every request with seeded pseudo-random values of the requested shape and records the
// keys and shapes asked for. The values of a key depend only on the seed, the key and the shape,
// not on the order of requests, so the same model loaded twice sees the same weights.
class RecordingWeightStore final : public WeightStore {
 public:
  struct Request {
    std::string key;
    Shape shape;
    bool operator==(const Request&) const = default;
  };
  struct Options {
    std::uint64_t seed = 0;
    // Which keys `contains` reports as present; every key when empty.
    std::function<bool(std::string_view key)> contains = {};
    // Half-width of the uniform distribution of a key's values; when empty, 1 / sqrt(last
    // dimension) for tensors of rank 2 or more (keeps random layers well scaled) and 1 otherwise.
    std::function<float(std::string_view key, const Shape& shape)> amplitude = {};
  };

  RecordingWeightStore();
  explicit RecordingWeightStore(Options options);

  Result<Tensor> get(const std::string& key, const Shape& shape) const override;
  bool contains(const std::string& key) const override;

  // The requests of `get`, in order, repeats included.
  std::vector<Request> requests() const;

 private:
  Options options_;
  mutable std::mutex mutex_;
  mutable std::vector<Request> requests_;
};

}  // namespace tensor
