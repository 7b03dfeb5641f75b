/*
 * Puts two tokenizer libraries behind one encode and decode pair. Tokenizer::load fetches the
 * file, lets choose_kind pick the library and refuses a vocabulary whose size differs from n_bins;
 * the variant impl_ records the choice, and encode and decode branch on it. Exceptions thrown
 * while SentencePiece loads, encodes or decodes become error results. SharedTokenizer forwards to
 * a shared Tokenizer and restates its errors in the zorv error type.
 */
#include "tokenizer.h"

#include <climits>
#include <exception>

#include <sentencepiece_processor.h>

#include "download.h"
#include "log/log.h"

LOG_TARGET("fenwyn_tts::tokenizer");

namespace fenwyn_tts::tokenizer {

namespace {

errors::Error library_error(const sentencepiece::util::Status& status) {
  return errors::Error(status.ToString());
}

}  // namespace

// The two JSON kinds decide at once; any other value leaves the choice to the file name.
Kind choose_kind(std::string_view location, std::string_view kind) {
  if (kind == "json" || kind == "tokenizers") return Kind::Json;
  // Whatever follows the first "@" is ignored, so "tok.json@main" is tested as "tok.json". Without
  // an "@", find returns npos and substr keeps the whole location.
  const std::string_view file = location.substr(0, location.find('@'));
  if (file.size() >= 5 && file.ends_with(".json")) return Kind::Json;
  return Kind::SentencePiece;
}

Tokenizer::Tokenizer(Processor processor) : impl_(std::move(processor)) {}
Tokenizer::Tokenizer(tokenizers::Tokenizer pipeline) : impl_(std::move(pipeline)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Kind Tokenizer::kind() const {
  return std::holds_alternative<Processor>(impl_) ? Kind::SentencePiece : Kind::Json;
}

errors::Result<Tokenizer> Tokenizer::load(std::uint64_t n_bins, std::string_view location,
                                          std::string_view kind) {
  const std::filesystem::path local = TRY(download_if_necessary(location));
  const std::string shown = local.string();

  // The kind is judged from the location as the caller gave it, not from the local path, whose
  // name may differ.
  if (choose_kind(location, kind) == Kind::Json) {
    LOG_INFO("Loading tokenizers json from {}", location);
    auto pipeline = tokenizers::Tokenizer::from_file(local);
    if (!pipeline) return errors::fail(std::move(pipeline).error().context("cannot load " + shown));
    const std::size_t size = pipeline->vocab_size(true);
    if (size != n_bins) {
      return errors::fail("tokenizer has vocab size={} but nbins={} was specified", size, n_bins);
    }
    return Tokenizer(std::move(*pipeline));
  }

  LOG_INFO("Loading sentencepiece tokenizer from {}", location);
  // Passed on as a C string, such a path would end at the NUL and name a different file.
  if (shown.find('\0') != std::string::npos) {
    return errors::fail(
        errors::Error("the path holds a NUL character").context("cannot load " + shown));
  }
  try {
    auto processor = std::make_unique<sentencepiece::SentencePieceProcessor>();
    if (const auto status = processor->Load(shown); !status.ok()) {
      return errors::fail(library_error(status).context("cannot load " + shown));
    }
    // The library returns an int; widening it lets the comparison with n_bins run on two unsigned
    // 64-bit values.
    const auto pieces = static_cast<std::uint64_t>(processor->GetPieceSize());
    if (pieces != n_bins) {
      return errors::fail("sentencepiece tokenizer has vocab size={} but nbins={} was specified",
                          pieces, n_bins);
    }
    return Tokenizer(std::move(processor));
  } catch (const std::exception& e) {
    return errors::fail(errors::Error(e.what()).context("cannot load " + shown));
  }
}

errors::Result<std::vector<std::uint32_t>> Tokenizer::encode(std::string_view text) const {
  // get_if returns null when the JSON pipeline is held, so std::get after this block finds the
  // type it asks for. A moved-from Tokenizer can still hold a null processor and must not be used
  // to encode or decode.
  if (const auto* processor = std::get_if<Processor>(&impl_)) {
    try {
      std::vector<int> ids;
      if (const auto status = (*processor)->Encode(text, &ids); !status.ok()) {
        return std::unexpected(library_error(status));
      }
      return std::vector<std::uint32_t>(ids.begin(), ids.end());
    } catch (const std::exception& e) {
      return errors::fail("cannot encode: {}", e.what());
    }
  }
  auto encoding = std::get<tokenizers::Tokenizer>(impl_).encode(text, true);
  if (!encoding) return std::unexpected(std::move(encoding).error());
  // A member is not moved implicitly on return; without std::move the ids would be copied.
  return std::move(encoding->ids);
}

errors::Result<std::string> Tokenizer::decode(std::span<const std::uint32_t> ids) const {
  if (const auto* processor = std::get_if<Processor>(&impl_)) {
    try {
      std::vector<int> pieces;
      pieces.reserve(ids.size());
      for (std::uint32_t id : ids) {
        // The library takes ids as int.
        if (id > static_cast<std::uint32_t>(INT_MAX)) {
          return errors::fail("token id {} is out of range", id);
        }
        pieces.push_back(static_cast<int>(id));
      }
      std::string text;
      if (const auto status = (*processor)->Decode(pieces, &text); !status.ok()) {
        return std::unexpected(library_error(status));
      }
      return text;
    } catch (const std::exception& e) {
      return errors::fail("cannot decode: {}", e.what());
    }
  }
  return std::get<tokenizers::Tokenizer>(impl_).decode(ids, true);
}

// Shared ownership keeps the tokenizer alive as long as any holder remains, and the const pointee
// limits holders to its const methods.
SharedTokenizer::SharedTokenizer(std::shared_ptr<const tokenizer::Tokenizer> tokenizer)
    : tokenizer_(std::move(tokenizer)) {}

zorv::Result<std::vector<std::uint32_t>> SharedTokenizer::encode(std::string_view text) const {
  auto ids = tokenizer_->encode(text);
  // Only the message text crosses over; the original error object ends here.
  if (!ids) return std::unexpected(zorv::Error(ids.error().to_string()));
  return std::move(*ids);
}

zorv::Result<std::string> SharedTokenizer::decode(std::span<const std::uint32_t> ids) const {
  auto text = tokenizer_->decode(ids);
  if (!text) return std::unexpected(zorv::Error(text.error().to_string()));
  return std::move(*text);
}

}  // namespace fenwyn_tts::tokenizer
