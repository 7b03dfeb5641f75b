// The weight store interface: prefix views, the in-memory store and the recording store.
#include "tensor/weights.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "random_tensors.h"

namespace tensor {
namespace {

using ::testing::ElementsAre;
using testing::random_tensor;
using testing::values;

// Reads weights by dotted name through a view that joins its prefix to the requested key and
// passes the full key to a shared store. Two stores stand behind it. The in-memory one returns
// what was inserted and checks the expected shape, while the recording one makes up values for a
// requested key and shape and logs the request, so code that loads weights can run without a file
// and its requests can be read afterwards.
TEST(WeightView, ExtendsThePrefixByDottedSegments) {
  auto store = std::make_shared<MemoryWeightStore>();
  WeightView root(store);
  EXPECT_EQ(root.key("weight"), "weight");
  WeightView v = root.sub("flow_lm").sub("transformer").sub("layers").sub(std::size_t{3});
  EXPECT_EQ(v.prefix(), "flow_lm.transformer.layers.3");
  EXPECT_EQ(v.sub("linear1").key("weight"), "flow_lm.transformer.layers.3.linear1.weight");
  EXPECT_EQ(root.prefix(), "");  // views are values: the root is unchanged
}

TEST(MemoryWeightStore, ReadsByKeyAndShapeWithErrorsNamingBoth) {
  auto store = std::make_shared<MemoryWeightStore>();
  store->insert("a.b.weight", random_tensor({2, 3}, 1));
  WeightView vb = WeightView(store).sub("a").sub("b");
  EXPECT_TRUE(vb.contains("weight"));
  EXPECT_FALSE(vb.contains("bias"));
  Tensor w = vb.get({2, 3}, "weight").value();
  EXPECT_EQ(values(w), values(store->get("a.b.weight", {2, 3}).value()));
  // The element counts agree, 6 each, but the shape must match exactly; the tensor is not
  // reshaped. The message has to carry the full key, not the short name given to the view.
  auto wrong = vb.get({3, 2}, "weight");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "tensor a.b.weight has shape [2, 3], expected [3, 2]");
  auto missing = vb.get({3}, "bias");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "cannot find tensor a.b.bias (expected shape [3])");
  // A weight stored as floats does not count as an 8-bit one: the query says no and the read fails
  // without converting it.
  EXPECT_FALSE(vb.contains_q8("weight"));
  EXPECT_FALSE(vb.get_q8({2, 3}, "weight"));
  EXPECT_THAT(store->keys(), ElementsAre("a.b.weight"));
}

TEST(RecordingWeightStore, AnswersEveryRequestAndLogsIt) {
  auto store = std::make_shared<RecordingWeightStore>(RecordingWeightStore::Options{.seed = 7});
  WeightView vb(store);
  Tensor a = vb.sub("x").get({4, 16}, "weight").value();
  Tensor b = vb.sub("y").get({3}, "bias").value();
  Tensor again = vb.sub("x").get({4, 16}, "weight").value();
  EXPECT_EQ(a.shape(), (Shape{4, 16}));
  EXPECT_EQ(values(a), values(again));                       // same key, same values
  // By default the values are bounded by 1 / sqrt of the last size for the matrix, and by 1 for
  // the vector.
  for (float v : values(a)) EXPECT_LE(std::fabs(v), 0.25f);  // 1 / sqrt(16)
  for (float v : values(b)) EXPECT_LE(std::fabs(v), 1.0f);
  EXPECT_TRUE(vb.contains("anything"));
  // The log keeps the order of requests and repeats a key asked for twice. The contains call just
  // above leaves no entry.
  EXPECT_THAT(store->requests(), ElementsAre(RecordingWeightStore::Request{"x.weight", {4, 16}},
                                             RecordingWeightStore::Request{"y.bias", {3}},
                                             RecordingWeightStore::Request{"x.weight", {4, 16}}));
  // Another seed gives other values; the order of requests does not matter.
  RecordingWeightStore other({.seed = 8});
  EXPECT_NE(values(other.get("x.weight", {4, 16}).value()), values(a));
  // Asks for y.bias first, the reverse of the earlier order. The values of x.weight must still
  // match, so they have to depend on the seed and the key, not on how many numbers were drawn
  // before.
  RecordingWeightStore reordered({.seed = 7});
  reordered.get("y.bias", {3}).value();
  EXPECT_EQ(values(reordered.get("x.weight", {4, 16}).value()), values(a));
}

TEST(RecordingWeightStore, OptionsChooseContentsAndScale) {
  // The contains function decides which keys the store claims to have. An amplitude of 0 shrinks
  // the random range to nothing, which gives exact zeros.
  RecordingWeightStore store({.seed = 1,
                              .contains = [](std::string_view k) { return k.ends_with("weight"); },
                              .amplitude = [](std::string_view, const Shape&) { return 0.0f; }});
  EXPECT_TRUE(store.contains("a.weight"));
  EXPECT_FALSE(store.contains("a.bias"));
  EXPECT_EQ(values(store.get("a.weight", {2}).value()), (std::vector<float>{0.0f, 0.0f}));
  EXPECT_FALSE(store.get("huge", {SIZE_MAX, 2}));
}

TEST(RecordingWeightStore, RecordsFromSeveralThreads) {
  RecordingWeightStore store;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread asks for its own key 50 times and all of them append to the same log, so 4 * 50
    // = 200 entries must survive. A lost update would make the count smaller.
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(store.get("k" + std::to_string(t), {2}));
    });
  }
  // The log is read only after all threads have ended.
  for (auto& t : threads) t.join();
  EXPECT_EQ(store.requests().size(), 200u);
}

}  // namespace
}  // namespace tensor
