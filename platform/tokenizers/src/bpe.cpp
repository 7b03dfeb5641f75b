// Byte-pair encoding: a word starts as its characters (or their byte tokens, or the unknown
// token) and pairs of neighbours are merged, always the pair of lowest merge rank first and the
// leftmost of equal ones, until no listed merge applies.
#include <queue>

#include "model.h"
#include "unicode.h"

namespace tokenizers {

namespace {

// Packs two ids into one key with the left id in the high half, so (a, b) and (b, a) stay
// different pairs.
std::uint64_t pair_key(std::uint32_t a, std::uint32_t b) { return std::uint64_t{a} << 32 | b; }

class Bpe final : public Model {
 public:
  struct Merge {
    std::uint32_t rank;
    std::uint32_t id;  // of the merged token
  };
  struct Options {
    std::optional<std::string> unk_token;
    std::optional<std::string> continuing_subword_prefix;
    std::optional<std::string> end_of_word_suffix;
    bool fuse_unk = false;
    bool byte_fallback = false;
    bool ignore_merges = false;
  };

  Bpe(Vocab vocab, std::unordered_map<std::uint64_t, Merge> merges, Options options)
      : Model(std::move(vocab)), merges_(std::move(merges)), options_(std::move(options)) {}

  errors::Status tokenize(std::string_view word, std::vector<Token>& out) const override {
    // Despite its name, this option only tries the whole word as one token first. A word that is
    // not in the vocabulary still goes through the merges below.
    if (options_.ignore_merges) {
      if (auto id = vocab_.id(word)) {
        out.push_back(token_of(*id));
        return {};
      }
    }
    std::vector<Symbol> symbols = TRY(initial_symbols(word));
    merge(symbols);
    for (const Symbol& s : symbols) {
      if (s.alive) out.push_back(token_of(s.id));
    }
    return {};
  }

 private:
  // Symbols form a doubly linked list inside a vector: prev and next are indices, -1 marks an end.
  // Merged-away symbols stay in place with alive = false, so the indices held by queued candidates
  // remain valid.
  struct Symbol {
    std::uint32_t id;
    bool unknown = false;
    bool alive = true;
    std::ptrdiff_t prev = -1, next = -1;
  };

  // Looks up each character with its decorations, then its bytes, then the unknown token. An empty
  // word gives no symbols and so no tokens.
  errors::Result<std::vector<Symbol>> initial_symbols(std::string_view word) const {
    std::vector<Symbol> symbols;
    std::size_t pos = 0;
    std::string piece;
    while (pos < word.size()) {
      const std::size_t begin = pos;
      unicode::next_char(word, pos);
      const std::string_view ch = word.substr(begin, pos - begin);
      piece.clear();
      // With prefix "##" and suffix "</w>", the word "abc" is looked up as "a", "##b" and
      // "##c</w>"; the one-character word "a" becomes "a</w>".
      if (begin > 0 && options_.continuing_subword_prefix)
        piece = *options_.continuing_subword_prefix;
      piece += ch;
      if (pos == word.size() && options_.end_of_word_suffix) piece += *options_.end_of_word_suffix;
      if (auto id = vocab_.id(piece)) {
        symbols.push_back({*id});
        continue;
      }
      // The fallback is all or nothing: if one byte of the character has no token, none of its
      // bytes are used. It works on the bare character, without prefix or suffix.
      if (options_.byte_fallback) {
        std::vector<std::uint32_t> bytes;
        for (char b : ch) {
          auto id = vocab_.id(byte_token(static_cast<std::uint8_t>(b)));
          if (!id) break;
          bytes.push_back(*id);
        }
        if (bytes.size() == ch.size()) {
          for (std::uint32_t id : bytes) symbols.push_back({id});
          continue;
        }
      }
      const std::uint32_t unk = TRY(unknown_id(ch));
      // A run of unknown characters leaves one symbol. The flag is tested instead of the id, so a
      // character that finds its own token in the vocabulary is not fused even if the ids are
      // equal.
      if (options_.fuse_unk && !symbols.empty() && symbols.back().unknown) continue;
      symbols.push_back({unk, true});
    }
    // Links are set only now, because one character may have added several symbols or none.
    for (std::size_t i = 0; i < symbols.size(); ++i) {
      symbols[i].prev = static_cast<std::ptrdiff_t>(i) - 1;
      symbols[i].next = i + 1 < symbols.size() ? static_cast<std::ptrdiff_t>(i) + 1 : -1;
    }
    return symbols;
  }

  // A missing unk_token becomes an error only when a word needs it, not when the model is loaded.
  errors::Result<std::uint32_t> unknown_id(std::string_view ch) const {
    if (!options_.unk_token) {
      return errors::fail("no token for \"{}\" and the model has no unk_token", ch);
    }
    auto id = vocab_.id(*options_.unk_token);
    if (!id)
      return errors::fail("the unk_token \"{}\" is not in the vocabulary", *options_.unk_token);
    return *id;
  }

