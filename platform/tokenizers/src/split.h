// Cutting a text at delimiter ranges, with the five behaviours the Split family of
// pre-tokenizers names: what becomes of each delimiter.
#pragma once

#include <string_view>
#include <vector>

#include "errors/error.h"
#include "pattern.h"

namespace tokenizers {

enum class SplitBehavior {
  Removed,             // delimiters are dropped
  Isolated,            // each delimiter is a piece of its own
  MergedWithPrevious,  // a cut after each delimiter
  MergedWithNext,      // a cut before each delimiter
  Contiguous,          // each run of adjacent delimiters is a piece of its own
};

errors::Result<SplitBehavior> parse_split_behavior(std::string_view name);

// The pieces of a text of `length` bytes cut at `delimiters` (sorted, non-overlapping). With
// `invert` the delimiters are everything the ranges do not cover. Empty pieces are left out.
std::vector<Range> split_at(std::size_t length, const std::vector<Range>& delimiters,
                            SplitBehavior behavior, bool invert = false);

}  // namespace tokenizers
