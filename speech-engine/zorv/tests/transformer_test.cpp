// The streaming transformer: loading, masks, grouped heads, banded attention, and the streaming
// property (a stream fed in pieces gives what one call over the whole gives) for both kinds.
#include "transformer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tensor/linear.h"
#include "tensor/ops.h"
#include "tensor/weights.h"
#include "tensor_fixtures.h"

namespace zorv {
namespace {

using tensor::Linear;
using tensor::QLinear;
using tensor::Shape;
using tensor::Tensor;

using testing::expect_near;
using testing::values;

Tensor random(const Shape& shape, std::uint32_t seed, float amplitude = 1.0f) {
  return testing::random_tensor(shape, seed, amplitude);
}

// Same shape, same values (masks' infinities included).
void expect_same(const Tensor& actual, const Tensor& expected) {
  // Exact equality is what lets masks be compared, since equal infinities compare equal while
  // their difference is not a number.
  ASSERT_EQ(actual.shape(), expected.shape());
  EXPECT_EQ(values(actual), values(expected));
}

// ||a - b|| / ||b||.
double relative_error(const Tensor& a, const Tensor& b) {
  // Both tensors need the same number of elements, as the loop runs over the first and indexes the
  // second alike; the second must not be all zeros, because its norm is the divisor.
  const std::vector<float> x = values(a), y = values(b);
  double num = 0, den = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    num += (x[i] - y[i]) * (x[i] - y[i]);
    den += y[i] * y[i];
  }
  return std::sqrt(num / den);
}

// Dimension 1 is the position axis of the backbone layout (batch, positions, channels). Codec
// tests pass 2, because their layout is (batch, channels, positions).
Tensor cat1(const std::vector<Tensor>& parts, int dim = 1) {
  return tensor::cat(std::span<const Tensor>(parts), dim).value();
}

// The default seed is shared by separately built backbones, which the comparison of float and
// 8-bit maps needs: a different seed on one side would compare unrelated networks.
std::shared_ptr<const tensor::WeightStore> random_store(std::uint64_t seed = 7) {
  return std::make_shared<tensor::RecordingWeightStore>(
      tensor::RecordingWeightStore::Options{.seed = seed});
}

// A small backbone: 2 layers, width 16, 4 query heads over 2 key/value heads of 4 channels.
template <typename Lin>
StreamingTransformer<Lin> small_backbone(std::size_t num_layers = 2) {
  // Each query head has 16 / 4 = 4 channels and two query heads share one key/value head, so the
  // cache buffers have shape (batch, budget, 2, 4), a shape several tests below rely on.
  auto store = random_store();
  return StreamingTransformer<Lin>::load(tensor::WeightView(store, "flow_lm.transformer"), 16, 4,
                                         AttentionOptions{16, 2}, num_layers, false, 24, 10000.0f,
                                         std::nullopt, true)
      .value();
}

ProjectedTransformer small_codec(std::size_t context, std::size_t input = 6,
                                 std::size_t output = 6) {
  // The inner width is 8 with 2 heads and 2 layers. The default widths of 6 differ from 8 and so
  // bring in both projections, while passing 8 and 8 leaves both out.
  auto store = random_store(11);
  const std::vector<std::size_t> outputs{output};
  return ProjectedTransformer::load(tensor::WeightView(store, "tovu.decoder_transformer"), input,
                                    outputs, 8, 2, 2, context, 10000.0f, 16)
      .value();
}

// std::get throws if the layer holds the other kind of state, so a wrong kind ends the test
// instead of being misread. The returned reference points into the state and is valid as long as
// that layer entry is.
const StreamingMHAState& backbone_state(const StreamingTransformerState& s, std::size_t i) {
  return std::get<StreamingMHAState>(s.layers[i]);
}
const KvCache& codec_cache(const StreamingTransformerState& s, std::size_t i) {
  return std::get<KvCache>(s.layers[i]);
}

// ---- loading ----

struct LoadFailure {
  // One refused set of sizes. The options are attn_dim and num_kv_heads, where an empty one means
  // it was not given; backbone_kind chooses between the backbone and the codec attention, and
  // eight_bit picks the QLinear form.
  const char* name;
  std::size_t d_model, num_heads;
  AttentionOptions options;
  bool backbone_kind;
  bool eight_bit;
  std::string message;
};

// Checks that unusable head counts are reported before a weight is requested. When attn_dim is
// given, the heads must divide it and not d_model: 1024 / 8 would be fine, but 1020 / 8 is not
// whole. Zero heads get the same message as a count that does not divide. The codec refuses its
// two options even when they match what it would use anyway, as with 64 and 8.
TEST(TransformerLoad, RefusesSizesBeforeReadingWeights) {
  const std::vector<LoadFailure> cases = {
      {"heads do not divide",
       1024,
       6,
       {},
       true,
       false,
       "the config's 6 attention heads do not divide its width 1024"},
      {"no heads",
       1024,
       0,
       {},
       true,
       false,
       "the config's 0 attention heads do not divide its width 1024"},
      {"heads do not divide attn_dim",
       1024,
       8,
       {1020, std::nullopt},
       true,
       false,
       "the config's 8 attention heads do not divide its width 1020"},
      {"kv heads do not divide",
       1024,
       8,
       {std::nullopt, 3},
       true,
       false,
       "the config's 3 key/value heads do not divide its 8 attention heads"},
      {"no kv heads",
       1024,
       8,
       {std::nullopt, 0},
       true,
       false,
       "the config's 0 key/value heads do not divide its 8 attention heads"},
      {"codec with attn_dim",
       64,
       8,
       {64, std::nullopt},
       false,
       false,
       "the Tovu transformer takes neither attn_dim nor num_kv_heads"},
      {"codec with kv heads",
       64,
       8,
       {std::nullopt, 8},
       false,
       false,
       "the Tovu transformer takes neither attn_dim nor num_kv_heads"},
      {"8-bit codec", 64, 8, {}, false, true, "the Tovu transformer has no 8-bit form"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<tensor::RecordingWeightStore>();
    const tensor::WeightView vb(store, "p");
    Result<std::size_t> head_dim = std::size_t{0};
    // The linear type is a template argument, so a runtime flag can only select between two
    // separately written calls.
    if (c.eight_bit) {
      auto t = StreamingTransformer<QLinear>::load(vb, c.d_model, c.num_heads, c.options, 1, false,
                                                   8, 10000.0f, std::nullopt, c.backbone_kind);
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().to_string(), c.message);
    } else {
      auto t = StreamingTransformer<Linear>::load(vb, c.d_model, c.num_heads, c.options, 1, false,
                                                  8, 10000.0f, std::nullopt, c.backbone_kind);
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().to_string(), c.message);
    }
    EXPECT_TRUE(store->requests().empty());
  }
}

