#include "logging.h"

#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>

#include "fdio/fdio.h"

namespace fenwyn_tts::logging {

namespace {
// Lines from different threads must never interleave: each is written whole under this lock.
std::mutex g_stderr_lock;

void write_all_stderr(std::string_view line) {
  std::lock_guard lock(g_stderr_lock);
  // A closed or failing standard error loses the line.
  (void)fdio::write_all(STDERR_FILENO, line);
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
