// The mapping from the YAML model configuration to the model library's configuration: a JSON
// tree built in memory and read by `zorv::TTSConfig::from_json`. The tree is never written out.
#include <cmath>

#include <nlohmann/json.hpp>

#include "config.h"

namespace fenwyn_tts {

namespace {

using Json = nlohmann::json;

// Non-finite floats have no JSON form; null makes the reader refuse them where a number is needed.
Json number(double d) { return std::isfinite(d) ? Json(d) : Json(nullptr); }

Json optional_count(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Json Config::tovu_to_zorv(const config::SEANetConfig& seanet,
                          const config::TovuTransformerConfig& transformer) const {
  Json o = Json::object();
  o["channels"] = tovu.channels;
  o["sample_rate"] = tovu.sample_rate;
  o["frame_rate"] = number(tovu.frame_rate);
  o["dimension"] = seanet.dimension;
  o["quantizer_dimension"] = tovu.quantizer.dimension;
  o["quantizer_output_dimension"] = tovu.quantizer.output_dimension;
  o["n_filters"] = seanet.n_filters;
  o["n_residual_layers"] = seanet.n_residual_layers;
  o["ratios"] = seanet.ratios;
  o["kernel_size"] = seanet.kernel_size;
  o["last_kernel_size"] = seanet.last_kernel_size;
  o["residual_kernel_size"] = seanet.residual_kernel_size;
  o["dilation_base"] = seanet.dilation_base;
  o["compress"] = seanet.compress;
  o["transformer_d_model"] = transformer.d_model;
  o["transformer_num_heads"] = transformer.num_heads;
  o["transformer_num_layers"] = transformer.num_layers;
  o["transformer_layer_scale"] = number(transformer.layer_scale);
  // The codec attends to `context` positions including the current one.
  o["transformer_context"] = transformer.context == 0 ? 0 : transformer.context - 1;
  o["transformer_max_period"] = number(transformer.max_period);
  o["transformer_dim_feedforward"] = transformer.dim_feedforward;
  o["downsample_channel_wise"] = false;
  o["inner_dim"] = optional_count(tovu.inner_dim);
  return o;
}

Json Config::to_zorv_json(std::uint64_t lsd_decode_steps, float eos_threshold) const {
  const auto& t = flow_lm.transformer;
  Json lm = Json::object();
  lm["d_model"] = t.d_model;
  lm["num_heads"] = t.num_heads;
  lm["num_layers"] = t.num_layers;
  // A product past 64 bits saturates rather than wrapping to a small, wrong width.
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(t.d_model, t.hidden_scale, &product)) product = UINT64_MAX;
  lm["dim_feedforward"] = t.dim_feedforward.value_or(product);
  lm["max_period"] = number(t.max_period);
  lm["n_bins"] = flow_lm.lookup_table.n_bins;
  lm["lut_dim"] = flow_lm.lookup_table.dim;
  lm["flow_dim"] = flow_lm.flow.dim;
  lm["flow_depth"] = flow_lm.flow.depth;
  lm["ldim"] = tovu.quantizer.dimension;
  lm["flow_type"] = std::string(zorv::spelling(flow_lm.flow.type));
  lm["z_dim"] = optional_count(flow_lm.z_dim);
  lm["attn_dim"] = optional_count(t.attn_dim);
  lm["num_kv_heads"] = optional_count(t.num_kv_heads);
  lm["lut_rank"] = optional_count(flow_lm.lookup_table.rank);

  Json root = Json::object();
  root["flow_lm"] = std::move(lm);
  root["tovu"] = tovu_to_zorv(tovu.decoder_side_seanet(), tovu.decoder_side_transformer());
  root["lsd_decode_steps"] = lsd_decode_steps;
  root["eos_threshold"] = number(static_cast<double>(eos_threshold));
  root["model_id"] = nullptr;
  if (tovu.decoder_seanet || tovu.decoder_transformer) {
    // The smaller decoder has its own weights; voice prompts keep the full encoder side.
    root["speaker_tovu"] =
        Json{{"prefix", "tovu"}, {"tovu", tovu_to_zorv(tovu.seanet, tovu.transformer)}};
  }
  if (flow_lm.insert_bos_before_voice) {
    root["prefix_sinks"] = Json{{"speaker_wavs", Json::object()}};
    root["cfg_null_audio_empty"] = true;
  }
  return root;
}

errors::Result<zorv::TTSConfig> Config::to_zorv(std::uint64_t lsd_decode_steps,
                                                float eos_threshold) const try {
  return zorv::TTSConfig::from_json(to_zorv_json(lsd_decode_steps, eos_threshold));
} catch (const std::bad_alloc&) {
  return errors::fail("out of memory while building the model configuration");
}

}  // namespace fenwyn_tts