TEST(TransformerLoad, BackboneReadsItsKeysWithTheirShapes) {
  // attn_dim 1024, 16 heads, 4 key/value heads: 1024 + 2 · 4 · 64 = 1536 projection rows.
  auto store = std::make_shared<tensor::RecordingWeightStore>();
  auto t = StreamingTransformer<Linear>::load(tensor::WeightView(store, "flow_lm.transformer"),
                                              1024, 16, AttentionOptions{1024, 4}, 1, false, 8,
                                              10000.0f, std::nullopt, true);
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_EQ(t->head_dim, 64u);
  const std::string p = "flow_lm.transformer.layers.0.";
  // The list is compared whole and in order, so an extra request fails too. It pins that the
  // projections and the feed-forward layers ask for no bias while the norms do, and that no layer
  // scale is read when the load is told to leave it out.
  const std::vector<tensor::RecordingWeightStore::Request> expected = {
      {p + "self_attn.in_proj.weight", {1536, 1024}},
      {p + "self_attn.out_proj.weight", {1024, 1024}},
      {p + "norm1.weight", {1024}},
      {p + "norm1.bias", {1024}},
      {p + "norm2.weight", {1024}},
      {p + "norm2.bias", {1024}},
      {p + "linear1.weight", {8, 1024}},
      {p + "linear2.weight", {1024, 8}},
  };
  EXPECT_EQ(store->requests(), expected);
  const auto& attn = std::get<StreamingMultiheadAttention<Linear>>(t->layers[0].self_attn);
  EXPECT_EQ(attn.num_kv_heads, 4u);
  EXPECT_EQ(t->layers[0].gelu, Gelu::Erf);
  EXPECT_FALSE(t->layers[0].layer_scale_1);
}

// The empty store makes the first lookup fail, and its message carries the expected shape. That
// shows the computed projection size without a real tensor: without options each of the 8 query
// heads has its own key and value head, giving 1024 + 2 * 8 * 128 = 3072 rows.
TEST(TransformerLoad, WidthWithoutOptionsGivesFullHeads) {
  // 8 heads over 1024 channels: head_dim 128 and 3 · 1024 projection rows.
  auto t = StreamingTransformer<Linear>::load(
      tensor::WeightView(std::make_shared<tensor::MemoryWeightStore>(), "p"), 1024, 8, {}, 1, false,
      8, 10000.0f, std::nullopt, true);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().to_string(),
            "cannot find tensor p.layers.0.self_attn.in_proj.weight (expected shape [3072, 1024])");
}

// The inner width is 8, so a projection is requested on a side whose width is not 8: input 6 needs
// one, input 8 does not, and output 5 needs one even when the input side has none.
TEST(TransformerLoad, ProjectedTransformerReadsProjectionsOnlyWhenWidthsDiffer) {
  struct Case {
    std::size_t input, output;
    bool input_proj, output_proj;
  };
  for (const Case c : {Case{6, 6, true, true}, Case{8, 8, false, false}, Case{8, 5, false, true}}) {
    // Packs both widths into one number for the failure trace, such as 805 for input 8 and output
    // 5.
    SCOPED_TRACE(c.input * 100 + c.output);
    auto store = std::make_shared<tensor::RecordingWeightStore>();
    const std::vector<std::size_t> outputs{c.output};
    auto t = ProjectedTransformer::load(tensor::WeightView(store, "tovu.encoder_transformer"),
                                        c.input, outputs, 8, 2, 1, 250, 10000.0f, 16);
    ASSERT_TRUE(t) << t.error().to_string();
    bool saw_input = false, saw_output = false, saw_scales = false;
    for (const auto& r : store->requests()) {
      if (r.key == "tovu.encoder_transformer.input_proj.weight") {
        saw_input = true;
        EXPECT_EQ(r.shape, (Shape{8, c.input}));
      }
      if (r.key == "tovu.encoder_transformer.output_proj.0.weight") {
        saw_output = true;
        EXPECT_EQ(r.shape, (Shape{c.output, 8}));
      }
      if (r.key == "tovu.encoder_transformer.transformer.layers.0.layer_scale_2.scale") {
        saw_scales = true;
      }
    }
    EXPECT_EQ(saw_input, c.input_proj);
    EXPECT_EQ(saw_output, c.output_proj);
    EXPECT_TRUE(saw_scales);
    // The list keeps one entry per output width even when no projection was loaded; that entry is
    // then empty, and callers can index it without checking the size.
    ASSERT_EQ(t->output_proj.size(), 1u);
    const auto& attn =
        std::get<TovuStreamingMultiheadAttention>(t->transformer.layers[0].self_attn);
    EXPECT_EQ(attn.context, 250u);
  }
}

