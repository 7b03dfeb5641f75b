/*
 * Sends HTTP requests to a server on the loopback address over blocking sockets and collects the
 * answers for tests. The HTTP/1.1 side is written by hand: received bytes gather in one buffer per
 * connection, and lines, heads and bodies are cut from its front, so surplus bytes wait for the
 * next read. The HTTP/2 side lets nghttp2 do the framing, while callbacks fill one exchange record
 * until the stream closes. A body cut short is reported through `complete`, but a failed
 * connection or a broken HTTP/1.1 head throws. The form helpers build a body and its matching
 * content type from one shared boundary.
 */
#include "http_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace server_test {

namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

// Returns a connected socket that the caller must close; failures throw.
int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
  }
  // Turns off Nagle's algorithm, so small writes leave at once instead of waiting for earlier data
  // to be acknowledged.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// send() may take just part of the data, so the loop drops what was accepted and goes on with the
// rest. MSG_NOSIGNAL turns a write to a closed peer into an error, where SIGPIPE would end the
// test process.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("send failed: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// Gives the first match and compares exactly. Names are stored in lower case, so ask for
// "content-type", not "Content-Type".
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return std::nullopt;
}

// Counts repeated headers, which header() would hide.
std::size_t HttpResponse::header_count(std::string_view name) const {
  std::size_t count = 0;
  for (const auto& h : headers) count += h.first == name;
  return count;
}

// ---- HTTP/1.1
// ------------------------------------------------------------------------------------

Http1Connection::Http1Connection(std::uint16_t port) : fd_(connect_loopback(port)) {}

Http1Connection::~Http1Connection() { close(); }

// Can be called repeatedly, also before the destructor: -1 marks the socket as closed, so the
// descriptor is not closed twice.
void Http1Connection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Closes the sending half alone: the server sees the end of the input while its answer can still
// be read.
void Http1Connection::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

void Http1Connection::send(std::string_view bytes) { write_all(fd_, bytes); }

// Makes one successful receive, blocking until bytes arrive, and appends them to the buffer. A
// receive error counts as the end of the connection just like an orderly close, and once `eof_` is
// set later calls return false without touching the socket.
bool Http1Connection::fill() {
  if (eof_ || fd_ < 0) return false;
  char buf[16384];
  while (true) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
}

// Searches the whole buffer again after each receive, as the two bytes of a line end may arrive
// separately. The line is returned without them.
std::string Http1Connection::read_line() {
  while (true) {
    const std::size_t end = buffer_.find("\r\n");
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      return line;
    }
    if (!fill()) throw std::runtime_error("connection ended inside a line");
  }
}

// Returns exactly n bytes and leaves any surplus buffered. If the connection ends first it throws
// before removing anything, so the partial data stays in the buffer.
std::string Http1Connection::take(std::size_t n) {
  while (buffer_.size() < n)
    if (!fill()) throw std::runtime_error("connection ended inside a body");
  std::string out = buffer_.substr(0, n);
  buffer_.erase(0, n);
  return out;
}

HttpResponse Http1Connection::read_head() {
  HttpResponse r;
  std::string status_line;
  do {
    status_line = read_line();
    // "HTTP/1.1 200" has 12 characters: nine up to and including the space, then the three digits
    // of the code.
    if (status_line.size() < 12 || !status_line.starts_with("HTTP/1."))
      throw std::runtime_error("bad status line: " + status_line);
    r.status = std::stoi(status_line.substr(9, 3));
    // Keeps headers of an interim 100 answer out of the final response.
    r.headers.clear();
    for (std::string line = read_line(); !line.empty(); line = read_line()) {
      const std::size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(lower(line.substr(0, colon)), value);
    }
  } while (r.status == 100);  // an interim answer
  return r;
}

// An empty result means either the last chunk or a broken stream; `aborted` tells them apart.
std::optional<std::string> Http1Connection::read_chunk(bool& aborted) {
  aborted = false;
  try {
    const std::string size_line = read_line();
    // The size is hexadecimal, so "1a" means 26 bytes. Parsing stops at the first other character,
    // which skips a chunk extension after a semicolon.
    const std::size_t size = std::stoul(size_line, nullptr, 16);
    std::string data = take(size);
    // The line end after the data is not part of the size. For the zero chunk this reads the empty
    // line that closes the body.
    if (read_line() != "") throw std::runtime_error("bad chunk end");
    if (size == 0) return std::nullopt;
    return data;
  } catch (const std::runtime_error&) {
    aborted = true;
    return std::nullopt;
  }
}

