#include "logging.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using fenwyn_tts::logging::Level;
using fenwyn_tts::logging::Logger;

// Redirects standard error into a temporary file for the lifetime of the object.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    char name[] = "/tmp/logging_test_XXXXXX";
    fd_ = ::mkstemp(name);
    ::unlink(name);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~StderrCapture() { restore(); }

  std::string take() {
    restore();
    std::string out;
    char buf[4096];
    ::lseek(fd_, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_ = -1;
  int saved_ = -1;
};

template <typename... Args>
void log_through(const Logger& logger, Level level, std::string_view target,
                 fmt::format_string<Args...> f, Args&&... args) {
  auto store = fmt::make_format_args(args...);
  logger.log(logfacade::Record{{level, target}, fmt::string_view(f), store, __FILE__, __LINE__});
}

TEST(Logger, LevelThresholdAndTargetTable) {
  struct Case {
    Level threshold;
    Level record;
    std::string_view target;
    std::string expected;
  };
  const Case cases[] = {
      {Level::Info, Level::Info, "fenwyn_tts::server", "INFO: hello 7\n"},
      {Level::Info, Level::Warning, "fenwyn_tts::text", "WARNING: hello 7\n"},
      {Level::Info, Level::Error, "fenwyn_tts", "ERROR: hello 7\n"},
      {Level::Info, Level::Debug, "fenwyn_tts::model", ""},
      {Level::Info, Level::Trace, "fenwyn_tts::model", ""},
      {Level::Error, Level::Info, "fenwyn_tts::model", ""},
      {Level::Error, Level::Warning, "fenwyn_tts::model", ""},
      {Level::Error, Level::Error, "fenwyn_tts::model", "ERROR: hello 7\n"},
      {Level::Trace, Level::Debug, "fenwyn_tts::weights", "DEBUG: hello 7\n"},
      {Level::Trace, Level::Trace, "fenwyn_tts::weights", "TRACE: hello 7\n"},
      {Level::Off, Level::Error, "fenwyn_tts", ""},
      // Only the engine's own targets pass, whatever the level.
      {Level::Trace, Level::Error, "zorv", ""},
      {Level::Trace, Level::Error, "zorv::tts_model", ""},
      {Level::Trace, Level::Error, "hyper::proto", ""},
      {Level::Trace, Level::Error, "fenwyn_t", ""},
      {Level::Trace, Level::Error, "", ""},
      {Level::Trace, Level::Error, "fenwyn_tts_extra", "ERROR: hello 7\n"},
  };
  for (const Case& c : cases) {
    Logger logger(c.threshold);
    StderrCapture capture;
    log_through(logger, c.record, c.target, "hello {}", 7);
    EXPECT_EQ(capture.take(), c.expected)
        << "threshold " << int(c.threshold) << " record " << int(c.record) << " " << c.target;
    EXPECT_EQ(logger.enabled({c.record, c.target}), !c.expected.empty());
  }
}

// An argument whose formatting is observable: a suppressed record must never be formatted.
struct Counted {
  int* formats;
};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
  auto format(const Counted& c, format_context& ctx) const {
    ++*c.formats;
    return fmt::formatter<int>::format(*c.formats, ctx);
  }
};

namespace {

TEST(Logger, LinesFromManyThreadsNeverInterleave) {
  Logger logger(Level::Info);
  StderrCapture capture;
  constexpr int kThreads = 8, kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string payload(200 + t, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i)
        log_through(logger, Level::Info, "fenwyn_tts::server", "{} {} {}", t, i, payload);
    });
  }
  for (auto& th : threads) th.join();
  std::string out = capture.take();
  std::set<std::string> seen;
  std::size_t start = 0;
  int lines = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string line = out.substr(start, end - start);
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "INFO: %d %d", &t, &i), 2) << line;
    ASSERT_EQ(line, fmt::format("INFO: {} {} {}", t, i, std::string(200 + t, 'a' + t)));
    seen.insert(line);
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, kThreads * kLines);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

// Installation is once per process, so its sequence runs in a child process.
TEST(Logger, InstallationDropsEarlierRecordsAndKeepsTheFirstLogger) {
  StderrCapture capture;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    LOG_TARGET("fenwyn_tts::main");
    int formats = 0;
    LOG_ERROR("before install {}", Counted{&formats});  // dropped: nothing installed
    fenwyn_tts::logging::install(Level::Info);
    LOG_INFO("first {}", 1);
    LOG_DEBUG("never {}", Counted{&formats});  // above the threshold: never formatted
    // A second installation keeps the first logger but lowers the call sites' maximum.
    fenwyn_tts::logging::install(Level::Error);
    LOG_WARN("suppressed {}", Counted{&formats});
    LOG_ERROR("second {}", 2);
    // Raising it again lets records reach the first logger, which still filters at INFO.
    fenwyn_tts::logging::install(Level::Trace);
    LOG_DEBUG("filtered by the first logger {}", 3);
    LOG_INFO("third {} formats", formats);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(capture.take(), "INFO: first 1\nERROR: second 2\nINFO: third 0 formats\n");
}

}  // namespace
