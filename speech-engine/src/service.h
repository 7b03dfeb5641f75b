// The seam between the protocol side of the HTTP service (connections, routing, CORS, form
// reading) and its engine side (voices and generation), which is generic over the engine type.
#pragma once

#include <functional>

#include "form.h"
#include "response.h"

namespace fenwyn_tts::server {

// What the engine side may ask of the server's runtime.
class Runtime {
 public:
  virtual ~Runtime() = default;
  // Runs blocking work (voice resolution) on the blocking pool; every queued task runs.
  virtual void spawn_blocking(std::move_only_function<void()> task) = 0;
  // Starts one operating-system thread (a request's generation). False when the system
  // refuses one. The server waits for every such thread before it returns.
  virtual bool spawn_thread(std::move_only_function<void()> body) = 0;
  // Identifies a blocking task in the log.
  virtual std::uint64_t next_task_id() = 0;
};

class Service {
 public:
  virtual ~Service() = default;
  // GET /.
  virtual Response root() const = 0;
  // POST /tts once its form is read. `respond` is called exactly once, from any thread.
  virtual void text_to_speech(TtsForm form, Runtime& runtime, Respond respond) = 0;
};

}  // namespace fenwyn_tts::server
