// The HTTP service in a process of its own, for the interrupt-signal test: serves the gated test
// engine on 127.0.0.1, prints "PORT <n>" once listening, and releases one held generation per
// "release" line on standard input. Exits with 0 after a graceful shutdown.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "logging.h"
#include "server.h"
#include "server_test_engine.h"

int main() {
  // The logger of `fenwyn-tts serve`.
  fenwyn_tts::logging::install(fenwyn_tts::logging::Level::Info);
  auto control = std::make_shared<server_test::EngineControl>();
  control->gated = true;
  // Blocked on standard input until the process ends, hence the _exit below.
  std::thread([control] {
    std::string pending;
    char buf[256];
    while (true) {
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
        if (pending.compare(0, nl, "release") == 0) control->release();
    }
  }).detach();

  fenwyn_tts::server::ServeOptions options;
  options.on_listening = [](const fenwyn_tts::server::Listening& l) {
    std::printf("PORT %u\n", static_cast<unsigned>(l.port));
    std::fflush(stdout);
  };
  const auto result =
      fenwyn_tts::server::serve(server_test::TestEngine(control), server_test::TestVoice{"default"},
                                "127.0.0.1", 0, std::move(options));
  if (!result) std::fprintf(stderr, "ERROR: %s\n", result.error().to_string().c_str());
  std::fflush(stderr);
  _exit(result ? 0 : 1);
}
