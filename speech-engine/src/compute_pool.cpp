#include "compute_pool.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "tensor/pool.h"

namespace fenwyn_tts {

std::optional<long> processors_online() {
  const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (count <= 0) return std::nullopt;
  return count;
}

std::size_t worker_count_for(std::optional<long> processors) {
  if (!processors || *processors <= 0) return 1;
  return static_cast<std::size_t>(std::min(*processors, 4L));
}

std::optional<std::size_t> size_compute_pool(
    const std::function<std::optional<long>()>& processors) {
  if (std::getenv(tensor::kNumThreadsEnv) != nullptr) return std::nullopt;
  const std::size_t count = worker_count_for(processors());
  // Setting the count can fail only once the pool has started, and nothing has run on it yet.
  (void)tensor::set_num_threads(count);
  ::setenv(tensor::kNumThreadsEnv, std::to_string(count).c_str(), 1);
  return count;
}

}  // namespace fenwyn_tts
