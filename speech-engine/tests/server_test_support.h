// Fixtures for the HTTP service's tests: the captured log, and a real server on 127.0.0.1
// (port 0) serving the test engine on a thread of its own.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server.h"
#include "server_test_engine.h"

namespace server_test {

// What the test executable's process logger (the shared LogCapture) caught, as the
// "LEVEL: message" lines that the engine's own logger prints for the engine's targets.
class CapturedLog {
 public:
  static CapturedLog& get();

  void clear();
  std::vector<std::string> lines();
  std::vector<std::string> lines_starting(std::string_view prefix);

 private:
  // Moves the records caught since the last call into `lines_`.
  void collect_locked();

  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class TestServer {
 public:
  struct Setup {
    std::shared_ptr<EngineControl> control = std::make_shared<EngineControl>();
    TestOrigin origin;
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    fenwyn_tts::server::ServeOptions options;
  };

  explicit TestServer(Setup setup);
  ~TestServer();

  // 0 when the server did not start.
  std::uint16_t port() const { return port_; }
  EngineControl& engine() { return *control_; }
  // What the server logged while starting; the captured log starts empty after it.
  const std::vector<std::string>& startup_log() const { return startup_log_; }

  // Graceful shutdown, then waits for serve to return (generation threads included).
  const errors::Status& stop();

 private:
  std::shared_ptr<EngineControl> control_;
  std::uint16_t port_ = 0;
  std::function<void()> shutdown_;
  std::thread thread_;
  errors::Status result_;
  bool stopped_ = false;
  std::vector<std::string> startup_log_;
};

}  // namespace server_test
