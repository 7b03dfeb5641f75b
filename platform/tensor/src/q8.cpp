// The 8-bit block matrix: quantisation, dequantisation and its products.
#include "tensor/q8.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "access.h"
#include "blas.h"
#include "gemm_few_columns.h"
#include "linear_output.h"
#include "q8_kernels.h"
#include "streamed_alloc.h"
#include "tensor/pool.h"

namespace tensor {

struct Q8Matrix::Data {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::size_t blocks = 0;  // per row
  // Streamed whole by every batch-1 product.
  std::vector<std::int8_t, StreamedAllocator<std::int8_t>> values;
  std::vector<float, StreamedAllocator<float>> scales;
};

namespace {

constexpr std::size_t kBlock = Q8Matrix::kBlock;

std::size_t blocks_for(std::size_t cols) { return (cols + kBlock - 1) / kBlock; }

// Weight rows per tile of a many-row product: about 2 MiB of dequantised weights, so that the
// BLAS, which packs the input rows again for every call, packs them for few tiles. Sized by the
// problem alone, so results do not depend on the thread count.
std::size_t tile_rows(std::size_t cols) {
  const std::size_t rows = (std::size_t{2} << 20) / std::max<std::size_t>(1, cols * sizeof(float));
  return std::max<std::size_t>(16, rows / 16 * 16);
}

// Weight rows dequantised at a time by a few-row product: two register blocks of the narrow
// kernel.
constexpr std::size_t kNarrowTile = 12;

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
    data->values.assign(values.begin(), values.end());
    data->scales.assign(scales.begin(), scales.end());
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

namespace {

struct Product {
  const std::int8_t* values;
  const float* scales;
  std::size_t blocks;  // per weight row
  std::size_t in;      // input width
  std::size_t out;     // weight rows
  std::size_t rows;    // input rows
};

// The input row as the kernels read it: padded to whole blocks (unless it is whole blocks
// already) and, on AVX2, rounded to 16 bits per block.
struct PreparedRow {
  std::uint64_t call = 0;  // the product it was prepared for; 0 for none
  std::vector<float> padded;
  std::vector<std::int16_t> x16;
  std::vector<float> x16_scales;
  q8::Input input;

