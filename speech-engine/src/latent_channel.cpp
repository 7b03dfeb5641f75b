#include "latent_channel.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace fenwyn_tts::generation {

namespace detail {
struct LatentQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<LatentMessage> messages;
  bool sender_open = true;
  bool receiver_open = true;
};
}  // namespace detail

std::pair<LatentSender, LatentReceiver> latent_channel() {
  auto queue = std::make_shared<detail::LatentQueue>();
  return {LatentSender(queue), LatentReceiver(queue)};
}

LatentSender& LatentSender::operator=(LatentSender&& other) noexcept {
  if (this != &other) {
    close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

LatentSender::~LatentSender() { close(); }

bool LatentSender::send(LatentMessage message) {
  if (!queue_) return false;
  {
    std::lock_guard lock(queue_->mutex);
    if (!queue_->receiver_open) return false;
    queue_->messages.push_back(std::move(message));
  }
  queue_->ready.notify_one();
  return true;
}

void LatentSender::close() {
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->sender_open = false;
  }
  queue_->ready.notify_one();
  queue_.reset();
}

LatentReceiver& LatentReceiver::operator=(LatentReceiver&& other) noexcept {
  if (this != &other) {
    close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

LatentReceiver::~LatentReceiver() { close(); }

void LatentReceiver::close() {
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->receiver_open = false;
    // Nobody will read what is left; release the latents now.
    queue_->messages.clear();
  }
  queue_.reset();
}

bool LatentReceiver::recv(LatentMessage& out) {
  if (!queue_) return false;
  std::unique_lock lock(queue_->mutex);
  queue_->ready.wait(lock, [&] { return !queue_->messages.empty() || !queue_->sender_open; });
  if (queue_->messages.empty()) return false;
  out = std::move(queue_->messages.front());
  queue_->messages.pop_front();
  return true;
}

LatentReceiver::Poll LatentReceiver::try_recv(LatentMessage& out) {
  if (!queue_) return Poll::Closed;
  std::lock_guard lock(queue_->mutex);
  if (!queue_->messages.empty()) {
    out = std::move(queue_->messages.front());
    queue_->messages.pop_front();
    return Poll::Message;
  }
  return queue_->sender_open ? Poll::Empty : Poll::Closed;
}

}  // namespace fenwyn_tts::generation
