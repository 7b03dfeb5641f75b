/*
 * Runs a streaming transformer with two kinds of attention: the codec's, whose key/value cache
 * grows by concatenation and is trimmed to a context, and the backbone's, which writes into
 * buffers of a fixed budget. StreamingTransformer::forward first checks the states, then builds
 * one mask and one rotary table from the first layer's state and passes them through the layers,
 * each of which advances its own state. Calls on one state must therefore follow the order of the
 * sequence. ProjectedTransformer wraps the codec kind for channel-first tensors and adds width
 * projections where needed.
 */
#include "transformer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <new>
#include <stdexcept>
#include <tuple>
#include <type_traits>

#include "tensor/ops.h"

namespace zorv {

namespace {

using tensor::Shape;
using tensor::Tensor;

// Query rows per block of banded attention: small enough that a block's scores stay in the
// megabytes over any window, large enough to keep the products efficient.
constexpr std::size_t kQueryBlock = 64;

// Added to a score before the softmax, it makes that key's weight exactly 0, while the 0 used for
// visible keys leaves their scores unchanged.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// A state list with room for `layers` states, so filling it cannot fail half way.
Result<StreamingTransformerState> empty_state(std::size_t layers) {
  StreamingTransformerState state;
  try {
    // An impossible count makes reserve throw a length error and a lack of memory an allocation
    // error; both derive from std::exception and come back as a Result.
    state.layers.reserve(layers);
  } catch (const std::exception&) {
    return errors::fail("cannot allocate a state of {} layers", layers);
  }
  return state;
}

}  // namespace

// ---- activations and norms ----

Result<Tensor> gelu_tanh(const Tensor& x) {
  // Computes x * sigmoid(1.5957690 x + 0.07135482 x^3). This equals the tanh form of GELU, because
  // (1 + tanh(z)) / 2 is sigmoid(2z): the factors are 2 * sqrt(2 / pi) and that value times
  // 0.044715. For x = 1 the sigmoid sees about 1.6671 and the result is about 0.8412.
  const Tensor s = TRY(tensor::sqr(x));
  Tensor u = TRY(tensor::affine(s, 0.07135482f, 1.5957690f));
  u = TRY(tensor::mul(u, x));
  u = TRY(tensor::sigmoid(u));
  return tensor::mul(u, x);
}

Result<LayerNorm> LayerNorm::load(const tensor::WeightView& vb, std::size_t dim, float eps) {
  Tensor weight = TRY(vb.get({dim}, "weight"));
  Tensor bias = TRY(vb.get({dim}, "bias"));
  return LayerNorm{std::move(weight), std::move(bias), eps};
}

Result<Tensor> LayerNorm::forward(const Tensor& x) const {
  return tensor::layer_norm(x, weight, bias, eps);
}

// ---- masks and attention ----

std::size_t AttentionMask::first_visible(std::size_t r) const {
  // Row r stands at position q = past + r among the held keys. A window of w shows it the w keys
  // before it and itself: with past 10, r 2 and a window of 5, q is 12 and keys 7 to 12 are
  // visible. Until q exceeds the window, or without one, visibility starts at key 0.
  const std::size_t q = past + r;
  return window && q > *window ? q - *window : 0;
}

Result<Tensor> AttentionMask::block(std::size_t r0, std::size_t r1, std::size_t lo,
                                    std::size_t hi) const {
  if (r1 < r0 || hi < lo) {
    return errors::fail("a mask block of rows {}..{} over keys {}..{}", r0, r1, lo, hi);
  }
  const std::size_t rows = r1 - r0, cols = hi - lo;
  // The product is tested by division before it is formed, and the test for zero columns keeps
  // that division defined.
  if (cols != 0 && rows > SIZE_MAX / cols) {
    return errors::fail("a mask block of {} by {} is too large", rows, cols);
  }
  std::vector<float> values;
  try {
    values.assign(rows * cols, 0.0f);
  } catch (const std::bad_alloc&) {
    return errors::fail("cannot allocate a mask block of {} by {}", rows, cols);
  }
  for (std::size_t r = 0; r < rows; ++r) {
    const std::size_t q = past + r0 + r;
    const std::size_t first = first_visible(r0 + r);
    float* row = values.data() + r * cols;
    for (std::size_t c = 0; c < cols; ++c) {
      const std::size_t j = lo + c;
      // Hides keys later than the query and keys that have left the window. With past 1, no window
      // and two rows over keys 0 to 2, the first row is 0, 0, -inf and the second is 0, 0, 0.
      if (j > q || j < first) row[c] = kNegInf;
    }
  }
  return Tensor::from_vector(std::move(values), {rows, cols});
}

Result<Tensor> banded_attention(const Tensor& q, const Tensor& k, const Tensor& v, float scale,
                                const std::optional<AttentionMask>& mask) {
  // The tests run left to right: the ranks come before the shape indexing, and the check for zero
  // key heads comes before the remainder that divides by them.
  if (q.rank() != 4 || k.rank() != 4 || k.shape() != v.shape() || k.shape()[0] != q.shape()[0] ||
      k.shape()[3] != q.shape()[3] || k.shape()[2] == 0 || q.shape()[2] % k.shape()[2] != 0) {
    return errors::fail(
        "attention: queries {} with keys {} and values {}; expected (b, t, H, D) and (b, T, G, D) "
        "with G dividing H",
        tensor::shape_string(q.shape()), tensor::shape_string(k.shape()),
        tensor::shape_string(v.shape()));
  }
  const std::size_t b = q.shape()[0], t = q.shape()[1], heads = q.shape()[2], d = q.shape()[3];
  const std::size_t len = k.shape()[1], groups = k.shape()[2], n = heads / groups;
  // The keys must be the past positions followed by one key per query. Testing past > len first
  // keeps the subtraction from wrapping.
  if (mask && (mask->past > len || len - mask->past != t)) {
    return errors::fail("an attention mask after {} positions does not fit {} keys for {} queries",
                        mask->past, len, t);
  }
  // Query head g·n + i reads key/value head g: split the query heads as (G, n) and let the keys
  // broadcast over n, which gives every head its group's keys without copying them.
  const Tensor qc = TRY(q.contiguous());
  // The two transposes turn (b, t, G, n, D) into (b, G, n, t, D), which puts rows and features
  // last for matmul. With 8 query heads and 2 key heads, n is 4 and query head 5 lands at group 1,
  // place 1.
  const Tensor qv = TRY(TRY(TRY(qc.reshape({b, t, groups, n, d})).transpose(1, 2)).transpose(2, 3));
  const Tensor kv = TRY(TRY(k.transpose(1, 2)).unsqueeze(2));  // (b, G, 1, T, D)
  const Tensor vv = TRY(TRY(v.transpose(1, 2)).unsqueeze(2));
  Tensor out = TRY(Tensor::zeros({b, t, groups, n, d}));
  for (std::size_t r0 = 0; r0 < t; r0 += kQueryBlock) {
    const std::size_t r1 = std::min(t, r0 + kQueryBlock);
    // The first visible key does not decrease from row to row, so the block's first row sets the
    // lower bound and its last row the upper one. With past 0 and a window of 250, rows 640 to 703
    // need keys 390 to 703, 314 in number, however long the recording is. The mask block still
    // hides the corners within that range.
    const std::size_t lo = mask ? mask->first_visible(r0) : 0;
    const std::size_t hi = mask ? mask->past + r1 : len;
    const Tensor qb = TRY(qv.narrow(3, r0, r1 - r0));                       // (b, G, n, rows, D)
    const Tensor kb = TRY(TRY(kv.narrow(3, lo, hi - lo)).transpose(3, 4));  // (b, G, 1, D, keys)
    const Tensor vb = TRY(vv.narrow(3, lo, hi - lo));                       // (b, G, 1, keys, D)
    Tensor scores = TRY(tensor::matmul(qb, kb));
    scores = TRY(tensor::scale(scores, scale));
    if (mask) scores = TRY(tensor::add(scores, TRY(mask->block(r0, r1, lo, hi))));
    const Tensor p = TRY(tensor::softmax_last(scores));
    const Tensor o = TRY(tensor::matmul(p, vb));  // (b, G, n, rows, D)
    // Moves the rows back in front of the group and head axes to match out, whose layout lets the
    // final reshape merge (G, n) into H in the original head order.
    TRYV(out.write_slice(1, r0, TRY(TRY(o.transpose(2, 3)).transpose(1, 2))));
  }
  return out.reshape({b, t, heads, d});
}

// Widens (b, T, G, D) to (b, T, H, D) by placing the copies of a head side by side: two heads
// widened to four become 0, 0, 1, 1. This is the same pairing that banded_attention gets by
// broadcasting. With equal head counts the input is returned as it is.
Result<Tensor> repeat_kv(std::size_t num_heads, std::size_t num_kv_heads, const Tensor& x) {
  if (num_kv_heads == 0 || num_heads % num_kv_heads != 0) {
    return errors::fail("the config's {} key/value heads do not divide its {} attention heads",
                        num_kv_heads, num_heads);
  }
  const std::size_t n = num_heads / num_kv_heads;
  if (n == 1) return x;
  if (x.rank() != 4) return errors::fail("keys of shape {}", tensor::shape_string(x.shape()));
  const Shape& s = x.shape();
  const Tensor c = TRY(x.contiguous());
  const Tensor wide =
      TRY(TRY(c.reshape({s[0], s[1], s[2], 1, s[3]})).broadcast_as({s[0], s[1], s[2], n, s[3]}));
  return TRY(wide.contiguous()).reshape({s[0], s[1], s[2] * n, s[3]});
}

// ---- codec cache ----

Result<std::size_t> KvCache::cached() const {
  // Time is axis 2 here, since the cache holds (b, H, T, D). This is the number of positions still
  // held, which trimming reduces, unlike offset.
  if (!k) return std::size_t{0};
  return k->dim(2);
}

Result<std::pair<Tensor, Tensor>> KvCache::append(const Tensor& k_new, const Tensor& v_new) {
  const std::size_t n = TRY(k_new.dim(2));
  Tensor keys = k_new, values = v_new;
  // Both concatenations finish before any field changes, so a failure leaves the cache as it was.
  if (k && v) {
    keys = TRY(tensor::cat({*k, k_new}, 2));
    values = TRY(tensor::cat({*v, v_new}, 2));
  }
  // Counts the positions ever appended and is not reduced by trim, because the rotary table needs
  // the place in the whole stream. The tensors returned below may hold more than context positions
  // until trim runs.
  offset += n;
  k = keys;
  v = values;
  return std::pair{std::move(keys), std::move(values)};
}

// Keeps the newest context positions: with a context of 250 and 300 held, positions 50 to 299
// remain. Both cuts are made before either field is replaced, so an error cannot leave keys and
// values of different lengths.
Status KvCache::trim() {
  if (!k || !v) return {};
  const std::size_t len = TRY(k->dim(2));
  if (context >= len) return {};
  Tensor keys = TRY(TRY(k->narrow(2, len - context, context)).contiguous());
  Tensor values = TRY(TRY(v->narrow(2, len - context, context)).contiguous());
  k = std::move(keys);
  v = std::move(values);
  return {};
}

// ---- backbone buffers ----

Status StreamingMHAState::check_room(std::size_t n) const {
  if (k_buf.rank() != 4) return std::unexpected(k_buf.rank_error(4));
  if (v_buf.shape() != k_buf.shape()) {
    return errors::fail("key buffer of shape {} with value buffer of shape {}",
                        tensor::shape_string(k_buf.shape()), tensor::shape_string(v_buf.shape()));
  }
  const std::size_t budget = k_buf.shape()[1];
  // The first comparison guards the subtraction: with filled above the budget, budget - filled
  // would wrap to a huge number and appear to fit.
  const bool fits = filled <= budget && n <= budget - filled;
  if (fits && k_buf.is_writable() && v_buf.is_writable()) return {};
  // Let the buffer refuse the write itself, so that the error reads as every other refused write.
  // The refusal comes before any element is touched.
  Shape one = k_buf.shape(), many = k_buf.shape();
  one[1] = 1;
  many[1] = n;
  // One zero position broadcast to n gives the probe its full shape while allocating a single
  // position.
  const Tensor probe = TRY(TRY(Tensor::zeros(one)).broadcast_as(many));
  // Picks the buffer that is at fault: if the positions fit and the key buffer can be written, the
  // value buffer must be the one refusing.
  Tensor target = fits && k_buf.is_writable() ? v_buf : k_buf;
  TRYV(target.write_slice(1, filled, probe));
  // Reached if the probe write was accepted after all; the call still reports failure, since the
  // test above did not pass.
  return errors::fail("key/value buffers cannot take {} positions after {}", n, filled);
}

// Writes the new positions behind the filled ones and returns the whole filled prefix: with 10
// filled and 3 new, slots 10 to 12 are written and 0 to 12 returned. filled moves on after both
// writes, so a refused write does not count its positions. StreamingTransformer::forward calls
// check_room on every layer beforehand.
Result<std::pair<Tensor, Tensor>> StreamingMHAState::complete_kv(const Tensor& k, const Tensor& v) {
  const std::size_t n = TRY(k.dim(1));
  if (TRY(v.dim(1)) != n) {
    return errors::fail("keys of shape {} with values of shape {}", tensor::shape_string(k.shape()),
                        tensor::shape_string(v.shape()));
  }
  TRYV(k_buf.write_slice(1, filled, k));
  TRYV(v_buf.write_slice(1, filled, v));
  filled += n;
  Tensor keys = TRY(k_buf.narrow(1, 0, filled));
  Tensor values = TRY(v_buf.narrow(1, 0, filled));
  return std::pair{std::move(keys), std::move(values)};
}

// Gives the (t, filled + t) mask without a window, in which a row sees the filled positions, the
// new ones before it and itself.
Result<Tensor> StreamingMHAState::materialize_causal_mask(std::size_t filled, std::size_t t) {
  return AttentionMask{filled, std::nullopt}.block(0, t, 0, filled + t);
}

// ---- states ----

Result<StreamingTransformerState> StreamingTransformerState::with_seq_budget(
    std::size_t seq_budget) const {
  StreamingTransformerState out = TRY(empty_state(layers.size()));
  for (const LayerAttentionState& layer : layers) {
    if (const auto* cache = std::get_if<KvCache>(&layer)) {
      // A codec cache has no fixed budget, so it is carried over as it stands.
      out.layers.emplace_back(*cache);
      continue;
    }
    const auto& s = std::get<StreamingMHAState>(layer);
    // A budget may grow or shrink, but not below what is already filled, since those positions
    // still have to be attended to.
    if (s.filled > seq_budget) {
      return errors::fail("cannot fit {} filled KV positions into a budget of {}", s.filled,
                          seq_budget);
    }
    if (s.k_buf.rank() != 4) return std::unexpected(s.k_buf.rank_error(4));
    Shape shape = s.k_buf.shape();
    shape[1] = seq_budget;
    StreamingMHAState copy{TRY(Tensor::zeros(shape)), TRY(Tensor::zeros(shape)), s.filled};
    // Copies just the filled prefix into the new zeroed buffers; the source state is left
    // unchanged, and an empty one needs no copy.
    if (s.filled > 0) {
      TRYV(copy.k_buf.write_slice(1, 0, TRY(s.k_buf.narrow(1, 0, s.filled))));
      TRYV(copy.v_buf.write_slice(1, 0, TRY(s.v_buf.narrow(1, 0, s.filled))));
    }
    out.layers.emplace_back(std::move(copy));
  }
  return out;
}

// ---- attention kinds ----

Result<Tensor> TovuStreamingMultiheadAttention::forward(
    const Tensor& h, const RotaryEmbedding& rope, KvCache& cache,
    const std::optional<AttentionMask>& mask) const {
  const auto dims = TRY(h.dims<3>());
  const std::size_t b = dims[0], t = dims[1];
  const std::size_t heads = num_heads, d = embed_dim / num_heads;
  // Queries (b, t, H, D), and keys and values as the cache holds them, (b, H, t, D). The fused
  // projection goes out of scope before attending: over a whole recording it is large.
  Tensor q, kh, vh;
  {
    // The fused projection is split on its third axis into queries, keys and values, at indices 0,
    // 1 and 2.
    const Tensor qkv = TRY(TRY(in_proj.forward(h)).reshape({b, t, 3, heads, d}));
    q = TRY(TRY(qkv.select(2, 0)).contiguous());
    Tensor k = TRY(TRY(qkv.select(2, 1)).contiguous());
    // Rotates queries and keys but not values, while time is still axis 1. Keys enter the cache
    // already rotated for their place in the stream, so later calls do not rotate them again.
    std::tie(q, k) = TRY(rope.forward(q, k));
    kh = TRY(TRY(k.transpose(1, 2)).contiguous());
    vh = TRY(TRY(TRY(qkv.select(2, 2)).transpose(1, 2)).contiguous());
  }
  const auto [keys, values] = TRY(cache.append(kh, vh));
  const float s = 1.0f / std::sqrt(static_cast<float>(d));
  // The cache's (b, H, T, D) is turned back to the (b, T, H, D) that banded_attention takes; key
  // and query heads are equal in number, so a group holds one head.
  const Tensor o =
      TRY(banded_attention(q, TRY(keys.transpose(1, 2)), TRY(values.transpose(1, 2)), s, mask));
  // Trimmed only after attending, so every query of this call saw its whole window.
  TRYV(cache.trim());
  return out_proj.forward(TRY(o.reshape({b, t, embed_dim})));
}

template <typename Lin>
Result<Tensor> StreamingMultiheadAttention<Lin>::forward(
    const Tensor& h, const RotaryEmbedding& rope, StreamingMHAState& state,
    const std::optional<AttentionMask>& mask) const {
  const auto dims = TRY(h.dims<3>());
  const std::size_t b = dims[0], t = dims[1];
  const std::size_t heads = num_heads, groups = num_kv_heads, d = attn_dim / num_heads;
  // The projection's last axis holds queries, then keys, then values. With attn_dim 1024, 16 heads
  // and 4 key/value heads, d is 64: queries take 0 to 1023, keys 1024 to 1279 and values 1280 to
  // 1535.
  const Tensor qkv = TRY(in_proj.forward(h));
  Tensor q = TRY(TRY(TRY(qkv.narrow(2, 0, attn_dim)).contiguous()).reshape({b, t, heads, d}));
  Tensor k = TRY(TRY(qkv.narrow(2, attn_dim, groups * d)).reshape({b, t, groups, d}));
  const Tensor v =
      TRY(TRY(qkv.narrow(2, attn_dim + groups * d, groups * d)).reshape({b, t, groups, d}));
  std::tie(q, k) = TRY(rope.forward(q, k));
  const auto [keys, values] = TRY(state.complete_kv(k, v));
  const float s = 1.0f / std::sqrt(static_cast<float>(d));
  Tensor o;
  // No mask is needed for a single query: it is the newest position, so everything in the filled
  // prefix is visible to it.
  if (t == 1) {
    // The per-frame step: one query over the buffers in place, each query head reading its
    // key/value head directly, which is what widening the keys would give.
    o = TRY(tensor::attention_single_query(q, keys, values, s));
  } else {
    o = TRY(TRY(banded_attention(q, keys, values, s, mask)).reshape({b, t, attn_dim}));
  }
  return out_proj.forward(o);
}

// ---- layers ----

template <typename Lin>
Result<Tensor> StreamingTransformerLayer<Lin>::forward(
    const Tensor& x, LayerAttentionState& state, const RotaryEmbedding& rope,
    const std::optional<AttentionMask>& mask) const {
  // Normalisation applies to the input of each branch, while the sums below add the branch output
  // to the unnormalised value. The layer's attention kind must match the state's type; a mismatch
  // is an error, not a conversion.
  const Tensor h = TRY(norm1.forward(x));
  Tensor a;
  if (const auto* codec = std::get_if<TovuStreamingMultiheadAttention>(&self_attn)) {
    auto* cache = std::get_if<KvCache>(&state);
    if (!cache) return errors::fail("attention kind and state type mismatch");
    a = TRY(codec->forward(h, rope, *cache, mask));
  } else {
    auto* buffers = std::get_if<StreamingMHAState>(&state);
    if (!buffers) return errors::fail("attention kind and state type mismatch");
    a = TRY(std::get<StreamingMultiheadAttention<Lin>>(self_attn).forward(h, rope, *buffers, mask));
  }
  if (layer_scale_1) a = TRY(layer_scale_1->forward(a));
  const Tensor y = TRY(tensor::add(x, a));
  Tensor f = TRY(linear1.forward(TRY(norm2.forward(y))));
  if (gelu == Gelu::Erf) {
    f = TRY(tensor::gelu_erf(f));
  } else {
    f = TRY(gelu_tanh(f));
  }
  f = TRY(linear2.forward(f));
  if (layer_scale_2) f = TRY(layer_scale_2->forward(f));
  return tensor::add(y, f);
}

// ---- the transformer ----

template <typename Lin>
Result<StreamingTransformer<Lin>> StreamingTransformer<Lin>::load(
    const tensor::WeightView& vb, std::size_t d_model, std::size_t num_heads,
    const AttentionOptions& options, std::size_t num_layers, bool layer_scale,
    std::size_t dim_feedforward, float max_period, std::optional<std::size_t> context,
    bool backbone_kind) {
  const std::size_t width = options.attn_dim.value_or(d_model);
  const std::size_t kv_heads = options.num_kv_heads.value_or(num_heads);
  if (num_heads == 0 || width % num_heads != 0) {
    return errors::fail("the config's {} attention heads do not divide its width {}", num_heads,
                        width);
  }
  if (kv_heads == 0 || num_heads % kv_heads != 0) {
    return errors::fail("the config's {} key/value heads do not divide its {} attention heads",
                        kv_heads, num_heads);
  }
  // The codec attention is built from d_model alone, so these options are refused for it instead
  // of being ignored; width then equals d_model.
  if ((options.attn_dim || options.num_kv_heads) && !backbone_kind) {
    return errors::fail("the Tovu transformer takes neither attn_dim nor num_kv_heads");
  }
  if constexpr (!std::is_same_v<Lin, tensor::Linear>) {
    if (!backbone_kind) return errors::fail("the Tovu transformer has no 8-bit form");
  }
  // The fused projections have up to three times the width rows.
  if (width > SIZE_MAX / 3) {
    // Since the key/value heads number at most the query heads, width + 2 * kv_heads * head_dim is
    // at most 3 * width, so this bound keeps the sizes below from overflowing.
    return errors::fail("the config's attention width {} is too large", width);
  }
  const std::size_t head_dim = width / num_heads;
  StreamingTransformer out;
  out.head_dim = head_dim;
  out.max_period = max_period;
  try {
    out.layers.reserve(num_layers);
  } catch (const std::exception&) {
    return errors::fail("cannot allocate {} transformer layers", num_layers);
  }
  const tensor::WeightView layers_vb = vb.sub("layers");
  for (std::size_t i = 0; i < num_layers; ++i) {
    const tensor::WeightView lvb = layers_vb.sub(i);
    const tensor::WeightView avb = lvb.sub("self_attn");
    StreamingTransformerLayer<Lin> layer;
    if (backbone_kind) {
      StreamingMultiheadAttention<Lin> attn;
      // The output size is a full width for the queries plus kv_heads * head_dim each for keys and
      // values, the layout that forward cuts apart.
      attn.in_proj = TRY(Lin::load(avb.sub("in_proj"), d_model, width + 2 * kv_heads * head_dim));
      attn.out_proj = TRY(Lin::load(avb.sub("out_proj"), width, d_model));
      attn.attn_dim = width;
      attn.num_heads = num_heads;
      attn.num_kv_heads = kv_heads;
      layer.self_attn = std::move(attn);
    } else {
      TovuStreamingMultiheadAttention attn;
      attn.in_proj = TRY(tensor::Linear::load(avb.sub("in_proj"), d_model, 3 * d_model));
      attn.out_proj = TRY(tensor::Linear::load(avb.sub("out_proj"), d_model, d_model));
      attn.embed_dim = d_model;
      attn.num_heads = num_heads;
      attn.context = context.value_or(250);
      layer.self_attn = std::move(attn);
    }
    layer.norm1 = TRY(LayerNorm::load(lvb.sub("norm1"), d_model));
    layer.norm2 = TRY(LayerNorm::load(lvb.sub("norm2"), d_model));
    layer.linear1 = TRY(Lin::load(lvb.sub("linear1"), d_model, dim_feedforward));
    layer.linear2 = TRY(Lin::load(lvb.sub("linear2"), dim_feedforward, d_model));
    if (layer_scale) {
      layer.layer_scale_1 = TRY(LayerScale::load(lvb.sub("layer_scale_1"), d_model));
      layer.layer_scale_2 = TRY(LayerScale::load(lvb.sub("layer_scale_2"), d_model));
    }
    // The erf form is the starting value; the codec's loader may switch it afterwards.
    layer.gelu = Gelu::Erf;
    out.layers.push_back(std::move(layer));
  }
  return out;
}

// Makes one state per layer, of the type its attention kind expects. Backbone buffers are
// allocated at the full budget at once, whereas a codec cache starts empty and uses neither
// batch_size nor seq_budget.
template <typename Lin>
Result<StreamingTransformerState> StreamingTransformer<Lin>::init_state(
    std::size_t batch_size, std::size_t seq_budget) const {
  StreamingTransformerState state = TRY(empty_state(layers.size()));
  for (const auto& layer : layers) {
    if (const auto* codec = std::get_if<TovuStreamingMultiheadAttention>(&layer.self_attn)) {
      state.layers.emplace_back(KvCache{std::nullopt, std::nullopt, codec->context, 0});
      continue;
    }
    const auto& attn = std::get<StreamingMultiheadAttention<Lin>>(layer.self_attn);
    const Shape shape{batch_size, seq_budget, attn.num_kv_heads, attn.attn_dim / attn.num_heads};
    state.layers.emplace_back(
        StreamingMHAState{TRY(Tensor::zeros(shape)), TRY(Tensor::zeros(shape)), 0});
  }
  return state;
}

// Runs t new positions through the layers. Spare states beyond the layer count are accepted and
// left alone, and a transformer without layers returns its input. If a layer fails midway, the
// layers before it have already advanced their states.
template <typename Lin>
Result<Tensor> StreamingTransformer<Lin>::forward(const Tensor& xs,
                                                  std::span<LayerAttentionState> states) const {
  const std::size_t t = TRY(xs.dims<3>())[1];
  if (states.size() < layers.size()) {
    return errors::fail("a state of {} layers cannot run a transformer of {} layers", states.size(),
                        layers.size());
  }
  if (layers.empty()) return xs;
  // Check every layer's state before the first one changes.
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const bool codec = std::holds_alternative<TovuStreamingMultiheadAttention>(layers[i].self_attn);
    if (codec != std::holds_alternative<KvCache>(states[i])) {
      return errors::fail("attention kind and state type mismatch");
    }
    if (const auto* buffers = std::get_if<StreamingMHAState>(&states[i])) {
      TRYV(buffers->check_room(t));
    }
  }
  // One mask and one rotary table for all layers, from the first layer's state.
  std::optional<AttentionMask> mask;
  std::size_t offset = 0;
  if (const auto* cache = std::get_if<KvCache>(&states[0])) {
    const std::size_t cached = TRY(cache->cached());
    // A lone position needs no mask, because the cache was trimmed to its context after the
    // previous call and holds nothing outside the window. The mask counts held positions, the
    // rotary table stream positions: after 300 single steps with a context of 250, cached is 250
    // and offset is 300.
    if (t != 1) mask = AttentionMask{cached, cache->context};
    offset = cache->offset;
  } else {
    const auto& buffers = std::get<StreamingMHAState>(states[0]);
    if (t != 1) mask = AttentionMask{buffers.filled, std::nullopt};
    offset = buffers.filled;
  }
  const RotaryEmbedding rope = TRY(RotaryEmbedding::make(head_dim, offset, t, max_period));
  Tensor x = xs;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    x = TRY(layers[i].forward(x, states[i], rope, mask));
  }
  return x;
}

