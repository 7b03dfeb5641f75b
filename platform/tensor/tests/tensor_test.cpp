// The tensor handle: construction, views, copies, concatenation and in-place writes.
#include "tensor/tensor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "random_tensors.h"

namespace tensor {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::random_tensor;
using testing::values;

// Exercises the tensor handle on small tensors, mostly filled with 0, 1, 2 and so on, so that a
// value tells which storage position it came from. Tensors are built from vectors, raw bytes or
// outside memory, then viewed, joined or written, and values() reads the result back in logical
// row-major order. Handles and views can share one storage, so a write through one is seen by the
// others; the tests check where sharing holds and where a copy is made. Bad arguments must come
// back as errors, some with their exact text.
std::vector<float> iota(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
  return v;
}

TEST(Construction, ZerosAndVectorsOfAnyShape) {
  struct Case {
    Shape shape;
    std::size_t numel;
  };
  // An empty shape is a scalar with one element, the product of no sizes, while a single 0
  // anywhere makes the count 0.
  for (const Case& c : {Case{{}, 1}, Case{{0}, 0}, Case{{2, 0, 3}, 0}, Case{{2, 3}, 6}}) {
    Tensor z = Tensor::zeros(c.shape).value();
    EXPECT_EQ(z.shape(), c.shape);
    EXPECT_EQ(z.numel(), c.numel);
    EXPECT_EQ(values(z), std::vector<float>(c.numel, 0.0f));
    Tensor v = Tensor::from_vector(iota(c.numel), c.shape).value();
    EXPECT_EQ(values(v), iota(c.numel));
  }
  // A default-made tensor is empty, unlike zeros({}), which holds one element.
  EXPECT_EQ(Tensor().numel(), 0u);
  // A taken-over vector is writable storage like any other.
  Tensor t = Tensor::from_vector(iota(4), {2, 2}).value();
  // Replaces one row, starting at position 1 of dimension 0, so only the values 2 and 3 change.
  ASSERT_TRUE(t.write_slice(0, 1, Tensor::zeros({1, 2}).value()));
  EXPECT_EQ(values(t), (std::vector<float>{0, 1, 0, 0}));
}

TEST(Construction, RefusesWrongCountsAndOverflowingShapes) {
  auto wrong = Tensor::from_vector({1, 2, 3}, {2, 2});
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().message(), HasSubstr("[2, 2] from 3 values"));
  // Multiplying this by 4 or by 3 exceeds size_t and would wrap to a wrong count, so the product
  // has to be checked before anything is allocated.
  const std::size_t big = std::numeric_limits<std::size_t>::max() / 2;
  EXPECT_FALSE(Tensor::zeros({big, 4}));
  EXPECT_FALSE(Tensor::zeros({0, big, 4}));  // strides would overflow even without elements
  EXPECT_FALSE(element_count({big, 3}));
  EXPECT_EQ(element_count({}).value(), 1u);
}

TEST(Construction, FromLittleEndianBytes) {
  // The copy keeps the byte order of the machine, so it yields little-endian input only on a
  // little-endian host.
  auto bytes = [](std::vector<std::uint16_t> v) {
    std::vector<std::byte> b(v.size() * 2);
    std::memcpy(b.data(), v.data(), b.size());
    return b;
  };
  // Half floats have 5 exponent bits with bias 15 and 10 fraction bits. 0x3C00 is 1, 0x0001 is the
  // smallest subnormal, 2^-24, and 0x7C00 is infinity. 0x3555 has exponent 13 and fraction 341, so
  // it is (1 + 341 / 1024) / 4, or 0.33325195.
  auto f16 = bytes({0x3C00, 0xC000, 0x0001, 0x7C00, 0x0000, 0x8000, 0x3555});
  EXPECT_THAT(values(Tensor::from_le_bytes(f16, DType::F16, {7}).value()),
              ElementsAre(1.0f, -2.0f, 5.9604645e-08f, std::numeric_limits<float>::infinity(), 0.0f,
                          -0.0f, 0.33325195f));
  // These are the upper 16 bits of a 32-bit float: 0x3F80 widens to 0x3F800000, which is 1, and
  // 0xC040 to 0xC0400000, which is -3.
  auto bf16 = bytes({0x3F80, 0xC040});
  EXPECT_THAT(values(Tensor::from_le_bytes(bf16, DType::BF16, {2}).value()),
              ElementsAre(1.0f, -3.0f));
  // Starting at offset 1 means the data cannot be read through a float pointer; the bytes have to
  // be copied. Three floats would need 12 bytes and only 8 are there, so the last check must fail.
  std::vector<std::byte> f32(9);  // unaligned start, two floats
  const float two[2] = {1.5f, -2.25f};
  std::memcpy(f32.data() + 1, two, 8);
  EXPECT_THAT(values(Tensor::from_le_bytes(std::span(f32).subspan(1), DType::F32, {2}).value()),
              ElementsAre(1.5f, -2.25f));
  EXPECT_FALSE(Tensor::from_le_bytes(std::span(f32).subspan(1), DType::F32, {3}));
}

