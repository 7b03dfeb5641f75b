// A tokenizer read from a tokenizer.json file: normalizer, added tokens, pre-tokenizer, model,
// post-processor, decoder, truncation and padding, as the file defines them.
//
// Loading refuses any component type the pipeline does not implement, so a file never tokenizes
// differently without a word. A loaded tokenizer is immutable: encode and decode may run on many
// threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace tokenizers {

// The result of encoding one sequence. All vectors have the same length.
struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::string> tokens;
  std::vector<std::uint32_t> type_ids;
  // 1 for a token the post-processor or padding added, 0 for a token of the text.
  std::vector<std::uint8_t> special_tokens_mask;
  // 0 for padding, 1 for everything else.
  std::vector<std::uint8_t> attention_mask;
};

class Pipeline;

class Tokenizer {
 public:
  // Reads and parses a tokenizer.json file.
  static errors::Result<Tokenizer> from_file(const std::filesystem::path& path);
  // Parses a tokenizer.json document held in memory.
  static errors::Result<Tokenizer> from_json(std::string_view json);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // Encodes UTF-8 text as one sequence. With `add_special_tokens` the post-processor adds its
  // tokens; truncation and padding apply as the file sets them.
  errors::Result<Encoding> encode(std::string_view text, bool add_special_tokens = true) const;
  // Turns ids back into text. Ids that no token has are left out, and so are special tokens when
  // `skip_special_tokens` is set.
  errors::Result<std::string> decode(std::span<const std::uint32_t> ids,
                                     bool skip_special_tokens = true) const;

  // The number of distinct tokens: the model's vocabulary, plus (with `with_added_tokens`) the
  // added tokens whose text the model's vocabulary does not hold.
  std::size_t vocab_size(bool with_added_tokens = true) const;
  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  std::optional<std::string> id_to_token(std::uint32_t id) const;

 private:
  explicit Tokenizer(std::unique_ptr<const Pipeline> pipeline);
  std::unique_ptr<const Pipeline> pipeline_;
};

}  // namespace tokenizers