// The outputs come as a list, but both an empty list and one of two widths are refused, with the
// count in the message.
TEST(TransformerLoad, ProjectedTransformerTakesExactlyOneOutputWidth) {
  for (const std::vector<std::size_t>& outputs :
       {std::vector<std::size_t>{}, std::vector<std::size_t>{8, 8}}) {
    auto store = std::make_shared<tensor::RecordingWeightStore>();
    auto t = ProjectedTransformer::load(tensor::WeightView(store, "x"), 8, outputs, 8, 2, 1, 250,
                                        10000.0f, 16);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().to_string(), "a Tovu transformer takes exactly one output width, got " +
                                         std::to_string(outputs.size()));
  }
}

// Calls the general load directly with an empty context and the codec kind, since
// ProjectedTransformer passes a context of its own and would not reach the default.
TEST(TransformerLoad, MissingCodecContextDefaultsTo250) {
  auto t = StreamingTransformer<Linear>::load(tensor::WeightView(random_store(), "p"), 8, 2, {}, 1,
                                              true, 16, 10000.0f, std::nullopt, false);
  ASSERT_TRUE(t);
  EXPECT_EQ(std::get<TovuStreamingMultiheadAttention>(t->layers[0].self_attn).context, 250u);
}

// ---- small pieces ----

TEST(GeluTanh, MatchesTheTanhFormula) {
  std::vector<float> xs;
  // The grid has 81 points with x = (index - 40) / 4, so index 40 is x = 0 and index 44 is x = 1.
  for (int i = -40; i <= 40; ++i) xs.push_back(static_cast<float>(i) * 0.25f);
  const Tensor x = Tensor::from_data(xs, {xs.size()}).value();
  const std::vector<float> y = values(gelu_tanh(x).value());
  const std::vector<float> ny = values(gelu_tanh(tensor::neg(x).value()).value());
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const double v = xs[i];
    const double want =
        0.5 * v * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (v + 0.044715 * v * v * v)));
    EXPECT_NEAR(y[i], want, 1e-5) << v;
    // Because tanh is odd, gelu(x) - gelu(-x) = x holds for this form: the two halves 0.5x(1 + t)
    // and 0.5x(1 - t) add up to x. It checks the signs independently of the formula above, with a
    // tolerance that grows with x.
    EXPECT_NEAR(y[i] - ny[i], xs[i], 1e-5 * std::max(1.0, std::fabs(v))) << v;
  }
  EXPECT_EQ(y[40], 0.0f);
  EXPECT_NEAR(y[44], 0.8412f, 1e-4);
}

TEST(Rotary, LaterTablesContinueEarlierOnesAndOnePositionRotatesLikeMany) {
  // The arguments are the head width, the first position and the number of positions. The tail of
  // 2 from position 5 must match rows 5 and 6 of the full table exactly, because a stream builds a
  // new table for each call and a difference would make its results depend on the split.
  const auto whole = RotaryEmbedding::make(8, 0, 7, 10000.0f).value();
  const auto tail = RotaryEmbedding::make(8, 5, 2, 10000.0f).value();
  expect_same(tail.cos, whole.cos.narrow(0, 5, 2).value());
  expect_same(tail.sin, whole.sin.narrow(0, 5, 2).value());
  // Angle of pair 1 at position 6: 6 / 10000^(1/4).
  EXPECT_FLOAT_EQ(whole.cos.at({6, 1}).value(), std::cos(6.0f / std::pow(10000.0f, 0.25f)));

  // The one-position rotation (a reshape) against the same position inside a longer call.
  const Tensor x = random({2, 7, 3, 8}, 1);
  const Tensor all = whole.rotate(x).value();
  const auto one = RotaryEmbedding::make(8, 6, 1, 10000.0f).value();
  // The table of a single position starts at 6, not 0; it has to carry the absolute position, as
  // the input slice no longer shows it.
  expect_same(one.rotate(x.narrow(1, 6, 1).value()).value(), all.narrow(1, 6, 1).value());
  // Pair 0 of position 0 is unrotated; the norm of each pair is kept.
  const float x0 = x.at({1, 0, 2, 2}).value(), x1 = x.at({1, 0, 2, 3}).value();
  const float y0 = all.at({1, 0, 2, 2}).value(), y1 = all.at({1, 0, 2, 3}).value();
  EXPECT_NEAR(x0 * x0 + x1 * x1, y0 * y0 + y1 * y1, 1e-5);
}

// Which columns of each row of an additive mask are visible (0), as [first, last] ranges.
std::vector<std::pair<std::size_t, std::size_t>> visible_ranges(const Tensor& mask) {
  // A mask entry must be 0 or negative infinity, since it is added to the scores ahead of the
  // softmax. Checks use EXPECT because a function that returns a value cannot use the fatal ASSERT
  // forms.
  const std::size_t rows = mask.shape()[0], cols = mask.shape()[1];
  const std::vector<float> m = values(mask);
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t r = 0; r < rows; ++r) {
    // Starting at cols marks that nothing has been seen yet, so a fully masked row comes out as
    // (cols, 0), a pair that no visible range can equal.
    std::size_t first = cols, last = 0;
    for (std::size_t c = 0; c < cols; ++c) {
      const float x = m[r * cols + c];
      EXPECT_TRUE(x == 0.0f || x == -std::numeric_limits<float>::infinity());
      if (x == 0.0f) {
        if (first == cols) first = c;
        // A visible column must open the range or directly follow the last one; with 2 and 3
        // visible, a visible 5 would be reported as a hole.
        EXPECT_TRUE(c == first || c == last + 1) << "a hole in row " << r;
        last = c;
      }
    }
    out.emplace_back(first, last);
  }
  return out;
}

