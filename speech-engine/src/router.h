// The protocol-independent handling of one request: the route table, the standard answers of
// the HTTP edge (404, 405 with `allow`, HEAD, OPTIONS), the cross-origin headers, the Origin
// check of POST /tts and the reading of its form. HTTP/1.1 and HTTP/2 sessions both hand their
// requests to it, so both protocols give the same answers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cors.h"
#include "response.h"
#include "service.h"

namespace fenwyn_tts::server {

struct RequestHead {
  std::string method;  // as sent, case-sensitive
  std::string target;  // the request target: path and query
  std::optional<std::string> content_type;
  std::optional<std::string> origin;
};

// What one connection's requests are handled with.
struct ConnectionContext {
  Service& service;
  Runtime& runtime;
  const CorsPolicy& cors;
  // The origins of the service's own page as reached over this connection.
  std::vector<std::string> own_origins;
};

class RequestExchange {
 public:
  // Starts handling a request whose head has arrived. `respond` receives the answer, with its
  // cross-origin and date headers, exactly once (it may be called before this returns).
  static std::unique_ptr<RequestExchange> start(const RequestHead& head, ConnectionContext& context,
                                                Respond respond);

  virtual ~RequestExchange() = default;

  // True while the handler still reads the request body; afterwards the rest of the body is
  // not wanted (and must not be fed).
  virtual bool reading_body() const = 0;
  virtual void body(std::string_view chunk) = 0;
  virtual void end_of_body() = 0;
  // The body could not be read; `cause` is the transport's error text.
  virtual void body_failed(std::string_view cause) = 0;
};

// The value of a `date` header for now (IMF-fixdate).
std::string http_date_now();

}  // namespace fenwyn_tts::server
