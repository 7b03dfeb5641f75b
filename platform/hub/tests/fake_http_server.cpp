/*
 * Serves HTTP over loopback TCP, one thread accepting connections and a further thread answering
 * each of them. The constructor binds the socket and starts serve(), which hands every accepted
 * connection to answer(); that reads the request head, records it, calls the handler and writes
 * the response. The recorded requests are shared between those threads and the test, so mutex_
 * guards them. Destruction wakes the accept loop through a pipe and joins it before the workers.
 */
#include "fake_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <fmt/format.h>

namespace hub::testing {

namespace {

// send() may take fewer bytes than offered, so the loop drops what was sent and offers the rest.
// MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end the
// test process.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the client went away; nothing to do in a test server
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

FakeHttpServer::FakeHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname() reads back below, so servers in
  // parallel tests do not collide.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("bind");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Started last, because serve() polls both the listening socket and the pipe.
  acceptor_ = std::thread([this] { serve(); });
}

FakeHttpServer::~FakeHttpServer() {
  stopping_ = true;
  // serve() polls without a timeout, so the flag alone would not wake it; this byte does.
  char b = 0;
  (void)!::write(wake_[1], &b, 1);
  // The acceptor is the thread that appends to workers_, so the vector is stable only after this
  // join.
  acceptor_.join();
  for (auto& t : workers_) t.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string FakeHttpServer::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<FakeRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void FakeHttpServer::serve() {
  while (!stopping_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) break;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    workers_.emplace_back([this, fd] {
      answer(fd);
      ::close(fd);
    });
  }
}

void FakeHttpServer::answer(int fd) {
  std::string data;
  char buf[4096];
  while (data.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<std::size_t>(n));
  }
  FakeRequest req;
  std::size_t line_end = data.find("\r\n");
  std::string first = data.substr(0, line_end);
  std::size_t sp1 = first.find(' ');
  std::size_t sp2 = first.find(' ', sp1 + 1);
  req.method = first.substr(0, sp1);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4,
  // "/a".
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t pos = line_end + 2;
  while (true) {
    std::size_t end = data.find("\r\n", pos);
    if (end == pos || end == std::string::npos) break;
    std::string line = data.substr(pos, end - pos);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      req.headers[lower(line.substr(0, colon))] = value;
    }
    pos = end + 2;
  }
  {
    // Recorded before anything is sent, so a client holding a response is already counted. The
    // lock ends before the handler runs, so handlers can overlap.
    std::lock_guard lock(mutex_);
    requests_.push_back(req);
  }
  FakeResponse res = handler_(req);
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", res.status, res.reason);
  for (const auto& [name, value] : res.headers) head += fmt::format("{}: {}\r\n", name, value);
  // The length is that of the whole body even when cut_after sends less, which is how the client
  // can tell that the transfer broke.
  head += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", res.body.size());
  send_all(fd, head);
  std::string_view body = res.body;
  if (res.cut_after) body = body.substr(0, std::min(*res.cut_after, body.size()));
  if (res.piece == 0) {
    send_all(fd, body);
  } else {
    for (std::size_t i = 0; i < body.size(); i += res.piece) {
      send_all(fd, body.substr(i, res.piece));
      std::this_thread::yield();
    }
  }
  ::shutdown(fd, SHUT_WR);
}

}  // namespace hub::testing
