/*
 * Runs the real HTTP service on a thread for a test and hands the test its port, log and final
 * status. The constructor clears the captured log, starts serve() and blocks until the listening
 * callback, or a failed start, fulfils a promise. stop() asks for shutdown and joins the thread;
 * the destructor calls it too. Log lines are pulled from the process-wide capture on demand, under
 * a mutex.
 */
#include "server_test_support.h"

#include <cstdlib>

#include "log_capture.h"
#include "logging.h"

namespace server_test {

CapturedLog& CapturedLog::get() {
  // TestServer calls this before it starts its thread, so the variable is already gone when
  // serve() runs there.
  static CapturedLog* log = [] {
    fenwyn_tts::testing::LogCapture::get();
    // The first-chunk hold-back would change the chunking the tests expect.
    ::unsetenv("FIRST_CHUNK_LENGTH_SECONDS");
    return new CapturedLog;
  }();
  return *log;
}

void CapturedLog::collect_locked() {
  auto* capture = fenwyn_tts::testing::LogCapture::get();
  if (capture == nullptr) return;
  for (const auto& r : capture->take()) {
    if (logfacade::passes(r.level, logfacade::Level::Info) &&
        fenwyn_tts::logging::is_engine_target(r.target))
      lines_.push_back(fmt::format("{}: {}", logfacade::level_name(r.level), r.message));
  }
}

void CapturedLog::clear() {
  std::lock_guard lock(mutex_);
  // Drains the capture first, or records still waiting there would turn up in the next lines().
  collect_locked();
  lines_.clear();
}

std::vector<std::string> CapturedLog::lines() {
  std::lock_guard lock(mutex_);
  collect_locked();
  return lines_;
}

std::vector<std::string> CapturedLog::lines_starting(std::string_view prefix) {
  std::vector<std::string> out;
  for (auto& line : lines())
    if (line.starts_with(prefix)) out.push_back(line);
  return out;
}

TestServer::TestServer(Setup setup) : control_(setup.control) {
  CapturedLog::get().clear();
  std::promise<fenwyn_tts::server::Listening> ready;
  auto listening = ready.get_future();
  setup.options.on_listening = [&ready](const fenwyn_tts::server::Listening& l) {
    ready.set_value(l);
  };
  thread_ = std::thread([this, setup = std::move(setup), &ready]() mutable {
    result_ =
        fenwyn_tts::server::serve(TestEngine(setup.control, setup.origin), TestVoice{"default"},
                                  setup.host, setup.port, std::move(setup.options));
    if (port_ == 0 && !shutdown_) {
      // Never listened: unblock the constructor.
      try {
        ready.set_value(fenwyn_tts::server::Listening{0, {}});
      } catch (const std::future_error&) {
      }
    }
  });
  const auto l = listening.get();
  port_ = l.port;
  shutdown_ = l.shutdown;
  startup_log_ = CapturedLog::get().lines();
  CapturedLog::get().clear();
  // Port 0 means serve() has already returned; joining here and setting `stopped_` keeps stop()
  // from joining again.
  if (port_ == 0) {
    thread_.join();
    stopped_ = true;
  }
}

TestServer::~TestServer() { stop(); }

const errors::Status& TestServer::stop() {
  if (!stopped_) {
    stopped_ = true;
    if (shutdown_) shutdown_();
    thread_.join();
  }
  // Written by the server thread, so it may be read once that thread has been joined.
  return result_;
}

}  // namespace server_test
