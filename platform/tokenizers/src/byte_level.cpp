/*
 * Maps bytes to visible characters and back with two tables built at compile time. Both walk the
 * bytes in ascending order using the same test, which is what makes byte_of undo encode.
 */
#include "byte_level.h"

#include <array>

#include "unicode.h"

namespace tokenizers::byte_level {

namespace {

constexpr bool stands_for_itself(unsigned b) {
  return (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
}

constexpr std::array<char32_t, 256> make_chars() {
  std::array<char32_t, 256> chars{};
  char32_t next = 256;
  // Bytes 0 to 0x20 are all remapped, so the blank (0x20) is the 33rd and becomes U+0120.
  for (unsigned b = 0; b < 256; ++b) chars[b] = stands_for_itself(b) ? char32_t(b) : next++;
  return chars;
}

// The bytes that take U+0100 onwards, in byte order.
constexpr std::array<std::uint8_t, 68> make_remapped() {
  std::array<std::uint8_t, 68> remapped{};
  std::size_t n = 0;
  for (unsigned b = 0; b < 256; ++b) {
    if (!stands_for_itself(b)) remapped[n++] = static_cast<std::uint8_t>(b);
  }
  return remapped;
}

constexpr auto kChars = make_chars();
constexpr auto kRemapped = make_remapped();

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  // The highest character is U+0143, so none needs more than two UTF-8 bytes.
  out.reserve(bytes.size() * 2);
  for (char b : bytes) unicode::append_utf8(out, kChars[static_cast<std::uint8_t>(b)]);
  return out;
}

std::optional<std::uint8_t> byte_of(char32_t c) {
  if (c < 256 && stands_for_itself(static_cast<unsigned>(c))) return static_cast<std::uint8_t>(c);
  // U+0120 gives index 32, which holds 0x20 again.
  if (c >= 256 && c < 256 + kRemapped.size()) return kRemapped[c - 256];
  return std::nullopt;
}

}  // namespace tokenizers::byte_level
