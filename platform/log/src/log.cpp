#include "log/log.h"

namespace logfacade {

namespace {
enum : std::uint8_t { kNotInstalled, kInstalling, kInstalled };
std::atomic<std::uint8_t> g_state{kNotInstalled};
// Written once, before g_state becomes kInstalled (release), and never freed: the logger lives
// until the process ends so that threads still logging at exit never see it destroyed.
const Logger* g_logger = nullptr;
}  // namespace

namespace detail {
std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(Level::Off)};

void dispatch(const Record& record) {
  if (g_state.load(std::memory_order_acquire) != kInstalled) return;
  g_logger->log(record);
}
}  // namespace detail

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warning: return "WARNING";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

bool set_logger(std::unique_ptr<Logger> logger) {
  std::uint8_t expected = kNotInstalled;
  if (g_state.compare_exchange_strong(expected, kInstalling, std::memory_order_acquire)) {
    g_logger = logger.release();
    g_state.store(kInstalled, std::memory_order_release);
    return true;
  }
  while (g_state.load(std::memory_order_acquire) == kInstalling) {
  }
  return false;
}

void set_max_level(Level level) {
  detail::g_max_level.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
}

}  // namespace logfacade
