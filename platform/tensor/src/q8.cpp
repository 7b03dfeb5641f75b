// The 8-bit block matrix: quantisation, dequantisation and its products.
#include "tensor/q8.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "access.h"
#include "blas.h"
#include "linear_output.h"
#include "q8_kernels.h"
#include "tensor/pool.h"

namespace tensor {

struct Q8Matrix::Data {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::size_t blocks = 0;  // per row
  std::vector<std::int8_t> values;
  std::vector<float> scales;
};

namespace {

constexpr std::size_t kBlock = Q8Matrix::kBlock;

std::size_t blocks_for(std::size_t cols) { return (cols + kBlock - 1) / kBlock; }

// Output rows per tile of a many-row product: a tile of dequantised weights stays in cache.
std::size_t tile_rows(std::size_t cols) {
  return std::max<std::size_t>(16, (128u << 10) / std::max<std::size_t>(1, cols * sizeof(float)));
}

// Rows per chunk of a batch-1 product: four ranges per available thread (long streams, with slack
// when a thread is late or preempted), but at least 32 KiB of weights per chunk, below which a
// hand-off costs more than it saves.
std::size_t stream_rows(std::size_t rows, std::size_t row_bytes) {
  const std::size_t chunks = 4 * available_threads();
  const std::size_t even = (rows + chunks - 1) / chunks;
  const std::size_t least =
      std::max<std::size_t>(1, (32u << 10) / std::max<std::size_t>(1, row_bytes));
  return std::max(even, least);
}

void dequantize_rows(const std::int8_t* values, const float* scales, std::size_t cols,
                     std::size_t blocks, std::size_t count, float* out) {
  for (std::size_t r = 0; r < count; ++r) {
    const std::int8_t* q = values + r * blocks * kBlock;
    const float* s = scales + r * blocks;
    float* o = out + r * cols;
    for (std::size_t c = 0; c < cols; ++c) o[c] = s[c / kBlock] * static_cast<float>(q[c]);
  }
}

}  // namespace

Q8Matrix::Q8Matrix() : data_(std::make_shared<const Data>()) {}
Q8Matrix::Q8Matrix(std::shared_ptr<const Data> data) : data_(std::move(data)) {}

std::size_t Q8Matrix::rows() const { return data_->rows; }
std::size_t Q8Matrix::cols() const { return data_->cols; }
std::size_t Q8Matrix::blocks_per_row() const { return data_->blocks; }
std::span<const std::int8_t> Q8Matrix::values() const { return data_->values; }
std::span<const float> Q8Matrix::scales() const { return data_->scales; }
std::size_t Q8Matrix::byte_size() const {
  return data_->values.size() + data_->scales.size() * sizeof(float);
}

Result<Q8Matrix> Q8Matrix::quantize(const Tensor& weight) {
  if (weight.rank() != 2) {
    return errors::fail("cannot quantise a tensor of shape {}: a matrix is needed",
                        shape_string(weight.shape()));
  }
  const std::size_t rows = weight.shape()[0], cols = weight.shape()[1];
  const std::size_t blocks = blocks_for(cols);
  const Tensor w = TRY(weight.contiguous());
  try {
    auto data = std::make_shared<Data>();
    data->rows = rows;
    data->cols = cols;
    data->blocks = blocks;
    if (rows > 0 && blocks > SIZE_MAX / kBlock / rows) {
      return errors::fail("cannot quantise a tensor of shape {}", shape_string(weight.shape()));
    }
    data->values.assign(rows * blocks * kBlock, 0);
    data->scales.assign(rows * blocks, 0.0f);
    const float* pw = w.data();
    bool finite = true;
    for (std::size_t r = 0; r < rows && finite; ++r) {
      for (std::size_t b = 0; b < blocks; ++b) {
        const float* in = pw + r * cols + b * kBlock;
        const std::size_t n = std::min(kBlock, cols - b * kBlock);
        float amax = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
          if (!std::isfinite(in[i])) finite = false;
          amax = std::max(amax, std::fabs(in[i]));
        }
        if (!finite) break;
        const float scale = amax / 127.0f;
        data->scales[r * blocks + b] = scale;
        if (scale == 0.0f) continue;
        std::int8_t* q = data->values.data() + (r * blocks + b) * kBlock;
        for (std::size_t i = 0; i < n; ++i) {
          const float v = std::nearbyint(in[i] / scale);
          q[i] = static_cast<std::int8_t>(std::clamp(v, -127.0f, 127.0f));
        }
      }
    }
    if (!finite) return errors::fail("cannot quantise a weight that holds a non-finite value");
    return Q8Matrix(std::move(data));
  } catch (const std::bad_alloc&) {
    return errors::fail("cannot allocate an 8-bit matrix of shape {}",
                        shape_string(weight.shape()));
  }
}

