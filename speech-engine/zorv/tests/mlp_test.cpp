/*
 * Checks the flow network against a slow scalar version of the same computation, and pins down
 * which weights it loads and which inputs it refuses. NaiveFlowNet reads its weights from the
 * store the real network was loaded from, then handles one batch row at a time so the results can
 * be compared row by row. The comparison depends on the store giving the same values whenever a
 * key and shape are requested again. The other tests cover request order, the number of time
 * conditions and a load from an empty store.
 */
#include "mlp.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tensor/weights.h"

namespace zorv {
namespace {

using tensor::RecordingWeightStore;
using tensor::Shape;
using tensor::Tensor;
using tensor::WeightView;
using Vec = std::vector<float>;

// The network written out element by element, reading the same weights from the store, one batch
// row at a time.
struct NaiveFlowNet {
  // Held by reference, so the store must outlive this object.
  const RecordingWeightStore& store;
  std::size_t in, c, out, k, blocks, time_conds;
  TimeRmsNorm norm;

  // The "net." prefix has to match the sub-view the real network is loaded through, or the two
  // sides would read different weights.
  Vec w(const std::string& key, Shape shape) const {
    return store.get("net." + key, shape).value().to_vector().value();
  }
  // The weight is row-major [n_out, n_in], so output o uses the n_in values starting at o * n_in.
  // Summing in double keeps rounding in the reference well below the test's tolerance.
  Vec linear(const Vec& x, const std::string& key, std::size_t n_in, std::size_t n_out) const {
    const Vec weight = w(key + ".weight", {n_out, n_in});
    const Vec bias = w(key + ".bias", {n_out});
    Vec y(n_out);
    for (std::size_t o = 0; o < n_out; ++o) {
      double acc = bias[o];
      for (std::size_t i = 0; i < n_in; ++i) acc += double(weight[o * n_in + i]) * x[i];
      y[o] = static_cast<float>(acc);
    }
    return y;
  }
  // Computes x times sigmoid(x), written as a single division. The argument is a copy, so the
  // caller's vector keeps its values.
  static Vec silu(Vec x) {
    for (float& v : x) v = v / (1.0f + std::exp(-v));
    return x;
  }
  // Uses the population variance, dividing by n, unlike the n - 1 variance in time_embedding.
  // Epsilon is added inside the square root, so a constant input gives zeros plus the bias and not
  // a division by zero.
  static Vec layer_norm(const Vec& x, const Vec& weight, const Vec& bias, double eps) {
    double mean = 0, var = 0;
    for (float v : x) mean += v;
    mean /= x.size();
    for (float v : x) var += (v - mean) * (v - mean);
    var /= x.size();
    Vec y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
      y[i] = static_cast<float>((x[i] - mean) / std::sqrt(var + eps) * weight[i] + bias[i]);
    }
    return y;
  }
  // Shift and scale are read from slices of one vector m at the given offsets. The scale is stored
  // relative to 1, so zeros leave x unchanged; x = 2 with scale 0.5 and shift 1 gives 4.
  static Vec modulate(const Vec& x, const Vec& m, std::size_t shift_at, std::size_t scale_at) {
    Vec y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
      y[i] = x[i] * (m[scale_at + i] + 1.0f) + m[shift_at + i];
    }
    return y;
  }
  // Turns one time value into a vector of width c: cosines in the first 128 slots and sines in the
  // last 128, then two linear layers with a SiLU between them, then a normalisation scaled by
  // alpha. Each time condition has its own weights, chosen by index.
  Vec time_embedding(std::size_t index, float t) const {
    const std::string p = "time_embed." + std::to_string(index);
    const Vec freqs = w(p + ".freqs", {128});
    Vec s(256);
    for (std::size_t j = 0; j < 128; ++j) {
      s[j] = std::cos(t * freqs[j]);
      s[128 + j] = std::sin(t * freqs[j]);
    }
    const Vec h = linear(silu(linear(s, p + ".mlp.0", 256, c)), p + ".mlp.2", c, c);
    const Vec alpha = w(p + ".mlp.3.alpha", {c});
    double r = 0;
    // The two modes differ in whether the mean is removed. For h = {1, 3}, Rms gives (1 + 9) / 2 =
    // 5, while the other branch gives (1 + 1) / 1 = 2. That branch needs c of at least 2. In both
    // modes only the divisor changes; h itself is never centred.
    if (norm == TimeRmsNorm::Rms) {
      for (float v : h) r += double(v) * v;
      r /= c;
    } else {
      double mean = 0;
      for (float v : h) mean += v;
      mean /= c;
      for (float v : h) r += (v - mean) * (v - mean);
      r /= (c - 1);  // unbiased
    }
    Vec y(c);
    for (std::size_t i = 0; i < c; ++i)
      y[i] = static_cast<float>(h[i] / std::sqrt(r + 1e-5) * alpha[i]);
    return y;
  }
  // Projects the input to width c and builds one conditioning vector y from cond and the averaged
  // time embeddings. That vector steers each residual block and the final layer through their
  // modulation weights.
  Vec forward(const Vec& cond, const Vec& times, const Vec& x_in) const {
    Vec x = linear(x_in, "input_proj", in, c);
    Vec y = linear(cond, "cond_embed", k, c);
    // Without time values, y is the projected condition alone. The guard also avoids dividing by a
    // count of zero below.
    if (!times.empty()) {
      Vec e(c, 0.0f);
      for (std::size_t i = 0; i < times.size(); ++i) {
        const Vec ei = time_embedding(i, times[i]);
        for (std::size_t j = 0; j < c; ++j) e[j] += ei[j];
      }
      for (std::size_t j = 0; j < c; ++j) y[j] += e[j] / times.size();
    }
    // Computed once, since the blocks change x but never y.
    const Vec sy = silu(y);
    for (std::size_t b = 0; b < blocks; ++b) {
      const std::string p = "res_blocks." + std::to_string(b);
      // Three slices of width c: shift, scale and gate. With c = 8 they start at 0, 8 and 16.
      const Vec m = linear(sy, p + ".adaLN_modulation.1", c, 3 * c);
      Vec h = layer_norm(x, w(p + ".in_ln.weight", {c}), w(p + ".in_ln.bias", {c}), 1e-6);
      h = modulate(h, m, 0, c);
      h = linear(silu(linear(h, p + ".mlp.0", c, c)), p + ".mlp.2", c, c);
      // The gate scales only what the block adds, so a gate of zero passes x through unchanged.
      for (std::size_t j = 0; j < c; ++j) x[j] += m[2 * c + j] * h[j];
    }
    // The final layer has no gate and no residual sum, so two slices are enough. Its layer norm
    // has no learned weights, hence the ones and zeros passed below.
    const Vec m = linear(sy, "final_layer.adaLN_modulation.1", c, 2 * c);
    const Vec h = modulate(layer_norm(x, Vec(c, 1.0f), Vec(c, 0.0f), 1e-6), m, 0, c);
    return linear(h, "final_layer.linear", c, out);
  }
};

