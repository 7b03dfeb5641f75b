// The process logger of fenwyn-tts: one line per record on standard error, "LEVEL: message",
// for the engine's own targets only.
#pragma once

#include <string_view>

#include "log/log.h"

namespace fenwyn_tts::logging {

using logfacade::Level;

class Logger final : public logfacade::Logger {
 public:
  explicit Logger(Level level) : level_(level) {}

  bool enabled(const logfacade::Metadata& metadata) const override;
  void log(const logfacade::Record& record) const override;
  void flush() const override {}

  Level level() const { return level_; }

 private:
  Level level_;
};

// True for the targets of the engine's own modules: those that begin with "fenwyn_tts".
bool is_engine_target(std::string_view target);

// Makes a logger with `level` the process logger unless one is installed already, and sets the
// global maximum level to `level` in either case.
void install(Level level);

}  // namespace fenwyn_tts::logging
