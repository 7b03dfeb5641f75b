// YAML model configurations: the 27 built-in ones, compiled into the program, and custom files
// named by a location string. `Config::load` resolves either into a validated `Config` with its
// `Origin`; the model loading maps it into the model library's configuration (`Config::to_zorv`).
//
// Every record refuses keys it does not declare, so a misspelt key is an error rather than a
// silently ignored setting.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "errors/error.h"
#include "tts_config.h"

namespace fenwyn_tts {

namespace config {

// Section flow_lm.flow: the flow head.
struct FlowConfig {
  std::uint64_t dim = 0;
  std::uint64_t depth = 0;
  zorv::FlowType type = zorv::FlowType::Lsd;
};

// Section flow_lm.transformer: the backbone.
struct FlowLMTransformerConfig {
  std::uint64_t hidden_scale = 0;
  double max_period = 0.0;
  std::uint64_t d_model = 0;
  std::uint64_t num_heads = 0;
  std::uint64_t num_layers = 0;
  std::optional<std::uint64_t> attn_dim;
  std::optional<std::uint64_t> num_kv_heads;
  // None: d_model × hidden_scale.
  std::optional<std::uint64_t> dim_feedforward;
};

// Section flow_lm.lookup_table: the text embedding and its tokenizer.
struct LookupTable {
  std::uint64_t dim = 0;
  std::uint64_t n_bins = 0;
  std::string tokenizer;       // "tokenizers" or "sentencepiece"
  std::string tokenizer_path;  // location string
  std::optional<std::uint64_t> rank;
};

struct FlowLMConfig {
  std::string dtype;  // kept, not interpreted
  FlowConfig flow;
  FlowLMTransformerConfig transformer;
  LookupTable lookup_table;
  std::optional<std::string> weights_path;
  bool insert_bos_before_voice = false;
  std::optional<std::uint64_t> z_dim;
};

// Sections tovu.seanet and tovu.decoder_seanet.
struct SEANetConfig {
  std::uint64_t dimension = 0;
  std::uint64_t channels = 0;
  std::uint64_t n_filters = 0;
  std::uint64_t n_residual_layers = 0;
  std::vector<std::uint64_t> ratios;
  std::uint64_t kernel_size = 0;
  std::uint64_t residual_kernel_size = 0;
  std::uint64_t last_kernel_size = 0;
  std::uint64_t dilation_base = 0;
  std::string pad_mode;
  std::uint64_t compress = 0;
};

// Sections tovu.transformer and tovu.decoder_transformer.
struct TovuTransformerConfig {
  std::uint64_t d_model = 0;
  std::uint64_t input_dimension = 0;
  std::vector<std::uint64_t> output_dimensions;
  std::uint64_t num_heads = 0;
  std::uint64_t num_layers = 0;
  double layer_scale = 0.0;
  std::uint64_t context = 0;
  double max_period = 10000.0;
  std::uint64_t dim_feedforward = 0;
};

// Section tovu.quantizer.
struct QuantizerConfig {
  std::uint64_t dimension = 0;
  std::uint64_t output_dimension = 0;
};

struct TovuConfig {
  std::string dtype;  // kept, not interpreted
  std::uint64_t sample_rate = 0;
  std::uint64_t channels = 0;
  double frame_rate = 0.0;
  SEANetConfig seanet;
  TovuTransformerConfig transformer;
  QuantizerConfig quantizer;
  std::optional<std::string> weights_path;
  std::optional<std::uint64_t> inner_dim;
  std::optional<std::uint64_t> outer_dim;  // validated only
  std::optional<SEANetConfig> decoder_seanet;
  std::optional<TovuTransformerConfig> decoder_transformer;

  // The decoder side: the decoder_ section when given, else the shared one.
  const SEANetConfig& decoder_side_seanet() const {
    return decoder_seanet ? *decoder_seanet : seanet;
  }
  const TovuTransformerConfig& decoder_side_transformer() const {
    return decoder_transformer ? *decoder_transformer : transformer;
  }
};

// One entry of the built-in catalogue.
struct BuiltinConfig {
  std::string_view name;
  std::string_view yaml;
};

// The built-in catalogue: 27 (name, YAML text) pairs sorted by name in byte order.
extern const std::span<const BuiltinConfig> BUILTIN_CONFIGS;

// Hub revisions pinned for the hub locations of the built-in catalogue, one table for all of
// them. A location with an empty revision is fetched from the repository's default branch.
struct PinnedRevision {
  std::string_view location;  // without "@"
  std::string_view revision;  // 40 lower-case hexadecimal digits, or empty: not known
};
extern const std::span<const PinnedRevision> PINNED_REVISIONS;

}  // namespace config

// Where a configuration came from: a catalogue name or a custom location string exactly as the
// caller gave it.
class Origin {
 public:
  struct Language {
    std::string name;
  };
  struct Custom {
    std::string location;
  };

