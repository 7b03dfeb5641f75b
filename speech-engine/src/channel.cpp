#include "channel.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>

namespace fenwyn_tts::server {

namespace detail {

struct BodyChannelState {
  explicit BodyChannelState(std::size_t capacity) : capacity(capacity) {}

  const std::size_t capacity;
  std::mutex mutex;
  std::condition_variable room;      // a sender waits for space or for the receiver to go
  std::condition_variable arrivals;  // a blocking receiver waits for a chunk or the end
  std::deque<BodyChunk> queue;
  bool sender_closed = false;
  bool receiver_gone = false;
  std::function<void()> waker;
};

}  // namespace detail

namespace {

// Runs a waker taken out of the state, after the lock is released: it may post work to an
// event loop that calls straight back into the channel.
void fire(std::function<void()> wake) {
  if (wake) wake();
}

}  // namespace

std::pair<BodySender, BodyReceiver> body_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::BodyChannelState>(capacity == 0 ? 1 : capacity);
  return {BodySender(state), BodyReceiver(state)};
}

// ---- Sender -----------------------------------------------------------------------------------

BodySender::BodySender(std::shared_ptr<detail::BodyChannelState> state)
    : state_(std::move(state)) {}

BodySender& BodySender::operator=(BodySender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

BodySender::~BodySender() { close(); }

void BodySender::close() {
  if (!state_) return;
  std::function<void()> wake;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_closed = true;
    wake = std::exchange(state_->waker, nullptr);
  }
  state_->arrivals.notify_all();
  state_.reset();
  fire(std::move(wake));
}

std::expected<void, BodyChunk> BodySender::send(BodyChunk chunk) {
  if (!state_) return std::unexpected(std::move(chunk));
  std::function<void()> wake;
  {
    std::unique_lock lock(state_->mutex);
    state_->room.wait(
        lock, [&] { return state_->receiver_gone || state_->queue.size() < state_->capacity; });
    if (state_->receiver_gone) return std::unexpected(std::move(chunk));
    state_->queue.push_back(std::move(chunk));
    wake = std::exchange(state_->waker, nullptr);
  }
  state_->arrivals.notify_one();
  fire(std::move(wake));
  return {};
}

// ---- Receiver ---------------------------------------------------------------------------------

BodyReceiver::BodyReceiver(std::shared_ptr<detail::BodyChannelState> state)
    : state_(std::move(state)) {}

BodyReceiver& BodyReceiver::operator=(BodyReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

BodyReceiver::~BodyReceiver() { close(); }

void BodyReceiver::close() {
  if (!state_) return;
  std::deque<BodyChunk> dropped;
  std::function<void()> waker;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    dropped.swap(state_->queue);
    waker = std::exchange(state_->waker, nullptr);
  }
  state_->room.notify_all();
  state_.reset();
  // `dropped` and `waker` are destroyed here, outside the lock: the waker may hold the very
  // connection that owns this receiver.
}

BodyReceiver::TryRecv BodyReceiver::try_recv() {
  if (!state_) return Closed{};
  std::optional<BodyChunk> chunk;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) {
      if (state_->sender_closed) return Closed{};
      return Empty{};
    }
    chunk.emplace(std::move(state_->queue.front()));
    state_->queue.pop_front();
  }
  state_->room.notify_one();
  return std::move(*chunk);
}

void BodyReceiver::notify_when_ready(std::function<void()> wake) {
  if (!state_) {
    fire(std::move(wake));
    return;
  }
  std::function<void()> replaced;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty() && !state_->sender_closed) {
      replaced = std::exchange(state_->waker, std::move(wake));
      wake = nullptr;
    }
  }
  fire(std::move(wake));
}

std::optional<BodyChunk> BodyReceiver::recv() {
  if (!state_) return std::nullopt;
  std::optional<BodyChunk> chunk;
  {
    std::unique_lock lock(state_->mutex);
    state_->arrivals.wait(lock, [&] { return !state_->queue.empty() || state_->sender_closed; });
    if (state_->queue.empty()) return std::nullopt;
    chunk.emplace(std::move(state_->queue.front()));
    state_->queue.pop_front();
  }
  state_->room.notify_one();
  return chunk;
}

// ---- The response's byte sink -------------------------------------------------------------------

errors::Status ChannelWriter::write_all(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  try {
    auto sent = sender_.send(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    if (sent) return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(errors::Error::io(errors::IoKind::OutOfMemory));
  }
  // The receiver is gone: the client went away and its response body was dropped.
  disconnected_->store(true, std::memory_order_relaxed);
  return std::unexpected(errors::Error::io(errors::IoKind::BrokenPipe, "client disconnected"));
}

}  // namespace fenwyn_tts::server
