// Bytes the process holds on the C heap, counted by the benchmark binary's own malloc family
// (heap_counter.cpp wraps glibc's): what a computation allocates at its peak, which the
// process-wide maximum resident size cannot show once an earlier step has raised it.
#pragma once

#include <cstddef>

namespace heap_counter {

// Bytes allocated and not yet freed.
std::size_t current();
// The highest current() since the last reset_peak().
std::size_t peak();
// Starts a new peak from the present current().
void reset_peak();

}  // namespace heap_counter
