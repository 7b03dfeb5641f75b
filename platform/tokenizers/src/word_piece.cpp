// WordPiece: a word is cut greedily into the longest vocabulary entries from the left, every
// piece after the first written with the continuation prefix; a word that cannot be cut
// completely, or that is too long, is the unknown token as a whole.
#include "model.h"
#include "unicode.h"

namespace tokenizers {

namespace {

class WordPiece final : public Model {
 public:
  WordPiece(Vocab vocab, std::string unk_token, std::string prefix, std::uint64_t max_chars)
      : Model(std::move(vocab)),
        unk_token_(std::move(unk_token)),
        prefix_(std::move(prefix)),
        max_chars_(max_chars) {}

  errors::Status tokenize(std::string_view word, std::vector<Token>& out) const override {
    if (unicode::count_chars(word) > max_chars_) return push_unknown(word, out);
    std::vector<Token> pieces;
    std::string candidate;
    for (std::size_t start = 0; start < word.size();) {
      std::optional<std::uint32_t> found;
      std::size_t end = word.size();
      while (end > start) {
        candidate.assign(start > 0 ? prefix_ : std::string());
        candidate.append(word.substr(start, end - start));
        if ((found = vocab_.id(candidate))) break;
        // One character shorter.
        unicode::previous_char(word, end);
      }
      if (!found) return push_unknown(word, out);
      pieces.push_back(token_of(*found));
      start = end;
    }
    out.insert(out.end(), std::make_move_iterator(pieces.begin()),
               std::make_move_iterator(pieces.end()));
    return {};
  }

 private:
  errors::Status push_unknown(std::string_view word, std::vector<Token>& out) const {
    auto id = vocab_.id(unk_token_);
    if (!id) {
      return errors::fail(
          "\"{}\" cannot be cut into the vocabulary, and the unk_token \"{}\" is "
          "not in it",
          word, unk_token_);
    }
    out.push_back(token_of(*id));
    return {};
  }

  std::string unk_token_;
  std::string prefix_;
  std::uint64_t max_chars_;
};

}  // namespace

errors::Result<std::unique_ptr<Model>> load_word_piece(const Json& spec) {
  using namespace json_fields;
  const Json* vocab = find(spec, "vocab");
  if (!vocab) return errors::fail("missing field \"vocab\"");
  return std::make_unique<WordPiece>(TRY(Vocab::from_object(*vocab)),
                                     TRY(string_or(spec, "unk_token", "[UNK]")),
                                     TRY(string_or(spec, "continuing_subword_prefix", "##")),
                                     TRY(unsigned_or(spec, "max_input_chars_per_word", 100)));
}

}  // namespace tokenizers
