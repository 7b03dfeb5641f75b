#include "logging.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>

namespace fenwyn_tts::logging {

namespace {
// Lines from different threads must never interleave: each is written whole under this lock.
std::mutex g_stderr_lock;

void write_all_stderr(std::string_view line) {
  std::lock_guard lock(g_stderr_lock);
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // closed or failing standard error: the line is lost
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}
}  // namespace

bool is_engine_target(std::string_view target) { return target.starts_with("fenwyn_tts"); }

bool Logger::enabled(const logfacade::Metadata& metadata) const {
  return logfacade::passes(metadata.level, level_) && is_engine_target(metadata.target);
}

void Logger::log(const logfacade::Record& record) const {
  if (!enabled(record.metadata)) return;
  std::string line;
  fmt::format_to(std::back_inserter(line), "{}: ", logfacade::level_name(record.metadata.level));
  fmt::vformat_to(std::back_inserter(line), record.format, record.args);
  line.push_back('\n');
  write_all_stderr(line);
}

void install(Level level) {
  logfacade::set_logger(std::make_unique<Logger>(level));
  logfacade::set_max_level(level);
}

}  // namespace fenwyn_tts::logging
