/*
 * Decodes base64 text to raw bytes through a 256-entry lookup table built at compile time, in
 * which -1 marks a byte outside the alphabet.
 */
#include "base64.h"

#include <array>
#include <cstdint>

namespace tokenizers {

namespace {

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}

constexpr auto kTable = make_table();

}  // namespace

errors::Result<std::string> base64_decode(std::string_view text) {
  std::size_t end = text.size();
  std::size_t padding = 0;
  while (end > 0 && text[end - 1] == '=' && padding < 2) {
    --end;
    ++padding;
  }
  // Padding may be left out, but if present it must fill the last group of four: "QQ" and "QQ=="
  // both give "A", while "QQ=" fails.
  if (padding > 0 && text.size() % 4 != 0) return errors::fail("invalid base64 padding");
  // One leftover character carries 6 bits, too few for a byte.
  if (end % 4 == 1) return errors::fail("invalid base64 length");
  std::string out;
  out.reserve(end / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < end; ++i) {
    const std::int8_t v = kTable[static_cast<std::uint8_t>(text[i])];
    if (v < 0) return errors::fail("invalid base64 character at offset {}", i);
    // Old bits fall off the top of acc; at most 13 are still needed.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace tokenizers
