// The streaming transformer: pre-norm layers with rotary positions, used twice by the model.
//
// - Backbone kind (`StreamingMultiheadAttention`): grouped key/value heads whose keys and values
//   go into buffers allocated once for a whole position budget (`StreamingMHAState`) and filled in
//   place, so a generated frame costs no reallocation. It exists with 32-bit float linear maps
//   (`tensor::Linear`) and with 8-bit block ones (`tensor::QLinear`).
// - Codec kind (`TovuStreamingMultiheadAttention`): a fused projection and a sliding window of
//   `context` positions (`KvCache`), 32-bit only; `ProjectedTransformer` wraps it between the
//   codec's channel-first layout and optional projections.
//
// A stream first runs a block of positions and then any number of further calls; each call
// continues the positions of the previous ones. Everything a stream remembers is in its state list
// (one `LayerAttentionState` per layer), owned by the caller and changed in place by `forward`.
// The transformer itself is read-only after loading (and after its owner has set each layer's
// `gelu`) and may serve many streams on many threads at once.
//
// Why a template over the linear map rather than a type-erased map: the two weight kinds differ
// only in the type of four members per layer, both types share one interface, and the hot
// one-position step then calls the 8-bit or 32-bit product directly. Both instantiations are
// compiled once, in transformer.cpp.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "error.h"
#include "layer_scale.h"
#include "rope.h"
#include "tensor/linear.h"
#include "tensor/tensor.h"
#include "tensor/weights.h"
#include "tts_config.h"

namespace zorv {

// x · sigmoid(x · (1.595769 + 0.07135482 · x²)), the tanh form of GELU.
Result<tensor::Tensor> gelu_tanh(const tensor::Tensor& x);

// Layer norm over the last dimension with the biased variance.
struct LayerNorm {
  tensor::Tensor weight;  // (dim)
  tensor::Tensor bias;    // (dim)
  float eps = 1e-5f;

  // Reads "weight" and "bias", each (dim), under `vb`.
  static Result<LayerNorm> load(const tensor::WeightView& vb, std::size_t dim, float eps = 1e-5f);
  Result<tensor::Tensor> forward(const tensor::Tensor& x) const;
};

// The backbone's optional attention sizes; absent values default to d_model and num_heads.
struct AttentionOptions {
  std::optional<std::size_t> attn_dim;
  std::optional<std::size_t> num_kv_heads;
};

// The additive mask of a multi-position call, held as its rule rather than as a tensor, so a long
// call never materialises its (t, past + t) matrix. Query r of the call is key position past + r;
// it sees key j when first_visible(r) <= j <= past + r: every earlier key for the backbone's causal
// rule, at most `window` earlier ones for the codec's window.
struct AttentionMask {
  std::size_t past = 0;               // keys before the call's first query
  std::optional<std::size_t> window;  // the codec's context; none: causal only

  // The first key query r can see.
  std::size_t first_visible(std::size_t r) const;
  // Rows [r0, r1) over key columns [lo, hi) as a (r1 - r0, hi - lo) tensor of 0 and -inf.
  Result<tensor::Tensor> block(std::size_t r0, std::size_t r1, std::size_t lo,
                               std::size_t hi) const;
};

// Scaled dot-product attention over query blocks, each block against only the keys it can see
// (the mask makes the result that of the full score matrix). q (b, t, H, D); k and v (b, T, G, D)
// with G dividing H: query head h reads key/value head h / (H / G). With a mask T must be
// mask.past + t; without one every query sees all T keys. Result (b, t, H, D).
Result<tensor::Tensor> banded_attention(const tensor::Tensor& q, const tensor::Tensor& k,
                                        const tensor::Tensor& v, float scale,
                                        const std::optional<AttentionMask>& mask);

// Widens keys or values x (b, T, G, D) from G = num_kv_heads to num_heads heads: head h is a copy
// of head h / (num_heads / num_kv_heads). Returns x itself when the counts are equal.
Result<tensor::Tensor> repeat_kv(std::size_t num_heads, std::size_t num_kv_heads,
                                 const tensor::Tensor& x);

// The codec kind's key/value cache: the last `context` positions. Its tensors are never written in
// place, so copies of a cache may share them.
struct KvCache {
  std::optional<tensor::Tensor> k;  // (batch, H, C, D), after rotation
  std::optional<tensor::Tensor> v;  // (batch, H, C, D)
  std::size_t context = 0;
  std::size_t offset = 0;  // positions ever appended: the rotary offset of the next call

