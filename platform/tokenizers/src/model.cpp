/*
 * Keeps a two-way vocabulary and picks the loader for a model description. Filling the vocabulary
 * checks that ids and tokens stay unique, and the reverse map borrows its strings from the keys of
 * the forward map, so an entry must go into the forward map first. Loading settles on a type name,
 * given or inferred, then hands the whole description to that type's loader and adds the type to
 * its errors.
 */
#include "model.h"

namespace tokenizers {

errors::Status Vocab::add(std::string token, std::uint32_t id) {
  if (tokens_.contains(id)) {
    return errors::fail("id {} is given to both \"{}\" and \"{}\"", id, *tokens_.at(id), token);
  }
  // A failed emplace may already have consumed the token, so the message below reads the stored
  // key instead.
  auto [it, inserted] = ids_.emplace(std::move(token), id);
  if (!inserted) return errors::fail("token \"{}\" appears twice", it->first);
  // The address of a key survives rehashing, because unordered_map keeps its elements in separate
  // nodes; erasing an entry of ids_ would leave this pointer dangling.
  tokens_.emplace(id, &it->first);
  return {};
}

std::optional<std::uint32_t> Vocab::id(std::string_view token) const {
  auto it = ids_.find(token);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

const std::string* Vocab::token(std::uint32_t id) const {
  auto it = tokens_.find(id);
  return it == tokens_.end() ? nullptr : it->second;
}

errors::Result<Vocab> Vocab::from_object(const Json& object) {
  if (!object.is_object()) {
    return errors::fail("vocab must be an object of tokens and ids, not {}",
                        json_fields::kind(object));
  }
  Vocab vocab;
  vocab.ids_.reserve(object.size());
  vocab.tokens_.reserve(object.size());
  for (const auto& [token, id] : object.items()) {
    TRYV(vocab.add(token, TRY(json_fields::token_id(id, fmt::format("the id of \"{}\"", token)))));
  }
  return vocab;
}

std::string byte_token(std::uint8_t byte) { return fmt::format("<0x{:02X}>", byte); }

errors::Result<std::unique_ptr<Model>> load_model(const Json& spec) {
  if (!spec.is_object())
    return errors::fail("model must be an object, not {}", json_fields::kind(spec));
  std::string type;
  // A null type counts as absent and is inferred. The order of the tests matters: merges decide
  // for BPE before the shape of vocab is looked at, and WordLevel takes whatever is left.
  if (json_fields::find(spec, "type")) {
    type = TRY(json_fields::string(spec, "type"));
  } else if (spec.contains("merges")) {
    type = "BPE";
  } else if (const Json* vocab = json_fields::find(spec, "vocab"); vocab && vocab->is_array()) {
    type = "Unigram";
  } else if (spec.contains("max_input_chars_per_word") ||
             spec.contains("continuing_subword_prefix")) {
    type = "WordPiece";
  } else {
    type = "WordLevel";
  }
  // Starts as the error for an unknown type, which the last branch returns as it is, without the
  // model context.
  errors::Result<std::unique_ptr<Model>> model =
      errors::fail("model type \"{}\" is not supported", type);
  if (type == "BPE") {
    model = load_bpe(spec);
  } else if (type == "Unigram") {
    model = load_unigram(spec);
  } else if (type == "WordLevel") {
    model = load_word_level(spec);
  } else if (type == "WordPiece") {
    model = load_word_piece(spec);
  } else {
    return model;
  }
  return with_context(std::move(model), fmt::format("{} model", type));
}

}  // namespace tokenizers