Result<Q8Matrix> Q8Matrix::from_blocks(std::size_t rows, std::size_t cols,
                                       std::vector<std::int8_t> values, std::vector<float> scales) {
  const std::size_t blocks = blocks_for(cols);
  if (rows > 0 && blocks > SIZE_MAX / kBlock / rows) {
    return errors::fail("an 8-bit matrix of {} x {} is too large", rows, cols);
  }
  if (values.size() != rows * blocks * kBlock || scales.size() != rows * blocks) {
    return errors::fail("an 8-bit matrix of {} x {} needs {} values and {} scales, got {} and {}",
                        rows, cols, rows * blocks * kBlock, rows * blocks, values.size(),
                        scales.size());
  }
  const std::size_t tail = cols % kBlock;
  if (tail != 0) {
    for (std::size_t r = 0; r < rows; ++r) {
      const std::int8_t* last = values.data() + ((r + 1) * blocks - 1) * kBlock;
      for (std::size_t i = tail; i < kBlock; ++i) {
        if (last[i] != 0) return errors::fail("an 8-bit matrix with non-zero padding");
      }
    }
  }
  for (float s : scales) {
    if (!std::isfinite(s)) return errors::fail("an 8-bit matrix with a non-finite scale");
  }
  try {
    auto data = std::make_shared<Data>();
    data->rows = rows;
    data->cols = cols;
    data->blocks = blocks;
    data->values = std::move(values);
    data->scales = std::move(scales);
    return Q8Matrix(std::move(data));
  } catch (const std::bad_alloc&) {
    return errors::fail("cannot allocate an 8-bit matrix");
  }
}

Result<Tensor> Q8Matrix::dequantize() const {
  Tensor out = TRY(TensorAccess::uninit({rows(), cols()}));
  if (out.numel() == 0) return out;
  dequantize_rows(data_->values.data(), data_->scales.data(), cols(), data_->blocks, rows(),
                  TensorAccess::out(out));
  return out;
}

Result<Tensor> linear(const Tensor& x, const Q8Matrix& weight, const std::optional<Tensor>& bias) {
  Tensor out = TRY(linear_output(x, weight.shape(), "an 8-bit weight", bias));
  const std::size_t out_features = weight.rows(), in = weight.cols();
  if (out.numel() == 0) return out;
  const std::size_t rows = out.numel() / out_features;
  float* o = TensorAccess::out(out);
  const std::size_t blocks = weight.blocks_per_row();
  const std::int8_t* values = weight.values().data();
  const float* scales = weight.scales().data();
  if (in == 0) {
    std::fill(o, o + out.numel(), 0.0f);
  } else if (rows == 1) {
    // One input row: pad it to whole blocks and stream every weight row once.
    std::vector<float> padded;
    std::vector<std::int16_t> x16;
    std::vector<float> x16_scales;
    const bool use16 = q8::uses_16bit_input();
    try {
      padded.assign(blocks * kBlock, 0.0f);
      if (use16) {
        x16.resize(blocks * kBlock);
        x16_scales.resize(blocks);
      }
    } catch (const std::bad_alloc&) {
      return errors::fail("linear: cannot allocate {} values", blocks * kBlock);
    }
    const Tensor xc = TRY(x.contiguous());
    std::memcpy(padded.data(), xc.data(), in * sizeof(float));
    q8::Input input{padded.data()};
    if (use16 && q8::quantize_input(padded.data(), blocks, x16.data(), x16_scales.data())) {
      input.x16 = x16.data();
      input.x16_scales = x16_scales.data();
    }
    const std::size_t row_bytes = blocks * (kBlock + sizeof(float));
    // Few contiguous ranges of rows: each thread reads long sequential streams, which the
    // prefetchers serve best. Rows are independent, so the cut changes no result.
    const std::size_t grain = stream_rows(out_features, row_bytes);
    parallel_for(out_features, grain, [&](std::size_t begin, std::size_t end) {
      q8::gemv(values + begin * blocks * kBlock, scales + begin * blocks, input, blocks,
               end - begin, o + begin);
    });
  } else {
    // Many rows: dequantise tiles of weight rows and multiply them in float.
    if (!blas::fits(rows, out_features, in)) {
      return errors::fail("linear: input of shape {} is too large", shape_string(x.shape()));
    }
    const Tensor xc = TRY(x.contiguous());
    const std::size_t tile = tile_rows(in);
    const blas::MatrixRef a{xc.data(), rows, in, in, 1};
    std::vector<float> tiles;
    const std::size_t tile_count = (out_features + tile - 1) / tile;
    try {
      tiles.resize(std::min(out_features, tile) * in * std::min<std::size_t>(tile_count, 64));
    } catch (const std::bad_alloc&) {
      return errors::fail("linear: cannot allocate a weight tile");
    }
    // Each chunk of tiles owns a fixed slot of scratch space; chunks run at most 64 at once.
    const std::size_t slots = std::min<std::size_t>(tile_count, 64);
    for (std::size_t first = 0; first < tile_count; first += slots) {
      const std::size_t count = std::min(slots, tile_count - first);
      parallel_for(count, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t s = begin; s < end; ++s) {
          const std::size_t row0 = (first + s) * tile;
          const std::size_t n = std::min(tile, out_features - row0);
          float* w = tiles.data() + s * std::min(out_features, tile) * in;
          dequantize_rows(values + row0 * blocks * kBlock, scales + row0 * blocks, in, blocks, n,
                          w);
          // out[:, row0 .. row0 + n] = x · tileᵀ
          const blas::MatrixRef b{w, in, n, 1, in};
          blas::gemm(a, b, o + row0, out_features);
        }
      });
    }
  }
  TRYV(add_bias_rows(o, rows, bias));
  return out;
}

}  // namespace tensor
