/*
 * Cuts input text at a fixed list of tokens so that each match comes out as its own segment with
 * an id and the rest passes on as plain text. from_json checks the list, stores the tokens in
 * tokens_ and sorts their patterns into two tries, one for raw text and one for normalized text.
 * Trie values and by_id_ both hold positions in tokens_, so that vector must not be reordered once
 * they are filled. Both public split methods run the same private scan and differ only in the trie
 * they hand it.
 */
#include "added_vocabulary.h"

#include "unicode.h"

namespace tokenizers {

namespace {

bool is_word_char(char32_t c) { return c == U'_' || unicode::is_alphanumeric(c); }

}  // namespace

errors::Result<AddedVocabulary> AddedVocabulary::from_json(const Json& list,
                                                           const Normalizer* normalizer) {
  using namespace json_fields;
  if (!list.is_array()) return errors::fail("added_tokens must be an array");
  AddedVocabulary vocab;
  std::vector<std::pair<std::string, std::uint32_t>> raw, normalized;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Json& entry = list[i];
    auto read = [&]() -> errors::Result<AddedToken> {
      if (!entry.is_object()) return errors::fail("must be an object");
      const Json* id = find(entry, "id");
      if (!id) return errors::fail("missing field \"id\"");
      AddedToken token{TRY(token_id(*id, "id")), TRY(string(entry, "content"))};
      token.single_word = TRY(boolean_or(entry, "single_word", false));
      token.lstrip = TRY(boolean_or(entry, "lstrip", false));
      token.rstrip = TRY(boolean_or(entry, "rstrip", false));
      token.special = TRY(boolean_or(entry, "special", false));
      // Special tokens are matched in the raw text unless the file says otherwise.
      token.normalized = TRY(boolean_or(entry, "normalized", !token.special));
      if (!unicode::is_valid_utf8(token.content)) return errors::fail("content is not UTF-8");
      return token;
    };
    AddedToken token = TRY(with_context(read(), fmt::format("added_tokens[{}]", i)));
    // Ids must be unique, since by_id_ can point to only one token. The same content under two ids
    // is not rejected here.
    if (vocab.by_id_.contains(token.id)) {
      return errors::fail("added_tokens[{}]: id {} is already given to \"{}\"", i, token.id,
                          vocab.tokens_[vocab.by_id_.at(token.id)].content);
    }
    const auto index = static_cast<std::uint32_t>(vocab.tokens_.size());
    // A token with empty content can still be looked up by id but gets no pattern: an empty match
    // would not move the scan forward. A pattern that normalizes to nothing is left out below for
    // the same reason.
    if (!token.content.empty()) {
      if (token.normalized && normalizer) {
        std::string pattern = TRY(
            with_context(normalizer->normalize(token.content), fmt::format("added_tokens[{}]", i)));
        if (!pattern.empty()) normalized.emplace_back(std::move(pattern), index);
      } else if (token.normalized) {
        normalized.emplace_back(token.content, index);
      } else {
        raw.emplace_back(token.content, index);
      }
    }
    vocab.by_id_.emplace(token.id, vocab.tokens_.size());
    vocab.tokens_.push_back(std::move(token));
  }
  // Emptiness has to be read before the lists are moved into the tries.
  vocab.raw_.empty = raw.empty();
  vocab.raw_.trie = PrefixTrie(std::move(raw));
  vocab.normalized_.empty = normalized.empty();
  vocab.normalized_.trie = PrefixTrie(std::move(normalized));
  return vocab;
}

const AddedToken* AddedVocabulary::by_id(std::uint32_t id) const {
  auto it = by_id_.find(id);
  // The pointer goes into tokens_, so it is valid only as long as this vocabulary lives and is not
  // assigned to.
  return it == by_id_.end() ? nullptr : &tokens_[it->second];
}

std::vector<Segment> AddedVocabulary::split_raw(std::string_view text, bool at_start) const {
  return split(raw_, text, at_start);
}

std::vector<Segment> AddedVocabulary::split_normalized(std::string_view text, bool at_start) const {
  return split(normalized_, text, at_start);
}

std::vector<Segment> AddedVocabulary::split(const Matcher& matcher, std::string_view text,
                                            bool at_start) const {
  std::vector<Segment> out;
  // Without patterns the whole text is one segment, and empty text gives no segment at all.
  if (matcher.empty) {
    if (!text.empty()) out.push_back({std::string(text), std::nullopt, at_start});
    return out;
  }
  std::size_t text_begin = 0;  // start of the text not yet emitted
  auto emit_text = [&](std::size_t end) {
    if (end > text_begin) {
      out.push_back({std::string(text.substr(text_begin, end - text_begin)), std::nullopt,
                     at_start && text_begin == 0});
    }
  };
  // Leftmost-longest: at each position the longest token that may stand there.
  for (std::size_t pos = 0; pos < text.size();) {
    std::optional<std::pair<std::size_t, std::uint32_t>> hit;  // length, token index
    matcher.trie.for_each_prefix(text.substr(pos), [&](std::size_t length, std::uint32_t index) {
      const AddedToken& token = tokens_[index];
      // A token that fails the word test is only skipped as a candidate, so a shorter one at the
      // same position can still win.
      if (token.single_word) {
        std::size_t before = pos, after = pos + length;
        if (pos > 0 && is_word_char(unicode::previous_char(text, before))) return;
        if (after < text.size() && is_word_char(unicode::next_char(text, after))) return;
      }
      // Later calls overwrite earlier ones; the longest token wins because the trie reports
      // prefixes from short to long.
      hit = {length, index};
    });
    if (!hit) {
      // Stepping by whole characters keeps pos off the middle of a UTF-8 sequence.
      pos += unicode::char_length(text, pos);
      continue;
    }
    const AddedToken& token = tokens_[hit->second];
    std::size_t begin = pos, end = pos + hit->first;
    if (token.lstrip) {
      // Stops at text_begin, so whitespace already taken by the token before is not taken twice.
      // With "<m>" stripping both sides, "a  <m> b" matches at 3, begin falls to 1 and end rises
      // from 6 to 7, giving "a", "<m>", "b".
      while (begin > text_begin) {
        std::size_t prev = begin;
        if (!unicode::is_whitespace(unicode::previous_char(text, prev))) break;
        begin = prev;
      }
    }
    if (token.rstrip) {
      while (end < text.size()) {
        std::size_t next = end;
        if (!unicode::is_whitespace(unicode::next_char(text, next))) break;
        end = next;
      }
    }
    emit_text(begin);
    // The segment holds the listed content, not the matched text, so stripped whitespace is gone
    // from the output.
    out.push_back({token.content, token.id, at_start && begin == 0});
    text_begin = pos = end;
  }
  emit_text(text.size());
  return out;
}

}  // namespace tokenizers
