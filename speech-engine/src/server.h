// The local HTTP service of `fenwyn-tts serve`: GET / (the web page), GET /health and POST /tts
// (speech streamed as WAV while it is generated), over HTTP/1.1 and cleartext HTTP/2 on one
// listener, until the interrupt signal; then it drains the open requests and returns.
//
// The service is generic over the engine type (any SpeechModel): the command calls
// server::serve with a TtsModel of either backbone kind, the tests with an engine of their own.
#pragma once

#include <csignal>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "cors.h"
#include "errors/error.h"
#include "service.h"
#include "speech_endpoint.h"
#include "speech_model.h"

namespace fenwyn_tts::server {

// A bound, serving listener.
struct Listening {
  std::uint16_t port;
  // Starts the same graceful shutdown as the interrupt signal; callable from any thread.
  std::function<void()> shutdown;
};

struct ServeOptions {
  // The HTTPS origins of the maker's hosts; the development origin is always allowed too.
  std::vector<std::string> maker_origins{std::begin(kDefaultMakerOrigins),
                                         std::end(kDefaultMakerOrigins)};
  // The signal that starts the graceful shutdown. If its handler cannot be installed the
  // service does not start.
  int interrupt_signal = SIGINT;
  // Called once the listener is bound and the start-up lines are logged.
  std::function<void(const Listening&)> on_listening;

  // The defaults with the maker origins of FENWYN_TTS_CORS_ORIGINS, when it is set.
  static errors::Result<ServeOptions> from_environment();
};

// Binds (host, port), logs the start-up lines and serves `service` until the interrupt signal;
// then stops accepting, lets every open request finish, waits for the blocking pool and the
// generation threads, and returns success. Fails with the first error of installing the
// interrupt handler, resolving or binding, reading the bound address, or the accept loop.
errors::Status run_server(std::shared_ptr<Service> service, std::string_view host,
                          std::uint16_t port, ServeOptions options);

// Takes the engine and the default voice state, builds the shared App and serves it.
template <SpeechModel Model>
errors::Status serve(Model model, VoiceStateOf<Model> default_voice, std::string_view host,
                     std::uint16_t port, ServeOptions options = {}) {
  using Voice = VoiceStateOf<Model>;
  std::shared_ptr<Service> service;
  try {
    auto app = std::make_shared<App<Model>>(
        std::move(model), std::make_shared<const Voice>(std::move(default_voice)));
    service = std::make_shared<SpeechService<Model>>(std::move(app));
  } catch (const std::exception& e) {
    return errors::fail("cannot set up the HTTP service: {}", e.what());
  }
  return run_server(std::move(service), host, port, std::move(options));
}

}  // namespace fenwyn_tts::server
