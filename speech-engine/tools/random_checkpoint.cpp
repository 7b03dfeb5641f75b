#include "random_checkpoint.h"

#include <cmath>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "loader.h"
#include "output_file.h"
#include "safetensors_writer.h"
#include "tensor/linear.h"
#include "tensor/ops.h"
#include "tensor/shape.h"
#include "tts_model.h"

namespace fenwyn_tts::checkpoint {

using tensor::Shape;
using tensor::Tensor;

namespace {

constexpr std::string_view kEncoderProbe = "tovu.encoder.model.0.conv.weight";
constexpr std::string_view kSpeakerProj = "flow_lm.speaker_proj_weight";
constexpr std::string_view kEosWeight = "flow_lm.out_eos.weight";
constexpr std::string_view kEosBias = "flow_lm.out_eos.bias";
constexpr float kOutputGain = 0.1f;
constexpr float kModulationGain = 0.1f;

std::string_view last_segment(std::string_view key) {
  const std::size_t dot = key.rfind('.');
  return dot == std::string_view::npos ? key : key.substr(dot + 1);
}

// Inputs that reach one output value: the transposed convolutions of the codec (weight (in, out,
// 2 · stride)) see two kernel taps of every input channel per output; everything else (linear
// maps (out, in), convolutions (out, in / groups, kernel)) every element of one weight row.
double fan_in(std::string_view key, const Shape& shape) {
  if (key.find(".convtr.") != std::string_view::npos) return 2.0 * static_cast<double>(shape[0]);
  double n = 1.0;
  for (std::size_t i = 1; i < shape.size(); ++i) n *= static_cast<double>(shape[i]);
  return n;
}

// Whether a key belongs to the voice encoder or the speaker projection.
bool voice_cloning_key(std::string_view key) {
  return key == kSpeakerProj || key.starts_with("tovu.encoder.") ||
         key.starts_with("tovu.encoder_transformer.") || key.starts_with("tovu.downsample.");
}

}  // namespace

Spread spread_of(std::string_view key, const Shape& shape, const Options& options) {
  const std::string_view name = last_segment(key);
  if (key == kEosBias) return {options.eos_bias, 0.0f};
  // Flat, so the logit is the bias whatever the frame.
  if (key == kEosWeight) return {0.0f, 1e-3f};
  if (name == "bias") return {0.0f, 0.02f};
  if (name == "emb_std") return {1.0f, 0.1f};
  if (name == "emb_mean") return {0.0f, 0.1f};
  // The codec's layer scales: small, so each layer adds a little to its residual stream.
  if (name == "scale") return {0.1f, 0.05f};
  if (name == "sink" || name == "sink_dropped" || name == "bos_emb" || name == "learnt_padding" ||
      key.ends_with("embed.weight")) {
    return {0.0f, 1.0f};
  }
  // The depthwise upsampling from the frame rate: near an interpolation of its two taps.
  if (key.ends_with("upsample.convtr.weight")) return {0.5f, 0.1f};
  // Gains of layer norms and of the time embedders' RMS norms.
  if (shape.size() <= 1) return {1.0f, 0.05f};
  const double n = fan_in(key, shape);
  const float unit = n > 0.0 ? static_cast<float>(std::sqrt(3.0 / n)) : 0.0f;
  // The decoder's last convolution, to the one or two audio channels: quieter, so that speech
  // sits well below full scale instead of clipping.
  if (key.starts_with("tovu.decoder.") && shape.size() == 3 && shape[0] <= 2) {
    return {0.0f, kOutputGain * unit};
  }
  // The flow network's modulations: near the identity (shift 0, scale 1, small gates), so its
  // output, the next latent, stays of unit size frame after frame instead of growing.
  if (key.find(".adaLN_modulation.") != std::string_view::npos) {
    return {0.0f, kModulationGain * unit};
  }
  return {0.0f, unit};
}

RandomWeightStore::RandomWeightStore(Options options)
    : options_(options),
      random_(tensor::RecordingWeightStore::Options{
          .seed = options.seed,
          .contains = {},
          .amplitude =
              [options](std::string_view key, const Shape& shape) {
                return spread_of(key, shape, options).half_width;
              },
      }) {}

errors::Result<Tensor> RandomWeightStore::draw(const std::string& key, const Shape& shape) const {
  if (last_segment(key) == "freqs") {
    const std::size_t n = TRY(tensor::element_count(shape));
    std::vector<float> ladder;
    try {
      ladder.resize(n);
    } catch (const std::bad_alloc&) {
      return errors::fail("cannot allocate tensor {} of shape {}", key,
                          tensor::shape_string(shape));
    }
    for (std::size_t i = 0; i < n; ++i) {
      ladder[i] = static_cast<float>(
          std::exp(-std::log(10000.0) * static_cast<double>(i) / static_cast<double>(n)));
    }
    return Tensor::from_vector(std::move(ladder), shape);
  }
  // Uniform in [-half_width, half_width) from the tensor library's seeded store, then centred.
  const Tensor values = TRY(random_.get(key, shape));
  const float center = spread_of(key, shape, options_).center;
  if (center == 0.0f) return values;
  return tensor::offset(values, center);
}

errors::Result<Tensor> RandomWeightStore::get(const std::string& key, const Shape& shape) const {
  std::lock_guard lock(mutex_);
  if (auto it = index_.find(key); it != index_.end()) {
    const Tensor& held = records_[it->second].value;
    if (held.shape() != shape) {
      return std::unexpected(tensor::weight_shape_error(key, shape, held.shape()));
    }
    return held;
  }
  Tensor value = TRY(draw(key, shape));
  try {
    records_.push_back({key, value});
    index_.emplace(key, records_.size() - 1);
  } catch (const std::bad_alloc&) {
    return errors::fail("cannot record tensor {}", key);
  }
  return value;
}

bool RandomWeightStore::contains(const std::string& key) const {
  return options_.voice_cloning || !voice_cloning_key(key);
}

std::vector<RandomWeightStore::Record> RandomWeightStore::take_records() {
  std::lock_guard lock(mutex_);
  index_.clear();
  return std::exchange(records_, {});
}

errors::Result<std::vector<RandomWeightStore::Record>> record_model(const Config& config,
                                                                    const Options& options) {
  const zorv::TTSConfig zorv_config = TRY(config.to_zorv(1, config.default_eos_threshold));
  auto store = std::make_shared<RandomWeightStore>(options);
  const tensor::WeightView root(store);
  {
    // As the engine loads a model: the assembly, then the voice encoder when the store holds its
    // first convolution and the speaker projection.
    auto model = zorv::TTSModel<tensor::Linear>::load(root, zorv_config, nullptr, {});
    if (!model) return std::unexpected(std::move(model).error().context("cannot load the model"));
    if (root.contains(kEncoderProbe) && root.contains(kSpeakerProj)) {
      auto encoder = zorv::TovuEnc::load(root, zorv_config);
      if (!encoder) {
        return std::unexpected(std::move(encoder).error().context("cannot load the voice encoder"));
      }
    }
  }
  std::vector<RandomWeightStore::Record> records = store->take_records();
  // Every name must reach the loaders unchanged through the checkpoint renames.
  for (const auto& record : records) {
    const auto mapped = zorv::remap_key(record.key);
    if (!mapped || *mapped != record.key || record.key == "flow_lm.bos_before_voice") {
      return errors::fail("the model asks for {}, a name that a checkpoint cannot hold",
                          record.key);
    }
  }
  return records;
}

errors::Result<std::size_t> write_checkpoint(const Config& config, const Options& options,
                                             const std::filesystem::path& path) {
  std::vector<RandomWeightStore::Record> records = TRY(record_model(config, options));
  weights::SafetensorsWriter writer;
  try {
    for (auto& record : records) {
      std::vector<float> values = TRY(record.value.to_vector());
      std::vector<std::size_t> shape(record.value.shape().begin(), record.value.shape().end());
      record.value = Tensor();  // one copy of the values at a time
      writer.add_f32(std::move(record.key), std::move(shape), std::move(values));
    }
  } catch (const std::bad_alloc&) {
    return errors::fail("out of memory while collecting the checkpoint's tensors");
  }
  writer.add_metadata("generator", "fenwyn-checkpoint");
  writer.add_metadata("seed", std::to_string(options.seed));
  writer.add_metadata("eos_bias", fmt::format("{}", options.eos_bias));
  TRYV(write_whole(path,
                   [&](const std::filesystem::path& partial) { return writer.write(partial); }));
  return records.size();
}

}  // namespace fenwyn_tts::checkpoint
