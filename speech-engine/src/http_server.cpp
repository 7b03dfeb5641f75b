// The server loop of the HTTP service: the runtime (I/O threads, blocking pool, generation
// threads), binding, the start-up lines, the accept loop and the graceful shutdown.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "connection.h"
#include "log/log.h"
#include "server.h"

LOG_TARGET("fenwyn_tts::server");

namespace fenwyn_tts::server {

errors::Result<ServeOptions> ServeOptions::from_environment() {
  ServeOptions options;
  options.maker_origins = TRY(maker_origins_from_environment());
  return options;
}

namespace {

// Threads of the blocking pool: voice resolutions that may each wait on a download.
constexpr std::size_t kBlockingThreads = 16;

std::size_t io_thread_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// The URL of the start-up line: "localhost" when that is what the service was asked to bind
// and it is bound to a loopback address, the bound socket address otherwise.
std::string display_url(std::string_view host, const tcp::endpoint& bound) {
  if (host == "localhost" && bound.address().is_loopback())
    return fmt::format("http://localhost:{}", bound.port());
  return fmt::format("http://{}:{}", url_host(bound.address()), bound.port());
}

// Accept errors that concern only the connection being accepted.
bool is_connection_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::connection_refused || ec == asio::error::timed_out ||
         ec.value() == EPROTO || ec.value() == EPERM || ec.value() == ENETDOWN ||
         ec.value() == ENOPROTOOPT || ec.value() == EHOSTDOWN || ec.value() == ENONET ||
         ec.value() == EHOSTUNREACH || ec.value() == EOPNOTSUPP || ec.value() == ENETUNREACH;
}

// Out of descriptors or memory: waiting lets open connections finish and free some.
bool is_resource_error(const boost::system::error_code& ec) {
  return ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS ||
         ec.value() == ENOMEM;
}

// Keeps the interrupt signal off the calling thread (and the threads it starts), so that it
// lands on the main thread's event loop instead of interrupting an engine's system call.
void block_interrupt_here(int signal_number) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Asio installs its handler without SA_RESTART: a blocking read or write on a thread that
// still receives the signal would fail with EINTR in the middle of a request that the
// shutdown promises to finish.
void restart_interrupted_calls(int signal_number) {
  struct sigaction action;
  if (::sigaction(signal_number, nullptr, &action) != 0) return;
  action.sa_flags |= SA_RESTART;
  ::sigaction(signal_number, &action, nullptr);
}

// Generation threads: started per request, never waited for by the request, all joined before
// the server returns so that none runs into the process's static destruction.
class GenerationThreads {
 public:
  explicit GenerationThreads(int interrupt_signal) : interrupt_signal_(interrupt_signal) {}

  bool spawn(std::move_only_function<void()> body) {
    std::lock_guard lock(mutex_);
    reap_locked();
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      threads_.push_back(
          Entry{std::thread([body = std::move(body), done, signal = interrupt_signal_]() mutable {
                  block_interrupt_here(signal);
                  body();
                  body = nullptr;  // the request's references go before the flag
                  done->store(true, std::memory_order_release);
                }),
                done});
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  void join_all() {
    std::list<Entry> all;
    {
      std::lock_guard lock(mutex_);
      all.swap(threads_);
    }
    for (auto& e : all) e.thread.join();
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void reap_locked() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load(std::memory_order_acquire)) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }

  const int interrupt_signal_;
  std::mutex mutex_;
  std::list<Entry> threads_;
};

class Server final : public Runtime, public ConnectionHost {
 public:
  Server(std::shared_ptr<Service> service, std::string_view host, std::uint16_t port,
         ServeOptions options)
      : service_(std::move(service)),
        cors_(options.maker_origins),
        host_(host),
        port_(port),
        options_(std::move(options)),
        blocking_(kBlockingThreads),
        threads_(options_.interrupt_signal),
        strand_(asio::make_strand(io_)),
        acceptor_(strand_),
        signals_(strand_),
        retry_timer_(strand_) {}

  errors::Status run() {
    boost::system::error_code ec;
    // Installed before anything is bound: a service that could not be stopped by its signal
    // must not start.
    signals_.add(options_.interrupt_signal, ec);
    if (ec) return std::unexpected(to_error(ec).context("cannot install the interrupt handler"));
    restart_interrupted_calls(options_.interrupt_signal);

    TRYV(bind());
    LOG_INFO("Started server process [{}]", ::getpid());
    const tcp::endpoint bound = acceptor_.local_endpoint(ec);
    if (ec) {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      return std::unexpected(to_error(ec));
    }
    bound_port_ = bound.port();
    LOG_INFO("Server running on {} (Press CTRL+C to quit)", display_url(host_, bound));

    work_.emplace(io_.get_executor());
    signals_.async_wait([this](const boost::system::error_code& e, int) {
      if (e != asio::error::operation_aborted) begin_shutdown();
    });
    accept();
    if (options_.on_listening) {
      options_.on_listening(
          Listening{bound_port_, [this] { asio::post(strand_, [this] { begin_shutdown(); }); }});
    }

    std::vector<std::thread> io_threads;
    const std::size_t n = io_thread_count();
    try {
      for (std::size_t i = 1; i < n; ++i)
        io_threads.emplace_back([this] {
          block_interrupt_here(options_.interrupt_signal);
          io_.run();
        });
    } catch (const std::system_error&) {
      // Fewer I/O threads than cores still serve; the main thread runs the loop too.
    }
    io_.run();
    for (auto& t : io_threads) t.join();

    // Voice resolutions still running are waited for, then the generations.
    blocking_.join();
    threads_.join_all();
    if (loop_error_) return std::unexpected(std::move(*loop_error_));
    return {};
  }

