// Start-up sizing of the tensor compute pool: its worker count is fixed before any tensor work,
// because the pool starts its workers when it is first used.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

namespace fenwyn_tts {

// Processors online, or nothing when the system cannot tell.
std::optional<long> processors_online();

// At most 4 workers: more threads than that do not pay for themselves on the engine's small
// matrices. 1 when the processor count is unknown (absent or not positive).
std::size_t worker_count_for(std::optional<long> processors);

// Unless the pool's own thread-count variable (TENSOR_NUM_THREADS) is present, with any value
// even an empty one, sets the pool's worker count to worker_count_for(processors()) and records
// it in the variable as decimal text. Returns the count set, or nothing when the variable was
// present and nothing was changed. Runs before any tensor work.
std::optional<std::size_t> size_compute_pool(
    const std::function<std::optional<long>()>& processors = processors_online);

}  // namespace fenwyn_tts
