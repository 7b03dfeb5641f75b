/*
 * Maps checkpoint tensor names to the model's names and loads the optional speaker projection.
 * remap_key drops a name or renames it through replace_all; load_speaker_proj looks under a
 * renamed key, so its view must already go by the names remap_key gives.
 */
#include "loader.h"

#include <array>
#include <utility>

namespace zorv {

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position without moving pos on, so the loop would never end.
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t hit = text.find(from); hit != std::string_view::npos;
       hit = text.find(from, pos)) {
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    // Resuming past the match keeps matches from overlapping: replacing aa by b turns aaa into ba.
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::optional<std::string> remap_key(std::string_view name) {
  constexpr std::array<std::string_view, 3> kDropped = {"flow.w_s_t", "quantizer.vq",
                                                        "quantizer.logvar_proj"};
  // Tested on the checkpoint's own name, since flow_lm.flow.w_s_t would be renamed to
  // flow_lm.flow_net.w_s_t and no longer match.
  for (std::string_view d : kDropped) {
    if (name.find(d) != std::string_view::npos) return std::nullopt;
  }
  // In this order, each on the result of the previous one.
  constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kRenames = {{
      {"flow_lm.condition_provider.conditioners.speaker_wavs.output_proj.weight",
       "flow_lm.speaker_proj_weight"},
      {"flow_lm.condition_provider.conditioners.transcript_in_segment.", "flow_lm.conditioner."},
      {"flow_lm.backbone.", "flow_lm.transformer."},
      {"flow_lm.flow.", "flow_lm.flow_net."},
      {"tovu.model.", "tovu."},
  }};
  std::string key(name);
  for (const auto& [from, to] : kRenames) key = replace_all(key, from, to);
  return key;
}

std::uint64_t speaker_latent_dim(const TTSConfig& config) {
  const tovu::TovuConfig& codec = config.speaker_tovu ? config.speaker_tovu->tovu : config.tovu;
  return codec.inner_dim.value_or(codec.dimension);
}

Result<std::optional<tensor::Linear>> load_speaker_proj(const tensor::WeightView& vb,
                                                        const TTSConfig& config) {
  constexpr std::string_view kKey = "flow_lm.speaker_proj_weight";
  // A missing key is a success with no value, unlike a failed read below.
  if (!vb.contains(kKey)) return std::optional<tensor::Linear>{};
  const std::size_t d = config.flow_lm.d_model;
  const std::size_t e = speaker_latent_dim(config);
  auto weight = vb.get({d, e}, kKey);
  if (!weight) return std::unexpected(from_tensor_error(std::move(weight).error()));
  auto linear = tensor::Linear::make(std::move(*weight));
  if (!linear) return std::unexpected(from_tensor_error(std::move(linear).error()));
  return std::optional<tensor::Linear>(std::move(*linear));
}

}  // namespace zorv
