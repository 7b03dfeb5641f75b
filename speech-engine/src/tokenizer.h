// The tokenizer front: one type over the two tokenizer kinds a model may use, a sentencepiece
// model file or a tokenizer.json pipeline, loaded from the location the model configuration
// names and checked against the size of the model's text lookup table.
//
// A loaded tokenizer is immutable; encode and decode may run on any thread. The engine keeps it
// behind a shared pointer and hands the model library a second reference as a SharedTokenizer.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "errors/error.h"
#include "text.h"
#include "tokenizer_iface.h"
#include "tokenizers/tokenizer.h"

namespace sentencepiece {
class SentencePieceProcessor;
}

namespace fenwyn_tts::tokenizer {

enum class Kind { SentencePiece, Json };

// The kind a configuration's `tokenizer` value and tokenizer location select: "json" and
// "tokenizers" (exactly) mean tokenizer.json; otherwise a location whose part before its first
// "@" ends in ".json" means tokenizer.json; anything else is sentencepiece.
Kind choose_kind(std::string_view location, std::string_view kind);

class Tokenizer final : public text::TextTokenizer {
 public:
  // Resolves `location`, loads the tokenizer of the chosen kind and checks that it has exactly
  // `n_bins` tokens.
  static errors::Result<Tokenizer> load(std::uint64_t n_bins, std::string_view location,
                                        std::string_view kind);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer() override;

  // The text as it is, to token ids; a tokenizer.json file adds its special tokens.
  errors::Result<std::vector<std::uint32_t>> encode(std::string_view text) const override;
  // Ids to text; a tokenizer.json file leaves out its special tokens and ids it does not know.
  errors::Result<std::string> decode(std::span<const std::uint32_t> ids) const override;

  Kind kind() const;

 private:
  using Processor = std::unique_ptr<sentencepiece::SentencePieceProcessor>;
  explicit Tokenizer(Processor processor);
  explicit Tokenizer(tokenizers::Tokenizer pipeline);

  std::variant<Processor, tokenizers::Tokenizer> impl_;
};

// The model library's tokenizer interface over a shared engine tokenizer. Errors become model
// library errors carrying the whole chain of the engine error as one message.
class SharedTokenizer final : public zorv::Tokenizer {
 public:
  explicit SharedTokenizer(std::shared_ptr<const tokenizer::Tokenizer> tokenizer);

  zorv::Result<std::vector<std::uint32_t>> encode(std::string_view text) const override;
  zorv::Result<std::string> decode(std::span<const std::uint32_t> ids) const override;

  const std::shared_ptr<const tokenizer::Tokenizer>& tokenizer() const { return tokenizer_; }

 private:
  std::shared_ptr<const tokenizer::Tokenizer> tokenizer_;
};

}  // namespace fenwyn_tts::tokenizer