HttpResponse Http1Connection::read_response(bool head_request) {
  HttpResponse r = read_head();
  // These answers have no body even if they carry a Content-Length, so waiting for one would
  // block.
  if (head_request || r.status == 304 || r.status == 204) {
    r.complete = true;
    return r;
  }
  if (auto te = r.header("transfer-encoding"); te && lower(*te) == "chunked") {
    bool aborted = false;
    while (auto chunk = read_chunk(aborted)) r.body += *chunk;
    // Chunks received before a break stay in the body.
    r.complete = !aborted;
    return r;
  }
  if (auto length = r.header("content-length")) {
    try {
      // If the connection ends early, take() throws before the assignment and the body stays
      // empty.
      r.body = take(std::stoul(*length));
      r.complete = true;
    } catch (const std::runtime_error&) {
      r.complete = false;
    }
    return r;
  }
  // With neither length nor chunks the close marks the end of the body, so a cut cannot be told
  // from a normal finish.
  read_until_closed(&r.body);
  r.complete = true;
  return r;
}

// Reads until the server closes, and hands over bytes that were already buffered too. It returns
// false if this side closed the socket before an end was seen.
bool Http1Connection::read_until_closed(std::string* rest) {
  while (fill()) {
  }
  if (rest) *rest += buffer_;
  buffer_.clear();
  return eof_;
}

// Adds the bytes waiting in the kernel to those already buffered, without reading or blocking, so
// a test can check whether anything has arrived.
std::size_t Http1Connection::bytes_ready() {
  int available = 0;
  if (fd_ >= 0) ::ioctl(fd_, FIONREAD, &available);
  return buffer_.size() + static_cast<std::size_t>(available);
}

std::string http1_bytes(const Request& request, std::uint16_t port) {
  std::string out = request.method + " " + request.path + " HTTP/1.1\r\n";
  out += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [name, value] : request.headers) out += name + ": " + value + "\r\n";
  // A POST with an empty body still sends "Content-Length: 0"; other methods leave the header out
  // when there is no body.
  if (!request.body.empty() || request.method == "POST")
    out += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  out += "\r\n";
  out += request.body;
  return out;
}

HttpResponse http1(std::uint16_t port, const Request& request) {
  Http1Connection c(port);
  c.send(http1_bytes(request, port));
  // The reader cannot tell from the answer that it belongs to a HEAD request, so it has to be
  // told.
  return c.read_response(request.method == "HEAD");
}

// ---- HTTP/2
// --------------------------------------------------------------------------------------

namespace {

// The state of one request, passed to the nghttp2 callbacks as user data. `sent` is the offset of
// the next body byte to upload, and `closed` ends the loop in http2().
struct H2Exchange {
  HttpResponse response;
  std::string body;
  std::size_t sent = 0;
  std::int32_t stream_id = -1;
  bool closed = false;
  std::uint32_t error_code = 0;
};

// Called once per header field. The status arrives as the pseudo-header ":status" and is kept out
// of the list. Returning 0 tells nghttp2 to carry on.
int h2_on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                 std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                 void* user_data) {
  auto& x = *static_cast<H2Exchange*>(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->hd.stream_id != x.stream_id) return 0;
  const std::string n(reinterpret_cast<const char*>(name), namelen);
  const std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") {
    x.response.status = std::stoi(v);
  } else {
    x.response.headers.emplace_back(n, v);
  }
  return 0;
}

int h2_on_data(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
               std::size_t len, void* user_data) {
  auto& x = *static_cast<H2Exchange*>(user_data);
  if (stream_id == x.stream_id) x.response.body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

// The stream's end flag may sit on a data frame or, for an answer without a body, on the header
// frame. A stream closed without it never gets marked complete here.
int h2_on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto& x = *static_cast<H2Exchange*>(user_data);
  if (frame->hd.stream_id == x.stream_id && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) &&
      (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS))
    x.response.complete = true;
  return 0;
}

int h2_on_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                void* user_data) {
  auto& x = *static_cast<H2Exchange*>(user_data);
  if (stream_id == x.stream_id) {
    x.closed = true;
    x.error_code = error_code;
  }
  return 0;
}

