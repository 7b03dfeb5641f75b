#include "prefix_trie.h"

#include <algorithm>

namespace tokenizers {

PrefixTrie::PrefixTrie(std::vector<std::pair<std::string, std::uint32_t>> entries) {
  // Sorting keeps the first value of a repeated key first (stable), and lays out every node's
  // keys as one contiguous range, so the trie is built breadth by breadth without recursion.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const auto& a, const auto& b) { return a.first == b.first; }),
                entries.end());
  if (entries.empty()) return;

  struct Frame {
    std::size_t lo, hi, depth;
    std::uint32_t node;
  };
  nodes_.push_back({});
  std::vector<Frame> stack{{0, entries.size(), 0, 0}};
  while (!stack.empty()) {
    const Frame f = stack.back();
    stack.pop_back();
    std::size_t lo = f.lo;
    // Sorted order puts the key that ends here (if any) first.
    if (entries[lo].first.size() == f.depth) nodes_[f.node].value = entries[lo++].second;
    nodes_[f.node].first_edge = static_cast<std::uint32_t>(edge_bytes_.size());
    std::vector<Frame> children;
    while (lo < f.hi) {
      const auto byte = static_cast<std::uint8_t>(entries[lo].first[f.depth]);
      std::size_t hi = lo + 1;
      while (hi < f.hi && static_cast<std::uint8_t>(entries[hi].first[f.depth]) == byte) ++hi;
      const auto child = static_cast<std::uint32_t>(nodes_.size());
      nodes_.push_back({});
      edge_bytes_.push_back(byte);
      edge_targets_.push_back(child);
      children.push_back({lo, hi, f.depth + 1, child});
      lo = hi;
    }
    nodes_[f.node].edge_count =
        static_cast<std::uint32_t>(edge_bytes_.size()) - nodes_[f.node].first_edge;
    stack.insert(stack.end(), children.begin(), children.end());
  }
}

}  // namespace tokenizers
