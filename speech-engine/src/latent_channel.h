// The unbounded first-in-first-out channel that carries a segment's latent frames from its
// generating thread (the one sender) to its decoder thread (the one receiver).
//
// A message is an optional tensor: a latent frame, or nothing as the end marker. Either end going
// away closes the channel for the other: a receiver then sees the closed channel after the
// messages already sent, and a sender's send fails, which is how the generating thread learns that
// the decoder has stopped.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "tensor/tensor.h"

namespace fenwyn_tts::generation {

using LatentMessage = std::optional<tensor::Tensor>;

namespace detail {
struct LatentQueue;
}

class LatentSender {
 public:
  LatentSender(LatentSender&&) noexcept = default;
  LatentSender& operator=(LatentSender&&) noexcept;
  ~LatentSender();

  // Queues a message; false when the receiver has gone (the message is dropped).
  bool send(LatentMessage message);
  // Closes the sending side now (the destructor does it otherwise).
  void close();

 private:
  friend std::pair<LatentSender, class LatentReceiver> latent_channel();
  explicit LatentSender(std::shared_ptr<detail::LatentQueue> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<detail::LatentQueue> queue_;
};

class LatentReceiver {
 public:
  LatentReceiver(LatentReceiver&&) noexcept = default;
  LatentReceiver& operator=(LatentReceiver&&) noexcept;
  ~LatentReceiver();

  // Waits for the next message into `out`; false once the channel is closed and drained.
  bool recv(LatentMessage& out);

  enum class Poll { Message, Empty, Closed };
  // The next message if one is waiting, without blocking.
  Poll try_recv(LatentMessage& out);

 private:
  friend std::pair<LatentSender, LatentReceiver> latent_channel();
  explicit LatentReceiver(std::shared_ptr<detail::LatentQueue> queue) : queue_(std::move(queue)) {}
  void close();
  std::shared_ptr<detail::LatentQueue> queue_;
};

// A new channel. Allocates; may throw std::bad_alloc.
std::pair<LatentSender, LatentReceiver> latent_channel();

}  // namespace fenwyn_tts::generation
