// WordLevel: each word is one token of the vocabulary, or the unknown token.
#include "model.h"

namespace tokenizers {

namespace {

class WordLevel final : public Model {
 public:
  WordLevel(Vocab vocab, std::string unk_token)
      : Model(std::move(vocab)), unk_token_(std::move(unk_token)) {}

  errors::Status tokenize(std::string_view word, std::vector<Token>& out) const override {
    auto id = vocab_.id(word);
    // The unknown token is looked up at each miss, not at load, so a vocabulary without it loads
    // and fails only when a word is missing.
    if (!id) id = vocab_.id(unk_token_);
    if (!id) {
      return errors::fail("\"{}\" is not in the vocabulary, and neither is the unk_token \"{}\"",
                          word, unk_token_);
    }
    out.push_back(token_of(*id));
    return {};
  }

 private:
  std::string unk_token_;
};

}  // namespace

// A missing "vocab" is an error, while a missing "unk_token" falls back to "<unk>". Whether that
// token is in the vocabulary is not checked here.
errors::Result<std::unique_ptr<Model>> load_word_level(const Json& spec) {
  const Json* vocab = json_fields::find(spec, "vocab");
  if (!vocab) return errors::fail("missing field \"vocab\"");
  return std::make_unique<WordLevel>(TRY(Vocab::from_object(*vocab)),
                                     TRY(json_fields::string_or(spec, "unk_token", "<unk>")));
}

}  // namespace tokenizers
