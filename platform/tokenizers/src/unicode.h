// UTF-8 walking and the character classes the pipeline's components are defined over.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tokenizers::unicode {

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);
// `bytes` with each maximal ill-formed subsequence replaced by one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Decodes the character that starts at byte `pos` of well-formed `text` and moves `pos` past it.
char32_t next_char(std::string_view text, std::size_t& pos);
// The byte length of the character that starts at byte `pos` of well-formed `text`.
std::size_t char_length(std::string_view text, std::size_t pos);
// Decodes the character that ends at byte `end` of well-formed `text`; `end` moves to its start.
char32_t previous_char(std::string_view text, std::size_t& end);
void append_utf8(std::string& out, char32_t c);
std::size_t count_chars(std::string_view text);

// The White_Space property.
bool is_whitespace(char32_t c);
// General categories Nd, Nl and No.
bool is_numeric(char32_t c);
// The Alphabetic property or numeric.
bool is_alphanumeric(char32_t c);
// ASCII punctuation and symbols (!"#$%&'()*+,-./:;<=>?@[\]^_`{|}~) or a general category P*.
bool is_punctuation(char32_t c);

}  // namespace tokenizers::unicode
