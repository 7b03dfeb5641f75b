#include "http1_session.h"

#include <array>
#include <optional>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace fenwyn_tts::server {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// Request headers beyond this are refused with 431.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// Body bytes discarded after an early answer before the connection is given up instead.
constexpr std::size_t kDrainLimit = 16 * 1024 * 1024;
// Bytes of a pipelined next request kept while an answer is still going out.
constexpr std::size_t kPipelineLimit = 64 * 1024;
// Bytes read and dropped while closing, so that unread input does not reset the connection
// under the last answer.
constexpr std::size_t kLingerLimit = 1024 * 1024;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string> header_value(const http::request<http::buffer_body>& req,
                                        http::field field) {
  auto it = req.find(field);
  if (it == req.end()) return std::nullopt;
  return std::string(it->value());
}

// A transport failure of the request body that is the client's doing on the wire (a broken
// chunked coding) rather than the connection going away.
bool is_protocol_error(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_chunk).category() &&
         ec != http::error::partial_message && ec != http::error::end_of_stream;
}

class Http1Session final : public Connection, public std::enable_shared_from_this<Http1Session> {
 public:
  Http1Session(Socket socket, std::string_view initial, ConnectionHost& host)
      : socket_(std::move(socket)),
        strand_(socket_.get_executor()),
        host_(host),
        context_(host_.context_for(socket_)) {
    auto space = buffer_.prepare(initial.size());
    asio::buffer_copy(space, asio::buffer(initial.data(), initial.size()));
    buffer_.commit(initial.size());
  }

  ~Http1Session() override { host_.leave(this); }

  void start() { read_request(); }

  void shutdown() override {
    shutting_down_ = true;
    if (phase_ == Phase::Idle || phase_ == Phase::Lingering) close();
    // Otherwise the answer in progress finishes first, then the connection closes.
  }

 private:
  enum class Phase { Idle, Request, Lingering, Closed };

  // ---- Requests --------------------------------------------------------------------------------

  void read_request() {
    if (phase_ == Phase::Closed) return;
    if (shutting_down_) return close();
    phase_ = Phase::Idle;
    exchange_.reset();
    stream_.reset();
    stream_sr_.reset();
    stream_res_.reset();
    body_done_ = false;
    response_done_ = false;
    drained_ = 0;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);  // the form reader applies the service's own limit
    http::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(beast::error_code ec) {
    if (phase_ == Phase::Closed) return;
    if (ec) {
      if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
          ec.category() != http::make_error_code(http::error::bad_chunk).category())
        return close();
      // A request we cannot parse: answer it and close.
      phase_ = Phase::Request;
      keep_alive_ = false;
      body_done_ = true;
      Response bad = Response::empty(ec == http::error::header_limit ? 431 : 400);
      return write_fixed(std::move(bad), 11);
    }
    phase_ = Phase::Request;
    auto& req = parser_->get();
    version_ = req.version() == 10 ? 10 : 11;
    keep_alive_ = parser_->keep_alive();

    RequestHead head;
    head.method = std::string(req.method_string());
    head.target = std::string(req.target());
    head.content_type = header_value(req, http::field::content_type);
    head.origin = header_value(req, http::field::origin);
    const auto expect = header_value(req, http::field::expect);
    expects_continue_ = expect && iequals(*expect, "100-continue") && version_ == 11;

