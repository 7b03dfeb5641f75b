// The model library's configuration: one record, `TTSConfig`, with the nested records of the flow
// language model, the codec, the conditioners, the fuser, the voice encoder's codec, the prefix
// sinks, the voices and the model identity, and the three small enumerations they use.
//
// The records are plain values. They are read from a JSON document tree by `TTSConfig::from_json`,
// which checks form only (types, required keys, spellings); value checks belong to the layers
// that use the values.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error.h"

namespace zorv {

// GELU form of the transformer layers: the tanh approximation or the exact erf form.
enum class Gelu : std::uint8_t { Tanh = 0, Erf = 1 };
// Normalisation of the flow network's time embedding.
enum class TimeRmsNorm : std::uint8_t { Rms = 0, RmsVar = 1 };
// Flow decoding mode.
enum class FlowType : std::uint8_t { Lsd = 0, FlowMatching = 1, Drifting = 2, Pointwise = 3 };

// The exact, case-sensitive spellings of each enumeration, by index. The JSON and the YAML
// configurations share them.
template <typename E>
constexpr std::span<const std::string_view> spellings();

inline constexpr std::array<std::string_view, 2> kGeluSpellings{"tanh", "erf"};
inline constexpr std::array<std::string_view, 2> kTimeRmsNormSpellings{"rms", "rms_var"};
inline constexpr std::array<std::string_view, 4> kFlowTypeSpellings{"lsd", "flow_matching",
                                                                    "drifting", "pointwise"};

template <>
constexpr std::span<const std::string_view> spellings<Gelu>() {
  return kGeluSpellings;
}
template <>
constexpr std::span<const std::string_view> spellings<TimeRmsNorm>() {
  return kTimeRmsNormSpellings;
}
template <>
constexpr std::span<const std::string_view> spellings<FlowType>() {
  return kFlowTypeSpellings;
}

// The spelling of a value ("erf", "rms_var", "drifting").
template <typename E>
constexpr std::string_view spelling(E value) {
  return spellings<E>()[static_cast<std::size_t>(value)];
}

// The value spelt exactly `text`, or none.
template <typename E>
constexpr std::optional<E> from_spelling(std::string_view text) {
  auto names = spellings<E>();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// The list of accepted names as refusals quote it: "expected `a` or `b`" for two names,
// "expected one of `a`, `b`, `c`" for more.
std::string expected_one_of(std::span<const std::string_view> names);

// Only its presence matters: it decides the GELU form where a configuration leaves it open.
struct ModelId {
  std::string sig;
  std::uint64_t epoch = 0;
};

struct PrefixSinkConfig {
  // Whether the sink also has a dropped-token vector to load.
  bool dropped_token = false;
};

// Carried in the record; nothing acts on it.
struct VoiceConfig {
  std::string name;
  std::string prefix;
  std::unordered_map<std::string, std::string> conditions;
};

struct FuserConfig {
  // Names of the conditioners whose conditions are added together.
  std::vector<std::string> sum;
};

struct LutConditionerConfig {
  std::uint64_t n_bins = 0;
  std::uint64_t dim = 0;
  std::string tokenizer;
  std::optional<std::vector<std::string>> possible_values;
};

struct ContinuousConditionerConfig {
  float scale_factor = 0.0f;
  std::uint64_t dim = 0;
  float max_period = 10000.0f;
};

// One extra (non-text) conditioner: a lookup table over value strings, or a sinusoidal
// embedding of a number. The JSON form is internally tagged by its `type` key.
struct ConditionerConfig {
  struct Lut {
    std::string name;
    LutConditionerConfig lut;
  };
  struct Continuous {
    std::string name;
    ContinuousConditionerConfig continuous;
  };
  // Index 0 is "lut", index 1 is "continuous".
  std::variant<Lut, Continuous> kind;

  const std::string& name() const {
    return std::visit([](const auto& c) -> const std::string& { return c.name; }, kind);
  }
};

namespace tovu {

// The codec: SEANet stacks, codec transformer and latent projection sizes.
struct TovuConfig {
  std::uint64_t channels = 0;
  std::uint64_t sample_rate = 0;
  double frame_rate = 0.0;
  std::uint64_t dimension = 0;
  std::uint64_t quantizer_dimension = 0;
  std::uint64_t quantizer_output_dimension = 0;
  std::uint64_t n_filters = 0;
  std::uint64_t n_residual_layers = 0;
  std::vector<std::uint64_t> ratios;
  std::uint64_t kernel_size = 0;
  std::uint64_t last_kernel_size = 0;
  std::uint64_t residual_kernel_size = 0;
  std::uint64_t dilation_base = 0;
  std::uint64_t compress = 0;
  std::uint64_t transformer_d_model = 0;
  std::uint64_t transformer_num_heads = 0;
  std::uint64_t transformer_num_layers = 0;
  double transformer_layer_scale = 0.0;
  std::uint64_t transformer_context = 0;
  float transformer_max_period = 0.0f;
  std::uint64_t transformer_dim_feedforward = 0;
  bool downsample_channel_wise = false;
  // Latent width after the encoder's frame-rate downsampling; none means `dimension`.
  std::optional<std::uint64_t> inner_dim;
  // None until resolved by `TTSConfig::tovu_with_gelu`.
  std::optional<Gelu> gelu;
};

}  // namespace tovu

namespace flow_lm {

// Backbone transformer, text lookup table and flow network sizes.
struct FlowLMConfig {
  std::uint64_t d_model = 0;
  std::uint64_t num_heads = 0;
  std::uint64_t num_layers = 0;
  std::uint64_t dim_feedforward = 0;
  float max_period = 0.0f;
  std::uint64_t n_bins = 0;
  std::uint64_t lut_dim = 0;
  std::uint64_t flow_dim = 0;
  std::uint64_t flow_depth = 0;
  std::uint64_t ldim = 0;
  // None: erf when the configuration has a `model_id`, tanh otherwise (`TTSConfig::resolve_gelu`).
  std::optional<Gelu> gelu;
  TimeRmsNorm time_rms_norm = TimeRmsNorm::RmsVar;
  FlowType flow_type = FlowType::Lsd;
  // None: `d_model`.
  std::optional<std::uint64_t> attn_dim;
  // None: `num_heads`.
  std::optional<std::uint64_t> num_kv_heads;
  // None: `d_model`.
  std::optional<std::uint64_t> z_dim;
  // None: no low-rank factor.
  std::optional<std::uint64_t> lut_rank;
};

}  // namespace flow_lm

// Codec and weight-key prefix of the voice-prompt encoder.
struct SpeakerTovuConfig {
  std::string prefix;
  tovu::TovuConfig tovu;
};

struct TTSConfig {
  flow_lm::FlowLMConfig flow_lm;
  tovu::TovuConfig tovu;
  std::uint64_t lsd_decode_steps = 0;
  float eos_threshold = 0.0f;
  std::optional<ModelId> model_id;
  float audio_prompt_min_duration = 10.0f;
  float audio_prompt_max_duration = 10.0f;
  bool cfg_null_audio_empty = false;
  bool cfg_null_text_empty = false;
  // Iterated in ascending byte order of the name.
  std::map<std::string, PrefixSinkConfig> prefix_sinks;
  std::optional<SpeakerTovuConfig> speaker_tovu;
  std::vector<ConditionerConfig> conditioners;
  std::optional<FuserConfig> fuser;
  std::vector<VoiceConfig> voices;
  std::vector<std::string> languages;
  std::optional<std::vector<std::string>> embeddings_ext;

  // Reads the configuration from a JSON document tree (an object, or the positional array form).
  // Returns the complete record or the first error; nothing partial.
  static Result<TTSConfig> from_json(nlohmann::json value);

  // The GELU form for an optional `gelu` of this configuration: the given one, else erf when
  // `model_id` is present, else tanh.
  Gelu resolve_gelu(std::optional<Gelu> gelu) const {
    if (gelu) return *gelu;
    return model_id ? Gelu::Erf : Gelu::Tanh;
  }

  // A copy of a codec configuration with its GELU form decided by `resolve_gelu`.
  tovu::TovuConfig tovu_with_gelu(const tovu::TovuConfig& codec) const {
    tovu::TovuConfig copy = codec;
    copy.gelu = resolve_gelu(codec.gelu);
    return copy;
  }
};

}  // namespace zorv
