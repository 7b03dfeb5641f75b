/*
 * Builds fixed responses and merges the two channels of a streamed body into one sequence of
 * results. The chunk channel is drained until it closes, and only then is the end channel read, so
 * an error sent there surfaces after the queued chunks. The flag chunks_done_ records that switch
 * and also picks the channel on which a waiter is registered.
 */
#include "response.h"

namespace fenwyn_tts::server {

StreamBody::Next StreamBody::try_next() {
  if (!chunks_done_) {
    auto next = chunks_.try_recv();
    if (auto* chunk = std::get_if<BodyChunk>(&next)) {
      if (!*chunk) return Aborted{};
      return std::move(**chunk);
    }
    if (std::holds_alternative<BodyReceiver::Empty>(next)) return Pending{};
    // Neither an item nor Empty means the channel has closed, so later calls go straight to the
    // end channel.
    chunks_done_ = true;
  }
  while (true) {
    auto next = end_.try_recv();
    if (auto* item = std::get_if<BodyChunk>(&next)) {
      if (!*item) return Aborted{};
      continue;  // the end channel carries only errors; anything else means nothing
    }
    if (std::holds_alternative<BodyReceiver::Empty>(next)) return Pending{};
    return Finished{};
  }
}

void StreamBody::notify_when_ready(std::function<void()> wake) {
  if (chunks_done_) {
    end_.notify_when_ready(std::move(wake));
  } else {
    chunks_.notify_when_ready(std::move(wake));
  }
}

std::pair<StreamFeed, StreamBody> stream_channel(std::size_t capacity) {
  auto [chunks_tx, chunks_rx] = body_channel(capacity);
  auto [end_tx, end_rx] = body_channel(1);
  return {StreamFeed{std::move(chunks_tx), std::move(end_tx)},
          StreamBody(std::move(chunks_rx), std::move(end_rx))};
}

Response Response::with_body(unsigned status, std::string content_type, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("content-type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

Response Response::empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

// The first match wins; the pointer leads into `headers`, so adding a header may invalidate it.
const std::string* Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return &v;
  return nullptr;
}

}  // namespace fenwyn_tts::server