Tensor make(Vec values, Shape shape) {
  return Tensor::from_vector(std::move(values), std::move(shape)).value();
}

// The four widths all differ, so mixing up two of them changes a tensor shape and does not go
// unnoticed.
struct Sizes {
  std::size_t in = 3, c = 8, out = 5, k = 6;
};

TEST(SimpleMLPAdaLN, MatchesTheComputationWrittenOut) {
  struct Case {
    std::size_t time_conds;
    std::size_t blocks;
    TimeRmsNorm norm;
  };
  const Case cases[] = {
      {0, 0, TimeRmsNorm::RmsVar}, {0, 2, TimeRmsNorm::Rms},    {1, 1, TimeRmsNorm::Rms},
      {1, 2, TimeRmsNorm::RmsVar}, {2, 0, TimeRmsNorm::RmsVar}, {2, 2, TimeRmsNorm::Rms},
      {2, 3, TimeRmsNorm::RmsVar},
  };
  const Sizes s;
  const std::size_t batch = 2;
  for (const Case& tc : cases) {
    SCOPED_TRACE(::testing::Message() << tc.time_conds << " time conditions, " << tc.blocks
                                      << " blocks, norm " << spelling(tc.norm));
    auto store = std::make_shared<RecordingWeightStore>(RecordingWeightStore::Options{.seed = 7});
    auto net = SimpleMLPAdaLN::load(WeightView(store).sub("net"), s.in, s.c, s.out, s.k, tc.blocks,
                                    tc.time_conds, tc.norm);
    ASSERT_TRUE(net) << net.error().to_string();

    // Two batch rows with different inputs; row 1 uses time 0 (a sinusoid of ones and zeros).
    const Vec cond = {0.3f, -1.2f, 0.8f, 0.1f, 2.0f, -0.4f, -0.7f, 0.5f, 0.0f, 1.1f, -1.5f, 0.9f};
    const Vec x = {0.5f, -0.25f, 1.5f, -2.0f, 0.75f, 0.1f};
    const Vec times[2] = {{0.25f, 0.75f}, {0.0f, 1.0f}};
    std::vector<Tensor> ts;
    for (std::size_t i = 0; i < tc.time_conds; ++i) {
      // times is indexed by row and then condition, but the network wants one [batch, 1] tensor
      // per condition. Condition 0 therefore gets {0.25, 0}, one value from each row.
      ts.push_back(make({times[0][i], times[1][i]}, {batch, 1}));
    }
    auto got = net->forward(make(cond, {batch, s.k}), ts, make(x, {batch, s.in}));
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_EQ(got->shape(), (Shape{batch, s.out}));
    const Vec values = got->to_vector().value();

    const NaiveFlowNet naive{*store, s.in, s.c, s.out, s.k, tc.blocks, tc.time_conds, tc.norm};
    for (std::size_t b = 0; b < batch; ++b) {
      // Takes only as many times as this case uses; with zero conditions the vector is empty and
      // the naive version skips its time branch.
      const Vec row_times(times[b].begin(), times[b].begin() + tc.time_conds);
      const Vec want =
          naive.forward(Vec(cond.begin() + b * s.k, cond.begin() + (b + 1) * s.k), row_times,
                        Vec(x.begin() + b * s.in, x.begin() + (b + 1) * s.in));
      for (std::size_t j = 0; j < s.out; ++j) {
        // The tolerance is absolute near zero and grows with the expected value: 1e-4 for 0, 1e-3
        // for a magnitude of 9.
        EXPECT_NEAR(values[b * s.out + j], want[j], 1e-4f * (1.0f + std::abs(want[j])))
            << "row " << b << " output " << j;
      }
    }
  }
}

