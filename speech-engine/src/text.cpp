/*
 * Turns a caller's prompt into model-ready text and cuts it to a token budget. Text is decoded to
 * UTF-32 so that the rules see whole characters, and encoded again on the way out.
 * split_into_best_sentences drives the rest: prepare_text_prompt normalizes, the tokenizer
 * encodes, find_boundary_indices and segments_from_boundaries cut at sentence ends and, for
 * sentences over budget, at clause marks, and the pieces are packed into chunks. Token indices fit
 * only the vector they were found in, so a long sentence is encoded anew before its clauses are
 * sought.
 */
#include "text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <unordered_set>

#include "config.h"
#include "log/log.h"

LOG_TARGET("fenwyn_tts::text");

namespace fenwyn_tts::text {

namespace {

// The prompt is worked on as characters. Ill-formed UTF-8 (which the front ends never pass)
// reads as U+FFFD rather than failing.
std::u32string to_chars(std::string_view text) {
  std::u32string out;
  // Each step consumes at least one byte and adds one character, so the byte count is an upper
  // bound.
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    // ICU's macros take 32-bit offsets; each step looks at most four bytes ahead.
    const auto window = static_cast<std::int32_t>(std::min<std::size_t>(text.size() - i, 4));
    std::int32_t k = 0;
    UChar32 c;
    // Ill-formed input sets c negative but still moves k forward, so the loop always advances.
    U8_NEXT(s + i, k, window, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    i += static_cast<std::size_t>(k);
  }
  return out;
}

std::string to_utf8(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) {
    std::uint8_t buffer[4];
    std::int32_t n = 0;
    // The macro checks neither room nor value. Four bytes hold any code point, and to_chars yields
    // no surrogates because U8_NEXT reports them as ill-formed.
    U8_APPEND_UNSAFE(buffer, n, static_cast<UChar32>(c));
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
  }
  return out;
}

bool is_whitespace(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

// Wider than 0 to 9: letter numbers such as the Roman numeral Ⅷ and other numbers such as ½ count
// too.
bool is_numeric(char32_t c) {
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The result is a view into the argument, so the caller must keep those characters alive while
// using it.
std::u32string_view trim(std::u32string_view s) {
  while (!s.empty() && is_whitespace(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_whitespace(s.back())) s.remove_suffix(1);
  return s;
}

std::string trim_utf8(std::string_view s) { return to_utf8(trim(to_chars(s))); }

// Counts the steps from blank to non-blank, so extra blanks add nothing, but a mark standing alone
// is a word: "yes , no" has three.
std::size_t count_words(std::u32string_view s) {
  std::size_t words = 0;
  bool in_word = false;
  for (char32_t c : s) {
    const bool blank = is_whitespace(c);
    if (!blank && !in_word) ++words;
    in_word = !blank;
  }
  return words;
}

// The full upper-case mapping of one character (it may be several characters).
std::u32string to_upper(char32_t c) {
  UChar source[2];
  std::int32_t length = 0;
  U16_APPEND_UNSAFE(source, length, static_cast<UChar32>(c));
  UChar upper[8];
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale selects root rules, so the result does not depend on the host's language: "i"
  // gives "I" even on a Turkish system. One character can grow, as "ß" becomes "SS".
  const std::int32_t n = u_strToUpper(upper, 8, source, length, "", &status);
  // If the mapping fails, the character is kept as it was.
  if (U_FAILURE(status) || n > 8) return std::u32string(1, c);
  std::u32string out;
  for (std::int32_t i = 0; i < n;) {
    UChar32 u;
    U16_NEXT_UNSAFE(upper, i, u);
    out.push_back(static_cast<char32_t>(u));
  }
  return out;
}

bool is_sentence_end(char32_t c) { return c == U'.' || c == U'!' || c == U'?' || c == U'…'; }

// Drops a ",", ";" or ":" (with the whitespace before it) that directly follows a sentence end:
// only the first non-blank character after each sentence end is looked at.
std::u32string drop_punctuation_after_sentence_end(std::u32string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    out.push_back(s[i]);
    if (!is_sentence_end(s[i]) || i + 1 == s.size()) continue;
    std::size_t next = i + 1;
    while (next < s.size() && is_whitespace(s[next])) ++next;
    // Jumping to the mark skips it and the blanks before it: "Hi. , you" becomes "Hi. you".
    // Otherwise i stays put and the blanks are copied as usual. A second mark survives: "Hi.,,"
    // becomes "Hi.,".
    if (next < s.size() && (s[next] == U',' || s[next] == U';' || s[next] == U':')) i = next;
  }
  return out;
}

std::u32string collapse_whitespace(std::u32string_view s) {
  std::u32string out;
  bool pending_blank = false;
  // A run of whitespace is only remembered and is written as one space when the next character
  // arrives. Trimming first means that no run can open the text.
  for (char32_t c : trim(s)) {
    if (is_whitespace(c)) {
      pending_blank = true;
      continue;
    }
    if (pending_blank) out.push_back(U' ');
    pending_blank = false;
    out.push_back(c);
  }
  return out;
}

// The space is in the set so that the backward scan in with_terminal_punctuation also passes
// blanks between or after the closing marks.
bool is_closer(char32_t c) {
  return c == U' ' || c == U'"' || c == U'\'' || c == U')' || c == U']' || c == U'”' || c == U'’' ||
         c == U'»';
}

bool is_clause_end(char32_t c) {
  return c == U',' || c == U';' || c == U':' || c == U'-' || c == U'–' || c == U'—';
}

// Ends the text with a full stop unless it already ends a sentence, keeping closing quotes and
// brackets after it.
std::u32string with_terminal_punctuation(std::u32string text) {
  std::size_t core_end = text.size();
  while (core_end > 0 && is_closer(text[core_end - 1])) --core_end;
  // Nothing but closers and blanks: there is no word to end, so the text is returned unchanged.
  if (core_end == 0) return text;
  const char32_t last = text[core_end - 1];
  if (is_sentence_end(last)) return text;
  if (!is_clause_end(last)) return text + U".";
  const std::u32string tail(trim(std::u32string_view(text).substr(core_end)));
  // Trailing clause marks give way to the full stop. For «so, -"» the scan stops after the dash,
  // the tail is the quote, and kept moves back to the end of "so", giving «so."».
  std::size_t kept = core_end;
  while (kept > 0 && (text[kept - 1] == U' ' || is_clause_end(text[kept - 1]))) --kept;
  return text.substr(0, kept) + U"." + tail;
}

// An encoding of one id or none leaves an empty list, and find_boundary_indices then makes no
// inner cut.
std::vector<std::uint32_t> drop_first(std::vector<std::uint32_t> ids) {
  if (ids.size() <= 1) return {};
  ids.erase(ids.begin());
  return ids;
}

}  // namespace

TextOptions TextOptions::from_config(const Config& config) {
  TextOptions options;
  for (const auto& [key, replacement] : config.replace_characters) {
    // The configuration loader has made sure that every key is one character.
    const std::u32string chars = to_chars(key);
    // A key that does not decode to exactly one character is skipped, and emplace keeps the first
    // entry if two keys decode to the same one.
    if (chars.size() == 1) options.replace_characters.emplace(chars[0], replacement);
  }
  options.pad_with_spaces_for_short_inputs = config.pad_with_spaces_for_short_inputs;
  options.remove_semicolons = config.remove_semicolons;
  options.append_terminal_punctuation = config.append_terminal_punctuation;
  options.capitalize_first_letter = config.capitalize_first_letter;
  return options;
}

errors::Result<PreparedPrompt> prepare_text_prompt(std::string_view input,
                                                   const TextOptions& options) {
  std::u32string text(trim(to_chars(input)));

  if (!options.replace_characters.empty()) {
    std::u32string replaced;
    replaced.reserve(text.size());
    for (char32_t c : text) {
      auto it = options.replace_characters.find(c);
      if (it == options.replace_characters.end()) {
        replaced.push_back(c);
      } else {
        replaced += to_chars(it->second);
      }
    }
    // Replacements can insert blanks or leave gaps, so whitespace is collapsed after them. This
    // tidying runs only when a replacement table is set; otherwise inner tabs and stray marks
    // stay.
    text = drop_punctuation_after_sentence_end(collapse_whitespace(replaced));
  }
  // Checked after the replacements because they can remove every character. The use of text[0]
  // below relies on this check.
  if (text.empty()) return errors::fail("Text prompt cannot be empty");

  // This must precede the pairing pass below, which knows only spaces: "\r\n" turns into two
  // spaces here and into one there.
  std::replace_if(
      text.begin(), text.end(), [](char32_t c) { return c == U'\n' || c == U'\r'; }, U' ');
  // One pass, pairs taken left to right: three blanks become two.
  std::u32string single;
  single.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    single.push_back(text[i]);
    if (text[i] == U' ' && i + 1 < text.size() && text[i + 1] == U' ') ++i;
  }
  text = std::move(single);
  if (options.remove_semicolons) std::replace(text.begin(), text.end(), U';', U',');

  // Four words give 3, five give 1. The count is taken before the final stop is set, which can
  // lower it: "yes -" is two words here but ends as "yes.", which is one.
  const std::size_t guess = count_words(text) < 5 ? 3 : 1;

  if (options.capitalize_first_letter &&
      !u_hasBinaryProperty(static_cast<UChar32>(text[0]), UCHAR_UPPERCASE)) {
    // Joined rather than assigned in place, since the upper-case form may be longer than one
    // character. A digit or quote in front maps to itself, and no later letter is tried.
    text = to_upper(text[0]) + text.substr(1);
  }
  if (options.append_terminal_punctuation) text = with_terminal_punctuation(std::move(text));
  // Padding comes last; done earlier, it would make text[0] a blank and leave the first letter
  // small. split_into_best_sentences trims it off again before encoding.
  if (options.pad_with_spaces_for_short_inputs && count_words(text) <= 4) {
    text = U"        " + text;
  }
  return PreparedPrompt{to_utf8(text), guess};
}

errors::Result<std::vector<std::size_t>> find_boundary_indices(
    std::span<const std::uint32_t> tokens, std::span<const std::uint32_t> boundary_ids,
    const TextTokenizer* tokenizer) {
  const std::unordered_set<std::uint32_t> boundaries(boundary_ids.begin(), boundary_ids.end());
  // With B as a boundary id, the tokens 7 B B 8 give 0, 3, 4, so the marks stay with the text
  // before them. A run at the very end adds no cut of its own: 7 B gives 0, 2. No tokens at all
  // give 0, 0, which is one empty segment.
  std::vector<std::size_t> indices{0};
  bool pending = false;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (boundaries.contains(tokens[i])) {
      pending = true;
      continue;
    }
    if (!pending) continue;
    // Cleared before the number check, so a cut refused there is not tried again at the next
    // token.
    pending = false;
    if (tokenizer) {
      // Never between the digits of a number and its decimal point ("3." | "14").
      const std::u32string left = to_chars(TRY(tokenizer->decode(tokens.first(i))));
      const std::u32string right = to_chars(TRY(tokenizer->decode(tokens.subspan(i))));
      // Both sides must be numeric: "3." before "14" stays joined, while "v." before "2" is cut.
      // Each candidate decodes the whole text on both sides of it, so the cost grows with length
      // times the number of candidates.
      if (left.size() >= 2 && left.back() == U'.' && is_numeric(left[left.size() - 2]) &&
          !right.empty() && is_numeric(right.front())) {
        continue;
      }
    }
    indices.push_back(i);
  }
  indices.push_back(tokens.size());
  return indices;
}

