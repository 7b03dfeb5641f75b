/*
 * Performs blocking GETs with libcurl, using a fresh handle for each hop and walking redirects
 * itself. While curl_easy_perform runs, on_header and on_body work on the hop's Exchange; http_get
 * then moves that response into the chain and either returns or continues with the redirect
 * target. The body filter depends on libcurl delivering the status line before any body, and the
 * sink runs on the calling thread. Origins on both sides of the token check are meant to come from
 * url_origin, since they are compared as plain strings.
 */
#include "hub/http.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace hub {

namespace {

void global_init() {
  static std::once_flag once;
  // libcurl needs its global setup before other calls. Both functions here that enter libcurl
  // start with this, and call_once makes simultaneous first callers wait until it is done.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// libcurl passes header lines with their line ending, which would otherwise stay in values and
// reason phrases.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

errors::Error curl_error(CURLcode code, const char* errbuf) {
  // The buffer holds the more specific message but can be empty, in which case the generic text
  // for the code is used.
  std::string text = errbuf && *errbuf ? std::string(errbuf) : curl_easy_strerror(code);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return errors::Error::io(errors::IoKind::TimedOut, text);
    case CURLE_COULDNT_CONNECT: return errors::Error::io(errors::IoKind::ConnectionRefused, text);
    case CURLE_OUT_OF_MEMORY: return errors::Error::io(errors::IoKind::OutOfMemory, text);
    default: return errors::Error(text);
  }
}

// State shared with the libcurl callbacks of one request.
struct Exchange {
  HttpResponse response;
  const BodySink* sink = nullptr;
  // A libcurl callback can return only a byte count, so the sink's own error waits here until
  // http_get picks it up.
  std::optional<errors::Error> sink_error;

  bool passes_body() const { return response.status >= 200 && response.status < 300; }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line (an interim 100 response, or the final one): start over.
    ex->response.headers.clear();
    ex->response.reason.clear();
    // "HTTP/1.1 404 Not Found" leaves "404 Not Found", giving status 404 and reason "Not Found". A
    // line without a space leaves nothing, and the status stays 0.
    std::string_view rest =
        line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
    long status = 0;
    std::size_t i = 0;
    while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) {
      status = status * 10 + (rest[i] - '0');
      ++i;
      // Stopping at four digits keeps a long run of digits from overflowing the number.
      if (status > 999) break;
    }
    ex->response.status = status;
    ex->response.reason = std::string(trim(rest.substr(i)));
    return size * count;
  }
  // Splitting at the first colon keeps later ones, such as those of a URL, in the value. The blank
  // line that ends the headers has no colon and is skipped.
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    ex->response.headers.emplace_back(lower(trim(line.substr(0, colon))),
                                      std::string(trim(line.substr(colon + 1))));
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t n = size * count;
  // Returning the full count tells libcurl the bytes were consumed; any smaller count would abort
  // the transfer.
  if (!ex->passes_body()) return n;
  auto status = (*ex->sink)(std::string_view(data, n));
  if (!status) {
    ex->sink_error = std::move(status).error();
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// Other 3xx codes, such as 300 and 304, are not followed and reach the caller as the final
// response.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::optional<std::string_view> HttpResponse::header(std::string_view lower_name) const {
  // The returned view points into this response, so it must be copied if it has to outlive it.
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return std::string_view(value);
  }
  return std::nullopt;
}

errors::Result<std::string> url_origin(std::string_view url) {
  global_init();
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return errors::fail("out of memory");
  std::string text(url);
  // The text is copied first because a string_view need not end in a NUL. With no flags set, a URL
  // without a scheme is refused rather than guessed at.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return errors::fail("invalid URL {}: {}", url, curl_url_strerror(rc));
  }
  auto part = [&](CURLUPart which, unsigned flags) -> std::string {
    char* value = nullptr;
    if (curl_url_get(u.get(), which, &value, flags) != CURLUE_OK || !value) return {};
    std::string out(value);
    curl_free(value);
    return out;
  };
  std::string scheme = lower(part(CURLUPART_SCHEME, 0));
  std::string host = lower(part(CURLUPART_HOST, 0));
  std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (scheme.empty() || host.empty()) return errors::fail("invalid URL {}", url);
  return fmt::format("{}://{}:{}", scheme, host, port);
}

