// Random-weight checkpoints for any model configuration, so that every path of the engine runs
// without real weights: tests on a tiny model, benchmarks on full-size random weights.
//
// The model is loaded once through `RandomWeightStore`, which answers every request with seeded
// random values of the requested shape and keeps what it handed out; those tensors, exactly the
// ones the loaders ask for, are then written as one full checkpoint (the configuration's
// `weights_path` form: flow model under "flow_lm.", codec under "tovu."). The values are scaled so
// that activations stay finite and the decoded audio is neither silent nor wild, and the
// end-of-speech logit is essentially a constant the caller chooses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "errors/error.h"
#include "tensor/tensor.h"
#include "tensor/weights.h"

namespace fenwyn_tts::checkpoint {

struct Options {
  std::uint64_t seed = 0;
  // The end-of-speech logit of every frame, give or take 0.01: below the configuration's
  // threshold (-4 unless it says otherwise) speech never ends, above it every segment ends at its
  // first frame.
  float eos_bias = -10.0f;
  // Whether the checkpoint holds the voice encoder and the speaker projection.
  bool voice_cloning = true;
};

// The values of one tensor: uniform in [center - half_width, center + half_width].
struct Spread {
  float center = 0.0f;
  float half_width = 0.0f;
  bool operator==(const Spread&) const = default;
};

// How the values of a tensor are drawn, decided by its key and shape: layer-norm gains near 1 and
// biases near 0, linear and convolution weights of unit gain (half-width sqrt(3 / fan-in)),
// embeddings and learnt sinks of unit size, latent statistics near (mean 0, std 1), and the
// end-of-speech projection nearly flat at `eos_bias`.
Spread spread_of(std::string_view key, const tensor::Shape& shape, const Options& options);

class RandomWeightStore final : public tensor::WeightStore {
 public:
  struct Record {
    std::string key;
    tensor::Tensor value;
  };

  explicit RandomWeightStore(Options options);

  // The first request for a key draws its values (uniform over its `spread_of`, from the tensor
  // library's seeded random store, so they depend only on the seed, the key and the shape; the
  // time embedders' frequencies are the usual geometric ladder from 1 down to 1/10000); later
  // requests of the same shape get the same tensor, of another shape an error (one checkpoint
  // cannot hold both).
  errors::Result<tensor::Tensor> get(const std::string& key,
                                     const tensor::Shape& shape) const override;
  // Every key but the voice encoder's and the speaker projection without voice cloning.
  bool contains(const std::string& key) const override;

  // The tensors handed out, in the order of their first request; the store keeps nothing after.
  std::vector<Record> take_records();

 private:
  errors::Result<tensor::Tensor> draw(const std::string& key, const tensor::Shape& shape) const;

  Options options_;
  tensor::RecordingWeightStore random_;
  mutable std::mutex mutex_;
  mutable std::vector<Record> records_;
  mutable std::map<std::string, std::size_t, std::less<>> index_;
};

// Loads the whole model of `config` (the flow model with its backbone, the codec decoder, the
// prefix sinks and, with voice cloning, the voice encoder) through a random store and returns
// every tensor the loaders asked for, in request order.
errors::Result<std::vector<RandomWeightStore::Record>> record_model(const Config& config,
                                                                    const Options& options);

// Writes the checkpoint of `config` to `path`, through a temporary file beside it so that an
// interrupted run never leaves a truncated checkpoint under the final name. Returns the number of
// tensors written.
errors::Result<std::size_t> write_checkpoint(const Config& config, const Options& options,
                                             const std::filesystem::path& path);

}  // namespace fenwyn_tts::checkpoint
