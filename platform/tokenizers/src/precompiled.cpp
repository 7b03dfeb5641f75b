/*
 * Rewrites text by a table of byte-string keys and replacements packed into one binary blob.
 * CharsMap::parse checks the blob's sizes and unpacks it into units_ and normalized_; normalize
 * then asks longest_prefix for a key at each position and copies the string its value points to.
 * Offsets inside the blob are checked when they are used, so damage there shows up as an error
 * from normalize and not from parse.
 */
#include "precompiled.h"

#include <cstring>

#include "unicode.h"

namespace tokenizers {

namespace {

// The fields of one double-array unit.
bool has_leaf(std::uint32_t unit) { return ((unit >> 8) & 1) == 1; }
std::uint32_t value_of(std::uint32_t unit) { return unit & ((1u << 31) - 1); }
// The top bit is kept in the label, so a unit that has it set can never equal a text byte.
std::uint32_t label_of(std::uint32_t unit) { return unit & ((1u << 31) | 0xFF); }
// Bit 9 scales the offset by 256: a stored 5 means 5 when the bit is clear and 1280 when it is
// set.
std::uint32_t offset_of(std::uint32_t unit) { return (unit >> 10) << ((unit & (1u << 9)) >> 6); }

errors::Error malformed() { return errors::Error("the precompiled charsmap is malformed"); }

}  // namespace

errors::Result<CharsMap> CharsMap::parse(std::string_view blob) {
  CharsMap map;
  if (blob.empty()) return map;
  if (blob.size() < 4) return errors::fail("the precompiled charsmap is too short");
  const auto* b = reinterpret_cast<const unsigned char*>(blob.data());
  const std::uint64_t trie_size = std::uint64_t{b[0]} | std::uint64_t{b[1]} << 8 |
                                  std::uint64_t{b[2]} << 16 | std::uint64_t{b[3]} << 24;
  // The length check above keeps size - 4 from wrapping. In a blob of 20 bytes, a declared size of
  // 8 gives 2 units and leaves 8 bytes of strings.
  if (trie_size % 4 != 0 || trie_size > blob.size() - 4) {
    return errors::fail("the precompiled charsmap declares a trie of {} bytes in {} bytes",
                        trie_size, blob.size() - 4);
  }
  map.units_.resize(trie_size / 4);
  for (std::size_t i = 0; i < map.units_.size(); ++i) {
    const unsigned char* u = b + 4 + 4 * i;
    map.units_[i] = std::uint32_t{u[0]} | std::uint32_t{u[1]} << 8 | std::uint32_t{u[2]} << 16 |
                    std::uint32_t{u[3]} << 24;
  }
  map.normalized_.assign(blob.substr(4 + trie_size));
  return map;
}

errors::Result<std::optional<CharsMap::Match>> CharsMap::longest_prefix(
    std::string_view text) const {
  std::optional<Match> best;
  if (units_.empty()) return best;
  std::size_t node = 0;
  node ^= offset_of(units_[0]);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    node ^= byte;
    if (node >= units_.size()) return best;  // no key continues with this byte
    const std::uint32_t unit = units_[node];
    if (label_of(unit) != byte) return best;
    node ^= offset_of(unit);
    if (node >= units_.size()) return std::unexpected(malformed());
    // The value sits in the unit that the offset leads to. A longer key overwrites a shorter one:
    // with keys "a" and "abc", the text "abd" fails at "d" and returns the match of length 1.
    if (has_leaf(unit)) best = Match{i + 1, value_of(units_[node])};
  }
  return best;
}

errors::Result<std::string> CharsMap::normalize(std::string_view text) const {
  if (units_.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto match = TRY(longest_prefix(text.substr(pos)));
    if (!match) {
      // A whole character is copied, so the next search never starts in the middle of one.
      const std::size_t n = unicode::char_length(text, pos);
      out.append(text.substr(pos, n));
      pos += n;
      continue;
    }
    if (match->value >= normalized_.size()) return std::unexpected(malformed());
    const char* replacement = normalized_.data() + match->value;
    const std::size_t room = normalized_.size() - match->value;
    const std::size_t length = strnlen(replacement, room);
    if (length == room) return std::unexpected(malformed());  // not NUL-terminated
    out.append(replacement, length);
    pos += match->length;
  }
  // Keys and replacements are raw bytes and could join into broken characters, so the finished
  // string is checked as a whole.
  if (!unicode::is_valid_utf8(out)) return std::unexpected(malformed());
  return out;
}

}  // namespace tokenizers
