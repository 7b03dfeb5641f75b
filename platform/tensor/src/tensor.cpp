// The tensor handle: storage, construction, views and layout operations.
#include "tensor/tensor.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "access.h"
#include "strided.h"
#include "tensor/pool.h"

namespace tensor {

namespace {

// Tensors here are handles: a shared storage block plus an offset, a shape and per-dimension
// strides counted in elements. Construction either fills fresh aligned memory, adopts a vector or
// wraps outside memory. Layout operations such as narrow, transpose and broadcast_as return a new
// handle on the same storage, changing only offset, shape and strides. Operations that need packed
// data go through copy_to_contiguous, while cat builds its result by calling write_slice on an
// uninitialised tensor. Shapes are passed through element_count before memory is sized from them,
// because the private constructor multiplies dimensions without checking.
constexpr std::size_t kAlignment = 64;

// Copies below this many elements stay on the calling thread.
constexpr std::size_t kParallelCopyRows = 64;

// Returns storage whose floats are uninitialised, so the caller has to write every element before
// it is read.
Result<std::shared_ptr<Storage>> allocate(std::size_t count) {
  // Leaves room for the rounding below as well: with this bound neither the multiplication by the
  // float size nor the addition of kAlignment - 1 can wrap.
  if (count > (SIZE_MAX - kAlignment) / sizeof(float)) {
    return errors::fail("cannot allocate a tensor of {} elements", count);
  }
  std::size_t bytes = count * sizeof(float);
  // aligned_alloc wants a size that is a multiple of the alignment. For 17 floats, 68 bytes round
  // up to 128.
  bytes = (bytes + kAlignment - 1) / kAlignment * kAlignment;
  // A count of zero still gets one 64-byte block, so an empty tensor has a non-null data pointer
  // and a null result below can only mean failure.
  if (bytes == 0) bytes = kAlignment;
  void* p = std::aligned_alloc(kAlignment, bytes);
  if (p == nullptr) return errors::fail("cannot allocate a tensor of {} elements", count);
  try {
    auto s = std::make_shared<Storage>();
    s->data = static_cast<float*>(p);
    s->size = count;
    s->owned = true;
    s->writable = true;
    return s;
  } catch (const std::bad_alloc&) {
    // make_shared is the call that can throw here, and at that point no Storage owns p yet, so it
    // has to be released by hand.
    std::free(p);
    return errors::fail("cannot allocate a tensor of {} elements", count);
  }
}

// Widens a 16-bit float by moving its fields into 32-bit positions. Every half value is exactly
// representable as a float, so nothing is rounded.
float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  std::uint32_t exponent = (h >> 10) & 0x1fu;
  std::uint32_t mantissa = h & 0x3ffu;
  std::uint32_t bits;
  if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {
      // Subnormal half: normalise into a float exponent.
      int e = -1;
      // Shifts until the implicit leading bit appears at 0x400, counting the shifts in e from -1.
      // A mantissa of 0x200 takes one shift, so e is 0 and the exponent field 112, which is 2^-15.
      // A mantissa of 1 takes ten shifts, giving e = 9, field 103 and 2^-24.
      do {
        ++e;
        mantissa <<= 1;
      } while ((mantissa & 0x400u) == 0);
      bits = sign | (static_cast<std::uint32_t>(127 - 15 - e) << 23) | ((mantissa & 0x3ffu) << 13);
    }
  } else if (exponent == 0x1f) {
    // Infinity has a zero mantissa and NaN a non-zero one; carrying the mantissa over keeps the
    // two apart.
    bits = sign | 0x7f800000u | (mantissa << 13);
  } else {
    // Rebiases the exponent from 15 to 127. For 0x3c00 the field is 15, which becomes 127, so the
    // result is 1.0.
    bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
  }
  return std::bit_cast<float>(bits);
}

// The message gives dim as the caller passed it and an exclusive end: start 2 with length 3 prints
// 2..5.
std::string range_error(const char* what, int dim, std::size_t start, std::size_t length,
                        const Shape& shape) {
  return fmt::format("cannot {} positions {}..{} of dimension {} of a tensor of shape {}", what,
                     start, start + length, dim, shape_string(shape));
}

}  // namespace

// Memory that is not owned belongs to someone else, such as the vector held through owner, and
// must not reach free.
Storage::~Storage() {
  if (owned) std::free(data);
}

