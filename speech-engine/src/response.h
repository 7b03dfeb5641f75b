// One answer of the HTTP service, independent of the protocol it travels on: HTTP/1.1 and
// HTTP/2 sessions write the same Response, so both give the same answers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "channel.h"

namespace fenwyn_tts::server {

// Header names are lower case.
using Header = std::pair<std::string, std::string>;

// The sending side of a streamed body: `chunks` carries the body; `end` is dropped once the
// producer is done, after carrying one error item if the body must end abnormally. The error
// travels on its own channel because the chunk sender lives inside the WAV writer, which is
// gone by the time a failed finalisation is known.
struct StreamFeed {
  BodySender chunks;
  BodySender end;
};

// The receiving side: the body of a streamed response.
class StreamBody {
 public:
  struct Pending {};   // nothing now; ask notify_when_ready
  struct Finished {};  // the body is complete
  struct Aborted {};   // the body must end abnormally
  using Next = std::variant<std::vector<std::uint8_t>, Pending, Finished, Aborted>;

  StreamBody(BodyReceiver chunks, BodyReceiver end)
      : chunks_(std::move(chunks)), end_(std::move(end)) {}

  // Never blocks.
  Next try_next();
  // Calls `wake` once, from any thread, when try_next would make progress.
  void notify_when_ready(std::function<void()> wake);

 private:
  BodyReceiver chunks_;
  BodyReceiver end_;
  bool chunks_done_ = false;
};

// A new streamed body with room for `capacity` chunks.
std::pair<StreamFeed, StreamBody> stream_channel(std::size_t capacity = kBodyChannelCapacity);

struct Response {
  unsigned status = 200;
  std::vector<Header> headers;
  // A fixed body, sent with its content length; ignored when `stream` is present.
  std::string body;
  // A body streamed with no length (chunked on HTTP/1.1).
  std::optional<StreamBody> stream;
  // A HEAD request: the headers of the GET answer, content length included, and no body.
  bool omit_body = false;

  // A fixed body with its content type.
  static Response with_body(unsigned status, std::string content_type, std::string body);
  // No body and no content type (404, 405, OPTIONS).
  static Response empty(unsigned status);

  const std::string* header(std::string_view name) const;
};

// Delivers the answer of one request, exactly once, from any thread. Nothing means the request
// is abandoned: the connection closes without an answer.
using Respond = std::move_only_function<void(std::optional<Response>)>;

}  // namespace fenwyn_tts::server