errors::Error status_error(const HttpResponse& response) {
  std::string reason = response.reason.empty() ? "" : " " + response.reason;
  return errors::Error::format("HTTP status {}{} for url ({})", response.status, reason,
                               response.url);
}

errors::Result<std::vector<HttpResponse>> http_get(std::string_view url, const GetOptions& options,
                                                   const BodySink& sink) {
  global_init();
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::vector<HttpResponse> chain;
  std::string current(url);

  for (int hop = 0;; ++hop) {
    // Hop 0 is the original request, so a limit of 10 allows 11 requests, and the error comes at
    // hop 11.
    if (hop > options.max_redirects) {
      return errors::fail("too many redirects (more than {}) for url ({})", options.max_redirects,
                          url);
    }
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return errors::fail("cannot start an HTTP transfer");
    CURL* c = easy.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    Exchange ex;
    ex.response.url = current;
    ex.sink = &sink;

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto add_header = [&](const std::string& h) -> bool {
      curl_slist* next = curl_slist_append(headers.get(), h.c_str());
      if (!next) return false;
      // Appending to a non-empty list returns the same head, so a reset without the release would
      // free the list just extended. On failure the old list is still owned and gets freed.
      headers.release();
      headers.reset(next);
      return true;
    };
    for (const auto& h : options.headers) {
      if (!add_header(h)) return errors::fail("out of memory");
    }
    if (options.credentials) {
      // Checked anew on every hop with a new header list, so a redirect to another origin drops
      // the token and one back to its own origin gets it again.
      auto origin = url_origin(current);
      // The token goes only to its own origin; an unparsable URL gets none (curl refuses it).
      if (origin && *origin == options.credentials->origin) {
        if (!add_header("Authorization: Bearer " + options.credentials->token)) {
          return errors::fail("out of memory");
        }
      }
    }

    curl_easy_setopt(c, CURLOPT_URL, current.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    // Keeps libcurl from using signals for timeouts, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Every hop sets this, so it limits redirect targets as well as the first URL.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_USERAGENT, "fenwyn-tts");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
    // libcurl does not copy the list, so it must stay alive until the transfer ends.
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout.count() * 1000));
    if (options.total_timeout.count() > 0) {
      // Each hop gets what remains of the whole budget: with 60 s allowed and 45 s used, the next
      // gets 15000 ms. Nothing left must return here, because libcurl reads a timeout of 0 as no
      // limit.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(options.total_timeout -
                                                                        (Clock::now() - start));
      if (left.count() <= 0) {
        return std::unexpected(errors::Error::io(
            errors::IoKind::TimedOut, fmt::format("operation timed out for url ({})", current)));
      }
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    if (options.stall_timeout.count() > 0) {
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
    }

    CURLcode rc = curl_easy_perform(c);
    // Tested before rc, which in this case holds only a generic write error that would hide the
    // cause.
    if (ex.sink_error) return std::unexpected(std::move(*ex.sink_error));
    if (rc != CURLE_OK) return std::unexpected(curl_error(rc, errbuf));

    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    ex.response.status = status;
    // The handle owns this string, so it is copied into `next` before the handle is freed at the
    // end of the iteration.
    char* location = nullptr;
    std::string next;
    if (is_redirect(status) && curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
        location) {
      next = location;  // already resolved against the request URL
    }
    chain.push_back(std::move(ex.response));
    // A redirect without a target also ends the chain, so the last status can be 3xx. A returned
    // chain has at least one entry.
    if (next.empty()) return chain;
    current = std::move(next);
  }
}

}  // namespace hub
