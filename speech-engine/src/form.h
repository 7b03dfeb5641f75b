// The form of POST /tts: a multipart or URL-encoded body turned into its three fields.
//
// The reader is a pure component: the HTTP service hands it the request's Content-Type and then
// the body piece by piece as it arrives, so a multipart body is parsed while it streams in and a
// refused request is answered as soon as the refusal is known.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fenwyn_tts::server {

// At most this many body bytes are read, for either encoding.
inline constexpr std::size_t kFormBodyLimit = 2'097'152;

struct VoiceWav {
  std::optional<std::string> file_name;  // the part's `filename` parameter, when it has one
  std::vector<std::uint8_t> bytes;       // the uploaded recording, unchanged

  bool operator==(const VoiceWav&) const = default;
};

// Text values are UTF-8 with every invalid sequence replaced by U+FFFD; a later occurrence of a
// field replaces the earlier one.
struct TtsForm {
  std::optional<std::string> text;
  std::optional<std::string> voice_url;
  std::optional<VoiceWav> voice_wav;  // only a multipart form carries it

  bool operator==(const TtsForm&) const = default;
};

// A refused form: answered with `status` (400 for multipart, 422 for URL-encoded) and a JSON
// body whose `detail` member is `detail`.
struct FormError {
  unsigned status;
  std::string detail;

  bool operator==(const FormError&) const = default;
};

class FormReader {
 public:
  // `content_type` is the raw value of the request's Content-Type header, nothing when the
  // request has none. Fails at once when the type admits no form: a multipart type without a
  // usable boundary, or a type that is neither form encoding.
  static std::expected<FormReader, FormError> begin(std::optional<std::string_view> content_type);

  FormReader(FormReader&&) noexcept;
  FormReader& operator=(FormReader&&) noexcept;
  ~FormReader();

  // Takes the next piece of the body. A failure is final: stop reading and answer with it.
  std::expected<void, FormError> feed(std::string_view chunk);

  // True once a multipart body's closing boundary has been read: the form is whole and the
  // rest of the body (an epilogue) is neither needed nor counted against the limit.
  bool complete() const;

  // The body has ended: the form, or why it is refused.
  std::expected<TtsForm, FormError> finish();

  // The body could not be read; `cause` is the transport's error text.
  FormError transport_failed(std::string_view cause) const;

  class Impl;

 private:
  explicit FormReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace fenwyn_tts::server
