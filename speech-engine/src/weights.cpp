/*
 * Turns a model's safetensors checkpoints into a store of named byte ranges that become tensors on
 * request. `load` first checks that the given files fit together, then maps and validates the full
 * or flow-LM checkpoint, followed by the codec one. For each tensor it keeps, it records an entry
 * under a renamed key. An entry holds only a file index and offsets, so tensor data is not
 * converted until `CheckpointStore::get` finds the mapping by that index and wraps or converts the
 * bytes. A file's mapping must therefore sit in the store at the index its entries name.
 */
#include "weights.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <new>
#include <optional>
#include <set>

#include "loader.h"
#include "read_only_file.h"

namespace fenwyn_tts::weights {

// ---- Mapped checkpoints ----------------------------------------------------------------------

errors::Result<std::shared_ptr<const Mapping>> Mapping::map(const std::filesystem::path& path) {
  // The descriptor closes on return; the mapping stays valid without it.
  const ReadOnlyFile fd = TRY(ReadOnlyFile::open(path));
  struct stat st {};
  if (::fstat(fd.fd(), &st) != 0) return errors::last_os_error();
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Matters only where `size_t` is narrower than 64 bits: there the casts below would drop the
  // high bits and map just a part of the file.
  if (size > std::numeric_limits<std::size_t>::max()) {
    return errors::fail("the file is too large to map ({} bytes)", size);
  }
  // At least one byte, also for an empty file; only [0, size) is ever read.
  const std::size_t length = std::max<std::size_t>(static_cast<std::size_t>(size), 1);
  // mmap refuses a length of zero, which is why an empty file asks for one byte. Pages are read in
  // as they are touched, so mapping a large checkpoint does not load it.
  void* address = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd.fd(), 0);
  if (address == MAP_FAILED) return errors::last_os_error();
  try {
    return std::shared_ptr<const Mapping>(
        new Mapping(path, address, static_cast<std::size_t>(size), length));
  } catch (const std::bad_alloc&) {
    ::munmap(address, length);
    return errors::fail("out of memory while mapping {}", path.string());
  }
}

// Takes `length_` and not `size_`: for an empty file these are 1 and 0, and munmap must get the
// length that was mapped.
Mapping::~Mapping() { ::munmap(address_, length_); }

// ---- The store --------------------------------------------------------------------------------

const CheckpointStore::Entry* CheckpointStore::find(std::string_view key) const {
  // The map has no transparent hash, so looking up a string_view needs a temporary string. The
  // returned pointer leads into the map and must not outlive the store.
  const auto it = entries_.find(std::string(key));
  return it == entries_.end() ? nullptr : &it->second;
}

bool CheckpointStore::contains(const std::string& key) const { return entries_.contains(key); }

std::vector<std::string> CheckpointStore::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) out.push_back(key);
  // The hash map iterates in no particular order; sorting makes the list the same for the same set
  // of keys.
  std::sort(out.begin(), out.end());
  return out;
}

// The requested shape must equal the stored one exactly; nothing is reshaped here. The store keeps
// no converted tensor, so asking twice for an F16 key converts it twice.
errors::Result<tensor::Tensor> CheckpointStore::get(const std::string& key,
                                                    const tensor::Shape& shape) const {
  const auto it = entries_.find(key);
  if (it == entries_.end()) return errors::fail(tensor::missing_weight_error(key, shape));
  const Entry& e = it->second;
  if (e.shape != shape) return errors::fail(tensor::weight_shape_error(key, shape, e.shape));
  const std::shared_ptr<const Mapping>& mapping = mappings_[e.file];
  // The range was validated against the file when the store was built.
  const char* data = mapping->bytes().data() + e.begin;
  const auto size = static_cast<std::size_t>(e.end - e.begin);
  // Serving in place needs all three: 32-bit floats, a host with the file's little-endian order,
  // and an aligned address. A mapping starts on a page boundary, so alignment depends on
  // `e.begin`: offset 1024 is wrapped, offset 1026 takes the converting path below.
  if (e.dtype == tensor::DType::F32 && std::endian::native == std::endian::little &&
      reinterpret_cast<std::uintptr_t>(data) % alignof(float) == 0) {
    return tensor::Tensor::wrap_external(reinterpret_cast<const float*>(data), shape, mapping);
  }
  return tensor::Tensor::from_le_bytes(
      std::span<const std::byte>(reinterpret_cast<const std::byte*>(data), size), e.dtype, shape);
}

// ---- Loading ----------------------------------------------------------------------------------

namespace {

bool starts_with_tovu(std::string_view name) { return name.starts_with("tovu."); }

// Translates the header's type to the tensor library's. Types without a counterpart here give
// nothing, and `load` then leaves the tensor out instead of failing.
std::optional<tensor::DType> store_dtype(Dtype dtype) {
  switch (dtype) {
    case Dtype::F32: return tensor::DType::F32;
    case Dtype::F16: return tensor::DType::F16;
    case Dtype::BF16: return tensor::DType::BF16;
    default: return std::nullopt;
  }
}

// The `{:?}` format quotes and escapes each path, so two files read as ["a.safetensors",
// "b.safetensors"] in an error message.
std::string quoted_list(const std::vector<std::filesystem::path>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{:?}", paths[i].string());
  }
  return out + "]";
}

}  // namespace

