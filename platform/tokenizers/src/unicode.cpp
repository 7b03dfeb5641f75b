/*
 * Checks, repairs, walks and classifies UTF-8 text, with ICU supplying the unchecked stepping
 * macros and the character properties. Validation and lossy repair share one scanner, whose signed
 * result tells a whole character from a broken run. The walking functions check nothing
 * themselves, so their text must already be well-formed, as is_valid_utf8 confirms and lossy_utf8
 * produces. No state is kept; positions are byte offsets owned by the caller.
 */
#include "unicode.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace tokenizers::unicode {

namespace {

// The length of the well-formed character at the start of `s` (n > 0 bytes), or, when it is
// ill-formed, the negated length of its maximal ill-formed subpart (at least one byte).
std::ptrdiff_t sequence_length(const std::uint8_t* s, std::size_t n) {
  const std::uint8_t b = s[0];
  if (b < 0x80) return 1;
  // The allowed range of the second byte narrows for E0, ED, F0 and F4 (overlong forms,
  // surrogates and values past U+10FFFF).
  std::size_t trail;
  std::uint8_t lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only spell values below 0x80 in two bytes.
  if (b >= 0xC2 && b <= 0xDF) {
    trail = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    trail = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    trail = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (std::size_t k = 1; k <= trail; ++k) {
    // The byte at k is not counted, as it may start the next character: E2 82 followed by "b"
    // gives -2, and the scan resumes at "b".
    if (k >= n) return -static_cast<std::ptrdiff_t>(k);
    const bool ok = k == 1 ? s[k] >= lo && s[k] <= hi : (s[k] & 0xC0) == 0x80;
    if (!ok) return -static_cast<std::ptrdiff_t>(k);
  }
  return static_cast<std::ptrdiff_t>(trail + 1);
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::ptrdiff_t n = sequence_length(s + i, text.size() - i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::string out;
  // Only a first guess: one bad byte grows into the three bytes of U+FFFD.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::ptrdiff_t n = sequence_length(s + i, bytes.size() - i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append("\uFFFD");
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

char32_t next_char(std::string_view text, std::size_t& pos) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  auto i = static_cast<std::int64_t>(pos);
  UChar32 c;
  // The macro trusts the lead byte and reads its trail bytes without a bounds check, so `pos` must
  // be below the size.
  U8_NEXT_UNSAFE(s, i, c);
  pos = static_cast<std::size_t>(i);
  return static_cast<char32_t>(c);
}

std::size_t char_length(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<std::uint8_t>(text[pos]);
  return static_cast<std::size_t>(U8_COUNT_TRAIL_BYTES_UNSAFE(lead)) + 1;
}

char32_t previous_char(std::string_view text, std::size_t& end) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  auto i = static_cast<std::int64_t>(end);
  UChar32 c;
  // Steps back over continuation bytes to the lead byte, so `end` must be greater than 0.
  U8_PREV_UNSAFE(s, i, c);
  end = static_cast<std::size_t>(i);
  return static_cast<char32_t>(c);
}

// `c` must be a Unicode scalar value; this is not checked. U+20AC takes the three-byte branch and
// gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  // Counts the bytes that are not continuation bytes (10xxxxxx), one per character in well-formed
  // text.
  for (char b : text) n += (static_cast<std::uint8_t>(b) & 0xC0) != 0x80;
  return n;
}

bool is_whitespace(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_numeric(char32_t c) {
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) || is_numeric(c);
}

bool is_punctuation(char32_t c) {
  // u_ispunct covers only the P* categories, so ASCII symbols such as $, + and ~ need these
  // ranges.
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
      (c >= 123 && c <= 126)) {
    return true;
  }
  return u_ispunct(static_cast<UChar32>(c));
}

}  // namespace tokenizers::unicode
