// POST /tts on the engine side: voice resolution on the blocking pool, then one generation
// thread per request that streams WAV into the response body under the server-wide generation
// lock. The answer (status 200 and its headers) goes out as soon as the voice is resolved.
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app.h"
#include "error_response.h"
#include "form.h"
#include "page.h"
#include "response.h"
#include "service.h"
#include "speech_request.h"
#include "utf8_lossy.h"
#include "wav.h"

namespace fenwyn_tts::server {

// The token budget of each text segment.
inline constexpr std::size_t kSegmentMaxTokens = 50;

template <SpeechModel Model>
using ResolvedVoice = std::expected<typename App<Model>::SharedVoice, Response>;

// Blocking: may download, decode and encode a voice. The refusal is a finished answer.
template <SpeechModel Model>
ResolvedVoice<Model> resolve_voice(App<Model>& app, const std::optional<std::string>& voice_url,
                                   const std::optional<VoiceWav>& voice_wav) {
  using Voice = typename App<Model>::Voice;
  if (!voice_url && !voice_wav) return app.default_voice;

  if (voice_url) {
    if (!is_accepted_voice_url(*voice_url))
      return std::unexpected(http_error("voice_url must start with http://, https://, or hf://"));
    auto voice = app.cached_voice(*voice_url);
    if (!voice) {
      auto state = app.model.get_state_for_audio_prompt(*voice_url, /*truncate=*/false);
      if (!state) return std::unexpected(internal_error(state.error()));
      voice = std::make_shared<const Voice>(std::move(*state));
      app.cache_voice(*voice_url, voice);
    }
    log_voice_from_url(*voice_url);
    return voice;
  }

  // The upload goes through a temporary file, removed whatever the outcome; never cached.
  auto upload = TempUpload::create(voice_wav->bytes, upload_suffix(voice_wav->file_name));
  if (!upload) return std::unexpected(internal_error(upload.error()));
  auto state = app.model.get_state_for_audio_prompt(to_utf8_lossy(upload->path().native()),
                                                    /*truncate=*/true);
  if (!state) return std::unexpected(internal_error(state.error()));
  return std::make_shared<const Voice>(std::move(*state));
}

// The body of one request's generation thread.
template <SpeechModel Model>
void run_generation(App<Model>& app, const typename App<Model>::Voice& voice,
                    const std::string& text, StreamFeed feed) {
  // The request's cancel flag: set by the response's writer once the client is gone.
  std::atomic<bool> disconnected{false};
  std::unique_lock lock(app.generation_lock);

  auto generate = [&]() -> errors::Status {
    using Sink = Unseekable<ChannelWriter>;
    // The header announces UNSEEKABLE_DATA_SIZE and is never corrected: the sink cannot rewind.
    auto writer = TRY(StreamingWavWriter<Sink>::create(
        Sink(ChannelWriter(std::move(feed.chunks), disconnected)),
        static_cast<std::uint32_t>(app.model.sample_rate()), /*seekable=*/false));
    const SamplesCallback callback = [&writer](std::span<const float> samples) {
      return writer.write_pcm(samples);
    };
    TRYV(app.model.generate_audio_stream(voice, text, kSegmentMaxTokens, std::nullopt, disconnected,
                                         callback));
    // The returned sink is dropped at once, which ends the chunks of the body.
    TRYV(std::move(writer).finalize());
    return {};
  };

  errors::Status outcome;
  try {
    outcome = generate();
  } catch (const std::exception& e) {
    outcome = errors::fail("generation failed unexpectedly: {}", e.what());
  } catch (...) {
    outcome = errors::fail("generation failed unexpectedly");
  }

  // A client that went away is no failure of the service.
  if (!outcome && !disconnected.load(std::memory_order_relaxed)) {
    try {
      std::string line = log_generation_error(outcome.error());
      (void)feed.end.send(std::unexpected(errors::Error::io(errors::IoKind::Other, line)));
    } catch (...) {
      // Out of memory for the error item: the body still must not end as if complete.
      (void)feed.end.send(std::unexpected(errors::Error::io(errors::IoKind::OutOfMemory)));
    }
  }
  lock.unlock();
  // `feed.end` goes with the thread: the body ends here.
}

// The handler of POST /tts once its form is read.
template <SpeechModel Model>
void text_to_speech(std::shared_ptr<App<Model>> app, TtsForm form, Runtime& runtime,
                    Respond respond) {
  if (auto refusal = validate_form(form)) return respond(std::move(*refusal));

  const std::uint64_t task_id = runtime.next_task_id();
  runtime.spawn_blocking([app = std::move(app), voice_url = std::move(form.voice_url),
                          voice_wav = std::move(form.voice_wav), text = std::move(*form.text),
                          respond = std::move(respond), &runtime, task_id]() mutable {
    std::optional<Response> answer;
    try {
      auto voice = resolve_voice(*app, voice_url, voice_wav);
      if (!voice) {
        answer = std::move(voice.error());
      } else {
        auto [feed, body] = stream_channel();
        const bool started =
            runtime.spawn_thread([app, voice = std::move(*voice), text = std::move(text),
                                  feed = std::move(feed)]() mutable {
              run_generation(*app, *voice, text, std::move(feed));
            });
        // Without a thread the request is abandoned: no answer, the connection closes.
        if (started) {
          answer.emplace();
          answer->status = 200;
          answer->headers = {{"content-type", "audio/wav"},
                             {"content-disposition", "attachment; filename=generated_speech.wav"}};
          answer->stream.emplace(std::move(body));
        }
      }
    } catch (const std::exception& e) {
      answer = internal_error(TaskFailure{task_id, std::string(e.what())});
    } catch (...) {
      answer = internal_error(TaskFailure{task_id, std::nullopt});
    }
    respond(std::move(answer));
  });
}

// The engine side of the service for one engine type.
template <SpeechModel Model>
class SpeechService final : public Service {
 public:
  explicit SpeechService(std::shared_ptr<App<Model>> app) : app_(std::move(app)) {}

  Response root() const override { return root_response(app_->model.origin().display_path()); }

  void text_to_speech(TtsForm form, Runtime& runtime, Respond respond) override {
    server::text_to_speech(app_, std::move(form), runtime, std::move(respond));
  }

 private:
  std::shared_ptr<App<Model>> app_;
};

}  // namespace fenwyn_tts::server
