/*
 * Turns the configured list of web origins into an allow-list and answers two questions with it:
 * which origin gets the header that lets it read an answer, and which may start speech. Parsing
 * brings each configured origin into one normal form, because CorsPolicy compares whole strings
 * exactly. The service's own origins are computed separately and count only for
 * may_request_speech, not for the response headers.
 */
#include "cors.h"

#include <algorithm>
#include <cstdlib>

namespace fenwyn_tts::server {

namespace {

// Only A to Z change, whatever the locale; bytes of multi-byte characters pass through unaltered.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

// Expects text already in lower case. Slash, "@", brackets and underscore are not in the set,
// which is how a path, user information or an IPv6 literal gets refused.
bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "host" or "host:port" for an origin; IPv6 literals in brackets.
std::string authority(std::string_view host, std::uint16_t port) {
  std::string h(host);
  // A colon in the host can only mean IPv6: "::1" with port 8000 gives "[::1]:8000", and a host
  // already in brackets stays as it is.
  if (h.find(':') != std::string::npos && !h.starts_with('[')) h = "[" + h + "]";
  if (port == 80) return h;
  return h + ":" + std::to_string(port);
}

}  // namespace

errors::Result<std::string> parse_https_origin(std::string_view text) {
  constexpr std::string_view kScheme = "https://";
  // The views rest and host point into this string, so it has to outlive them.
  const std::string origin = lower(text);
  auto refuse = [&] {
    return errors::fail(
        "{} must list HTTPS origins such as https://example.com, without a path; got \"{}\"",
        kMakerOriginsVariable, text);
  };
  if (!std::string_view(origin).starts_with(kScheme)) return refuse();
  std::string_view rest = std::string_view(origin).substr(kScheme.size());
  std::string_view host = rest;
  if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    const std::string_view port = rest.substr(colon + 1);
    // The order matters: the length and digit checks come before std::stoul, which therefore
    // cannot throw. "8443" passes; "65536", "0443" and an empty port are refused.
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoul(std::string(port)) > 65535 || port.front() == '0')
      return refuse();
  }
  if (host.empty() || !std::all_of(host.begin(), host.end(), is_host_char) || host.front() == '.' ||
      host.back() == '.')
    return refuse();
  // Browsers leave the default port out of an origin.
  if (rest.ends_with(":443")) return std::string(kScheme) + std::string(host);
  return origin;
}

errors::Result<std::vector<std::string>> parse_maker_origins(
    std::optional<std::string_view> value) {
  std::vector<std::string> origins;
  if (!value) {
    for (std::string_view o : kDefaultMakerOrigins) origins.emplace_back(o);
    return origins;
  }
  std::string_view rest = *value;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view entry = trim_blanks(rest.substr(0, comma));
    // Empty entries are skipped, so a trailing comma does no harm, but one refused entry fails the
    // whole list.
    if (!entry.empty()) origins.push_back(TRY(parse_https_origin(entry)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Reached when the variable is set to nothing but blanks and commas; the defaults apply only
  // when it is unset.
  if (origins.empty()) return errors::fail("{} is set but names no origin", kMakerOriginsVariable);
  return origins;
}

errors::Result<std::vector<std::string>> maker_origins_from_environment() {
  const char* value = std::getenv(kMakerOriginsVariable);
  return parse_maker_origins(value ? std::optional<std::string_view>(value) : std::nullopt);
}

CorsPolicy::CorsPolicy(const std::vector<std::string>& maker_origins) {
  allowed_.emplace_back(kDevelopmentOrigin);
  for (const auto& o : maker_origins)
    if (std::find(allowed_.begin(), allowed_.end(), o) == allowed_.end()) allowed_.push_back(o);
}

bool CorsPolicy::allows(std::string_view origin) const {
  return std::find(allowed_.begin(), allowed_.end(), origin) != allowed_.end();
}

void CorsPolicy::decorate(Response& response, const std::optional<std::string>& origin) const {
  if (origin && allows(*origin))
    response.headers.emplace_back("access-control-allow-origin", *origin);
  // Added for refused origins too, so that a cache does not give one origin's answer to another.
  response.headers.emplace_back(
      "vary", "origin, access-control-request-method, access-control-request-headers");
}

std::vector<std::string> own_origins(std::string_view host, std::string_view local_address,
                                     std::uint16_t port) {
  std::vector<std::string> out;
  auto add = [&](std::string_view h) {
    if (h.empty()) return;
    std::string origin = "http://" + authority(lower(h), port);
    // The same origin can arise twice, for example when the service was started with the host
    // "localhost".
    if (std::find(out.begin(), out.end(), origin) == out.end()) out.push_back(std::move(origin));
  };
  add("localhost");
  // A wildcard address is where the service listens, never what a browser visits.
  if (host != "0.0.0.0" && host != "::" && host != "[::]") add(host);
  add(local_address);
  return out;
}

bool may_request_speech(const std::optional<std::string>& origin, const CorsPolicy& cors,
                        const std::vector<std::string>& own) {
  if (!origin) return true;
  if (cors.allows(*origin)) return true;
  // Own origins are stored in lower case, so the header is lowered before this comparison; the
  // allow-list check above takes it as sent.
  const std::string o = lower(*origin);
  return std::find(own.begin(), own.end(), o) != own.end();
}

}  // namespace fenwyn_tts::server
