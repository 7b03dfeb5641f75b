/*
 * Runs one HTTP/2 connection on top of nghttp2, which does the framing while this code moves bytes
 * between it and the socket. Bytes read go through receive() into nghttp2, whose callbacks build a
 * Stream per request and feed its RequestExchange. The answer comes back through responder(), is
 * posted to the strand and submitted by on_response(), and flush() then pulls the frames out,
 * calling read_body() for body data. Handlers share the session state without a lock because they
 * run on one strand. Whatever queues a frame has to be followed by flush(), or the frame stays
 * inside nghttp2.
 */
#include "http2_session.h"

#include <nghttp2/nghttp2.h>

#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace fenwyn_tts::server {

namespace {

// Bytes gathered from nghttp2 before one socket write.
constexpr std::size_t kWriteBatch = 64 * 1024;
// Announced to the client in the SETTINGS frame that start() submits.
constexpr std::uint32_t kMaxConcurrentStreams = 100;

// One request and its answer, kept from the request's first HEADERS frame until nghttp2 closes the
// stream or the connection closes.
struct Stream {
  std::int32_t id = 0;
  RequestHead head;
  std::unique_ptr<RequestExchange> exchange;
  // Set once END_STREAM has arrived; on_frame_send() reads it to decide whether the client must be
  // told to stop sending.
  bool request_ended = false;
  // Set by the first call of on_response(), so a second answer for the same stream is dropped.
  bool answered = false;
  // The answer being sent.
  std::optional<Response> response;
  std::size_t body_offset = 0;      // fixed body
  std::vector<std::uint8_t> chunk;  // streamed body: the chunk being sent
  std::size_t chunk_offset = 0;
  bool waiting = false;  // a wake-up is registered with the body
};

// Kept alive by the shared pointers in its pending socket handlers and posted tasks. Once the last
// of them is gone, the destructor reports to the host.
class Http2Session final : public Connection, public std::enable_shared_from_this<Http2Session> {
 public:
  Http2Session(Socket socket, std::string initial, ConnectionHost& host)
      : socket_(std::move(socket)),
        strand_(socket_.get_executor()),
        host_(host),
        context_(host_.context_for(socket_)),
        initial_(std::move(initial)) {}

  ~Http2Session() override {
    streams_.clear();
    // Null when create_session() failed. The session is freed here and not in close(), as close()
    // may run while handlers are still outstanding.
    if (session_) nghttp2_session_del(session_);
    host_.leave(this);
  }

