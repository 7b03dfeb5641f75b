// The weight store interface, prefix views, the in-memory store and the recording store.
#include "tensor/weights.h"

#include <cmath>

namespace tensor {

// Looks up named tensors and checks them against the shape the caller expects. A view pairs a
// shared store with a dotted prefix and forwards each request under the full key, so nested
// modules can ask by short names. One store answers from maps in memory; another invents
// repeatable random values for any key and logs each request under a mutex. Quantised matrices go
// through separate q8 calls, which the base interface answers as absent.
errors::Error missing_weight_error(std::string_view key, const Shape& expected) {
  return errors::Error::format("cannot find tensor {} (expected shape {})", key,
                               shape_string(expected));
}

errors::Error weight_shape_error(std::string_view key, const Shape& expected, const Shape& actual) {
  return errors::Error::format("tensor {} has shape {}, expected {}", key, shape_string(actual),
                               shape_string(expected));
}

bool WeightStore::contains_q8(const std::string&) const { return false; }

// The default for stores without q8 data: it reports the key as missing, in agreement with
// contains_q8.
Result<Q8Matrix> WeightStore::get_q8(const std::string& key, const Shape& shape) const {
  return std::unexpected(missing_weight_error(key, shape));
}

// ---- views ----

WeightView::WeightView(std::shared_ptr<const WeightStore> store, std::string prefix)
    : store_(std::move(store)), prefix_(std::move(prefix)) {}

// The new view shares the store and extends the prefix: a view at "a" gives "a.b" for the segment
// "b".
WeightView WeightView::sub(std::string_view segment) const {
  return WeightView(store_, key(segment));
}

WeightView WeightView::sub(std::size_t index) const { return sub(std::to_string(index)); }

std::string WeightView::key(std::string_view name) const {
  // At the root there is no prefix, and joining would put a stray dot in front of the name.
  if (prefix_.empty()) return std::string(name);
  std::string k;
  k.reserve(prefix_.size() + 1 + name.size());
  k.append(prefix_).append(".").append(name);
  return k;
}

Result<Tensor> WeightView::get(const Shape& shape, std::string_view name) const {
  return store_->get(key(name), shape);
}

bool WeightView::contains(std::string_view name) const { return store_->contains(key(name)); }

bool WeightView::contains_q8(std::string_view name) const { return store_->contains_q8(key(name)); }

Result<Q8Matrix> WeightView::get_q8(const Shape& shape, std::string_view name) const {
  return store_->get_q8(key(name), shape);
}

// ---- in memory ----

void MemoryWeightStore::insert(std::string key, Tensor value) {
  // Inserting an existing key replaces its value. Tensors and q8 matrices live in separate maps,
  // so one key can be present in both.
  tensors_.insert_or_assign(std::move(key), std::move(value));
}

void MemoryWeightStore::insert_q8(std::string key, Q8Matrix value) {
  q8_.insert_or_assign(std::move(key), std::move(value));
}

Result<Tensor> MemoryWeightStore::get(const std::string& key, const Shape& shape) const {
  auto it = tensors_.find(key);
  if (it == tensors_.end()) return std::unexpected(missing_weight_error(key, shape));
  // The shape must match exactly: a stored {1, 4} is not accepted for {4}.
  if (it->second.shape() != shape) {
    return std::unexpected(weight_shape_error(key, shape, it->second.shape()));
  }
  return it->second;
}

bool MemoryWeightStore::contains(const std::string& key) const { return tensors_.contains(key); }

bool MemoryWeightStore::contains_q8(const std::string& key) const { return q8_.contains(key); }

Result<Q8Matrix> MemoryWeightStore::get_q8(const std::string& key, const Shape& shape) const {
  auto it = q8_.find(key);
  if (it == q8_.end()) return std::unexpected(missing_weight_error(key, shape));
  if (it->second.shape() != shape) {
    return std::unexpected(weight_shape_error(key, shape, it->second.shape()));
  }
  return it->second;
}

// Lists the plain tensors only; keys present just in q8_ do not appear.
std::vector<std::string> MemoryWeightStore::keys() const {
  std::vector<std::string> out;
  out.reserve(tensors_.size());
  for (const auto& [k, v] : tensors_) out.push_back(k);
  return out;
}

// ---- recording ----

namespace {

std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;
  // Taking bytes as unsigned char keeps characters above 0x7f from being sign-extended, which
  // would make the hash depend on the platform's char type.
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// splitmix64: a small generator whose sequence is fixed by its seed on every platform.
std::uint64_t next_random(std::uint64_t& state) {
  // Only this addition changes the state; the mixing below works on the copy z.
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

}  // namespace

RecordingWeightStore::RecordingWeightStore() : RecordingWeightStore(Options{}) {}

RecordingWeightStore::RecordingWeightStore(Options options) : options_(std::move(options)) {}

// Logs the request, then fills a tensor from a generator seeded by the options, key and shape.
// Equal requests give equal values whatever the call order or thread, since the generator state is
// local. The contains option is not consulted here.
Result<Tensor> RecordingWeightStore::get(const std::string& key, const Shape& shape) const {
  const std::size_t n = TRY(element_count(shape));
  {
    // The lock covers only the log, so threads can generate values side by side. The entry stays
    // in the log even if a later step fails.
    std::lock_guard lock(mutex_);
    try {
      requests_.push_back({key, shape});
    } catch (const std::bad_alloc&) {
      return errors::fail("cannot record the request for {}", key);
    }
  }
  float amplitude = 1.0f;
  if (options_.amplitude) {
    amplitude = options_.amplitude(key, shape);
  } else if (shape.size() >= 2 && shape.back() > 0) {
    // Scales by the last dimension so that products over wide rows do not grow with the width: a
    // {64, 256} shape gives 1/16. Shapes of rank below 2 keep amplitude 1.
    amplitude = 1.0f / std::sqrt(static_cast<float>(shape.back()));
  }
  std::vector<float> values;
  try {
    values.resize(n);
  } catch (const std::bad_alloc&) {
    return errors::fail("cannot allocate tensor {} of shape {}", key, shape_string(shape));
  }
  std::uint64_t state = options_.seed ^ fnv1a(key) ^ (fnv1a(shape_string(shape)) << 1);
  for (float& v : values) {
    // 24 random bits to a uniform value in [-1, 1).
    const float u = static_cast<float>(next_random(state) >> 40) * (1.0f / 8388608.0f) - 1.0f;
    v = u * amplitude;
  }
  return Tensor::from_vector(std::move(values), shape);
}

bool RecordingWeightStore::contains(const std::string& key) const {
  // With no callback set, every key counts as present.
  return !options_.contains || options_.contains(key);
}

std::vector<RecordingWeightStore::Request> RecordingWeightStore::requests() const {
  // Returns a copy made under the lock, so the caller can read it while other threads keep
  // requesting.
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace tensor
