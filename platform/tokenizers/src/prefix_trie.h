// A compact byte trie over a fixed set of keys, for finding every key that prefixes a text: the
// Unigram lattice and the added-token scan both ask that at each position of their input.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tokenizers {

class PrefixTrie {
 public:
  PrefixTrie() = default;
  // Keys with their values; for a key given twice the first value stays.
  explicit PrefixTrie(std::vector<std::pair<std::string, std::uint32_t>> entries);

  // Calls `visit(length, value)` for every key that prefixes `text`, shortest first.
  template <typename Visit>
  void for_each_prefix(std::string_view text, Visit&& visit) const {
    if (nodes_.empty()) return;
    std::uint32_t node = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const Node& n = nodes_[node];
      const auto byte = static_cast<std::uint8_t>(text[i]);
      std::uint32_t lo = n.first_edge, hi = n.first_edge + n.edge_count;
      while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        if (edge_bytes_[mid] < byte) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      if (lo == n.first_edge + n.edge_count || edge_bytes_[lo] != byte) return;
      node = edge_targets_[lo];
      if (nodes_[node].value != kNone) visit(i + 1, nodes_[node].value);
    }
  }

 private:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  struct Node {
    std::uint32_t first_edge = 0;
    std::uint32_t edge_count = 0;
    std::uint32_t value = kNone;
  };
  std::vector<Node> nodes_;
  std::vector<std::uint8_t> edge_bytes_;
  std::vector<std::uint32_t> edge_targets_;
};

}  // namespace tokenizers