  void start() {
    if (!create_session()) return close();
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams}};
    // Submitted before any input is processed, because SETTINGS must be the first frame a server
    // sends.
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1) != 0) return close();
    if (!receive(reinterpret_cast<const std::uint8_t*>(initial_.data()), initial_.size())) return;
    initial_.clear();
    flush();
    read();
  }

  // After the GOAWAY, nghttp2 stops wanting reads and writes once the remaining streams are done,
  // and flush() then closes the socket. If a write is in progress, its completion handler sends
  // the GOAWAY.
  void shutdown() override {
    if (closed_ || shutting_down_) return;
    shutting_down_ = true;
    // Streams already begun finish; no new ones are taken.
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    flush();
  }

 private:
  static Http2Session& self_of(void* user_data) { return *static_cast<Http2Session*>(user_data); }

  Stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  bool create_session() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &on_frame_send);
    const int rv = nghttp2_session_server_new(&session_, callbacks, this);
    // nghttp2 copies the callback table into the session, so the table is freed whether or not the
    // session was created.
    nghttp2_session_callbacks_del(callbacks);
    return rv == 0;
  }

  // ---- nghttp2 callbacks (run inside receive() and flush(), on the strand) -------------------

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    // Trailers also arrive as HEADERS but in another category; letting them through would replace
    // the running stream with an empty one.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto stream = std::make_unique<Stream>();
    stream->id = frame->hd.stream_id;
    self_of(user_data).streams_[stream->id] = std::move(stream);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Stream* stream = self_of(user_data).find(frame->hd.stream_id);
    if (!stream) return 0;
    // The views point into memory that nghttp2 lends for this call only. Exact comparison is
    // enough because HTTP/2 field names are lower case.
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    RequestHead& head = stream->head;
    // The first occurrence counts, as for HTTP/1.1.
    if (n == ":method") {
      head.method = v;
    } else if (n == ":path") {
      head.target = v;
    } else if (n == "content-type") {
      if (!head.content_type) head.content_type = std::string(v);
    } else if (n == "origin") {
      if (!head.origin) head.origin = std::string(v);
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& self = self_of(user_data);
    Stream* stream = self.find(frame->hd.stream_id);
    if (!stream) return 0;
    const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    // nghttp2 reports a HEADERS frame here after its last field, so the head is complete when the
    // exchange starts.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      stream->exchange =
          RequestExchange::start(stream->head, self.context_, self.responder(stream->id));
    }
    // The category is not checked, since trailers can end a request too. A request without a body
    // has END_STREAM on its first HEADERS, so it is started above and ended here in the same call.
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) && end_stream) {
      stream->request_ended = true;
      if (stream->exchange && stream->exchange->reading_body()) stream->exchange->end_of_body();
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                           const std::uint8_t* data, std::size_t len, void* user_data) {
    Stream* stream = self_of(user_data).find(stream_id);
    // Data that arrives when the exchange is not reading a body is dropped.
    if (stream && stream->exchange && stream->exchange->reading_body())
      stream->exchange->body(std::string_view(reinterpret_cast<const char*>(data), len));
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t,
                             void* user_data) {
    // Dropping the stream drops its body: a generation for a stream the client reset stops.
    self_of(user_data).streams_.erase(stream_id);
    return 0;
  }

  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    // END_STREAM on a sent frame means the answer is complete: it is on HEADERS when there is no
    // body, otherwise on the last DATA frame.
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Stream* stream = self_of(user_data).find(frame->hd.stream_id);
    // Answered before the whole request arrived: the rest of it is not wanted.
    if (stream && !stream->request_ended)
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf,
                           std::size_t length, std::uint32_t* data_flags, nghttp2_data_source*,
                           void* user_data) {
    auto& self = self_of(user_data);
    Stream* stream = self.find(stream_id);
    if (!stream || !stream->response) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    Response& response = *stream->response;
    if (!response.stream) {
      // With a 40,000-byte body and a length of 16,384 on each call, the calls copy 16,384, 16,384
      // and 7,232 bytes, and the third sets EOF.
      const std::size_t n = std::min(length, response.body.size() - stream->body_offset);
      std::memcpy(buf, response.body.data() + stream->body_offset, n);
      stream->body_offset += n;
      if (stream->body_offset == response.body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    // Fills the buffer from as many chunks as fit; the rest of a larger chunk waits in
    // chunk_offset for the next call. An empty chunk just leads to another try_next().
    std::size_t copied = 0;
    while (copied < length) {
      if (stream->chunk_offset < stream->chunk.size()) {
        const std::size_t n =
            std::min(length - copied, stream->chunk.size() - stream->chunk_offset);
        std::memcpy(buf + copied, stream->chunk.data() + stream->chunk_offset, n);
        stream->chunk_offset += n;
        copied += n;
        continue;
      }
      auto next = response.stream->try_next();
      if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&next)) {
        stream->chunk = std::move(*bytes);
        stream->chunk_offset = 0;
        continue;
      }
      if (std::holds_alternative<StreamBody::Finished>(next)) {
        *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(copied);
      }
      if (std::holds_alternative<StreamBody::Aborted>(next)) {
        // Resets the stream with INTERNAL_ERROR: the body must not look complete.
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
      // Pending.
      if (copied > 0) return static_cast<ssize_t>(copied);
      // Bytes already copied were returned above, so deferring happens only with nothing to send.
      // The flag keeps one wake-up registered at a time, and the weak pointer keeps the body's
      // callback from holding the session alive.
      if (!stream->waiting) {
        stream->waiting = true;
        response.stream->notify_when_ready([weak = self.weak_from_this(), stream_id] {
          auto strong = weak.lock();
          if (!strong) return;
          // Copied first, because strong is moved into the handler within the same call that needs
          // the strand.
          auto strand = strong->strand_;
          asio::post(strand,
                     [strong = std::move(strong), stream_id] { strong->resume(stream_id); });
        });
      }
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(copied);
  }

  // ---- Answers ---------------------------------------------------------------------------------

  Respond responder(std::int32_t stream_id) {
    // Posting, even when the answer is ready at once, keeps on_response() from running inside an
    // nghttp2 callback. If the session is gone, the answer is dropped.
    return [weak = weak_from_this(), stream_id](std::optional<Response> response) mutable {
      auto self = weak.lock();
      if (!self) return;
      auto strand = self->strand_;
      asio::post(strand,
                 [self = std::move(self), stream_id, response = std::move(response)]() mutable {
                   self->on_response(stream_id, std::move(response));
                 });
    };
  }

  void on_response(std::int32_t stream_id, std::optional<Response> response) {
    if (closed_) return;
    Stream* stream = find(stream_id);
    // The client may have reset the stream while the answer was being made.
    if (!stream || stream->answered) return;
    stream->answered = true;
    if (!response) {
      // Abandoned: the stream is reset without an answer.
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_INTERNAL_ERROR);
      return flush();
    }
    stream->response = std::move(response);
    Response& r = *stream->response;

    const std::string status = std::to_string(r.status);
    std::vector<std::pair<std::string, std::string>> fields;
    // HTTP/2 requires pseudo-header fields to come before the regular ones.
    fields.emplace_back(":status", status);
    for (const auto& h : r.headers) fields.push_back(h);
    // Sent even when omit_body is set: a 1,200-byte body then gives content-length 1200 and no
    // DATA. A streamed body has no length here; END_STREAM marks its end.
    if (!r.stream) fields.emplace_back("content-length", std::to_string(r.body.size()));
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    // The entries point into fields, which must not change until the submit call; nghttp2 copies
    // names and values there.
    for (auto& [name, value] : fields) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                     reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    // Without a provider, nghttp2 puts END_STREAM on the HEADERS frame itself.
    const bool has_body = r.stream || (!r.omit_body && !r.body.empty());
    nghttp2_data_provider provider{};
    provider.read_callback = &read_body;
    if (nghttp2_submit_response(session_, stream_id, nva.data(), nva.size(),
                                has_body ? &provider : nullptr) != 0) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_INTERNAL_ERROR);
    }
    flush();
  }

  void resume(std::int32_t stream_id) {
    if (closed_) return;
    Stream* stream = find(stream_id);
    if (!stream) return;
    // Cleared before the flush, which may call read_body() again and need to register a new
    // wake-up.
    stream->waiting = false;
    nghttp2_session_resume_data(session_, stream_id);
    flush();
  }

  // ---- I/O -------------------------------------------------------------------------------------

  bool receive(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return true;
    const ssize_t rv = nghttp2_session_mem_recv(session_, data, size);
    if (rv < 0) {
      // A protocol error: nghttp2 has queued its GOAWAY; send it and close.
      flush();
      close_after_write_ = true;
      return false;
    }
    return true;
  }

  void read() {
    if (closed_) return;
    socket_.async_read_some(
        asio::buffer(read_buf_),
        [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
          // Closing the socket still completes a pending read, so the handler can run after
          // close().
          if (self->closed_) return;
          if (ec) return self->close();  // the client went away
          if (!self->receive(self->read_buf_.data(), n)) return;
          self->flush();
          self->read();
        });
  }

  void flush() {
    // A single write is outstanding at a time, and out_ must stay unchanged until it completes.
    // Frames queued meanwhile are picked up by the flush() in the completion handler.
    if (closed_ || writing_) return;
    out_.clear();
    // The limit is checked before each piece, so a batch can exceed it: at 65,000 bytes another
    // 16,393-byte frame is still added, giving 81,393. Each piece is copied because nghttp2 keeps
    // it valid only until the next call.
    while (out_.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return close();
      if (n == 0) break;
      out_.insert(out_.end(), data, data + n);
    }
    // Nothing is left to send, so this is the point where a finished connection can close without
    // cutting off output.
    if (out_.empty()) {
      if (close_after_write_ ||
          (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0))
        close();
      return;
    }
    writing_ = true;
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                        self->writing_ = false;
                        if (self->closed_) return;
                        if (ec) return self->close();
                        self->flush();
                      });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    // Drops the exchanges and bodies now, without waiting for the last handler to release the
    // session.
    streams_.clear();
    close_socket(socket_);
  }

  Socket socket_;
  Strand strand_;
  ConnectionHost& host_;
  ConnectionContext context_;
  std::string initial_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::array<std::uint8_t, 16 * 1024> read_buf_{};
  std::vector<std::uint8_t> out_;
  bool writing_ = false;
  bool closed_ = false;
  bool shutting_down_ = false;
  bool close_after_write_ = false;
};

}  // namespace

// The session is enlisted before it starts, so the host can reach it from the outset. start() is
// called directly and touches state the strand guards, so the caller should already be on that
// strand; a shutdown posted by enlist() then runs after start().
void start_http2(Socket socket, std::string initial, ConnectionHost& host) {
  // Taken before the socket is moved into the session.
  auto strand = socket.get_executor();
  auto session = std::make_shared<Http2Session>(std::move(socket), std::move(initial), host);
  host.enlist(session, strand);
  session->start();
}

}  // namespace fenwyn_tts::server
