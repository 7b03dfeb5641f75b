// The model's inputs other than audio, as backbone-width embeddings: the text lookup table that
// embeds token ids, and the non-text conditions (numeric or categorical values fixed when the model
// is loaded) that are embedded once and summed into one tensor the backbone adds to every frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.h"
#include "tensor/linear.h"
#include "tensor/tensor.h"
#include "tensor/weights.h"
#include "tokenizer_iface.h"
#include "tts_config.h"

namespace zorv {

// A lookup table from ids to embeddings. Every projection of the checkpoint (the low-rank factor,
// the output projection, the learnt padding row) is applied at load, so embedding a token is one
// row lookup.
struct LUTConditioner {
  // (n_bins + 1, width) rows, plus the padding row when the checkpoint has one; width is the
  // output width when an output projection exists, else `dim`.
  tensor::Tensor table;
  // n_bins + 1 when a learnt padding row was appended. No id ever addresses it.
  std::optional<std::uint64_t> padding_index;
  // The text conditioner keeps the model's tokenizer for the life of the model; never called here.
  std::unique_ptr<Tokenizer> tokenizer;
  // The configured table width.
  std::size_t dim = 0;
  // D, the width of the returned embeddings.
  std::size_t output_dim = 0;

  // Reads `embed.weight` (and `proj.weight` with a rank), `learnt_padding` and
  // `output_proj.weight` when present, under `vb`.
  static Result<LUTConditioner> load(const tensor::WeightView& vb, std::size_t n_bins,
                                     std::unique_ptr<Tokenizer> tokenizer, std::size_t dim,
                                     std::optional<std::size_t> rank, std::size_t output_dim);

  // The embeddings of `ids`, in order: (1, n, output width). An id at or past n_bins + 1 fails
  // and nothing is embedded.
  Result<tensor::Tensor> embed_tokens(std::span<const std::uint32_t> ids) const;

  // How many ids address the table: n_bins + 1 (the padding row is never addressed).
  std::uint64_t id_limit() const;
};

// A categorical condition: the value's index among the possible values selects a table row.
struct LutCondition {
  LUTConditioner lut;
  std::vector<std::string> possible_values;
};

// A numeric condition: a sinusoidal embedding of value × scale_factor, projected to D when the
// checkpoint has an output projection.
struct ContinuousCondition {
  std::optional<tensor::Linear> output_proj;
  std::size_t dim = 0;
  float max_period = 10000.0f;
  float scale_factor = 1.0f;
};

// One configured non-text conditioner, kept with its name.
struct Condition {
  std::string name;
  std::variant<LutCondition, ContinuousCondition> kind;
};

// Condition values by conditioner name. Ordered, so that a refusal always names the same entry.
using ConditionValues = std::map<std::string, std::string>;

// Loads the configured conditioners under `vb` (the model uses
// `flow_lm.condition_provider.conditioners`), embeds each one's value (from `values`, else its
// default) and returns their sum (1, 1, D); nothing when the configuration lists no conditioner.
Result<std::optional<tensor::Tensor>> load_summed_conditions(const tensor::WeightView& vb,
                                                             const TTSConfig& config,
                                                             const ConditionValues& values);

// The sinusoidal embedding of a scalar: `dim` / 2 cosines, then as many sines, of
// x / max_period^(i / (dim/2 − 1)). `dim` must be even and at least 4.
Result<std::vector<float>> sin_embedding(float x, float max_period, std::size_t dim);

// A condition value text read as a 32-bit float: decimal notation with an optional sign,
// fraction and exponent, or inf, infinity or nan in any letter case; nothing else (no blanks, no
// hexadecimal, no payloads). Out-of-range magnitudes round to infinity or zero.
std::optional<float> parse_condition_number(std::string_view text);

}  // namespace zorv