  // Merges in rank order; a queued pair whose symbols changed since is skipped when it comes up.
  void merge(std::vector<Symbol>& symbols) const {
    // The ids are a snapshot from when the pair was queued. Comparing them with the current
    // symbols later shows whether the entry is out of date, which avoids removing entries from the
    // middle of the queue.
    struct Candidate {
      std::uint32_t rank;
      std::ptrdiff_t left;
      std::uint32_t left_id, right_id, merged_id;
      // With std::greater the queue puts the smallest entry on top. For "aaa" and the merge "a a",
      // the pair at 0 goes first, and the one at 1 is then dropped because its left symbol is
      // dead.
      bool operator>(const Candidate& o) const {
        return rank != o.rank ? rank > o.rank : left > o.left;
      }
    };
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
    // Accepts -1, so callers can pass the prev of the first symbol without a check.
    auto consider = [&](std::ptrdiff_t left) {
      if (left < 0) return;
      const std::ptrdiff_t right = symbols[left].next;
      if (right < 0) return;
      auto it = merges_.find(pair_key(symbols[left].id, symbols[right].id));
      if (it == merges_.end()) return;
      queue.push({it->second.rank, left, symbols[left].id, symbols[right].id, it->second.id});
    };
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) consider(static_cast<std::ptrdiff_t>(i));
    // Take "abc" with merges "b c" (rank 0), "a b" (1) and "a bc" (2). The first merge makes "bc"
    // and queues the pair of rank 2; the entry of rank 1 then finds "bc" where it expected "b" and
    // is skipped; the last gives "abc". Each merge removes one symbol, so the loop ends.
    while (!queue.empty()) {
      const Candidate c = queue.top();
      queue.pop();
      Symbol& left = symbols[c.left];
      if (!left.alive || left.id != c.left_id || left.next < 0) continue;
      // No alive test is needed for the right side, since the next link of a living symbol leads
      // only to living ones.
      Symbol& right = symbols[left.next];
      if (right.id != c.right_id) continue;
      left.id = c.merged_id;
      left.unknown = false;
      right.alive = false;
      left.next = right.next;
      if (right.next >= 0) symbols[right.next].prev = c.left;
      // Only the two pairs that touch the merged symbol are new; all others are already queued.
      consider(left.prev);
      consider(c.left);
    }
  }

  std::unordered_map<std::uint64_t, Merge> merges_;
  Options options_;
};

// A merge in either notation: "a b" (split at the one blank) or ["a", "b"].
errors::Result<std::pair<std::string, std::string>> read_merge(const Json& merge,
                                                               std::size_t index) {
  if (merge.is_string()) {
    const std::string text = merge.get<std::string>();
    const std::size_t blank = text.find(' ');
    // A token that itself contains a blank cannot be written in this form and needs the array
    // notation.
    if (blank == std::string::npos || text.find(' ', blank + 1) != std::string::npos) {
      return errors::fail("merges[{}] \"{}\" is not two tokens separated by one blank", index,
                          text);
    }
    return std::pair{text.substr(0, blank), text.substr(blank + 1)};
  }
  if (merge.is_array() && merge.size() == 2 && merge[0].is_string() && merge[1].is_string()) {
    return std::pair{merge[0].get<std::string>(), merge[1].get<std::string>()};
  }
  return errors::fail("merges[{}] must be \"a b\" or [\"a\", \"b\"], not {}", index, merge.dump());
}

}  // namespace

// The order matters: the prefix and the vocabulary must be read before the merges, which are
// turned into ids here so that tokenizing needs no string lookup for a merge. The vocabulary is
// moved into the model only at the end.
errors::Result<std::unique_ptr<Model>> load_bpe(const Json& spec) {
  using namespace json_fields;
  if (const Json* dropout = find(spec, "dropout")) {
    if (!dropout->is_number()) return errors::fail("dropout must be a number or null");
    // Dropout makes encoding random; only the deterministic form is offered.
    if (dropout->get<double>() != 0.0) {
      return errors::fail("dropout {} is not supported (encoding would be random)",
                          dropout->dump());
    }
  }
  Bpe::Options options;
  options.unk_token = TRY(optional_string(spec, "unk_token"));
  options.continuing_subword_prefix = TRY(optional_string(spec, "continuing_subword_prefix"));
  options.end_of_word_suffix = TRY(optional_string(spec, "end_of_word_suffix"));
  options.fuse_unk = TRY(boolean_or(spec, "fuse_unk", false));
  options.byte_fallback = TRY(boolean_or(spec, "byte_fallback", false));
  options.ignore_merges = TRY(boolean_or(spec, "ignore_merges", false));

  const Json* vocab_json = find(spec, "vocab");
  if (!vocab_json) return errors::fail("missing field \"vocab\"");
  Vocab vocab = TRY(Vocab::from_object(*vocab_json));

  std::unordered_map<std::uint64_t, Bpe::Merge> merges;
  const Json* list = find(spec, "merges");
  if (list && !list->is_array()) return errors::fail("merges must be an array");
  // Without a merge list the model still loads, and words stay split into their initial symbols.
  if (list) {
    merges.reserve(list->size());
    const std::string prefix = options.continuing_subword_prefix.value_or("");
    // The position in the list is the rank, so reordering the list changes the tokenization.
    for (std::size_t i = 0; i < list->size(); ++i) {
      auto [a, b] = TRY(read_merge((*list)[i], i));
      // The right half loses its continuation prefix in the merged token ("##a" + "##b" is
      // "##ab").
      std::string merged =
          a + (!prefix.empty() && b.starts_with(prefix) ? b.substr(prefix.size()) : b);
      const auto ia = vocab.id(a), ib = vocab.id(b), im = vocab.id(merged);
      if (!ia || !ib || !im) {
        return errors::fail("merges[{}] \"{} {}\": \"{}\" is not in the vocabulary", i, a, b,
                            !ia   ? a
                            : !ib ? b
                                  : merged);
      }
      // A pair listed twice keeps its first (lowest) rank.
      merges.emplace(pair_key(*ia, *ib), Bpe::Merge{static_cast<std::uint32_t>(i), *im});
    }
  }
  return std::make_unique<Bpe>(std::move(vocab), std::move(merges), std::move(options));
}

}  // namespace tokenizers
