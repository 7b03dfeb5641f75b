// What the protocol sessions of the HTTP service share: the connection interface the server
// drains at shutdown, and the host that keeps count of live connections.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "errors/error.h"
#include "router.h"

namespace fenwyn_tts::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<tcp, Strand>;

// One client connection. Its methods run on its strand.
class Connection {
 public:
  virtual ~Connection() = default;
  // Graceful shutdown: an idle connection closes now; one with a request in progress
  // finishes that answer and then closes.
  virtual void shutdown() = 0;
};

class ConnectionHost {
 public:
  virtual ~ConnectionHost() = default;
  // Registers a live connection; its shutdown is posted to `strand` when the server drains
  // (at once when it already does).
  virtual void enlist(const std::shared_ptr<Connection>& connection, const Strand& strand) = 0;
  // Called from the connection's destructor: the server finishes once none is left.
  virtual void leave(Connection* connection) = 0;
  // The request context of a connection (the server's own origins as seen from the address
  // the connection reached).
  virtual ConnectionContext context_for(const Socket& socket) = 0;
};

// The text form of an address as it stands in a URL authority: IPv6 in brackets, IPv4-mapped
// IPv6 as plain IPv4.
std::string url_host(const asio::ip::address& address);

// An Asio error as the service's error value: operating-system errors keep their number and
// kind.
errors::Error to_error(const boost::system::error_code& ec);

// Shuts both directions down and closes, ignoring errors (the peer may be gone already).
void close_socket(Socket& socket);

// Hands a freshly accepted connection to HTTP/2 when its first bytes are the HTTP/2 client
// preface, to HTTP/1.1 otherwise.
void start_connection(Socket socket, ConnectionHost& host);

}  // namespace fenwyn_tts::server
