// The logging facade: call sites name a level, the facade adds the target, file and line and
// hands the record to the one process logger, if any is installed.
//
// Every source file that logs declares its target once, at namespace scope:
//     LOG_TARGET("fenwyn_tts::model");
// and then logs with LOG_INFO("loaded {} in {:.2f}s", path, secs). A record whose level does not
// pass the global maximum costs one relaxed load and is never formatted; the installed logger
// formats it only after its own filter passes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include <fmt/format.h>

namespace logfacade {

// Levels from most to least severe; `Off` lets nothing through.
enum class Level : std::uint8_t { Off = 0, Error = 1, Warning = 2, Info = 3, Debug = 4, Trace = 5 };

// A record passes a maximum level when its number is not greater than the maximum's.
constexpr bool passes(Level record, Level max) {
  return static_cast<std::uint8_t>(record) <= static_cast<std::uint8_t>(max);
}

// "ERROR", "WARNING", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(Level level);

struct Metadata {
  Level level;
  std::string_view target;
};

struct Record {
  Metadata metadata;
  fmt::string_view format;
  fmt::format_args args;
  const char* file;
  std::uint32_t line;

  // The message, formatted on demand.
  std::string message() const { return fmt::vformat(format, args); }
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(const Metadata& metadata) const = 0;
  virtual void log(const Record& record) const = 0;
  virtual void flush() const = 0;
};

// Installs the process logger if none is installed yet; returns false (and drops `logger`) when
// one already is. Safe against concurrent installation; never removes a logger.
bool set_logger(std::unique_ptr<Logger> logger);
// The global maximum level that call sites test (Off at start).
void set_max_level(Level level);

namespace detail {
extern std::atomic<std::uint8_t> g_max_level;
void dispatch(const Record& record);

template <typename... Args>
void emit(Level level, std::string_view target, const char* file, std::uint32_t line,
          fmt::format_string<Args...> f, Args&&... args) {
  // The arguments are captured by reference; nothing is formatted here.
  auto store = fmt::make_format_args(args...);
  dispatch(Record{{level, target}, fmt::string_view(f), store, file, line});
}
}  // namespace detail

inline Level max_level() {
  return static_cast<Level>(detail::g_max_level.load(std::memory_order_relaxed));
}

}  // namespace logfacade

// Declares the log target of the enclosing source file (or namespace).
#define LOG_TARGET(name) [[maybe_unused]] static constexpr ::std::string_view log_target_ = name

#define LOG_AT(level, ...)                                                           \
  do {                                                                               \
    if (::logfacade::passes((level), ::logfacade::max_level()))                      \
      ::logfacade::detail::emit((level), log_target_, __FILE__, __LINE__, __VA_ARGS__); \
  } while (0)

#define LOG_ERROR(...) LOG_AT(::logfacade::Level::Error, __VA_ARGS__)
#define LOG_WARN(...) LOG_AT(::logfacade::Level::Warning, __VA_ARGS__)
#define LOG_INFO(...) LOG_AT(::logfacade::Level::Info, __VA_ARGS__)
#define LOG_DEBUG(...) LOG_AT(::logfacade::Level::Debug, __VA_ARGS__)
#define LOG_TRACE(...) LOG_AT(::logfacade::Level::Trace, __VA_ARGS__)
