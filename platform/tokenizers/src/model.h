// Models: turn one pre-tokenized word into tokens of a vocabulary. Four kinds: BPE, Unigram,
// WordLevel and WordPiece.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "errors/error.h"
#include "json_fields.h"

namespace tokenizers {

struct Token {
  std::uint32_t id;
  std::string text;
};

// Tokens and their ids, both ways. Each token and each id appears once.
class Vocab {
 public:
  Vocab() = default;
  Vocab(Vocab&&) = default;  // moves keep the key nodes that tokens_ points into
  Vocab& operator=(Vocab&&) = default;
  Vocab(const Vocab&) = delete;
  Vocab& operator=(const Vocab&) = delete;

  errors::Status add(std::string token, std::uint32_t id);
  std::optional<std::uint32_t> id(std::string_view token) const;
  // The token of an id, or nullptr.
  const std::string* token(std::uint32_t id) const;
  std::size_t size() const { return ids_.size(); }

  // Reads a {"token": id, ...} object.
  static errors::Result<Vocab> from_object(const Json& object);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> ids_;
  std::unordered_map<std::uint32_t, const std::string*> tokens_;  // into the keys of ids_
};

class Model {
 public:
  explicit Model(Vocab vocab) : vocab_(std::move(vocab)) {}
  virtual ~Model() = default;
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // Appends the tokens of one non-empty word.
  virtual errors::Status tokenize(std::string_view word, std::vector<Token>& out) const = 0;

  const Vocab& vocab() const { return vocab_; }

 protected:
  // The token of an id that the model itself chose (always in the vocabulary).
  Token token_of(std::uint32_t id) const { return {id, *vocab_.token(id)}; }

  Vocab vocab_;
};

// The model of a tokenizer.json "model" member; the kind comes from its "type", or, in files
// without one, from the members present.
errors::Result<std::unique_ptr<Model>> load_model(const Json& spec);

errors::Result<std::unique_ptr<Model>> load_bpe(const Json& spec);
errors::Result<std::unique_ptr<Model>> load_unigram(const Json& spec);
errors::Result<std::unique_ptr<Model>> load_word_level(const Json& spec);
errors::Result<std::unique_ptr<Model>> load_word_piece(const Json& spec);

// "<0x41>": the token a byte-fallback model uses for one byte.
std::string byte_token(std::uint8_t byte);

}  // namespace tokenizers