// A row r stands at absolute position past + r and sees back to that position minus the window,
// but not before 0, and forward up to itself. With a window of 250 it therefore sees up to 251
// columns: row 299 of a first call sees 49 to 299. The ends passed to block are exclusive, so rows
// 64 to 128 are the 64 rows that narrow takes from 64.
TEST(Masks, CausalAndWindowRules) {
  using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;
  // A fresh state: plain lower-triangular.
  auto fresh = StreamingMHAState::materialize_causal_mask(0, 3).value();
  EXPECT_EQ(fresh.shape(), (Shape{3, 3}));
  EXPECT_EQ(visible_ranges(fresh), (Ranges{{0, 0}, {0, 1}, {0, 2}}));
  // After 10 positions the first 10 columns are open to every row.
  auto later = StreamingMHAState::materialize_causal_mask(10, 3).value();
  EXPECT_EQ(later.shape(), (Shape{3, 13}));
  EXPECT_EQ(visible_ranges(later), (Ranges{{0, 10}, {0, 11}, {0, 12}}));
  // A window of 250 over 250 cached positions: row 0 sees 0..250, row 3 sees 3..253.
  const AttentionMask full_cache{250, 250};
  const auto w = visible_ranges(full_cache.block(0, 4, 0, 254).value());
  EXPECT_EQ(w[0], (std::pair<std::size_t, std::size_t>{0, 250}));
  EXPECT_EQ(w[3], (std::pair<std::size_t, std::size_t>{3, 253}));
  // A first call of 300 positions with a window of 250.
  const AttentionMask first_call{0, 250};
  const auto f = visible_ranges(first_call.block(0, 300, 0, 300).value());
  EXPECT_EQ(f[299], (std::pair<std::size_t, std::size_t>{49, 299}));
  EXPECT_EQ(f[10], (std::pair<std::size_t, std::size_t>{0, 10}));
  EXPECT_EQ(first_call.first_visible(299), 49u);
  // A block is the matching part of the whole mask.
  expect_same(first_call.block(64, 128, 14, 128).value(), first_call.block(0, 300, 0, 300)
                                                              .value()
                                                              .narrow(0, 64, 64)
                                                              .value()
                                                              .narrow(1, 14, 114)
                                                              .value());
}

TEST(RepeatKv, EachKeyValueHeadServesConsecutiveQueryHeads) {
  const Tensor x = random({2, 3, 4, 5}, 2);
  const Tensor wide = repeat_kv(16, 4, x).value();
  ASSERT_EQ(wide.shape(), (Shape{2, 3, 16, 5}));
  for (std::size_t h = 0; h < 16; ++h) {
    // With 16 query heads over 4 key/value heads, heads 0 to 3 read head 0, 4 to 7 read head 1 and
    // so on. Interleaving them as h % 4 would give the same shape but pair queries with the wrong
    // keys.
    expect_same(wide.select(2, h).value(), x.select(2, h / 4).value());
  }
  // Equal head counts need no widening, so the result must share the storage of its input and not
  // cost a copy.
  EXPECT_TRUE(repeat_kv(4, 4, x).value().shares_storage_with(x));
  auto bad = repeat_kv(8, 4, random({2, 3, 4}, 3));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "keys of shape [2, 3, 4]");
}

// ---- attention against naive computations ----

// The naive attention of one batch row: out[r][h] = softmax_j(scale · q[r][h]·k[j][h/n] + m)
// v[j][h/n], rows seeing keys [first(r), past + r].
template <typename First>
std::vector<float> naive_attention(const Tensor& q, const Tensor& k, const Tensor& v, float scale,
                                   std::size_t past, First first) {
  // The shapes are (1, positions, heads, channels); the index arithmetic has no batch term, so it
  // reads the first batch row. Keys and values may have fewer heads than the queries, in which
  // case n query heads in a row use the same group g.
  const std::size_t t = q.shape()[1], heads = q.shape()[2], d = q.shape()[3];
  const std::size_t groups = k.shape()[2], n = heads / groups;
  const std::vector<float> qv = values(q), kv = values(k), vv = values(v);
  std::vector<float> out(t * heads * d, 0.0f);
  for (std::size_t r = 0; r < t; ++r) {
    for (std::size_t h = 0; h < heads; ++h) {
      const std::size_t g = h / n;
      std::vector<double> w;
      const std::size_t lo = first(r), hi = past + r;
      // Scores are shifted by their maximum before exp, which leaves the softmax unchanged but
      // keeps exp from overflowing. The largest weight becomes 1, so total is at least 1 and the
      // later division is well defined.
      double top = -1e300, total = 0;
      for (std::size_t j = lo; j <= hi; ++j) {
        double s = 0;
        for (std::size_t i = 0; i < d; ++i) {
          s += qv[(r * heads + h) * d + i] * kv[(j * groups + g) * d + i];
        }
        w.push_back(s * scale);
        top = std::max(top, w.back());
      }
      // This loop replaces each score by its exponential and sums it at the same time; the weights
      // are divided by total only when they are used below.
      for (double& x : w) total += (x = std::exp(x - top));
      for (std::size_t j = lo; j <= hi; ++j) {
        for (std::size_t i = 0; i < d; ++i) {
          out[(r * heads + h) * d + i] +=
              static_cast<float>(w[j - lo] / total * vv[(j * groups + g) * d + i]);
        }
      }
    }
  }
  return out;
}