// Uploads the body in pieces of at most `length` bytes and sets the end flag in the same call as
// the last one. With 20000 bytes and a length of 16384 it gives 16384, then 3616 with the flag.
ssize_t h2_read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                     std::uint32_t* flags, nghttp2_data_source*, void* user_data) {
  auto& x = *static_cast<H2Exchange*>(user_data);
  const std::size_t n = std::min(length, x.body.size() - x.sent);
  std::memcpy(buf, x.body.data() + x.sent, n);
  x.sent += n;
  if (x.sent == x.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

}  // namespace

HttpResponse http2(std::uint16_t port, const Request& request, std::uint32_t* reset_code) {
  const int fd = connect_loopback(port);
  H2Exchange x;
  x.body = request.body;
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, h2_on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, h2_on_data);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, h2_on_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, h2_on_close);
  nghttp2_session* session;
  nghttp2_session_client_new(&session, cbs, &x);
  // The session keeps its own copy of the callbacks, so the set can go at once.
  nghttp2_session_callbacks_del(cbs);
  // HTTP/2 requires a SETTINGS frame, even an empty one, as the client's first frame.
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);

  // Pseudo-headers must come before ordinary fields. The array built below points into these
  // strings, so `fields` must not change between there and the submit.
  std::vector<std::pair<std::string, std::string>> fields = {
      {":method", request.method},
      {":scheme", "http"},
      {":authority", "127.0.0.1:" + std::to_string(port)},
      {":path", request.path}};
  // HTTP/2 requires field names in lower case.
  for (const auto& [n, v] : request.headers) fields.emplace_back(lower(n), v);
  if (!request.body.empty())
    fields.emplace_back("content-length", std::to_string(request.body.size()));
  std::vector<nghttp2_nv> nva;
  for (auto& [n, v] : fields)
    nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()),
                   reinterpret_cast<std::uint8_t*>(v.data()), n.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  nghttp2_data_provider provider{};
  provider.read_callback = h2_read_body;
  // Without a body the provider is null, and nghttp2 then ends the stream with the header frame.
  x.stream_id = nghttp2_submit_request(session, nullptr, nva.data(), nva.size(),
                                       request.body.empty() ? nullptr : &provider, nullptr);

  // Each round first writes all that nghttp2 has queued, then blocks for input. The order matters:
  // the server has nothing to answer until the request is out. Processing input runs the callbacks
  // and may queue more frames, such as acknowledgements, for the next round.
  while (!x.closed) {
    const std::uint8_t* data;
    ssize_t n;
    std::string out;
    while ((n = nghttp2_session_mem_send(session, &data)) > 0)
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    if (!out.empty()) {
      try {
        write_all(fd, out);
      } catch (const std::runtime_error&) {
        // A failed write leaves the loop but keeps what was already received.
        break;
      }
    }
    char buf[16384];
    const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) break;
    if (nghttp2_session_mem_recv(session, reinterpret_cast<const std::uint8_t*>(buf),
                                 static_cast<std::size_t>(got)) < 0)
      break;
  }
  if (reset_code) *reset_code = x.error_code;
  // A reset counts as incomplete even if the end flag had been seen before it.
  if (x.error_code != 0) x.response.complete = false;
  nghttp2_session_del(session);
  ::close(fd);
  return x.response;
}

// ---- Forms
// ---------------------------------------------------------------------------------------

std::string multipart_body(const std::vector<Part>& parts) {
  std::string out;
  for (const auto& part : parts) {
    out += "--" + std::string(kBoundary) + "\r\n";
    out += "Content-Disposition: form-data; name=\"" + part.name + "\"";
    // A part with a file name is sent as a file with its own content type; one without is a plain
    // form field.
    if (part.file_name) out += "; filename=\"" + *part.file_name + "\"";
    out += "\r\n";
    if (part.file_name) out += "Content-Type: application/octet-stream\r\n";
    out += "\r\n" + part.content + "\r\n";
  }
  // The two extra dashes mark the end of the form. With no parts this line is the whole body.
  out += "--" + std::string(kBoundary) + "--\r\n";
  return out;
}

std::string multipart_type() { return "multipart/form-data; boundary=" + std::string(kBoundary); }

}  // namespace server_test
