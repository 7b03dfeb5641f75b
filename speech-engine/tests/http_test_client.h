// Clients for the HTTP service's tests: a raw HTTP/1.1 connection that sends exactly the bytes
// a test gives and parses what comes back, and a one-request HTTP/2 client over nghttp2.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server_test {

struct HttpResponse {
  int status = 0;
  // Lower-case names, in arrival order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The body ended as its framing says (final chunk, full length, end of stream for HTTP/2).
  bool complete = false;

  // The first value of a header, if any.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

// One blocking HTTP/1.1 connection to 127.0.0.1.
class Http1Connection {
 public:
  explicit Http1Connection(std::uint16_t port);
  ~Http1Connection();
  Http1Connection(const Http1Connection&) = delete;
  Http1Connection& operator=(const Http1Connection&) = delete;

  void send(std::string_view bytes);
  // Reads a whole response. `head_request`: the answer to a HEAD, with no body whatever the
  // headers say.
  HttpResponse read_response(bool head_request = false);
  // Reads only the status line and headers.
  HttpResponse read_head();
  // The next chunk of a chunked body: its data, or nothing at the last chunk. Sets `aborted`
  // when the connection ends first.
  std::optional<std::string> read_chunk(bool& aborted);
  // Reads until the peer closes; true when it did (as opposed to an error).
  bool read_until_closed(std::string* rest = nullptr);
  // Ends our sending side; the service takes that as the client leaving.
  void shutdown_write();
  // Bytes that have arrived and not been read yet, without waiting.
  std::size_t bytes_ready();
  void close();
  // One line without its CRLF.
  std::string read_line();

 private:
  bool fill();  // reads more into buffer_; false at end of stream or error
  std::string take(std::size_t n);

  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

// A request as the tests build it.
struct Request {
  std::string method = "GET";
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The HTTP/1.1 bytes of `request`, with Host and (for a body) Content-Length.
std::string http1_bytes(const Request& request, std::uint16_t port);

// Sends `request` over a new HTTP/1.1 connection and reads the answer.
HttpResponse http1(std::uint16_t port, const Request& request);

// Sends `request` over a new cleartext HTTP/2 connection (prior knowledge) and reads the answer
// to its end or its reset; `reset_code` receives a RST_STREAM error code, if any.
HttpResponse http2(std::uint16_t port, const Request& request, std::uint32_t* reset_code = nullptr);

// A multipart/form-data body.
struct Part {
  std::string name;
  std::optional<std::string> file_name;
  std::string content;
};
inline constexpr std::string_view kBoundary = "TestBoundary7MA4YWxkTrZu0gW";
std::string multipart_body(const std::vector<Part>& parts);
std::string multipart_type();

}  // namespace server_test
