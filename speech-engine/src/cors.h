// The cross-origin policy of the HTTP service: which browser origins may read its answers, and
// which may ask it for speech.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "response.h"

namespace fenwyn_tts::server {

// A local development front end.
inline constexpr std::string_view kDevelopmentOrigin = "http://localhost:3000";
// The maker's own web hosts, unless FENWYN_TTS_CORS_ORIGINS names others.
inline constexpr std::string_view kDefaultMakerOrigins[] = {"https://brimlo.norwickforge.com",
                                                            "https://norwickforge.com"};
// A comma-separated list of HTTPS origins that replaces the default maker origins.
inline constexpr const char* kMakerOriginsVariable = "FENWYN_TTS_CORS_ORIGINS";

// Checks one HTTPS origin ("https://host" or "https://host:port", no path) and gives it in the
// form browsers send: the host in lower case.
errors::Result<std::string> parse_https_origin(std::string_view text);

// The maker origins from FENWYN_TTS_CORS_ORIGINS (blanks around entries allowed), or the
// defaults when it is unset. An empty list or an entry that is not an HTTPS origin is an error.
errors::Result<std::vector<std::string>> maker_origins_from_environment();
// The same from the variable's value (nothing: unset).
errors::Result<std::vector<std::string>> parse_maker_origins(std::optional<std::string_view> value);

class CorsPolicy {
 public:
  // The allow-list: the development origin and the maker origins.
  explicit CorsPolicy(const std::vector<std::string>& maker_origins);

  const std::vector<std::string>& allowed() const { return allowed_; }
  bool allows(std::string_view origin) const;

  // Adds `vary` to every answer, and `access-control-allow-origin` when `origin` is allowed.
  void decorate(Response& response, const std::optional<std::string>& origin) const;

 private:
  std::vector<std::string> allowed_;
};

// The origins under which the service's own page is served to a browser: localhost, the host
// text it was started with, and the address the connection reached, each with the bound port
// (no port for 80). IP literals and localhost cannot be pointed elsewhere by DNS, so a page of
// another site can never pass for one of these.
std::vector<std::string> own_origins(std::string_view host, std::string_view local_address,
                                     std::uint16_t port);

// True when a POST /tts with this Origin header may run: no header (the desktop application,
// command-line clients), an allowed origin, or one of the service's own origins.
bool may_request_speech(const std::optional<std::string>& origin, const CorsPolicy& cors,
                        const std::vector<std::string>& own);

}  // namespace fenwyn_tts::server