// Compares the attention layer with the plain loops above. The projection has 32 rows for queries
// and 8 each for keys and values, 48 in all, and the identity as out_proj makes the layer's output
// the raw attention result.
TEST(BackboneAttention, GroupedHeadsMatchANaiveComputation) {
  // 16 query heads over 4 key/value heads of 2 channels; out_proj is the identity.
  constexpr std::size_t H = 16, G = 4, D = 2, W = H * D;
  StreamingMultiheadAttention<Linear> attn;
  attn.in_proj = Linear::make(random({W + 2 * G * D, W}, 4, 0.3f)).value();
  std::vector<float> eye(W * W, 0.0f);
  for (std::size_t i = 0; i < W; ++i) eye[i * W + i] = 1.0f;
  attn.out_proj = Linear::make(Tensor::from_vector(eye, {W, W}).value()).value();
  attn.attn_dim = W;
  attn.num_heads = H;
  attn.num_kv_heads = G;
  // The buffers hold 8 positions although 6 are used, so the layer has to read up to filled and
  // not to the end of the buffer.
  StreamingMHAState state{Tensor::zeros({1, 8, G, D}).value(), Tensor::zeros({1, 8, G, D}).value(),
                          0};
  const Tensor h = random({1, 6, W}, 5);
  const float scale = 1.0f / std::sqrt(static_cast<float>(D));

  // Queries, keys and values as the layer makes them, for the naive side.
  const Tensor qkv = tensor::linear(h, attn.in_proj.weight()).value();
  const auto rope = RotaryEmbedding::make(D, 0, 6, 10000.0f).value();
  // Queries and keys are rotated by their position, but the values below are not. Rotating the
  // values too would leave the attention weights right and the result wrong.
  const Tensor q = rope.rotate(qkv.narrow(2, 0, W).value().reshape({1, 6, H, D}).value()).value();
  const Tensor k =
      rope.rotate(qkv.narrow(2, W, G * D).value().reshape({1, 6, G, D}).value()).value();
  const Tensor v = qkv.narrow(2, W + G * D, G * D).value().reshape({1, 6, G, D}).value();
  const std::vector<float> want =
      naive_attention(q, k, v, scale, 0, [](std::size_t) { return std::size_t{0}; });

  // Five positions in one call, then the sixth alone (the single-query path).
  const auto rope5 = RotaryEmbedding::make(D, 0, 5, 10000.0f).value();
  const Tensor first =
      attn.forward(h.narrow(1, 0, 5).value(), rope5, state, AttentionMask{0, std::nullopt}).value();
  const auto rope1 = RotaryEmbedding::make(D, 5, 1, 10000.0f).value();
  // The sixth position needs no mask, because a single newest query may see all cached positions
  // and itself. Its table starts at position 5 to continue the earlier call.
  const Tensor last = attn.forward(h.narrow(1, 5, 1).value(), rope1, state, std::nullopt).value();
  EXPECT_EQ(state.filled, 6u);
  const std::vector<float> got = values(cat1({first, last}));
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << i;
  // The cache stores keys after rotation, so later calls use them as they are; rotating them again
  // would apply their position twice.
  expect_near(state.k_buf.narrow(1, 0, 6).value(), k, 1e-6f);
}