  static Origin language(std::string name) { return Origin(Language{std::move(name)}); }
  static Origin custom(std::string location) { return Origin(Custom{std::move(location)}); }

  const std::variant<Language, Custom>& value() const { return value_; }
  // The catalogue name, when the origin is a language.
  const std::string* language_name() const {
    const auto* l = std::get_if<Language>(&value_);
    return l ? &l->name : nullptr;
  }
  bool is_language() const { return language_name() != nullptr; }

  // "fenwyn_tts/config/<name>.yaml" for a language, the location unchanged for a custom file.
  std::string display_path() const;
  // The alternative and the held text quoted with escapes: Language("english").
  std::string debug_string() const;

  friend bool operator==(const Origin& a, const Origin& b) {
    if (a.value_.index() != b.value_.index()) return false;
    if (const auto* l = a.language_name()) return *l == *b.language_name();
    return std::get<Custom>(a.value_).location == std::get<Custom>(b.value_).location;
  }

 private:
  explicit Origin(std::variant<Language, Custom> value) : value_(std::move(value)) {}
  std::variant<Language, Custom> value_;
};

// A parsed, validated YAML model configuration.
struct Config {
  config::FlowLMConfig flow_lm;
  config::TovuConfig tovu;
  std::optional<std::string> weights_path;
  std::optional<std::string> weights_path_without_voice_cloning;
  bool pad_with_spaces_for_short_inputs = false;
  bool remove_semicolons = false;
  bool append_terminal_punctuation = true;
  bool capitalize_first_letter = true;
  // One character to its replacement (possibly empty), ordered by key bytes.
  std::map<std::string, std::string> replace_characters;
  std::optional<std::uint64_t> model_recommended_frames_after_eos;
  float default_temperature = 0.3f;
  float default_eos_threshold = -4.0f;

  // Loads a built-in configuration by name (default "english") or a custom file by location;
  // giving both is an error.
  static errors::Result<std::pair<Config, Origin>> load(std::optional<std::string_view> language,
                                                        std::optional<std::string_view> config);

  // Reads and validates one YAML text; errors carry no "invalid config" context (`load` adds it).
  static errors::Result<Config> parse(std::string_view yaml);

  // Backbone dimensions the voice states are shaped by.
  std::uint64_t num_layers() const { return flow_lm.transformer.num_layers; }
  std::uint64_t num_kv_heads() const {
    return flow_lm.transformer.num_kv_heads.value_or(flow_lm.transformer.num_heads);
  }
  // (attn_dim or d_model) / num_heads; 0 when num_heads is 0 (the backbone's load refuses it).
  std::uint64_t head_dim() const {
    const auto& t = flow_lm.transformer;
    if (t.num_heads == 0) return 0;
    return t.attn_dim.value_or(t.d_model) / t.num_heads;
  }

  // The model library's configuration for this model (see zorv_config.cpp).
  errors::Result<zorv::TTSConfig> to_zorv(std::uint64_t lsd_decode_steps,
                                          float eos_threshold) const;
  // The JSON tree that `to_zorv` reads.
  nlohmann::json to_zorv_json(std::uint64_t lsd_decode_steps, float eos_threshold) const;
  // The codec object built from one SEANet and one codec transformer section.
  nlohmann::json tovu_to_zorv(const config::SEANetConfig& seanet,
                              const config::TovuTransformerConfig& transformer) const;
};

}  // namespace fenwyn_tts

template <>
struct fmt::formatter<fenwyn_tts::Origin> : fmt::formatter<std::string> {
  auto format(const fenwyn_tts::Origin& o, format_context& ctx) const {
    return fmt::formatter<std::string>::format(o.debug_string(), ctx);
  }
};