// Works from the last dimension outwards, each stride being the product of the sizes to its right:
// {2, 3, 4} gives {12, 4, 1}. A zero dimension makes the strides to its left 0, and a scalar gets
// an empty list.
std::vector<std::size_t> contiguous_strides(const Shape& shape) {
  std::vector<std::size_t> strides(shape.size());
  std::size_t s = 1;
  for (std::size_t d = shape.size(); d-- > 0;) {
    strides[d] = s;
    s *= shape[d];
  }
  return strides;
}

// Packs src into dst in row-major order. The caller provides room for src.numel() floats that do
// not overlap the source, since rows may be copied with memcpy. A source that is already packed
// collapses to one row and becomes a single memcpy.
void copy_to_contiguous(const Tensor& src, float* dst) {
  if (src.numel() == 0) return;
  const float* base = src.data();
  StridedWalk<1> walk(src.shape(), {&src.strides()});
  auto copy_rows = [&](std::size_t begin, std::size_t end) {
    // Each block of rows finds its own place in dst from begin, so blocks can run in any order on
    // different threads and write disjoint ranges.
    float* out = dst + begin * walk.run;
    walk.for_rows(begin, end,
                  [&](const std::array<std::size_t, 1>& off, std::size_t run,
                      const std::array<std::size_t, 1>& inner) {
                    const float* in = base + off[0];
                    if (inner[0] == 1) {
                      std::memcpy(out, in, run * sizeof(float));
                    } else {
                      // Also serves an inner stride of 0, where a broadcast dimension repeats one
                      // element across the row.
                      for (std::size_t i = 0; i < run; ++i) out[i] = in[i * inner[0]];
                    }
                    out += run;
                  });
  };
  // Both limits must hold: at least 64 rows and at least 65536 elements. The middle argument of
  // parallel_for is the number of rows that make up about 16384 elements, at least 1: a run of 256
  // gives 64 rows.
  if (walk.rows >= kParallelCopyRows && src.numel() >= (1u << 16)) {
    parallel_for(walk.rows,
                 std::max<std::size_t>(1, (1u << 14) / std::max<std::size_t>(1, walk.run)),
                 copy_rows);
  } else {
    copy_rows(0, walk.rows);
  }
}

// The elements hold garbage until the caller fills them. The strides are computed before shape is
// moved into the constructor.
Result<Tensor> TensorAccess::uninit(Shape shape) {
  const std::size_t n = TRY(element_count(shape));
  auto storage = TRY(allocate(n));
  auto strides = contiguous_strides(shape);
  return Tensor(std::move(storage), 0, std::move(shape), std::move(strides));
}

// Gives write access without looking at the writable flag, so it is meant for tensors just made by
// uninit; write_slice does check the flag.
float* TensorAccess::out(Tensor& t) { return t.storage_->data + t.offset_; }

// The shape is {0}, not {}: an empty shape would be a scalar with one element.
Tensor::Tensor() {
  // All empty tensors share one storage: default-constructed members cost no allocation.
  static const std::shared_ptr<Storage> empty = allocate(0).value();
  storage_ = empty;
  shape_ = {0};
  strides_ = {1};
  numel_ = 0;
}

// Validates nothing: the caller guarantees that shape and strides have equal rank, that every
// reachable offset lies inside the storage and that the product of the sizes fits. An empty shape
// leaves numel_ at 1, a scalar.
Tensor::Tensor(std::shared_ptr<Storage> storage, std::size_t offset, Shape shape,
               std::vector<std::size_t> strides)
    : storage_(std::move(storage)),
      offset_(offset),
      shape_(std::move(shape)),
      strides_(std::move(strides)) {
  numel_ = 1;
  for (std::size_t d : shape_) numel_ *= d;  // checked by every constructor's caller
}

Result<Tensor> Tensor::zeros(Shape shape) { return full(std::move(shape), 0.0f); }

Result<Tensor> Tensor::full(Shape shape, float value) {
  Tensor t = TRY(TensorAccess::uninit(std::move(shape)));
  float* p = TensorAccess::out(t);
  // Negative zero compares equal to 0.0f but has its sign bit set, so it must take the fill path;
  // memset would turn it into positive zero.
  if (value == 0.0f && !std::signbit(value)) {
    std::memset(p, 0, t.numel() * sizeof(float));
  } else {
    std::fill(p, p + t.numel(), value);
  }
  return t;
}

