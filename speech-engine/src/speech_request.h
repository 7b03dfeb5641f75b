// The parts of POST /tts that need no engine: form validation, the voice-location check and
// the temporary file that carries an uploaded recording to the engine.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "form.h"
#include "response.h"

namespace fenwyn_tts::server {

// The refusal of a form that cannot be spoken, in this order: no text (422), blank text, both
// voice fields. Nothing when the form may go on to voice resolution.
std::optional<Response> validate_form(const TtsForm& form);

// A voice_url the service resolves: an http://, https:// or hf:// location, or a predefined
// voice name (exact). Local paths would let a client read the server's files.
bool is_accepted_voice_url(std::string_view voice_url);

// The temporary file suffix of an upload: the extension of the file name's last component,
// when it has one, so that the decoder is guided by it; ".wav" otherwise.
std::string upload_suffix(const std::optional<std::string>& file_name);

// WARNING "Using voice from URL: " with the location fit for the log.
void log_voice_from_url(std::string_view voice_url);

// ERROR "Error in generation: " with the error's chain; returns the one-line text that also
// ends the response body.
std::string log_generation_error(const errors::Error& error);

// An uploaded recording in a new file of the system's temporary directory, named ".tmp", six
// random letters or digits and the suffix. The file is removed when the object goes.
class TempUpload {
 public:
  static errors::Result<TempUpload> create(std::span<const std::uint8_t> bytes,
                                           std::string_view suffix);

  TempUpload(TempUpload&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempUpload& operator=(TempUpload&&) = delete;
  ~TempUpload();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempUpload(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace fenwyn_tts::server