TEST(Construction, ExternalMemoryIsSharedAndReadOnly) {
  auto owner = std::make_shared<std::vector<float>>(iota(6));
  Tensor t = Tensor::wrap_external(owner->data(), {2, 3}, owner).value();
  EXPECT_EQ(values(t), iota(6));
  EXPECT_FALSE(t.is_writable());
  auto w = t.write_slice(0, 0, Tensor::zeros({1, 3}).value());
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error().message(), HasSubstr("read-only"));
}

TEST(Views, NarrowSelectTransposeShareStorage) {
  Tensor t = Tensor::from_vector(iota(24), {2, 3, 4}).value();
  // The arguments are dimension, start and length: columns 1 and 2 of each row of 4, hence 1, 2,
  // then 5, 6.
  Tensor n = t.narrow(2, 1, 2).value();
  EXPECT_TRUE(n.shares_storage_with(t));
  EXPECT_EQ(n.shape(), (Shape{2, 3, 2}));
  EXPECT_EQ(values(n), (std::vector<float>{1, 2, 5, 6, 9, 10, 13, 14, 17, 18, 21, 22}));
  // Picks index 2 of dimension 1 and drops that dimension. Row 2 starts at 8 in the first block
  // and at 12 + 8 = 20 in the second.
  Tensor s = t.select(1, 2).value();
  EXPECT_EQ(values(s), (std::vector<float>{8, 9, 10, 11, 20, 21, 22, 23}));
  Tensor tr = t.transpose(0, 2).value();
  EXPECT_EQ(tr.shape(), (Shape{4, 3, 2}));
  EXPECT_FALSE(tr.is_contiguous());
  for (std::size_t a = 0; a < 4; ++a)
    for (std::size_t b = 0; b < 3; ++b)
      for (std::size_t c = 0; c < 2; ++c)
        EXPECT_EQ(tr.at({a, b, c}).value(), t.at({c, b, a}).value());
  // A start equal to the size is allowed when the length is 0. In the next test a start of 4 in a
  // dimension of 3 fails even with no length.
  EXPECT_EQ(t.narrow(-1, 4, 0).value().numel(), 0u);
}

TEST(Views, OutOfRangeArgumentsAreErrors) {
  Tensor t = Tensor::zeros({2, 3}).value();
  // The start is valid but 2 + 2 runs past the size of 3, so start and length have to be checked
  // together.
  EXPECT_FALSE(t.narrow(1, 2, 2));
  EXPECT_FALSE(t.narrow(1, 4, 0));
  EXPECT_FALSE(t.narrow(2, 0, 1));
  EXPECT_FALSE(t.narrow(-3, 0, 1));
  EXPECT_FALSE(t.select(0, 2));
  EXPECT_FALSE(t.transpose(0, 2));
  // Only a dimension of size 1 can be removed, and this one has size 3.
  EXPECT_FALSE(t.squeeze(1));
  EXPECT_FALSE(t.unsqueeze(4));
  EXPECT_FALSE(t.at({2, 0}));
  // An element needs one index per dimension; a shorter list is refused and not taken as a row.
  EXPECT_FALSE(t.at({0}));
  EXPECT_FALSE(t.reshape({4, 2}));
  auto d = t.dim(5);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "dimension 5 is out of range for a tensor of shape [2, 3]");
  EXPECT_EQ(t.dim(-1).value(), 3u);
  auto [rows, cols] = t.dims<2>().value();
  // Packs both sizes into one number, so swapped rows and columns would give 32.
  EXPECT_EQ(rows * 10 + cols, 23u);
  auto rank = t.dims<3>();
  ASSERT_FALSE(rank);
  EXPECT_EQ(rank.error().message(), "expected a tensor of rank 3, got shape [2, 3]");
}

TEST(Views, ReshapeUnsqueezeSqueeze) {
  Tensor t = Tensor::from_vector(iota(6), {2, 3}).value();
  Tensor r = t.reshape({3, 1, 2}).value();
  EXPECT_TRUE(r.shares_storage_with(t));
  EXPECT_EQ(values(r), iota(6));
  // A transposed tensor is copied into row-major order of the transposed shape.
  Tensor tr = t.transpose(0, 1).value().reshape({6}).value();
  EXPECT_FALSE(tr.shares_storage_with(t));
  EXPECT_EQ(values(tr), (std::vector<float>{0, 3, 1, 4, 2, 5}));
  EXPECT_EQ(t.unsqueeze(1).value().shape(), (Shape{2, 1, 3}));
  // A negative position counts in the result, which has one more dimension, so -1 adds the new one
  // after the last.
  EXPECT_EQ(t.unsqueeze(-1).value().shape(), (Shape{2, 3, 1}));
  EXPECT_EQ(t.unsqueeze(0).value().squeeze(0).value().shape(), (Shape{2, 3}));
}