Result<Tensor> Tensor::from_vector(std::vector<float> values, Shape shape) {
  const std::size_t n = TRY(element_count(shape));
  if (n != values.size()) {
    return errors::fail("cannot make a tensor of shape {} from {} values", shape_string(shape),
                        values.size());
  }
  try {
    // The vector becomes the storage: no copy of what may be a whole weight matrix.
    auto owner = std::make_shared<std::vector<float>>(std::move(values));
    auto s = std::make_shared<Storage>();
    // Read the pointer before owner is moved into the storage below; afterwards the local owner is
    // null.
    s->data = owner->data();
    s->size = n;
    s->writable = true;
    s->owner = std::move(owner);
    auto strides = contiguous_strides(shape);
    return Tensor(std::move(s), 0, std::move(shape), std::move(strides));
  } catch (const std::bad_alloc&) {
    return errors::fail("cannot allocate a tensor handle");
  }
}

Result<Tensor> Tensor::from_data(std::span<const float> values, Shape shape) {
  const std::size_t n = TRY(element_count(shape));
  if (n != values.size()) {
    return errors::fail("cannot make a tensor of shape {} from {} values", shape_string(shape),
                        values.size());
  }
  Tensor t = TRY(TensorAccess::uninit(std::move(shape)));
  // An empty span may carry a null pointer, which memcpy does not accept even for zero bytes.
  if (n > 0) std::memcpy(TensorAccess::out(t), values.data(), n * sizeof(float));
  return t;
}

// Makes a handle on the caller's memory without copying. Nothing here can verify the length, so
// data must point at as many floats as shape asks for. The memory has to outlive every view of the
// result, which is what owner is for.
Result<Tensor> Tensor::wrap_external(const float* data, Shape shape,
                                     std::shared_ptr<const void> owner) {
  const std::size_t n = TRY(element_count(shape));
  if (n > 0 && data == nullptr) return errors::fail("cannot wrap a null pointer as a tensor");
  if (reinterpret_cast<std::uintptr_t>(data) % alignof(float) != 0) {
    return errors::fail("cannot wrap unaligned memory as a tensor of shape {}",
                        shape_string(shape));
  }
  try {
    auto s = std::make_shared<Storage>();
    s->data = const_cast<float*>(data);  // never written: the storage is not owned
    s->size = n;
    s->owned = false;
    s->owner = std::move(owner);
    auto strides = contiguous_strides(shape);
    return Tensor(std::move(s), 0, std::move(shape), std::move(strides));
  } catch (const std::bad_alloc&) {
    return errors::fail("cannot allocate a tensor handle");
  }
}

Result<Tensor> Tensor::from_le_bytes(std::span<const std::byte> bytes, DType dtype, Shape shape) {
  static_assert(std::endian::native == std::endian::little, "little-endian hosts only");
  const std::size_t n = TRY(element_count(shape));
  const std::size_t size = dtype == DType::F32 ? 4 : 2;
  // The division comes first so that n * size cannot wrap and match a short buffer by accident.
  if (n > SIZE_MAX / size || bytes.size() != n * size) {
    return errors::fail("cannot make a tensor of shape {} from {} bytes of {}-byte values",
                        shape_string(shape), bytes.size(), size);
  }
  Tensor t = TRY(TensorAccess::uninit(std::move(shape)));
  float* out = TensorAccess::out(t);
  const std::byte* in = bytes.data();
  switch (dtype) {
    case DType::F32:
      if (n > 0) std::memcpy(out, in, n * 4);
      break;
    case DType::F16:
      for (std::size_t i = 0; i < n; ++i) {
        std::uint16_t h;
        // Copying through h avoids reading a 16-bit value from an address that may be odd.
        std::memcpy(&h, in + 2 * i, 2);
        out[i] = half_to_float(h);
      }
      break;
    case DType::BF16:
      for (std::size_t i = 0; i < n; ++i) {
        std::uint16_t h;
        std::memcpy(&h, in + 2 * i, 2);
        // This format is the upper half of a 32-bit float, so a shift is the whole conversion:
        // 0x3f80 becomes 0x3f800000, which is 1.0.
        out[i] = std::bit_cast<float>(static_cast<std::uint32_t>(h) << 16);
      }
      break;
  }
  return t;
}