// Runs the banded form on the cases where its reach differs: a window shorter than the call, a
// cache already full, a call of just 3 positions and no window at all. Each is compared with one
// full score matrix, where the mask alone decides what is visible.
TEST(BandedAttention, EqualsTheFullMaskedAttention) {
  struct Case {
    const char* name;
    std::size_t past, t;
    std::optional<std::size_t> window;
  };
  const std::vector<Case> cases = {
      {"first codec call longer than the window", 0, 300, 250},
      {"codec call after a full window", 20, 150, 20},
      {"codec call smaller than a block", 5, 3, 5},
      {"causal after a prompt", 10, 140, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t len = c.past + c.t;
    const Tensor q = random({1, c.t, 4, 8}, 6);
    const Tensor k = random({1, len, 2, 8}, 7);
    const Tensor v = random({1, len, 2, 8}, 8);
    const AttentionMask mask{c.past, c.window};
    const Tensor got = banded_attention(q, k, v, 0.35f, mask).value();
    // The full computation: widened keys, the whole score matrix, the whole mask.
    const Tensor qh = q.transpose(1, 2).value();
    const Tensor kh = repeat_kv(4, 2, k).value().transpose(1, 2).value();
    const Tensor vh = repeat_kv(4, 2, v).value().transpose(1, 2).value();
    Tensor scores = tensor::matmul(qh, kh.transpose(2, 3).value()).value();
    scores = tensor::scale(scores, 0.35f).value();
    scores = tensor::add(scores, mask.block(0, c.t, 0, len).value()).value();
    const Tensor full = tensor::matmul(tensor::softmax_last(scores).value(), vh).value();
    expect_near(got, full.transpose(1, 2).value().contiguous().value(), 1e-5f);
  }
  // A past of 1 and 3 queries account for 4 positions while 5 keys are given, so lengths that do
  // not add up must be refused.
  auto misfit = banded_attention(random({1, 3, 4, 8}, 1), random({1, 5, 2, 8}, 2),
                                 random({1, 5, 2, 8}, 3), 1.0f, AttentionMask{1, std::nullopt});
  EXPECT_FALSE(misfit);
}

// ---- the backbone stream ----

template <typename Lin>
struct BackboneRun {
  Tensor out;
  StreamingTransformerState state;
};

// Runs xs (b, 8, 16) through the backbone in calls of the given lengths.
template <typename Lin>
BackboneRun<Lin> run_backbone(const StreamingTransformer<Lin>& t, const Tensor& xs,
                              const std::vector<std::size_t>& pieces, std::size_t budget = 10) {
  // The budget of 10 leaves two positions unused after 8. Runs whose buffers are compared whole
  // need the same budget, because the buffer shape contains it.
  BackboneRun<Lin> run{Tensor(), t.init_state(xs.shape()[0], budget).value()};
  std::vector<Tensor> outs;
  std::size_t at = 0;
  for (std::size_t n : pieces) {
    auto y = t.forward(xs.narrow(1, at, n).value(), run.state);
    EXPECT_TRUE(y) << y.error().to_string();
    outs.push_back(*y);
    at += n;
  }
  run.out = cat1(outs);
  return run;
}

template <typename Lin>
void expect_backbone_streams_like_whole(Gelu gelu, float tolerance) {
  auto t = small_backbone<Lin>();
  t.set_gelu(gelu);
  const Tensor xs = random({2, 8, 16}, 9);
  const auto whole = run_backbone(t, xs, {8});
  // Each split adds up to 8. The last one has a call of 0 positions in the middle, which must not
  // disturb the calls after it.
  const std::vector<std::vector<std::size_t>> splits = {
      {5, 3}, {1, 1, 1, 1, 1, 1, 1, 1}, {2, 1, 0, 4, 1}};
  for (const auto& pieces : splits) {
    SCOPED_TRACE(pieces.size());
    const auto run = run_backbone(t, xs, pieces);
    expect_near(run.out, whole.out, tolerance);
    // Comparing the caches as well as the outputs catches a wrong write that has not yet
    // influenced a result; the unused tail is part of the comparison.
    for (std::size_t i = 0; i < t.layers.size(); ++i) {
      const auto& a = backbone_state(run.state, i);
      const auto& b = backbone_state(whole.state, i);
      EXPECT_EQ(a.filled, 8u);
      expect_near(a.k_buf, b.k_buf, tolerance);
      expect_near(a.v_buf, b.v_buf, tolerance);
    }
  }
}

TEST(BackboneStream, PiecesEqualOneCall) {
  expect_backbone_streams_like_whole<Linear>(Gelu::Erf, 1e-5f);
  expect_backbone_streams_like_whole<Linear>(Gelu::Tanh, 1e-5f);
}

// Splitting must not matter for the 8-bit form either, to the same 1e-5, while its distance from
// the float form may reach 2 percent. The keys of layer 1 are compared because they already
// contain the error that layer 0 passed on.
TEST(BackboneStream, EightBitPiecesEqualOneCallAndStayCloseToFloat) {
  expect_backbone_streams_like_whole<QLinear>(Gelu::Erf, 1e-5f);
  const Tensor xs = random({1, 8, 16}, 10);
  const auto f32 = run_backbone(small_backbone<Linear>(), xs, {5, 1, 1, 1});
  const auto q8 = run_backbone(small_backbone<QLinear>(), xs, {5, 1, 1, 1});
  EXPECT_LT(relative_error(q8.out, f32.out), 2e-2);
  EXPECT_GT(relative_error(q8.out, f32.out), 0.0);  // the 8-bit maps are really in use
  EXPECT_LT(relative_error(backbone_state(q8.state, 1).k_buf, backbone_state(f32.state, 1).k_buf),
            2e-2);
}

// The buffers of layers 0 and 1 hold 6 positions, that of layer 2 holds 5, and 4 are filled. A
// call of 3 would need 7 and fits nowhere; a call of 2 needs 6 and fits all but the last layer.
// The second case shows that all layers are checked before the first one writes.
TEST(BackboneStream, CallPastTheBudgetChangesNoState) {
  const auto t = small_backbone<Linear>(3);
  auto state = t.init_state(1, 6).value();
  ASSERT_TRUE(t.forward(random({1, 4, 16}, 11), state));
  // Layer 2 with a smaller budget than the others: refused before layer 0 runs.
  auto& last = std::get<StreamingMHAState>(state.layers[2]);
  // with_seq_budget works on a whole state, so the layer is wrapped in a state of its own, shrunk
  // to 5 and put back through the reference into the original list.
  auto smaller = StreamingTransformerState{{last}}.with_seq_budget(5).value();
  last = std::get<StreamingMHAState>(smaller.layers[0]);

  std::vector<std::vector<float>> before;
  for (const auto& layer : state.layers) {
    before.push_back(values(std::get<StreamingMHAState>(layer).k_buf));
    before.push_back(values(std::get<StreamingMHAState>(layer).v_buf));
  }
  for (std::size_t n : {3, 2}) {
    SCOPED_TRACE(n);
    auto y = t.forward(random({1, n, 16}, 12), state);
    ASSERT_FALSE(y);
    // The buffer's own refusal of the write.
    Tensor probe = Tensor::zeros({1, n == 3 ? 6u : 5u, 2, 4}).value();
    const std::string refusal =
        probe.write_slice(1, 4, Tensor::zeros({1, n, 2, 4}).value()).error().to_string();
    EXPECT_EQ(y.error().to_string(), refusal);
    for (std::size_t i = 0; i < state.layers.size(); ++i) {
      const auto& s = std::get<StreamingMHAState>(state.layers[i]);
      EXPECT_EQ(s.filled, 4u);
      EXPECT_EQ(values(s.k_buf), before[2 * i]);
      EXPECT_EQ(values(s.v_buf), before[2 * i + 1]);
    }
  }
  // What fits still runs.
  EXPECT_TRUE(t.forward(random({1, 1, 16}, 13), state));
}

TEST(BackboneStream, SharedReadOnlyBuffersAreRefusedBeforeAnyLayerRuns) {
  // A voice state over mapped file memory must be copied with with_seq_budget before a stream
  // writes; passed as it is, the call fails and no layer advances.
  const auto t = small_backbone<Linear>();
  auto state = t.init_state(1, 4).value();
  // The vector is static so that the memory outlives the tensors wrapped around it. Its 32 floats
  // are 4 positions of 2 heads with 4 channels.
  static const std::vector<float> mapped(4 * 2 * 4, 0.0f);
  auto& last = std::get<StreamingMHAState>(state.layers[1]);
  // Just the second layer is read-only. Layer 0 could have been written, so its filled count of 0
  // further down shows that the refusal came before any layer ran.
  last.k_buf = Tensor::wrap_external(mapped.data(), {1, 4, 2, 4}, nullptr).value();
  auto y = t.forward(random({1, 2, 16}, 25), state);
  ASSERT_FALSE(y);
  EXPECT_EQ(y.error().to_string(), "cannot write into read-only tensor storage");
  EXPECT_EQ(backbone_state(state, 0).filled, 0u);
  // The copy has the same budget of 4; what changes is that its buffers are its own and can be
  // written.
  auto copy = state.with_seq_budget(4).value();
  EXPECT_TRUE(t.forward(random({1, 2, 16}, 25), copy));
}

TEST(BackboneStream, StateListMustCoverEveryLayer) {
  const auto t = small_backbone<Linear>();
  const Tensor xs = random({1, 3, 16}, 14);
  auto state = t.init_state(1, 4).value();

  // The list has one layer for a transformer of two. The missing entry must be noticed up front,
  // or layer 0 would advance and the caller could not repeat the call.
  StreamingTransformerState short_state{{state.layers[0]}};
  auto y = t.forward(xs, short_state);
  ASSERT_FALSE(y);
  EXPECT_EQ(y.error().to_string(), "a state of 1 layers cannot run a transformer of 2 layers");
  EXPECT_EQ(backbone_state(short_state, 0).filled, 0u);

  // A state beyond the layers is left alone.
  StreamingTransformerState longer = state.with_seq_budget(4).value();
  longer.layers.push_back(t.init_state(1, 4).value().layers[0]);
  const Tensor with_extra = t.forward(xs, longer).value();
  expect_same(with_extra, t.forward(xs, state).value());
  EXPECT_EQ(backbone_state(longer, 2).filled, 0u);

  // No layers and no states: the input passes through.
  const auto none = small_backbone<Linear>(0);
  StreamingTransformerState empty;
  expect_same(none.forward(xs, empty).value(), xs);
}

TEST(BackboneStream, StateOfTheOtherKindIsRefusedBeforeAnyLayerRuns) {
  const auto t = small_backbone<Linear>();
  auto state = t.init_state(1, 4).value();
  // The codec cache sits in layer 1, behind a correct layer 0, so an unchanged count in layer 0
  // shows that the kinds of all layers are checked first.
  state.layers[1] = KvCache{std::nullopt, std::nullopt, 4, 0};
  auto y = t.forward(random({1, 2, 16}, 15), state);
  ASSERT_FALSE(y);
  EXPECT_EQ(y.error().to_string(), "attention kind and state type mismatch");
  EXPECT_EQ(backbone_state(state, 0).filled, 0u);
}

// A call of 0 positions succeeds with an empty output of the right width and leaves the filled
// count at 2.
TEST(BackboneStream, EmptyCallChangesNothing) {
  const auto t = small_backbone<Linear>();
  auto state = t.init_state(1, 4).value();
  ASSERT_TRUE(t.forward(random({1, 2, 16}, 16), state));
  auto y = t.forward(Tensor::zeros({1, 0, 16}).value(), state);
  ASSERT_TRUE(y) << y.error().to_string();
  EXPECT_EQ(y->shape(), (Shape{1, 0, 16}));
  EXPECT_EQ(backbone_state(state, 0).filled, 2u);
}

// A prompt of 5 positions is copied into budgets of 5, 4 and 9. The copy must hold the filled
// positions, so 4 is refused, and the copy must be independent, so that several streams can start
// from one prompt without touching each other or the prompt.
TEST(WithSeqBudget, CopiesFilledPositionsIntoIndependentBuffers) {
  const auto t = small_backbone<Linear>();
  const Tensor xs = random({1, 8, 16}, 17);
  const auto whole = run_backbone(t, xs, {8});
  auto prompt = t.init_state(1, 5).value();
  ASSERT_TRUE(t.forward(xs.narrow(1, 0, 5).value(), prompt));
  // The keys are read out into a plain vector before the copy is used, so a write through shared
  // storage would show up in the comparison below.
  const std::vector<float> source_keys = values(backbone_state(prompt, 0).k_buf);

  // Exactly the filled count works; one below does not.
  auto exact = prompt.with_seq_budget(5);
  ASSERT_TRUE(exact) << exact.error().to_string();
  EXPECT_EQ(backbone_state(*exact, 0).k_buf.shape(), (Shape{1, 5, 2, 4}));
  auto below = prompt.with_seq_budget(4);
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().to_string(), "cannot fit 5 filled KV positions into a budget of 4");

  // A grown copy continues the stream as one call would, and leaves the source as it was.
  auto grown = prompt.with_seq_budget(9).value();
  EXPECT_EQ(backbone_state(grown, 1).filled, 5u);
  const Tensor rest = t.forward(xs.narrow(1, 5, 3).value(), grown).value();
  expect_near(rest, whole.out.narrow(1, 5, 3).value(), 1e-5f);
  // The budgets are 9 and 10, so the buffers have different shapes and are compared over the 8
  // filled positions.
  expect_near(backbone_state(grown, 1).k_buf.narrow(1, 0, 8).value(),
              backbone_state(whole.state, 1).k_buf.narrow(1, 0, 8).value(), 1e-5f);
  EXPECT_EQ(values(backbone_state(prompt, 0).k_buf), source_keys);
  EXPECT_EQ(backbone_state(prompt, 0).filled, 5u);
  EXPECT_FALSE(backbone_state(grown, 0).k_buf.shares_storage_with(backbone_state(prompt, 0).k_buf));

  // Nothing filled: zero buffers of the new size.
  const auto fresh = t.init_state(1, 3).value().with_seq_budget(6).value();
  EXPECT_EQ(backbone_state(fresh, 0).filled, 0u);
  EXPECT_EQ(values(backbone_state(fresh, 0).v_buf), std::vector<float>(6 * 2 * 4, 0.0f));

  // Codec caches are shared, never copied.
  const auto codec = small_codec(4);
  auto cstate = codec.init_state(1).value();
  ASSERT_TRUE(codec.forward(random({1, 6, 3}, 18), cstate));
  // A budget of 0 would be refused for a backbone state with filled positions, but a codec cache
  // has no budget to fit into: it keeps its 3 positions and its offset.
  const auto ccopy = cstate.with_seq_budget(0).value();
  EXPECT_TRUE(codec_cache(ccopy, 0).k->shares_storage_with(*codec_cache(cstate, 0).k));
  EXPECT_EQ(codec_cache(ccopy, 0).offset, 3u);
}