  // C: positions held (0 when none).
  Result<std::size_t> cached() const;
  // Appends k and v (batch, H, n, D); returns all cached keys and values, the new ones included.
  // On failure the cache is unchanged.
  Result<std::pair<tensor::Tensor, tensor::Tensor>> append(const tensor::Tensor& k,
                                                           const tensor::Tensor& v);
  // Drops all but the last `context` positions.
  Status trim();
};

// The backbone kind's key/value buffers: stream position p at index p of dimension 1.
struct StreamingMHAState {
  tensor::Tensor k_buf;  // (batch, budget, num_kv_heads, head_dim), after rotation
  tensor::Tensor v_buf;  // the same shape
  std::size_t filled = 0;

  // Whether n more positions fit; the error is the buffer's own refusal of that write.
  Status check_room(std::size_t n) const;
  // Writes k and v (batch, n, G, D) at positions [filled, filled + n) and returns views of
  // positions [0, filled) of both buffers, `filled` counting the new ones. A write beyond the
  // budget fails before anything is written.
  Result<std::pair<tensor::Tensor, tensor::Tensor>> complete_kv(const tensor::Tensor& k,
                                                                const tensor::Tensor& v);
  // The additive causal mask (t, filled + t) of t new positions after `filled` old ones.
  static Result<tensor::Tensor> materialize_causal_mask(std::size_t filled, std::size_t t);
};

// One layer's state; the variant matches the layer's attention kind.
using LayerAttentionState = std::variant<KvCache, StreamingMHAState>;

// The per-layer states of one stream, in layer order. Copying shares every tensor; a stream must
// not write into a state that others hold (use `with_seq_budget` for a private copy).
struct StreamingTransformerState {
  std::vector<LayerAttentionState> layers;

  // A new, independent state with the same positions and the backbone buffers resized to
  // `seq_budget` positions (growing or shrinking, down to `filled`); codec caches are shared.
  Result<StreamingTransformerState> with_seq_budget(std::size_t seq_budget) const;
};

// The codec kind: fused query/key/value projection, sliding window.
struct TovuStreamingMultiheadAttention {
  tensor::Linear in_proj;   // embed_dim -> 3 · embed_dim: query, key, value rows, head by head
  tensor::Linear out_proj;  // embed_dim -> embed_dim
  std::size_t embed_dim = 0;
  std::size_t num_heads = 0;
  std::size_t context = 0;

  // h (b, t, embed_dim) -> (b, t, embed_dim); appends t positions to the cache and trims it.
  Result<tensor::Tensor> forward(const tensor::Tensor& h, const RotaryEmbedding& rope,
                                 KvCache& cache, const std::optional<AttentionMask>& mask) const;
};

// The backbone kind, over a linear map type (`tensor::Linear` or `tensor::QLinear`).
template <typename Lin>
struct StreamingMultiheadAttention {
  Lin in_proj;   // d_model -> attn_dim + 2 · num_kv_heads · head_dim: query, key, value rows
  Lin out_proj;  // attn_dim -> d_model
  std::size_t attn_dim = 0;
  std::size_t num_heads = 0;
  std::size_t num_kv_heads = 0;

  // h (b, t, d_model) -> (b, t, d_model); writes t positions into the buffers.
  Result<tensor::Tensor> forward(const tensor::Tensor& h, const RotaryEmbedding& rope,
                                 StreamingMHAState& state,
                                 const std::optional<AttentionMask>& mask) const;
};

template <typename Lin>
using AttentionKind =
    std::variant<TovuStreamingMultiheadAttention, StreamingMultiheadAttention<Lin>>;

template <typename Lin>
struct StreamingTransformerLayer {
  AttentionKind<Lin> self_attn;
  LayerNorm norm1;  // before the attention
  LayerNorm norm2;  // before the feed-forward block
  Lin linear1;      // d_model -> dim_feedforward
  Lin linear2;      // dim_feedforward -> d_model
  std::optional<LayerScale> layer_scale_1;
  std::optional<LayerScale> layer_scale_2;
  Gelu gelu = Gelu::Erf;