Result<std::size_t> Tensor::dim(int d) const {
  const std::size_t i = TRY(resolve_dim(d, shape_));
  return shape_[i];
}

errors::Error Tensor::rank_error(std::size_t expected) const {
  return errors::Error::format("expected a tensor of rank {}, got shape {}", expected,
                               shape_string(shape_));
}

// Compares the strides with those of a packed layout, from the last dimension outwards. Shape {2,
// 3} with strides {3, 1} passes; its transpose, {3, 2} with {1, 3}, fails at the last dimension.
// An empty view can also fail, in which case contiguous() makes a copy that moves no elements.
bool Tensor::is_contiguous() const {
  std::size_t expected = 1;
  for (std::size_t d = shape_.size(); d-- > 0;) {
    // The only index in a dimension of size 1 is 0, so its stride has no effect on any address.
    if (shape_[d] == 1) continue;
    if (strides_[d] != expected) return false;
    expected *= shape_[d];
  }
  return true;
}

bool Tensor::is_writable() const { return storage_->writable; }

// Points at the first element of this view. Reading numel() floats straight on from here is valid
// only when is_contiguous() holds; otherwise the strides must be applied.
const float* Tensor::data() const { return storage_->data + offset_; }

bool Tensor::shares_storage_with(const Tensor& other) const { return storage_ == other.storage_; }

Result<std::vector<float>> Tensor::to_vector() const {
  try {
    std::vector<float> out(numel_);
    copy_to_contiguous(*this, out.data());
    return out;
  } catch (const std::bad_alloc&) {
    return errors::fail("cannot allocate {} values", numel_);
  }
}

Result<float> Tensor::at(const std::vector<std::size_t>& index) const {
  if (index.size() != shape_.size()) {
    return errors::fail("an index of {} positions for a tensor of shape {}", index.size(),
                        shape_string(shape_));
  }
  // The offset is the sum of index times stride: {1, 2} in a packed {2, 3} tensor gives 1 * 3 + 2
  // = 5. A scalar takes an empty index and reads offset 0.
  std::size_t off = 0;
  for (std::size_t d = 0; d < index.size(); ++d) {
    if (index[d] >= shape_[d]) {
      return errors::fail("index {} is out of range for dimension {} of a tensor of shape {}",
                          index[d], d, shape_string(shape_));
    }
    off += index[d] * strides_[d];
  }
  return data()[off];
}

Result<Tensor> Tensor::narrow(int dim, std::size_t start, std::size_t length) const {
  const std::size_t d = TRY(resolve_dim(dim, shape_));
  // Comparing length with the space left avoids computing start + length, which could wrap.
  if (start > shape_[d] || length > shape_[d] - start) {
    return errors::fail("{}", range_error("narrow to", dim, start, length, shape_));
  }
  Shape shape = shape_;
  shape[d] = length;
  // An empty slice may start at the very end of the dimension, so its offset stays put instead of
  // moving past the storage.
  const std::size_t off = length == 0 ? offset_ : offset_ + start * strides_[d];
  return Tensor(storage_, off, std::move(shape), strides_);
}

Result<Tensor> Tensor::select(int dim, std::size_t index) const {
  const std::size_t d = TRY(resolve_dim(dim, shape_));
  if (index >= shape_[d]) {
    return errors::fail("index {} is out of range for dimension {} of a tensor of shape {}", index,
                        dim, shape_string(shape_));
  }
  Shape shape = shape_;
  auto strides = strides_;
  // Fixing the index moves the start of the view, after which the dimension can be dropped from
  // shape and strides.
  const std::size_t off = offset_ + index * strides_[d];
  shape.erase(shape.begin() + static_cast<std::ptrdiff_t>(d));
  strides.erase(strides.begin() + static_cast<std::ptrdiff_t>(d));
  return Tensor(storage_, off, std::move(shape), std::move(strides));
}

Result<Tensor> Tensor::transpose(int dim0, int dim1) const {
  const std::size_t a = TRY(resolve_dim(dim0, shape_));
  const std::size_t b = TRY(resolve_dim(dim1, shape_));
  Shape shape = shape_;
  auto strides = strides_;
  // Swapping sizes and strides together keeps every element at its address; only the order in
  // which indices reach it changes.
  std::swap(shape[a], shape[b]);
  std::swap(strides[a], strides[b]);
  return Tensor(storage_, offset_, std::move(shape), std::move(strides));
}

