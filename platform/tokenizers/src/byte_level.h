// The byte-level alphabet: every byte value stands for one printable character, so that any
// byte string becomes a text of visible characters (the printable Latin-1 bytes stand for
// themselves; the other 68 bytes take U+0100 onwards, in byte order).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tokenizers::byte_level {

// The byte-level text of raw bytes.
std::string encode(std::string_view bytes);
// The byte a byte-level character stands for, if any.
std::optional<std::uint8_t> byte_of(char32_t c);

}  // namespace tokenizers::byte_level
