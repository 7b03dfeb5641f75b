// Test support: a process logger that keeps every record, so that tests can check what was
// logged. The logger of a process can be installed once; every test of the executable shares it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"

namespace fenwyn_tts::testing {

struct LoggedRecord {
  logfacade::Level level;
  std::string target;
  std::string message;
};

class LogCapture final : public logfacade::Logger {
 public:
  // The capture of this process, installed on first use (null if another logger was there).
  static LogCapture* get() {
    static LogCapture* instance = [] {
      auto owned = std::unique_ptr<LogCapture>(new LogCapture);
      LogCapture* raw = owned.get();
      if (!logfacade::set_logger(std::move(owned))) return static_cast<LogCapture*>(nullptr);
      logfacade::set_max_level(logfacade::Level::Trace);
      return raw;
    }();
    return instance;
  }

  bool enabled(const logfacade::Metadata&) const override { return true; }
  void log(const logfacade::Record& record) const override {
    std::lock_guard lock(mutex_);
    records_.push_back(
        {record.metadata.level, std::string(record.metadata.target), record.message()});
  }
  void flush() const override {}

  // The records logged since the last call, oldest first.
  std::vector<LoggedRecord> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(records_, {});
  }

 private:
  LogCapture() = default;
  mutable std::mutex mutex_;
  mutable std::vector<LoggedRecord> records_;
};

}  // namespace fenwyn_tts::testing