// ---- the codec stream ----

TEST(CodecStream, PiecesEqualOneCall) {
  // A window of 4 over 12 positions: every split crosses trims.
  const auto codec = small_codec(4);
  const Tensor xs = random({2, 6, 12}, 19);
  auto whole_state = codec.init_state(2).value();
  const auto whole = codec.forward(xs, whole_state).value();
  ASSERT_EQ(whole.size(), 1u);
  ASSERT_EQ(whole[0].shape(), (Shape{2, 6, 12}));
  for (const auto& pieces : std::vector<std::vector<std::size_t>>{
           {3, 1, 8}, {5, 7}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {4, 4, 4}}) {
    SCOPED_TRACE(pieces.size());
    auto state = codec.init_state(2).value();
    std::vector<Tensor> outs;
    std::size_t at = 0;
    for (std::size_t n : pieces) {
      outs.push_back(codec.forward(xs.narrow(2, at, n).value(), state).value()[0]);
      at += n;
      for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(codec_cache(state, i).offset, at);
        // offset counts the positions seen since the start, while the cache holds at most 4 of
        // them: after 3, 1 and 8 positions offset is 3, 4, 12 and the cached count 3, 4, 4.
        // Rotation needs the full count, so trimming must not lower it.
        EXPECT_EQ(codec_cache(state, i).cached().value(), std::min<std::size_t>(at, 4));
      }
    }
    expect_near(cat1(outs, 2), whole[0], 1e-5f);
    // At the end both caches hold positions 8 to 11. Layer 1 is compared because its keys depend
    // on the output of layer 0.
    expect_near(*codec_cache(state, 1).k, *codec_cache(whole_state, 1).k, 1e-5f);
    expect_near(*codec_cache(state, 1).v, *codec_cache(whole_state, 1).v, 1e-5f);
  }
}