  // x (b, t, d_model) through attention and feed-forward, each with its residual.
  Result<tensor::Tensor> forward(const tensor::Tensor& x, LayerAttentionState& state,
                                 const RotaryEmbedding& rope,
                                 const std::optional<AttentionMask>& mask) const;
};

template <typename Lin>
struct StreamingTransformer {
  std::vector<StreamingTransformerLayer<Lin>> layers;
  std::size_t head_dim = 0;  // attention width / num_heads; the rotary dimension
  float max_period = 10000.0f;

  // Reads `layers.i.…` under `vb` (the prefix P). `context` (250 when absent) is the codec kind's
  // window. Every layer's `gelu` is erf until the owner sets it. The 8-bit form exists for the
  // backbone kind only.
  static Result<StreamingTransformer> load(const tensor::WeightView& vb, std::size_t d_model,
                                           std::size_t num_heads, const AttentionOptions& options,
                                           std::size_t num_layers, bool layer_scale,
                                           std::size_t dim_feedforward, float max_period,
                                           std::optional<std::size_t> context, bool backbone_kind);

  // Empty codec caches; zero backbone buffers of `seq_budget` positions.
  Result<StreamingTransformerState> init_state(std::size_t batch_size,
                                               std::size_t seq_budget) const;

  // xs (b, t, d_model) -> (b, t, d_model), advancing the states by t positions. `states` needs one
  // state per layer (further ones are ignored). Every state is checked before any layer runs, so a
  // refused call (a budget too small, a state of the other kind) changes none of them.
  Result<tensor::Tensor> forward(const tensor::Tensor& xs,
                                 std::span<LayerAttentionState> states) const;
  Result<tensor::Tensor> forward(const tensor::Tensor& xs, StreamingTransformerState& state) const {
    return forward(xs, std::span<LayerAttentionState>(state.layers));
  }

  void set_gelu(Gelu gelu) {
    for (auto& layer : layers) layer.gelu = gelu;
  }
};

extern template struct StreamingMultiheadAttention<tensor::Linear>;
extern template struct StreamingMultiheadAttention<tensor::QLinear>;
extern template struct StreamingTransformerLayer<tensor::Linear>;
extern template struct StreamingTransformerLayer<tensor::QLinear>;
extern template struct StreamingTransformer<tensor::Linear>;
extern template struct StreamingTransformer<tensor::QLinear>;

// The codec's transformer between its channel-first layout and optional projections.
struct ProjectedTransformer {
  StreamingTransformer<tensor::Linear> transformer;  // codec kind, with layer scales
  std::optional<tensor::Linear> input_proj;          // input_dimension -> d_model, when they differ
  // One entry per output: absent when the width is d_model, else d_model -> width.
  std::vector<std::optional<tensor::Linear>> output_proj;

  // Reads `transformer.…`, `input_proj.weight` and `output_proj.0.weight` under `vb`. Exactly
  // one output width is taken.
  static Result<ProjectedTransformer> load(const tensor::WeightView& vb,
                                           std::size_t input_dimension,
                                           std::span<const std::size_t> output_dimensions,
                                           std::size_t d_model, std::size_t num_heads,
                                           std::size_t num_layers, std::size_t context,
                                           float max_period, std::size_t dim_feedforward);

  // A fresh stream: empty caches for `batch_size`.
  Result<StreamingTransformerState> init_state(std::size_t batch_size) const {
    return transformer.init_state(batch_size, 0);
  }

  // xs (b, input_dimension, t) -> one tensor (b, width, t) per output.
  Result<std::vector<tensor::Tensor>> forward(const tensor::Tensor& xs,
                                              std::span<LayerAttentionState> states) const;
  Result<std::vector<tensor::Tensor>> forward(const tensor::Tensor& xs,
                                              StreamingTransformerState& state) const {
    return forward(xs, std::span<LayerAttentionState>(state.layers));
  }

  void set_gelu(Gelu gelu) { transformer.set_gelu(gelu); }
};

}  // namespace zorv
