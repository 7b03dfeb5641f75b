/*
 * Builds error answers in two families: request faults carry their explanation to the client under
 * "detail", while both internal_error overloads log first and then share the one fixed answer of
 * internal_error_response.
 */
#include "error_response.h"

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "log_text.h"

LOG_TARGET("fenwyn_tts::server");

namespace fenwyn_tts::server {

namespace {
constexpr std::string_view kJson = "application/json";
}  // namespace

Response http_error(unsigned status, std::string_view message) {
  // The double braces make a JSON object, since nlohmann reads a list of string-keyed pairs as
  // members: "no" gives {"detail":"no"}.
  nlohmann::json body = {{"detail", std::string(message)}};
  // Messages may carry request bytes (a raw header name): invalid UTF-8 becomes U+FFFD instead
  // of failing the serialisation.
  return Response::with_body(status, std::string(kJson),
                             body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Response http_error(std::string_view message) { return http_error(400, message); }

Response missing_text_field() {
  // Here "detail" is an array of objects, not the plain string http_error sends.
  return Response::with_body(
      422, std::string(kJson),
      R"({"detail":[{"input":null,"loc":["body","text"],"msg":"Field required","type":"missing"}]})");
}

std::string TaskFailure::to_string() const {
  // Only an absent message gives the short form; an empty one still counts as present.
  if (!message) return fmt::format("task {} panicked", task_id);
  return fmt::format("task {} panicked with message {}", task_id, debug_quoted(*message));
}

Response internal_error_response() {
  return Response::with_body(500, "text/plain; charset=utf-8", "Internal Server Error");
}

Response internal_error(const errors::Error& error) {
  // Passed as an argument, so braces in the error text are not read as format fields.
  LOG_ERROR("{}", loggable(error.to_string()));
  return internal_error_response();
}

Response internal_error(const TaskFailure& failure) {
  LOG_ERROR("{}", loggable(failure.to_string()));
  return internal_error_response();
}

}  // namespace fenwyn_tts::server