  // Prepares the row of product `call` unless this holds it already; false when the buffers
  // cannot be allocated.
  bool prepare(std::uint64_t id, const float* x, std::size_t in, std::size_t blocks) {
    if (call == id) return true;
    const std::size_t values = blocks * kBlock;
    const bool use16 = q8::uses_16bit_input();
    try {
      if (in != values) padded.resize(values);
      if (use16) {
        x16.resize(values);
        x16_scales.resize(blocks);
      }
    } catch (const std::bad_alloc&) {
      return false;
    }
    const float* row = x;
    if (in != values) {
      std::memcpy(padded.data(), x, in * sizeof(float));
      std::fill(padded.begin() + static_cast<std::ptrdiff_t>(in), padded.end(), 0.0f);
      row = padded.data();
    }
    input = {row, nullptr, nullptr};
    if (use16 && q8::quantize_input(row, blocks, x16.data(), x16_scales.data())) {
      input.x16 = x16.data();
      input.x16_scales = x16_scales.data();
    }
    call = id;
    return true;
  }
};

std::atomic<std::uint64_t> one_row_products{0};

// Rows wider than this are prepared once per product, so that no thread keeps large buffers.
constexpr std::size_t kKeptRowValues = std::size_t{1} << 16;

// One input row: every weight row streams once. Each thread that takes part prepares its own
// copy of the row, which stays in its own cache: one shared copy, read by every thread, would have
// to be taken back from their caches before the next product could write it, and that serial
// step cost a tenth of a small product. Preparing is exact, so all copies are the same.
Status product_one_row(const Product& p, const Tensor& x, float* o) {
  const Tensor xc = TRY(x.contiguous());
  const std::uint64_t id = one_row_products.fetch_add(1, std::memory_order_relaxed) + 1;
  const bool per_thread = p.blocks * kBlock <= kKeptRowValues;
  PreparedRow shared;
  if (!per_thread && !shared.prepare(id, xc.data(), p.in, p.blocks)) {
    return errors::fail("linear: cannot allocate {} values", p.blocks * kBlock);
  }
  const std::size_t row_bytes = p.blocks * (kBlock + sizeof(float));
  // Few contiguous ranges of rows: each thread reads long sequential streams, which the
  // prefetchers serve best. Rows are independent, so the cut changes no result.
  const std::size_t grain = stream_rows(p.out, row_bytes);
  std::atomic<bool> failed{false};
  parallel_for(p.out, grain, [&](std::size_t begin, std::size_t end) {
    thread_local PreparedRow kept;
    PreparedRow& row = per_thread ? kept : shared;
    if (per_thread && !row.prepare(id, xc.data(), p.in, p.blocks)) {
      failed = true;
      return;
    }
    q8::gemv(p.values + begin * p.blocks * kBlock, p.scales + begin * p.blocks, row.input, p.blocks,
             end - begin, o + begin);
  });
  if (failed) return errors::fail("linear: cannot allocate {} values", p.blocks * kBlock);
  return {};
}

// A few input rows (the narrow kernel's sizes): tiles of a dozen weight rows are dequantised in
// cache and multiplied by the input rows held as columns, outᵀ = tile · xᵀ; every weight is read
// once, and each output is one sum over the row in index order.
Status product_few_rows(const Product& p, const Tensor& x, float* o) {
  const Tensor xc = TRY(x.contiguous());
  std::vector<float> xt;
  try {
    xt.resize(p.in * p.rows);
  } catch (const std::bad_alloc&) {
    return errors::fail("linear: cannot allocate {} values", p.in * p.rows);
  }
  for (std::size_t r = 0; r < p.rows; ++r)
    for (std::size_t c = 0; c < p.in; ++c) xt[c * p.rows + r] = xc.data()[r * p.in + c];
  const blas::NarrowRef narrow{xt.data(), p.in, p.rows, p.rows};
  const std::size_t per_row = p.in * p.rows;
  const std::size_t least =
      std::max<std::size_t>(kNarrowTile, ((std::size_t{1} << 16) + per_row - 1) / per_row);
  const std::size_t chunks = 4 * available_threads();
  std::size_t grain = std::max(least, (p.out + chunks - 1) / chunks);
  grain = (grain + kNarrowTile - 1) / kNarrowTile * kNarrowTile;
  std::atomic<bool> failed{false};
  parallel_for(p.out, grain, [&](std::size_t begin, std::size_t end) {
    std::vector<float> tile;
    try {
      tile.resize(kNarrowTile * p.in);
    } catch (const std::bad_alloc&) {
      failed = true;
      return;
    }
    for (std::size_t r0 = begin; r0 < end; r0 += kNarrowTile) {
      const std::size_t n = std::min(kNarrowTile, end - r0);
      dequantize_rows(p.values + r0 * p.blocks * kBlock, p.scales + r0 * p.blocks, p.in, p.blocks,
                      n, tile.data());
      const blas::MatrixRef a{tile.data(), n, p.in, p.in, 1};
      // outᵀ (weight row, input row) is out[input row * out + weight row].
      blas::gemm_few_columns(a, narrow, {o + r0, 1, p.out}, 0, n);
    }
  });
  if (failed)
    return errors::fail("linear: cannot allocate a weight tile of {} values", kNarrowTile * p.in);
  return {};
}

// Many input rows: dequantise tiles of weight rows and multiply them in float.
Status product_many_rows(const Product& p, const Tensor& x, float* o) {
  if (!blas::fits(p.rows, p.out, p.in)) {
    return errors::fail("linear: input of shape {} is too large", shape_string(x.shape()));
  }
  const Tensor xc = TRY(x.contiguous());
  const std::size_t tile = tile_rows(p.in);
  const blas::MatrixRef a{xc.data(), p.rows, p.in, p.in, 1};
  const std::size_t tile_count = (p.out + tile - 1) / tile;
  std::atomic<bool> failed{false};
  parallel_for(tile_count, 1, [&](std::size_t begin, std::size_t end) {
    std::vector<float> w;
    try {
      w.resize(std::min(p.out, tile) * p.in);
    } catch (const std::bad_alloc&) {
      failed = true;
      return;
    }
    for (std::size_t t = begin; t < end; ++t) {
      const std::size_t row0 = t * tile;
      const std::size_t n = std::min(tile, p.out - row0);
      dequantize_rows(p.values + row0 * p.blocks * kBlock, p.scales + row0 * p.blocks, p.in,
                      p.blocks, n, w.data());
      // out[:, row0 .. row0 + n] = x · tileᵀ
      const blas::MatrixRef b{w.data(), p.in, n, 1, p.in};
      blas::gemm(a, b, o + row0, p.out);
    }
  });
  if (failed) return errors::fail("linear: cannot allocate a weight tile");
  return {};
}

}  // namespace

Result<Tensor> linear(const Tensor& x, const Q8Matrix& weight, const std::optional<Tensor>& bias) {
  Tensor out = TRY(linear_output(x, weight.shape(), "an 8-bit weight", bias));
  const std::size_t out_features = weight.rows(), in = weight.cols();
  if (out.numel() == 0) return out;
  const std::size_t rows = out.numel() / out_features;
  float* o = TensorAccess::out(out);
  const Product p{weight.values().data(),
                  weight.scales().data(),
                  weight.blocks_per_row(),
                  in,
                  out_features,
                  rows};
  if (in == 0) {
    std::fill(o, o + out.numel(), 0.0f);
  } else if (rows == 1) {
    TRYV(product_one_row(p, x, o));
  } else if (blas::narrow_pays(rows)) {
    TRYV(product_few_rows(p, x, o));
  } else {
    TRYV(product_many_rows(p, x, o));
  }
  TRYV(add_bias_rows(o, rows, bias));
  return out;
}

}  // namespace tensor
