/*
 * Moves a prompted voice between memory and a safetensors file, and works out where voice files
 * come from and what they cost. Import runs each layer through two steps: the first checks names,
 * shapes and offset and yields flat floats, the second cuts those floats into key and value
 * tensors without checking again, so the order matters. Export is the mirror image, gathering
 * every layer in a writer before the path is written. The remaining functions only handle text and
 * numbers: they classify a source string, build a hub location, word an error and estimate a size.
 */
#include "voice.h"

#include <limits>
#include <new>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config.h"
#include "defaults.h"
#include "hub/api.h"
#include "safetensors_writer.h"
#include "tensor/tensor.h"
#include "weights.h"

namespace fenwyn_tts {

namespace {

constexpr std::string_view kLayerPrefix = "transformer.layers.{}.self_attn";
constexpr std::string_view kSafetensors = ".safetensors";
// The repository of the model with voice cloning, whose terms a user accepts on the hub.
constexpr std::string_view kVoiceCloningRepo = "tarnix/fenwyn-tts";
constexpr std::string_view kHubLoginCommand = "huggingface-cli login";

// Layer 3 gives "transformer.layers.3.self_attn"; callers append "/cache", "/offset" or
// "/current_end" to it.
std::string layer_prefix(std::size_t layer) {
  return fmt::format(fmt::runtime(kLayerPrefix), layer);
}

std::string shape_text(const std::vector<std::size_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

// The product of a shape's dimensions, or nothing when it does not fit in 64 bits.
std::optional<std::uint64_t> checked_count(const std::vector<std::size_t>& shape) {
  std::uint64_t count = 1;
  for (std::size_t d : shape) {
    // Dividing the limit by d tests the product before it is formed, so nothing wraps. The zero
    // test comes first because it guards that division.
    if (d != 0 && count > std::numeric_limits<std::uint64_t>::max() / d) return std::nullopt;
    count *= d;
  }
  return count;
}

// One layer of a file, checked: its cache values and the positions it holds.
struct StoredLayer {
  std::vector<float> cache;   // [2, 1, T, H, D]
  std::size_t cached = 0;     // T
  std::size_t positions = 0;  // C <= T
};

// Checks run from name to rank to sizes to value count to offset, each relying on the ones before
// it. On success positions <= cached holds, which layer_state needs to stay inside the data.
errors::Result<StoredLayer> read_layer(const weights::SafetensorsFile& file, std::size_t layer,
                                       const BackboneShape& shape) {
  const std::string prefix = layer_prefix(layer);
  const std::string cache_name = prefix + "/cache";
  const std::string offset_name = prefix + "/offset";
  if (!file.find(cache_name)) {
    return errors::fail("{} is not a voice state of this model: it has no {}", file.path().string(),
                        cache_name);
  }
  weights::F32Tensor cache = TRY(file.read_f32(cache_name));
  const auto& dims = cache.shape;
  // The rank has to be settled first, since the next check indexes dims up to 4.
  if (dims.size() != 5 || dims[0] != 2) {
    return errors::fail("{} has shape {}, expected [2, batch, time, heads, dim]", cache_name,
                        shape_text(dims));
  }
  if (dims[1] != 1 || dims[3] != shape.num_kv_heads || dims[4] != shape.head_dim) {
    return errors::fail("{} has shape {}, this model needs [2, 1, _, {}, {}]", cache_name,
                        shape_text(dims), shape.num_kv_heads, shape.head_dim);
  }
  // The reader takes the values the data section holds, whatever the shape claims; keys and
  // values are cut out of them by the shape, so a short tensor must stop here.
  const auto needed = checked_count(dims);
  if (!needed)
    return errors::fail("{} has shape {}, which is too large", cache_name, shape_text(dims));
  if (cache.values.size() < *needed) {
    return errors::fail("{} holds {} values, fewer than the {} of its shape {}", cache_name,
                        cache.values.size(), *needed, shape_text(dims));
  }
  const std::size_t cached = dims[2];

  // A file that states no offset counts as completely filled: a cache of shape [2, 1, 125, H, D]
  // alone gives 125 positions.
  std::int64_t offset = static_cast<std::int64_t>(cached);
  bool stated = false;
  if (file.find(offset_name)) {
    const auto values = TRY(file.read_i64(offset_name));
    // Only the first element counts, and an empty offset tensor means no filled positions.
    offset = values.empty() ? 0 : values.front();
    stated = true;
  } else if (const auto* end = file.find(prefix + "/current_end")) {
    // Here the position count is the length of the entry's first dimension, not a stored value:
    // shape [40] means 40 positions, and a scalar means 0. The data itself is not read.
    const std::size_t n = end->shape.empty() ? 0 : end->shape.front();
    // A length above the signed maximum would turn negative in the cast, so it is held at the
    // maximum and left to the range check below.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      offset = std::numeric_limits<std::int64_t>::max();
    } else {
      offset = static_cast<std::int64_t>(n);
    }
    stated = true;
  }
  // The sign is tested before the cast, because a negative offset would become a huge unsigned
  // number. An offset equal to cached is allowed and means a full cache.
  if (stated && (offset < 0 || static_cast<std::uint64_t>(offset) > cached)) {
    return errors::fail("{} is {}, past the {} cached positions", offset_name, offset, cached);
  }
  return StoredLayer{std::move(cache.values), cached, static_cast<std::size_t>(offset)};
}

// Turns a checked layer into an attention state whose buffers are exactly as long as its filled
// positions; cached positions beyond them are dropped.
errors::Result<zorv::StreamingMHAState> layer_state(const StoredLayer& stored,
                                                    const BackboneShape& shape) {
  // The checks above bound every product here by the tensor's value count.
  const std::size_t row = shape.num_kv_heads * shape.head_dim;
  // With 10 cached positions, 4 filled, 2 heads and dimension 3, a row is 6 floats and kept is 24.
  // Keys are floats 0 to 23. Values start at 10 * 6 = 60, after all the cached keys and not just
  // the kept ones, and end at 83.
  const std::size_t kept = stored.positions * row;
  const std::span<const float> all(stored.cache);
  const tensor::Shape dims{1, stored.positions, shape.num_kv_heads, shape.head_dim};
  zorv::StreamingMHAState state;
  state.k_buf = TRY(tensor::Tensor::from_data(all.subspan(0, kept), dims));
  state.v_buf = TRY(tensor::Tensor::from_data(all.subspan(stored.cached * row, kept), dims));
  state.filled = stored.positions;
  return state;
}

}  // namespace

// read_layer joins the same suffixes itself, so a changed name must change there too or exported
// files stop importing.
std::string voice_cache_name(std::size_t layer) { return layer_prefix(layer) + "/cache"; }
std::string voice_offset_name(std::size_t layer) { return layer_prefix(layer) + "/offset"; }

std::size_t VoiceState::prompt_positions() const {
  if (layers.empty()) return 0;
  const auto* first = std::get_if<zorv::StreamingMHAState>(&layers.front());
  return first ? first->filled : 0;
}

errors::Status VoiceState::export_to(const std::filesystem::path& path) const {
  weights::SafetensorsWriter writer;
  try {
    for (std::size_t i = 0; i < layers.size(); ++i) {
      const auto* state = std::get_if<zorv::StreamingMHAState>(&layers[i]);
      if (!state) return errors::fail("layer {} has no flow LM attention state", i);
      const auto [batch, budget, heads, dim] = TRY(state->k_buf.dims<4>());
      (void)budget;
      // The buffer may have room for more positions than are filled, so only the first p along
      // dimension 1 are exported.
      const std::size_t p = state->filled;
      std::vector<float> values = TRY(TRY(state->k_buf.narrow(1, 0, p)).to_vector());
      const std::vector<float> v = TRY(TRY(state->v_buf.narrow(1, 0, p)).to_vector());
      // Keys followed by values form the leading dimension of 2. For batch 1, p = 4, 2 heads and
      // dimension 3 that is 24 + 24 floats, and on import the values are found at 4 * 6 = 24.
      values.insert(values.end(), v.begin(), v.end());
      writer.add_f32(voice_cache_name(i), {2, batch, p, heads, dim}, std::move(values));
      writer.add_i64(voice_offset_name(i), {batch},
                     std::vector<std::int64_t>(batch, static_cast<std::int64_t>(p)));
    }
    return writer.write(path);
  } catch (const std::bad_alloc&) {
    return errors::fail(errors::Error::io(errors::IoKind::OutOfMemory)
                            .context(fmt::format("cannot write {}", path.string())));
  }
}

errors::Result<VoiceState> import_voice_state(const std::filesystem::path& path,
                                              const BackboneShape& shape) {
  VoiceState voice;
  try {
    const weights::SafetensorsFile file = TRY(weights::SafetensorsFile::open(path));
    voice.layers.reserve(shape.num_layers);
    std::optional<std::size_t> positions;
    for (std::size_t i = 0; i < shape.num_layers; ++i) {
      const StoredLayer stored = TRY(read_layer(file, i, shape));
      // Generation budgets every layer by the first one's prompt length and runs all layers over
      // the same positions; layers of different lengths are not one voice.
      if (positions && stored.positions != *positions) {
        return errors::fail("{} is {}, but layer 0 holds {} positions", voice_offset_name(i),
                            stored.positions, *positions);
      }
      // Only layer 0 really sets this; for later layers the check above has already proved the two
      // equal.
      positions = stored.positions;
      voice.layers.emplace_back(TRY(layer_state(stored, shape)));
    }
  } catch (const std::bad_alloc&) {
    return errors::fail(errors::Error::io(errors::IoKind::OutOfMemory)
                            .context(fmt::format("cannot read {}", path.string())));
  }
  return voice;
}

bool is_safetensors_source(std::string_view source) {
  if (source.starts_with("http://") || source.starts_with("https://")) {
    // Without a query or fragment, cut is npos and substr keeps the whole URL.
    const std::size_t cut = source.find_first_of("?#");
    const std::string_view url = source.substr(0, cut);
    // The path follows the third "/": after the scheme's two and the host.
    const std::size_t host = url.find("//") + 2;
    const std::size_t slash = url.find('/', host);
    if (slash == std::string_view::npos) return false;
    return ends_with(url.substr(slash + 1), kSafetensors);
  }
  if (source.starts_with("hf://")) {
    const std::size_t at = source.rfind('@');
    return ends_with(at == std::string_view::npos ? source : source.substr(0, at), kSafetensors);
  }
  return ends_with(source, kSafetensors);
}

std::string predefined_voice_location(std::string_view language, std::string_view label) {
  std::string location = fmt::format(
      "hf://tarnix/fenwyn-tts-without-voice-cloning/languages/{}/embeddings/{}.safetensors",
      language, label);
  for (const auto& pinned : config::PINNED_REVISIONS) {
    // The table is matched against the location without a revision, so the loop must stop once one
    // is appended. An entry with an empty revision leaves the location unpinned.
    if (pinned.location == location && !pinned.revision.empty()) {
      location += "@";
      location += pinned.revision;
      break;
    }
  }
  return location;
}

std::string voice_cloning_unsupported() {
  std::vector<std::string> labels;
  for (const auto& voice : predefined_voices()) labels.push_back(fmt::format("\"{}\"", voice.name));
  return fmt::format(
      "We could not download the weights for the model with voice cloning, but you're trying to "
      "use voice cloning. Without voice cloning, you can use our catalog of voices [{}]. If you "
      "want access to the model with voice cloning, go to {}/{} and accept the terms, then make "
      "sure you're logged in locally with `{}`.",
      fmt::join(labels, ", "), hub::kDefaultEndpoint, kVoiceCloningRepo, kHubLoginCommand);
}

std::uint64_t voice_state_megabytes(const BackboneShape& shape, std::size_t positions) {
  std::uint64_t bytes = 8;
  for (std::uint64_t factor : {std::uint64_t{shape.num_kv_heads}, std::uint64_t{shape.head_dim},
                               std::uint64_t{shape.num_layers}, std::uint64_t{positions}}) {
    // On overflow the builtin stores a wrapped product, so the function returns at once with the
    // largest megabyte count instead. Otherwise 16 heads, dimension 64, 6 layers and 125 positions
    // give 6,144,000 bytes, reported as 6; less than a million bytes gives 0.
    if (__builtin_mul_overflow(bytes, factor, &bytes)) {
      return std::numeric_limits<std::uint64_t>::max() / 1000000;
    }
  }
  return bytes / 1000000;
}

}  // namespace fenwyn_tts
