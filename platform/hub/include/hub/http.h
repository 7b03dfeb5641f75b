// A blocking HTTP GET that streams the response body to a callback, over libcurl. The hub client
// and the engine's URL downloads share it.
//
// Redirects are followed here rather than by libcurl so that a bearer token is attached only to
// requests whose origin (scheme, host and port) is the one it belongs to: a hub that redirects to
// a storage host never hands that host the token.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.h"

namespace hub {

// One response of a request chain: the status line and the headers (names in lower case).
struct HttpResponse {
  std::string url;
  long status = 0;
  std::string reason;  // reason phrase of the status line, possibly empty
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (given in lower case), if any.
  std::optional<std::string_view> header(std::string_view lower_name) const;
};

// A bearer token and the origin ("https://host:443") it may be sent to.
struct Credentials {
  std::string origin;
  std::string token;
};

struct GetOptions {
  // Limit on the whole transfer, redirects included; zero means none.
  std::chrono::seconds total_timeout{0};
  std::chrono::seconds connect_timeout{30};
  // The transfer fails when fewer than one byte arrives per second for this long; zero: no check.
  std::chrono::seconds stall_timeout{0};
  int max_redirects = 10;
  std::optional<Credentials> credentials;
  // Extra request headers, "Name: value".
  std::vector<std::string> headers;
};

// Receives the body of the final response in pieces; an error stops the transfer and is returned.
using BodySink = std::function<errors::Status(std::string_view)>;

// Sends a GET for `url`, following redirects, and hands the final response's body to `sink` when
// its status is 2xx (bodies of redirects and error responses are discarded). Returns every
// response of the chain, the final one last; an error status is a normal result here, the caller
// decides. Fails on a URL that does not parse, a transport failure, too many redirects or a sink
// error.
errors::Result<std::vector<HttpResponse>> http_get(std::string_view url, const GetOptions& options,
                                                   const BodySink& sink);

// The origin of a URL as "scheme://host:port" with the scheme's default port filled in.
errors::Result<std::string> url_origin(std::string_view url);

// The error for a final status of 400 or more: "HTTP status 404 Not Found for url (...)".
errors::Error status_error(const HttpResponse& response);

}  // namespace hub