  // ---- Runtime ---------------------------------------------------------------------------------

  void spawn_blocking(std::move_only_function<void()> task) override {
    asio::post(blocking_, std::move(task));
  }

  bool spawn_thread(std::move_only_function<void()> body) override {
    return threads_.spawn(std::move(body));
  }

  std::uint64_t next_task_id() override { return next_task_id_.fetch_add(1) + 1; }

  // ---- ConnectionHost --------------------------------------------------------------------------

  void enlist(const std::shared_ptr<Connection>& connection, const Strand& strand) override {
    bool draining;
    {
      std::lock_guard lock(mutex_);
      connections_.insert_or_assign(connection.get(), Entry{connection, strand});
      draining = shutting_down_;
    }
    if (draining) post_shutdown(connection, strand);
  }

  void leave(Connection* connection) override {
    bool finished;
    {
      std::lock_guard lock(mutex_);
      connections_.erase(connection);
      finished = shutting_down_ && connections_.empty();
    }
    if (finished) asio::post(strand_, [this] { finish(); });
  }

  ConnectionContext context_for(const Socket& socket) override {
    boost::system::error_code ec;
    const tcp::endpoint local = socket.local_endpoint(ec);
    return ConnectionContext{
        *service_, *this, cors_,
        own_origins(host_, url_host((ec ? tcp::endpoint{} : local).address()), bound_port_)};
  }

 private:
  struct Entry {
    std::weak_ptr<Connection> connection;
    Strand strand;
  };

  errors::Status bind() {
    tcp::resolver resolver(io_);
    boost::system::error_code ec;
    const auto results = resolver.resolve(host_, std::to_string(port_), ec);
    if (ec) return std::unexpected(to_error(ec));
    std::optional<errors::Error> last;
    for (const auto& entry : results) {
      const tcp::endpoint endpoint = entry.endpoint();
      boost::system::error_code e;
      acceptor_.open(endpoint.protocol(), e);
      if (!e) acceptor_.set_option(tcp::acceptor::reuse_address(true), e);
      if (!e) acceptor_.bind(endpoint, e);
      if (!e) acceptor_.listen(1024, e);
      if (!e) return {};
      last = to_error(e);
      boost::system::error_code ignored;
      acceptor_.close(ignored);
    }
    if (last) return std::unexpected(std::move(*last));
    return errors::fail("could not resolve to any address");
  }

  void accept() {
    acceptor_.async_accept(asio::make_strand(io_),
                           [this](const boost::system::error_code& ec, Socket socket) {
                             if (draining_) return;
                             if (!ec) {
                               start_connection(std::move(socket), *this);
                               return accept();
                             }
                             if (ec == asio::error::operation_aborted) return;
                             if (is_connection_error(ec)) return accept();
                             if (is_resource_error(ec)) {
                               retry_timer_.expires_after(std::chrono::milliseconds(100));
                               retry_timer_.async_wait([this](const boost::system::error_code& e) {
                                 if (!e && !draining_) accept();
                               });
                               return;
                             }
                             loop_error_ = to_error(ec);
                             begin_shutdown();
                           });
  }

  void post_shutdown(const std::weak_ptr<Connection>& connection, const Strand& strand) {
    asio::post(strand, [connection] {
      if (auto c = connection.lock()) c->shutdown();
    });
  }

  // On the server's strand, like everything that touches the acceptor and the signal set.
  void begin_shutdown() {
    if (draining_) return;
    draining_ = true;
    // Closed before the line goes out: whoever reads it finds the port refusing connections.
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    LOG_INFO("Shutting down");
    retry_timer_.cancel();
    std::vector<Entry> open;
    bool finished;
    {
      std::lock_guard lock(mutex_);
      shutting_down_ = true;
      for (const auto& [_, entry] : connections_) open.push_back(entry);
      finished = connections_.empty();
    }
    for (const auto& entry : open) post_shutdown(entry.connection, entry.strand);
    if (finished) finish();
  }

  // Every connection has ended: let the I/O loop run out. The interrupt handler stays
  // installed, so a second interrupt while the process ends changes nothing.
  void finish() {
    if (finished_) return;
    finished_ = true;
    signals_.cancel();
    work_.reset();
  }

  std::shared_ptr<Service> service_;
  CorsPolicy cors_;
  std::string host_;
  std::uint16_t port_;
  ServeOptions options_;
  std::uint16_t bound_port_ = 0;
  std::atomic<std::uint64_t> next_task_id_{0};
  std::optional<errors::Error> loop_error_;

  std::mutex mutex_;
  std::unordered_map<Connection*, Entry> connections_;
  bool shutting_down_ = false;  // under mutex_
  bool draining_ = false;       // on strand_
  bool finished_ = false;       // on strand_

  asio::thread_pool blocking_;
  GenerationThreads threads_;
  // Destroyed before the members above: handlers it still holds may end connections, which
  // leave the registry.
  asio::io_context io_;
  Strand strand_;
  tcp::acceptor acceptor_;
  asio::signal_set signals_;
  asio::steady_timer retry_timer_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
};

}  // namespace

errors::Status run_server(std::shared_ptr<Service> service, std::string_view host,
                          std::uint16_t port, ServeOptions options) {
  try {
    Server server(std::move(service), host, port, std::move(options));
    return server.run();
  } catch (const std::exception& e) {
    return errors::fail("HTTP service failed: {}", e.what());
  }
}

}  // namespace fenwyn_tts::server