// The template bodies are in this source file, so other files can link against them just for the
// types instantiated here.
template struct StreamingMultiheadAttention<tensor::Linear>;
template struct StreamingMultiheadAttention<tensor::QLinear>;
template struct StreamingTransformerLayer<tensor::Linear>;
template struct StreamingTransformerLayer<tensor::QLinear>;
template struct StreamingTransformer<tensor::Linear>;
template struct StreamingTransformer<tensor::QLinear>;

// ---- the codec's projected transformer ----

Result<ProjectedTransformer> ProjectedTransformer::load(
    const tensor::WeightView& vb, std::size_t input_dimension,
    std::span<const std::size_t> output_dimensions, std::size_t d_model, std::size_t num_heads,
    std::size_t num_layers, std::size_t context, float max_period, std::size_t dim_feedforward) {
  // The codec reads one output; a longer list would name weights no checkpoint has, and an empty
  // one would leave it without output.
  if (output_dimensions.size() != 1) {
    return errors::fail("a Tovu transformer takes exactly one output width, got {}",
                        output_dimensions.size());
  }
  ProjectedTransformer out;
  // The two flags ask for layer scales and for the codec kind of attention.
  out.transformer = TRY(StreamingTransformer<tensor::Linear>::load(
      vb.sub("transformer"), d_model, num_heads, AttentionOptions{}, num_layers, true,
      dim_feedforward, max_period, context, false));
  if (input_dimension != d_model) {
    out.input_proj = TRY(tensor::Linear::load(vb.sub("input_proj"), input_dimension, d_model));
  }
  const std::size_t width = output_dimensions[0];
  std::optional<tensor::Linear> proj;
  if (width != d_model) {
    proj = TRY(tensor::Linear::load(vb.sub("output_proj").sub(std::size_t{0}), d_model, width));
  }
  // An empty entry is pushed when the widths agree, so the list still has one element and forward
  // still gives one output.
  out.output_proj.push_back(std::move(proj));
  return out;
}

Result<std::vector<Tensor>> ProjectedTransformer::forward(
    const Tensor& xs, std::span<LayerAttentionState> states) const {
  // Called for its error alone: an input that is not rank 3 stops here, before axes are swapped.
  TRY(xs.dims<3>());
  // The codec passes (b, channels, T), while the layers work on (b, T, channels); the loop below
  // swaps each output back.
  Tensor x = TRY(TRY(xs.transpose(1, 2)).contiguous());
  if (input_proj) x = TRY(input_proj->forward(x));
  const Tensor y = TRY(transformer.forward(x, states));
  std::vector<Tensor> outputs;
  for (const auto& proj : output_proj) {
    Tensor z = y;
    if (proj) z = TRY(proj->forward(y));
    outputs.push_back(TRY(TRY(z.transpose(1, 2)).contiguous()));
  }
  return outputs;
}

}  // namespace zorv