Result<Tensor> Tensor::unsqueeze(int dim) const {
  const int r = static_cast<int>(shape_.size());
  // There are r + 1 places to insert, so negative values count from r + 1: -1 appends after the
  // last dimension.
  const int d = dim < 0 ? dim + r + 1 : dim;
  if (d < 0 || d > r) {
    return errors::fail("cannot insert dimension {} into a tensor of shape {}", dim,
                        shape_string(shape_));
  }
  Shape shape = shape_;
  auto strides = strides_;
  // Any stride would address correctly for size 1; this one matches a packed layout. Inserting at
  // 1 into {2, 3} with strides {3, 1} gives {2, 1, 3} with {3, 3, 1}.
  const std::size_t stride =
      static_cast<std::size_t>(d) < shape_.size() ? strides_[d] * shape_[d] : 1;
  shape.insert(shape.begin() + d, 1);
  strides.insert(strides.begin() + d, stride);
  return Tensor(storage_, offset_, std::move(shape), std::move(strides));
}

Result<Tensor> Tensor::squeeze(int dim) const {
  const std::size_t d = TRY(resolve_dim(dim, shape_));
  if (shape_[d] != 1) {
    return errors::fail("cannot squeeze dimension {} of a tensor of shape {}", dim,
                        shape_string(shape_));
  }
  return select(dim, 0);
}

// Shapes are matched from the last dimension, and repeated dimensions get stride 0 so that every
// index lands on the same element. A {3} tensor with stride 1 viewed as {2, 3} has strides {0, 1}.
Result<Tensor> Tensor::broadcast_as(const Shape& shape) const {
  if (shape.size() < shape_.size()) {
    return errors::fail("cannot broadcast a tensor of shape {} to {}", shape_string(shape_),
                        shape_string(shape));
  }
  TRY(element_count(shape));
  const std::size_t lead = shape.size() - shape_.size();
  std::vector<std::size_t> strides(shape.size(), 0);
  for (std::size_t d = 0; d < shape_.size(); ++d) {
    const std::size_t target = shape[lead + d];
    if (shape_[d] == target) {
      strides[lead + d] = target == 1 ? 0 : strides_[d];
    } else if (shape_[d] == 1) {
      strides[lead + d] = 0;
    } else {
      return errors::fail("cannot broadcast a tensor of shape {} to {}", shape_string(shape_),
                          shape_string(shape));
    }
  }
  return Tensor(storage_, offset_, shape, std::move(strides));
}

Result<Tensor> Tensor::reshape(Shape shape) const {
  const std::size_t n = TRY(element_count(shape));
  if (n != numel_) {
    return errors::fail("cannot reshape a tensor of shape {} to {}", shape_string(shape_),
                        shape_string(shape));
  }
  // Packed data is reused as it is, anything else is copied first. The result may therefore share
  // storage with this tensor or not, and callers cannot rely on either.
  const Tensor base = TRY(contiguous());
  auto strides = contiguous_strides(shape);
  return Tensor(base.storage_, base.offset_, std::move(shape), std::move(strides));
}

Result<Tensor> Tensor::contiguous() const {
  if (is_contiguous()) return *this;
  return copy();
}

Result<Tensor> Tensor::copy() const {
  Tensor t = TRY(TensorAccess::uninit(shape_));
  copy_to_contiguous(*this, TensorAccess::out(t));
  return t;
}

Result<Tensor> Tensor::select_rows(std::span<const std::int64_t> ids) const {
  if (shape_.empty()) return errors::fail("cannot select rows of a scalar");
  const std::size_t rows = shape_[0];
  // All ids are checked before the allocation, so a bad one fails without any copying. Ids may
  // repeat and come in any order: {4, 4, 0} on a {5, 3} tensor gives shape {3, 3}.
  for (std::int64_t id : ids) {
    if (id < 0 || static_cast<std::uint64_t>(id) >= rows) {
      return errors::fail("row index {} is out of range for a tensor of shape {}", id,
                          shape_string(shape_));
    }
  }
  Shape shape = shape_;
  shape[0] = ids.size();
  Tensor out = TRY(TensorAccess::uninit(std::move(shape)));
  float* dst = TensorAccess::out(out);
  // Guards the division when there are no ids.
  const std::size_t row_size = ids.empty() ? 0 : out.numel() / ids.size();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Tensor row = TRY(select(0, static_cast<std::size_t>(ids[i])));
    copy_to_contiguous(row, dst + i * row_size);
  }
  return out;
}