// The order is part of the check: time embeddings first, each asking for its freqs after its MLP
// weights, then the two input projections, the residual blocks and the final layer. Within a block
// and the final layer, the modulation weights come last.
TEST(SimpleMLPAdaLN, ReadsItsWeightsInOrderWithTheirShapes) {
  const Sizes s;
  auto store = std::make_shared<RecordingWeightStore>();
  ASSERT_TRUE(SimpleMLPAdaLN::load(WeightView(store).sub("f"), s.in, s.c, s.out, s.k, 1, 2,
                                   TimeRmsNorm::Rms));
  const std::size_t c = s.c;
  std::vector<RecordingWeightStore::Request> want;
  for (int i = 0; i < 2; ++i) {
    const std::string p = "f.time_embed." + std::to_string(i);
    want.push_back({p + ".mlp.0.weight", {c, 256}});
    want.push_back({p + ".mlp.0.bias", {c}});
    want.push_back({p + ".mlp.2.weight", {c, c}});
    want.push_back({p + ".mlp.2.bias", {c}});
    want.push_back({p + ".mlp.3.alpha", {c}});
    want.push_back({p + ".freqs", {128}});
  }
  want.push_back({"f.cond_embed.weight", {c, s.k}});
  want.push_back({"f.cond_embed.bias", {c}});
  want.push_back({"f.input_proj.weight", {c, s.in}});
  want.push_back({"f.input_proj.bias", {c}});
  want.push_back({"f.res_blocks.0.in_ln.weight", {c}});
  want.push_back({"f.res_blocks.0.in_ln.bias", {c}});
  want.push_back({"f.res_blocks.0.mlp.0.weight", {c, c}});
  want.push_back({"f.res_blocks.0.mlp.0.bias", {c}});
  want.push_back({"f.res_blocks.0.mlp.2.weight", {c, c}});
  want.push_back({"f.res_blocks.0.mlp.2.bias", {c}});
  want.push_back({"f.res_blocks.0.adaLN_modulation.1.weight", {3 * c, c}});
  want.push_back({"f.res_blocks.0.adaLN_modulation.1.bias", {3 * c}});
  want.push_back({"f.final_layer.linear.weight", {s.out, c}});
  want.push_back({"f.final_layer.linear.bias", {s.out}});
  want.push_back({"f.final_layer.adaLN_modulation.1.weight", {2 * c, c}});
  want.push_back({"f.final_layer.adaLN_modulation.1.bias", {2 * c}});
  // Compares the whole list, so an extra, missing, reordered or differently shaped request fails
  // the test.
  EXPECT_EQ(store->requests(), want);
}

// The number of time conditions is fixed at load, and forward must reject both too few and too
// many. The load itself succeeds, so the error can only come from forward.
TEST(SimpleMLPAdaLN, RefusesAnotherNumberOfTimeValues) {
  const Sizes s;
  struct Case {
    std::size_t fixed;
    std::size_t given;
  };
  for (const Case c : {Case{0, 1}, Case{1, 0}, Case{2, 1}, Case{1, 2}}) {
    auto store = std::make_shared<RecordingWeightStore>();
    auto net = SimpleMLPAdaLN::load(WeightView(store), s.in, s.c, s.out, s.k, 1, c.fixed,
                                    TimeRmsNorm::RmsVar);
    ASSERT_TRUE(net);
    const std::vector<Tensor> ts(c.given, make({0.5f}, {1, 1}));
    auto got = net->forward(make(Vec(s.k, 0.1f), {1, s.k}), ts, make(Vec(s.in, 0.2f), {1, s.in}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), "the flow net takes " + std::to_string(c.fixed) +
                                           " time conditions, got " + std::to_string(c.given));
  }
}

// With an empty store the load fails on its first request, so the message names the first weight
// in the order checked above. The 8 is the hidden width c and the 256 is the sinusoid length.
TEST(SimpleMLPAdaLN, MissingWeightFailsTheLoad) {
  const Sizes s;
  auto store = std::make_shared<tensor::MemoryWeightStore>();
  auto net = SimpleMLPAdaLN::load(WeightView(store).sub("f"), s.in, s.c, s.out, s.k, 1, 1,
                                  TimeRmsNorm::Rms);
  ASSERT_FALSE(net);
  EXPECT_EQ(net.error().to_string(),
            "cannot find tensor f.time_embed.0.mlp.0.weight (expected shape [8, 256])");
}

}  // namespace
}  // namespace zorv
