// The error answers of the HTTP service: a faulty request gets a small JSON body naming the
// problem; an internal failure gets a bare 500 whose details go only to the log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "response.h"

namespace fenwyn_tts::server {

// `{"detail":message}` with `status` and content type application/json. Nothing is logged.
Response http_error(unsigned status, std::string_view message);
// The same with status 400: every fixed validation message of the service.
Response http_error(std::string_view message);

// 422 for a form without `text`, in the shape form validators give a missing field.
Response missing_text_field();

// A voice-resolution task that ended by an exception (a "panic") instead of an answer. Tasks of
// the blocking pool are never cancelled: the pool runs every queued task before it stops.
struct TaskFailure {
  std::uint64_t task_id;
  std::optional<std::string> message;  // what the exception said, when it said anything

  // "task 7 panicked with message \"...\"" or "task 7 panicked".
  std::string to_string() const;
};

// Logs the failure on one ERROR line and answers 500 "Internal Server Error". The client never
// sees the error text. `error` is an engine error (its chain joined by ": ") or an I/O error.
Response internal_error(const errors::Error& error);
Response internal_error(const TaskFailure& failure);

// The 500 answer itself, for failures already logged.
Response internal_error_response();

}  // namespace fenwyn_tts::server
