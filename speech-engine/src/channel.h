// The body of a streamed speech response: a bounded channel of chunks from the request's
// generation thread to the HTTP connection, and the byte sink that the WAV writer writes into.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "errors/error.h"

namespace fenwyn_tts::server {

// One piece of a response body: bytes, or the I/O error that ends the body.
using BodyChunk = std::expected<std::vector<std::uint8_t>, errors::Error>;

// How many chunks may wait in a body channel before the sender blocks. At the writer's usual
// chunk size this is a few seconds of audio: enough to ride out a slow reader, small enough
// that a stalled client holds the generation back instead of filling memory.
inline constexpr std::size_t kBodyChannelCapacity = 64;

namespace detail {
struct BodyChannelState;
}

class BodySender;
class BodyReceiver;

// A new channel holding at most `capacity` chunks.
std::pair<BodySender, BodyReceiver> body_channel(std::size_t capacity = kBodyChannelCapacity);

// The sending half, used by one thread. Dropping it closes the channel: the receiver gets the
// chunks still queued and then the end of the body.
class BodySender {
 public:
  BodySender(BodySender&&) noexcept = default;
  BodySender& operator=(BodySender&& other) noexcept;
  ~BodySender();

  // Queues `chunk`, blocking while the channel is full. When the receiver is gone the chunk is
  // not queued and comes back as the error.
  std::expected<void, BodyChunk> send(BodyChunk chunk);

 private:
  friend std::pair<BodySender, BodyReceiver> body_channel(std::size_t);
  explicit BodySender(std::shared_ptr<detail::BodyChannelState> state);
  void close();
  std::shared_ptr<detail::BodyChannelState> state_;
};

// The receiving half: the response body. It never blocks an asynchronous caller: `try_recv`
// answers at once, and `notify_when_ready` asks to be woken when answering would make progress.
// Dropping it tells the sender that the client is gone.
class BodyReceiver {
 public:
  struct Empty {};   // nothing queued, the sender may still send
  struct Closed {};  // nothing queued and the sender is gone: the body is complete
  using TryRecv = std::variant<BodyChunk, Empty, Closed>;

  BodyReceiver(BodyReceiver&&) noexcept = default;
  BodyReceiver& operator=(BodyReceiver&& other) noexcept;
  ~BodyReceiver();

  TryRecv try_recv();

  // Calls `wake` once, when a chunk is queued or the sender closes, on the thread that does so
  // (outside the channel's lock), or right away on this thread when either already holds. A
  // later call replaces a waker that has not fired.
  void notify_when_ready(std::function<void()> wake);

  // For threads that may block: the next chunk, or nothing once the body is complete.
  std::optional<BodyChunk> recv();

 private:
  friend std::pair<BodySender, BodyReceiver> body_channel(std::size_t);
  explicit BodyReceiver(std::shared_ptr<detail::BodyChannelState> state);
  void close();
  std::shared_ptr<detail::BodyChannelState> state_;
};

// The byte sink of one speech response (wrapped in Unseekable for the WAV writer). Each
// non-empty write is copied into one chunk. When the client has gone away the write fails with
// a broken-pipe error "client disconnected" and sets the request's disconnected flag, which is
// also its generation's cancel flag. Dropping the writer ends the response body.
class ChannelWriter {
 public:
  // `disconnected` is owned by the request's generation thread and must outlive the writer.
  ChannelWriter(BodySender sender, std::atomic<bool>& disconnected)
      : sender_(std::move(sender)), disconnected_(&disconnected) {}

  errors::Status write_all(std::span<const std::uint8_t> bytes);
  // Every write is already a queued chunk: nothing to flush.
  errors::Status flush() { return {}; }

 private:
  BodySender sender_;
  std::atomic<bool>* disconnected_;
};

}  // namespace fenwyn_tts::server