    exchange_ = RequestExchange::start(head, context_, responder());
    if (parser_->is_done()) {
      body_done_ = true;
      if (exchange_->reading_body()) exchange_->end_of_body();
      return after_body();
    }
    if (!exchange_->reading_body() && expects_continue_) {
      // Answered before the body was asked for: the client may never send it.
      keep_alive_ = false;
      return;
    }
    if (expects_continue_ && exchange_->reading_body()) return send_continue();
    read_body();
  }

  void send_continue() {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(socket_, asio::buffer(kContinue),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (self->phase_ == Phase::Closed) return;
                        if (ec) return self->close();
                        self->read_body();
                      });
  }

  void read_body() {
    if (phase_ == Phase::Closed) return;
    auto& body = parser_->get().body();
    body.data = body_buf_.data();
    body.size = body_buf_.size();
    http::async_read_some(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
  }

  void on_body(beast::error_code ec) {
    if (phase_ == Phase::Closed) return;
    if (ec == http::error::need_buffer) ec = {};
    const std::size_t got = body_buf_.size() - parser_->get().body().size;
    if (ec) {
      if (!is_protocol_error(ec)) return close();  // the client went away
      keep_alive_ = false;
      body_done_ = true;
      if (exchange_->reading_body()) exchange_->body_failed(ec.message());
      return;
    }
    const bool reading = exchange_->reading_body();
    if (got > 0) {
      if (reading) {
        exchange_->body(std::string_view(body_buf_.data(), got));
      } else {
        drained_ += got;
      }
    }
    if (parser_->is_done()) {
      body_done_ = true;
      if (exchange_->reading_body()) exchange_->end_of_body();
      return after_body();
    }
    if (drained_ > kDrainLimit) {
      // Too much left over to skip: the connection closes after the answer.
      keep_alive_ = false;
      body_done_ = true;
      return after_body();
    }
    read_body();
  }

  // The body is read (or given up): watch the connection so that a client that leaves is
  // noticed while its answer is pending or streaming.
  void after_body() {
    if (response_done_) return finish_exchange();
    start_watch();
  }

  void start_watch() {
    if (watching_ || phase_ == Phase::Closed || buffer_.size() >= kPipelineLimit) return;
    watching_ = true;
    socket_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->on_watch(ec, n);
                            });
  }

  void on_watch(beast::error_code ec, std::size_t n) {
    watching_ = false;
    if (phase_ == Phase::Closed) return;
    if (!ec) buffer_.commit(n);
    if (ec && ec != asio::error::operation_aborted) return close();  // gone, or half-closed
    if (response_done_) return finish_exchange();
    start_watch();
  }

  // ---- Answers ---------------------------------------------------------------------------------

  Respond responder() {
    return [self = shared_from_this()](std::optional<Response> response) mutable {
      auto strand = self->strand_;
      asio::post(strand, [self = std::move(self), response = std::move(response)]() mutable {
        self->on_response(std::move(response));
      });
    };
  }

  void on_response(std::optional<Response> response) {
    if (phase_ != Phase::Request) return;
    if (!response) return close();  // abandoned: no answer
    if (response->stream) return write_stream(std::move(*response));
    write_fixed(std::move(*response), version_);
  }

  bool keep_open() const { return keep_alive_ && !shutting_down_; }

  template <class Message>
  void add_headers(Message& msg, const Response& response) {
    for (const auto& [name, value] : response.headers) msg.insert(name, value);
  }

  void write_fixed(Response response, unsigned version) {
    auto done = [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_response_written(ec);
    };
    if (response.omit_body) {
      auto msg = std::make_shared<http::response<http::empty_body>>(
          static_cast<http::status>(response.status), version);
      add_headers(*msg, response);
      msg->content_length(response.body.size());
      msg->keep_alive(keep_open());
      http::async_write(socket_, *msg,
                        [msg, done = std::move(done)](beast::error_code ec, std::size_t n) mutable {
                          done(ec, n);
                        });
      return;
    }
    auto msg = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(response.status), version);
    add_headers(*msg, response);
    msg->body() = std::move(response.body);
    msg->keep_alive(keep_open());
    msg->prepare_payload();
    http::async_write(socket_, *msg,
                      [msg, done = std::move(done)](beast::error_code ec, std::size_t n) mutable {
                        done(ec, n);
                      });
  }

  void write_stream(Response response) {
    stream_.emplace(std::move(*response.stream));
    stream_res_.emplace(static_cast<http::status>(response.status), version_);
    add_headers(*stream_res_, response);
    if (version_ == 11) {
      stream_res_->keep_alive(keep_open());
      stream_res_->chunked(true);
    } else {
      // HTTP/1.0 has no chunks: the body runs to the end of the connection.
      keep_alive_ = false;
      stream_res_->keep_alive(false);
    }
    stream_res_->body().data = nullptr;
    stream_res_->body().more = true;
    stream_sr_.emplace(*stream_res_);
    http::async_write_header(socket_, *stream_sr_,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) {
                               if (self->phase_ == Phase::Closed) return;
                               if (ec) return self->close();
                               self->pump();
                             });
  }

  void pump() {
    if (phase_ == Phase::Closed || !stream_) return;
    auto next = stream_->try_next();
    if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&next)) {
      if (bytes->empty()) return pump();
      chunk_ = std::move(*bytes);
      auto& body = stream_res_->body();
      body.data = chunk_.data();
      body.size = chunk_.size();
      body.more = true;
      http::async_write(socket_, *stream_sr_,
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                          if (self->phase_ == Phase::Closed) return;
                          if (ec && ec != http::error::need_buffer) return self->close();
                          self->pump();
                        });
      return;
    }
    if (std::holds_alternative<StreamBody::Pending>(next)) {
      // Woken from the generation's thread; the wake-up only posts back to this strand.
      stream_->notify_when_ready([self = shared_from_this()] {
        auto strand = self->strand_;
        asio::post(strand, [self = std::move(self)] { self->pump(); });
      });
      return;
    }
    if (std::holds_alternative<StreamBody::Aborted>(next)) {
      // The body must not look complete: the connection closes before the last chunk.
      return close();
    }
    auto& body = stream_res_->body();
    body.data = nullptr;
    body.size = 0;
    body.more = false;
    http::async_write(socket_, *stream_sr_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec == http::error::need_buffer) ec = {};
                        self->on_response_written(ec);
                      });
  }

  void on_response_written(beast::error_code ec) {
    if (phase_ == Phase::Closed) return;
    if (ec) return close();
    stream_.reset();
    response_done_ = true;
    if (!keep_open()) return linger();
    if (!body_done_) return;  // the rest of the body is still being skipped
    if (watching_) {
      socket_.cancel();  // on_watch continues with the next request
      return;
    }
    finish_exchange();
  }

  void finish_exchange() {
    if (!keep_open()) return linger();
    read_request();
  }

  // ---- Closing ---------------------------------------------------------------------------------

  // Closes after the last answer: sends the end of the stream, then reads and drops what the
  // client still sends until it closes too.
  void linger() {
    if (phase_ == Phase::Closed) return;
    if (shutting_down_ && phase_ == Phase::Lingering) return close();
    phase_ = Phase::Lingering;
    exchange_.reset();
    stream_.reset();
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    if (shutting_down_) return close();
    if (watching_) return;  // the pending read ends in on_watch, which closes or lingers on
    linger_read();
  }

  void linger_read() {
    socket_.async_read_some(asio::buffer(body_buf_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (self->phase_ == Phase::Closed) return;
                              self->lingered_ += n;
                              if (ec || self->lingered_ > kLingerLimit) return self->close();
                              self->linger_read();
                            });
  }

  void close() {
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Closed;
    // Dropping the body's receiver tells a running generation that the client is gone.
    stream_.reset();
    exchange_.reset();
    close_socket(socket_);
  }

  Socket socket_;
  Strand strand_;
  ConnectionHost& host_;
  ConnectionContext context_;
  beast::flat_buffer buffer_;
  std::array<char, 64 * 1024> body_buf_{};
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::unique_ptr<RequestExchange> exchange_;
  std::optional<StreamBody> stream_;
  std::optional<http::response<http::buffer_body>> stream_res_;
  std::optional<http::response_serializer<http::buffer_body>> stream_sr_;
  std::vector<std::uint8_t> chunk_;
  Phase phase_ = Phase::Idle;
  unsigned version_ = 11;
  bool keep_alive_ = true;
  bool expects_continue_ = false;
  bool body_done_ = false;
  bool response_done_ = false;
  bool watching_ = false;
  bool shutting_down_ = false;
  std::size_t drained_ = 0;
  std::size_t lingered_ = 0;
};

}  // namespace

void start_http1(Socket socket, std::string initial, ConnectionHost& host) {
  auto strand = socket.get_executor();
  auto session = std::make_shared<Http1Session>(std::move(socket), initial, host);
  host.enlist(session, strand);
  session->start();
}

}  // namespace fenwyn_tts::server