errors::Result<std::vector<Segment>> segments_from_boundaries(
    std::span<const std::uint32_t> tokens, std::span<const std::size_t> boundaries,
    const TextTokenizer& tokenizer) {
  std::vector<Segment> segments;
  for (std::size_t k = 0; k + 1 < boundaries.size(); ++k) {
    const std::size_t begin = boundaries[k], end = boundaries[k + 1];
    // subspan has undefined behaviour outside the vector, so the bounds are tested first. Equal
    // bounds pass and give a segment of zero tokens.
    if (begin > end || end > tokens.size()) {
      return errors::fail("boundaries {} to {} do not fit {} tokens", begin, end, tokens.size());
    }
    segments.push_back({end - begin, TRY(tokenizer.decode(tokens.subspan(begin, end - begin)))});
  }
  return segments;
}

errors::Result<std::vector<std::string>> split_into_best_sentences(const TextTokenizer& tokenizer,
                                                                   std::string_view text,
                                                                   std::size_t max_tokens,
                                                                   const TextOptions& options) {
  const PreparedPrompt prepared = TRY(prepare_text_prompt(text, options));
  const std::vector<std::uint32_t> tokens = TRY(tokenizer.encode(trim_utf8(prepared.text)));

  // The first id of a short encoding is the word-start piece, not the marks themselves.
  const auto sentence_ids = drop_first(TRY(tokenizer.encode(".!...?")));
  const auto sentence_bounds = TRY(find_boundary_indices(tokens, sentence_ids, &tokenizer));
  const auto sentences = TRY(segments_from_boundaries(tokens, sentence_bounds, tokenizer));
  const auto clause_ids = drop_first(TRY(tokenizer.encode(",;:")));

  std::vector<Segment> pieces;
  for (const Segment& sentence : sentences) {
    if (sentence.token_count <= max_tokens) {
      pieces.push_back(sentence);
      continue;
    }
    const auto sentence_tokens = TRY(tokenizer.encode(trim_utf8(sentence.text)));
    // No tokenizer is passed because the number check looks only for a full stop, which is not
    // among the clause marks.
    const auto clause_bounds = TRY(find_boundary_indices(sentence_tokens, clause_ids, nullptr));
    auto clauses = TRY(segments_from_boundaries(sentence_tokens, clause_bounds, tokenizer));
    // A single clause means that no inner mark was found, so the sentence goes on whole, over
    // budget or not. Clauses are not cut further even when one exceeds the budget.
    if (clauses.size() > 1) {
      pieces.insert(pieces.end(), std::make_move_iterator(clauses.begin()),
                    std::make_move_iterator(clauses.end()));
    } else {
      pieces.push_back(sentence);
    }
  }

  // Greedy packing; a chunk may hold exactly max_tokens tokens. A chunk that is nothing but
  // blanks is dropped: generation would refuse it in the middle of the stream.
  std::vector<std::string> chunks;
  auto emit = [&](const std::string& chunk) {
    std::string trimmed = trim_utf8(chunk);
    if (!trimmed.empty()) chunks.push_back(std::move(trimmed));
  };
  std::string current;
  std::size_t count = 0;
  for (const Segment& piece : pieces) {
    // Taken at the start, and again after a piece that decoded to nothing, so that no chunk begins
    // with the joining space.
    if (current.empty()) {
      current = piece.text;
      // With a budget of 50, pieces of 20, 30 and 10 tokens give two chunks: 20 + 30 is exactly 50
      // and fits, and the 10 starts the next.
      count = piece.token_count;
    } else if (count + piece.token_count > max_tokens) {
      emit(current);
      current = piece.text;
      count = piece.token_count;
    } else {
      // The joining space is not counted, and joined text may encode differently from its parts,
      // so count is an estimate; the loop below measures the finished chunks.
      current += ' ';
      current += piece.text;
      count += piece.token_count;
    }
  }
  if (!current.empty()) emit(current);

  for (const std::string& chunk : chunks) {
    const std::size_t n = TRY(tokenizer.encode(chunk)).size();
    // An oversized chunk is only reported; it is still returned to the caller.
    if (n > max_tokens) {
      const std::u32string chars = to_chars(chunk);
      // Cut by characters, not bytes, so the excerpt cannot end inside a UTF-8 sequence.
      const std::string excerpt = to_utf8(std::u32string_view(chars).substr(0, 50));
      LOG_WARN("Chunk has {} tokens (max {}), generation may skip words: '{}...'", n, max_tokens,
               excerpt);
    }
  }
  return chunks;
}

}  // namespace fenwyn_tts::text
