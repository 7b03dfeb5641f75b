/*
 * Finds out which HTTP version a new connection speaks and passes it to the matching session.
 * start_connection gives the socket to a Sniffer, registers that with the host and starts reading.
 * The bytes already read move on together with the socket, so the session starts from the first
 * byte the client sent.
 */
#include "connection.h"

#include <array>

#include "http1_session.h"
#include "http2_session.h"

namespace fenwyn_tts::server {

std::string url_host(const asio::ip::address& address) {
  if (address.is_v6()) {
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    return "[" + v6.to_string() + "]";
  }
  return address.to_string();
}

errors::Error to_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category())
    return errors::Error::from_errno(ec.value());
  // Asio's own conditions, such as end of file, have no errno value, so only their message
  // survives.
  return errors::Error(ec.message());
}

void close_socket(Socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

namespace {

// Reads the first bytes of a connection until they either are the HTTP/2 preface or cannot
// become it. A connection that sends nothing yet is idle and closes at shutdown.
class Sniffer final : public Connection, public std::enable_shared_from_this<Sniffer> {
 public:
  Sniffer(Socket socket, ConnectionHost& host) : socket_(std::move(socket)), host_(host) {}
  ~Sniffer() override { host_.leave(this); }

  void read() {
    // The handler's shared pointer keeps the sniffer alive while a read is pending.
    socket_.async_read_some(asio::buffer(buf_),
                            [self = shared_from_this()](boost::system::error_code ec,
                                                        std::size_t n) { self->on_read(ec, n); });
  }

  void shutdown() override {
    done_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  void on_read(boost::system::error_code ec, std::size_t n) {
    // A read can complete just before shutdown closes the socket; its handler still runs and must
    // not hand that socket on.
    if (done_) return;
    if (ec) return shutdown();
    seen_.append(buf_.data(), n);
    // Only the bytes both sides have are compared: "GET" differs from "PRI" at once and goes to
    // HTTP/1.1, while "PRI" alone could still become the preface and leads to another read.
    const std::size_t k = std::min(seen_.size(), kHttp2Preface.size());
    if (seen_.compare(0, k, kHttp2Preface.substr(0, k)) != 0) {
      done_ = true;
      return start_http1(std::move(socket_), std::move(seen_), host_);
    }
    if (seen_.size() >= kHttp2Preface.size()) {
      done_ = true;
      return start_http2(std::move(socket_), std::move(seen_), host_);
    }
    read();
  }

  Socket socket_;
  ConnectionHost& host_;
  std::array<char, 4096> buf_{};
  std::string seen_;
  bool done_ = false;
};

}  // namespace

void start_connection(Socket socket, ConnectionHost& host) {
  boost::system::error_code ignored;
  // Speech is streamed in small pieces: send each at once.
  socket.set_option(tcp::no_delay(true), ignored);
  // Taken before the socket is moved into the sniffer.
  auto strand = socket.get_executor();
  auto sniffer = std::make_shared<Sniffer>(std::move(socket), host);
  host.enlist(sniffer, strand);
  sniffer->read();
}

}  // namespace fenwyn_tts::server