// Copies src into positions start to start + src.shape_[d] of dimension d, through the shared
// storage, so other views of it see the change. All other dimensions must match exactly; nothing
// is broadcast.
Status Tensor::write_slice(int dim, std::size_t start, const Tensor& src) {
  const std::size_t d = TRY(resolve_dim(dim, shape_));
  bool same = src.rank() == rank();
  for (std::size_t i = 0; same && i < rank(); ++i) {
    if (i != d && src.shape_[i] != shape_[i]) same = false;
  }
  if (!same) {
    return errors::fail(
        "cannot write a tensor of shape {} into dimension {} of a tensor of shape {}",
        shape_string(src.shape_), dim, shape_string(shape_));
  }
  const std::size_t length = src.shape_[d];
  if (start > shape_[d] || length > shape_[d] - start) {
    return errors::fail("{}", range_error("write", dim, start, length, shape_));
  }
  // Tested before the empty case, so even a write of no elements into read-only storage is an
  // error.
  if (!is_writable()) return errors::fail("cannot write into read-only tensor storage");
  if (src.numel() == 0) return {};
  // Source and destination may share storage; stage the source when they do.
  Tensor source = src;
  // The test compares whole storages, so regions that do not overlap are staged too. Without the
  // copy, earlier writes could change source elements not yet read.
  if (src.storage_ == storage_) source = TRY(src.copy());
  Tensor target = TRY(narrow(dim, start, length));
  const float* in = source.data();
  float* out = storage_->data + target.offset_;
  // Both operands have the target's shape here, and dimensions are merged only where both are
  // contiguous across them.
  StridedWalk<2> walk(target.shape_, {&target.strides_, &source.strides_});
  walk.for_rows(0, walk.rows,
                [&](const std::array<std::size_t, 2>& off, std::size_t run,
                    const std::array<std::size_t, 2>& inner) {
                  float* o = out + off[0];
                  const float* s = in + off[1];
                  if (inner[0] == 1 && inner[1] == 1) {
                    std::memcpy(o, s, run * sizeof(float));
                  } else {
                    for (std::size_t i = 0; i < run; ++i) o[i * inner[0]] = s[i * inner[1]];
                  }
                });
  return {};
}

// Checks every shape and sums the sizes along d before allocating, then writes the parts one after
// another. Parts of {2, 3} and {4, 3} along 0 give {6, 3}, the second starting at position 2.
// Parts with size 0 along d are accepted, provided the other dimensions match.
Result<Tensor> cat(std::span<const Tensor> parts, int dim) {
  if (parts.empty()) return errors::fail("cannot concatenate no tensors");
  const Shape& first = parts[0].shape();
  const std::size_t d = TRY(resolve_dim(dim, first));
  std::size_t total = 0;
  for (const Tensor& p : parts) {
    bool same = p.rank() == first.size();
    for (std::size_t i = 0; same && i < first.size(); ++i) {
      if (i != d && p.shape()[i] != first[i]) same = false;
    }
    if (!same) {
      return errors::fail("cannot concatenate tensors of shapes {} and {} along dimension {}",
                          shape_string(first), shape_string(p.shape()), dim);
    }
    if (total > SIZE_MAX - p.shape()[d]) return errors::fail("concatenation is too large");
    total += p.shape()[d];
  }
  Shape shape = first;
  shape[d] = total;
  // Every position is written by exactly one part.
  Tensor out = TRY(TensorAccess::uninit(std::move(shape)));
  std::size_t pos = 0;
  for (const Tensor& p : parts) {
    TRYV(out.write_slice(static_cast<int>(d), pos, p));
    pos += p.shape()[d];
  }
  return out;
}

Result<Tensor> cat(std::initializer_list<Tensor> parts, int dim) {
  // The list's array lives until this call returns, long enough for the span over it.
  return cat(std::span<const Tensor>(parts.begin(), parts.size()), dim);
}

}  // namespace tensor