TEST(Views, BroadcastStretchesSizeOneDimensions) {
  Tensor t = Tensor::from_vector({1, 2, 3}, {3, 1}).value();
  // Adds a leading dimension of 2 and stretches the last from 1 to 2, so each value appears twice
  // in a row and the whole sequence repeats.
  Tensor b = t.broadcast_as({2, 3, 2}).value();
  EXPECT_EQ(values(b), (std::vector<float>{1, 1, 2, 2, 3, 3, 1, 1, 2, 2, 3, 3}));
  // A size of 3 cannot become 2. The next check refuses a target with fewer dimensions than the
  // source, even though the element count matches.
  EXPECT_FALSE(t.broadcast_as({2, 2}));
  EXPECT_FALSE(t.broadcast_as({3}));
  Tensor c = b.contiguous().value();
  EXPECT_TRUE(c.is_contiguous());
  EXPECT_EQ(values(c), values(b));
}

TEST(Layout, ConcatenationMatchesNaiveLoops) {
  Tensor a = random_tensor({2, 3, 4}, 1);
  Tensor b = random_tensor({2, 5, 4}, 2);
  // A part of size 0 is allowed in the middle and must not shift what follows: position 3 of the
  // result is position 0 of b.
  Tensor e = Tensor::zeros({2, 0, 4}).value();
  Tensor c = cat({a, e, b}, 1).value();
  ASSERT_EQ(c.shape(), (Shape{2, 8, 4}));
  for (std::size_t i = 0; i < 2; ++i)
    for (std::size_t j = 0; j < 8; ++j)
      for (std::size_t k = 0; k < 4; ++k) {
        const float want = j < 3 ? a.at({i, j, k}).value() : b.at({i, j - 3, k}).value();
        EXPECT_EQ(c.at({i, j, k}).value(), want);
      }
  // Along the last dimension with strided parts.
  Tensor at = a.transpose(1, 2).value();  // (2, 4, 3)
  Tensor d = cat({at, at}, -1).value();
  // The joined dimension is 3 + 3 wide, so index 4 is index 1 of the second part: at(1, 2, 1),
  // which is a(1, 1, 2) before the transpose.
  EXPECT_EQ(d.at({1, 2, 4}).value(), a.at({1, 1, 2}).value());
  // The sizes outside the joined dimension must agree, and here dimension 1 is 3 against 5.
  EXPECT_FALSE(cat({a, b}, 2));
  EXPECT_FALSE(cat(std::span<const Tensor>{}, 0));
}

TEST(Layout, WriteSliceWritesInPlaceSeenByEveryHandle) {
  Tensor buf = Tensor::zeros({1, 6, 2, 3}).value();
  // Copying a handle does not copy the data, which is what makes the writes below visible through
  // alias.
  Tensor alias = buf;
  Tensor k = random_tensor({1, 2, 2, 3}, 3);
  ASSERT_TRUE(buf.write_slice(1, 3, k));
  EXPECT_EQ(values(alias.narrow(1, 3, 2).value()), values(k));
  EXPECT_EQ(values(alias.narrow(1, 0, 3).value()), std::vector<float>(18, 0.0f));
  // A write past the end fails and writes nothing.
  const auto before = values(buf);
  // Two positions from 5 would end at 7 in a dimension of 6. The range must be checked before the
  // first element is copied, or the buffer would be left half written.
  auto past = buf.write_slice(1, 5, k);
  ASSERT_FALSE(past);
  EXPECT_THAT(past.error().message(), HasSubstr("cannot write positions 5..7 of dimension 1"));
  EXPECT_EQ(values(buf), before);
  EXPECT_FALSE(buf.write_slice(1, 0, random_tensor({1, 2, 3, 3}, 4)));
  // A strided source, and a source that overlaps the destination.
  Tensor src = random_tensor({1, 2, 3, 2}, 5).transpose(2, 3).value();
  ASSERT_TRUE(buf.write_slice(1, 0, src));
  EXPECT_EQ(values(buf.narrow(1, 0, 2).value()), values(src));
  // Positions 0 and 1 are copied to 1 and 2, so position 1 is both read and overwritten. A simple
  // forward copy would replace it before it was read and put position 0 into both places.
  ASSERT_TRUE(buf.write_slice(1, 1, buf.narrow(1, 0, 2).value()));
  EXPECT_EQ(values(buf.narrow(1, 1, 2).value()), values(src));
}

TEST(Layout, SelectRowsByIndex) {
  Tensor table = Tensor::from_vector(iota(8), {4, 2}).value();
  // Indices may repeat and come in any order, and rows are returned in the order asked for.
  const std::int64_t ids[] = {3, 0, 3};
  EXPECT_EQ(values(table.select_rows(ids).value()), (std::vector<float>{6, 7, 0, 1, 6, 7}));
  EXPECT_EQ(table.select_rows({}).value().shape(), (Shape{0, 2}));
  // The valid indices are 0 to 3. Negative ones do not count from the end here, unlike negative
  // dimensions.
  const std::int64_t bad[] = {4};
  const std::int64_t negative[] = {-1};
  EXPECT_FALSE(table.select_rows(bad));
  EXPECT_FALSE(table.select_rows(negative));
}

}  // namespace
}  // namespace tensor