TEST(CodecStream, LongCallSpanningManyBlocksEqualsPieces) {
  // 200 positions in one call (several query blocks, each against its window) against pieces.
  const auto codec = small_codec(20, 8, 8);
  const Tensor xs = random({1, 8, 200}, 20);
  auto whole_state = codec.init_state(1).value();
  const Tensor whole = codec.forward(xs, whole_state).value()[0];
  auto state = codec.init_state(1).value();
  std::vector<Tensor> outs;
  // Steps of 37 give five full pieces, 185 positions, and a last one of 15. The piece length
  // exceeds the window of 20, so each full piece replaces the cache entirely.
  for (std::size_t at = 0; at < 200; at += 37) {
    const std::size_t n = std::min<std::size_t>(37, 200 - at);
    outs.push_back(codec.forward(xs.narrow(2, at, n).value(), state).value()[0]);
  }
  expect_near(cat1(outs, 2), whole, 1e-5f);
  EXPECT_EQ(codec_cache(whole_state, 0).cached().value(), 20u);
  EXPECT_EQ(codec_cache(whole_state, 0).offset, 200u);
}

TEST(CodecStream, WithoutProjectionsTheOutputIsTheTransformersOwn) {
  // Widths of 8 match the inner width, so there are no projections and the wrapper adds just the
  // change between (batch, channels, positions) and (batch, positions, channels). The comparison
  // can therefore be exact.
  const auto codec = small_codec(250, 8, 8);
  EXPECT_FALSE(codec.input_proj);
  EXPECT_FALSE(codec.output_proj[0]);
  const Tensor xs = random({1, 8, 5}, 21);
  auto s1 = codec.init_state(1).value();
  // A budget of 0 is enough here, because codec caches start empty and grow with the calls instead
  // of being allocated in advance.
  auto s2 = codec.transformer.init_state(1, 0).value();
  const Tensor y = codec.forward(xs, s1).value()[0];
  const Tensor direct =
      codec.transformer.forward(xs.transpose(1, 2).value().contiguous().value(), s2).value();
  expect_same(y, direct.transpose(1, 2).value().contiguous().value());
}

// append and trim are separate steps on purpose of use: append returns the full 3 + 2 = 5
// positions, so the current call can still attend to the older ones, and trim then drops the
// oldest to get back to 4. The remaining keys are positions 1 to 4 of what append returned, and
// offset stays at 5.
TEST(KvCacheTest, AppendAndTrim) {
  KvCache cache{std::nullopt, std::nullopt, 4, 0};
  EXPECT_EQ(cache.cached().value(), 0u);
  const Tensor a = random({1, 2, 3, 5}, 22), b = random({1, 2, 2, 5}, 23);
  ASSERT_TRUE(cache.append(a, a));
  ASSERT_TRUE(cache.trim());
  EXPECT_EQ(cache.cached().value(), 3u);
  auto [k, v] = cache.append(b, b).value();
  EXPECT_EQ(k.shape(), (Shape{1, 2, 5, 5}));
  ASSERT_TRUE(cache.trim());
  EXPECT_EQ(cache.cached().value(), 4u);
  EXPECT_EQ(cache.offset, 5u);
  expect_same(*cache.k, k.narrow(2, 1, 4).value());
  // Keys without a position dimension leave the cache as it was.
  EXPECT_FALSE(cache.append(random({2, 5}, 24), random({2, 5}, 24)));
  EXPECT_EQ(cache.offset, 5u);
  EXPECT_EQ(cache.cached().value(), 4u);
}

}  // namespace
}  // namespace zorv