std::optional<std::string> flow_lm_key(std::string_view name) {
  if (name.starts_with("flow.w_s_t.") || name == "num_ema_updates" ||
      name == "condition_provider.conditioners.speaker_wavs.learnt_padding" ||
      name == "condition_provider.conditioners.transcript_in_segment.learnt_padding") {
    return std::nullopt;
  }
  std::string renamed(name);
  if (name == "fuser.padding_value") {
    renamed = "bos_before_voice";
  } else if (name == "condition_provider.conditioners.speaker_wavs.output_proj.weight") {
    renamed = "speaker_proj_weight";
  } else if (name == "condition_provider.conditioners.transcript_in_segment.embed.weight") {
    renamed = "conditioner.embed.weight";
  }
  // Runs on every name, renamed or not. The "flow_lm." prefix is added before `remap_key`, so that
  // function sees names in the form a full checkpoint has.
  renamed = zorv::replace_all(renamed, ".self_attn.in_proj_weight", ".self_attn.in_proj.weight");
  return zorv::remap_key("flow_lm." + renamed);
}

errors::Result<Weights> load(const WeightFiles& files) {
  // Stays empty unless a codec file is given. The loop over the tensors uses it to decide which
  // "tovu." names to take.
  std::set<std::string, std::less<>> tovu_names;
  if (files.tovu) {
    const SafetensorsFile codec = TRY(SafetensorsFile::open(*files.tovu));
    for (const auto& [name, info] : codec.tensors()) {
      if (starts_with_tovu(name)) tovu_names.insert(name);
    }
    if (tovu_names.empty()) {
      return errors::fail(
          "{} has no tovu.* tensors: only Tovu weights as a TTSModel holds them are supported by "
          "this binary",
          files.tovu->string());
    }
  }
  // A full checkpoint wins: when both are set, `flow_lm` is neither checked here nor loaded below.
  if (!files.full) {
    if (!files.flow_lm) {
      return errors::fail(
          "No weights_path specified for the TTSModel, the model would be uninitialized");
    }
    const SafetensorsFile flow = TRY(SafetensorsFile::open(*files.flow_lm));
    for (const auto& [name, info] : flow.tensors()) {
      // Such a prefix marks a whole model passed as a flow LM. Loading it would add a second
      // prefix, as in "flow_lm.flow_lm.", and no loader would find the keys.
      if (name.starts_with("flow_lm.") || starts_with_tovu(name)) {
        return errors::fail(
            "{} is not a flow LM checkpoint: it has a tensor {}, use it as the config's "
            "weights_path",
            files.flow_lm->string(), name);
      }
    }
  }

  std::vector<std::filesystem::path> paths;
  // The checks above returned if both were unset, so `flow_lm` holds a value whenever `full` does
  // not.
  paths.push_back(files.full ? *files.full : *files.flow_lm);
  if (files.tovu) paths.push_back(*files.tovu);
  const bool flow_lm_checkpoint = !files.full;

  try {
    auto store = std::make_shared<CheckpointStore>();
    for (std::size_t f = 0; f < paths.size(); ++f) {
      const auto fail_file = [&](errors::Error e) {
        return errors::fail(
            std::move(e)
                .context(paths[f].string())
                .context(fmt::format("cannot load the weights in {}", quoted_list(paths))));
      };
      auto mapping = Mapping::map(paths[f]);
      if (!mapping) return fail_file(std::move(mapping).error());
      auto header = validate_file((*mapping)->bytes());
      if (!header) return fail_file(std::move(header).error());
      // Each pass pushes exactly one mapping or returns, so `f` is this mapping's index in the
      // entries below.
      store->mappings_.push_back(std::move(*mapping));

      for (ValidatedTensor& t : header->tensors) {
        std::optional<std::string> key;
        if (starts_with_tovu(t.name)) {
          // With a separate codec file, a "tovu." tensor of the full checkpoint is skipped unless
          // the codec file has that name too.
          if (files.tovu && !tovu_names.contains(t.name)) continue;
          key = zorv::remap_key(t.name);
        } else if (flow_lm_checkpoint) {
          key = flow_lm_key(t.name);
        } else {
          key = zorv::remap_key(t.name);
        }
        if (!key) continue;
        // Done after either way of renaming, so it covers the key from full and flow-LM
        // checkpoints alike.
        if (*key == "flow_lm.bos_before_voice") {
          *key = "flow_lm.condition_provider.conditioners.speaker_wavs.sink";
        }
        const auto dtype = store_dtype(t.dtype);
        if (!dtype) continue;
        // A later file replaces an earlier entry with the same key, so the codec file, being last,
        // overrides the full checkpoint. Tensor ranges count from the data section; adding
        // `data_start` makes them file offsets, for example 1000 + 16 = 1016.
        store->entries_.insert_or_assign(
            std::move(*key),
            CheckpointStore::Entry{*dtype, std::move(t.shape), f, header->data_start + t.begin,
                                   header->data_start + t.end});
      }
    }
    return Weights(std::move(store));
  } catch (const std::bad_alloc&) {
    return errors::fail("out of memory while loading the weights in {}", quoted_list(paths));
  }
}

}  // namespace fenwyn_tts::weights
