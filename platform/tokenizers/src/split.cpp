/*
 * Turns delimiter ranges into the pieces of a text in two passes: split_at first lays the text out
 * as consecutive spans, each marked as delimiter or not, then keeps, drops or joins them as the
 * behaviour asks. For "a--b" with each dash a delimiter, Removed gives a, b; Isolated a, -, -, b;
 * Contiguous a, --, b; MergedWithPrevious a-, -, b; MergedWithNext a, -, -b.
 */
#include "split.h"

namespace tokenizers {

errors::Result<SplitBehavior> parse_split_behavior(std::string_view name) {
  if (name == "Removed") return SplitBehavior::Removed;
  if (name == "Isolated") return SplitBehavior::Isolated;
  if (name == "MergedWithPrevious") return SplitBehavior::MergedWithPrevious;
  if (name == "MergedWithNext") return SplitBehavior::MergedWithNext;
  if (name == "Contiguous") return SplitBehavior::Contiguous;
  return errors::fail("unknown split behavior \"{}\"", name);
}

std::vector<Range> split_at(std::size_t length, const std::vector<Range>& delimiters,
                            SplitBehavior behavior, bool invert) {
  // The text as consecutive spans, each a delimiter or not.
  struct Span {
    Range range;
    bool delimiter;
  };
  std::vector<Span> spans;
  std::size_t pos = 0;
  for (const Range& d : delimiters) {
    // Gaps carry the opposite mark to the ranges, so `invert` swaps the roles here and the second
    // pass need not know of it.
    if (d.begin > pos) spans.push_back({{pos, d.begin}, invert});
    spans.push_back({d, !invert});
    pos = d.end;
  }
  if (pos < length) spans.push_back({{pos, length}, invert});

  std::vector<Range> pieces;
  // Starting as true makes the first span open a piece, so pieces.back() is not called on an empty
  // list.
  bool cut_before_next = true;  // the next span starts a new piece
  bool previous_delimiter = false;
  for (const Span& s : spans) {
    switch (behavior) {
      case SplitBehavior::Removed:
        if (!s.delimiter) pieces.push_back(s.range);
        break;
      case SplitBehavior::Isolated: pieces.push_back(s.range); break;
      case SplitBehavior::Contiguous:
        if (!pieces.empty() && s.delimiter && previous_delimiter) {
          pieces.back().end = s.range.end;
        } else {
          pieces.push_back(s.range);
        }
        break;
      case SplitBehavior::MergedWithPrevious:
        if (cut_before_next) {
          pieces.push_back(s.range);
        } else {
          pieces.back().end = s.range.end;
        }
        cut_before_next = s.delimiter;
        break;
      case SplitBehavior::MergedWithNext:
        // A text that opens with a non-delimiter has no piece to extend yet.
        if (s.delimiter || pieces.empty()) {
          pieces.push_back(s.range);
        } else {
          pieces.back().end = s.range.end;
        }
        break;
    }
    previous_delimiter = s.delimiter;
  }
  return pieces;
}

}  // namespace tokenizers
