// A speech engine for the HTTP service's tests: deterministic samples, failures on demand, a
// gate that holds generations until the test releases them, and a record of every call.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "errors/error.h"
#include "speech_model.h"

namespace server_test {

struct TestOrigin {
  std::string path = "fenwyn_tts/config/english.yaml";
  std::string display_path() const { return path; }
};

struct TestVoice {
  // The prompt's source as given, or "upload:" plus the file's bytes when the source named a
  // readable file. Generation records copy it, so a test can tell which voice was used.
  std::string source;
};

struct PromptCall {
  std::string source;
  bool truncate;
  bool file_existed;         // the source named an existing local file at the call
  std::string file_content;  // its bytes
};

struct GenerationCall {
  std::string text;
  std::string voice;
  std::size_t max_tokens;
  bool frames_after_eos_given;
};

enum class GenerationEnd { Completed, Cancelled, CallbackFailed, Failed };

// Shared between the test and the engine the server owns.
struct EngineControl {
  std::mutex mutex;
  std::condition_variable changed;

  std::vector<PromptCall> prompts;
  std::set<std::string> failing_sources;  // voice sources whose state cannot be computed

  std::vector<GenerationCall> generations;  // in the order they started
  std::vector<GenerationEnd> ends;          // in the order they ended
  std::size_t chunks = 3;
  std::size_t samples_per_chunk = 2400;
  bool endless = false;                   // produce chunks until cancelled or refused
  std::optional<std::size_t> fail_after;  // fail after this many chunks
  bool gated = false;                     // each generation waits for release() first
  // Permits not yet used: a release() that comes before its generation is kept, and each gated
  // generation takes one.
  std::size_t releases = 0;

  void release() {
    std::lock_guard lock(mutex);
    ++releases;
    // Gated generations and wait_until() share this condition variable, so waking just one thread
    // could wake the wrong one.
    changed.notify_all();
  }

  // `pred` runs with the mutex held: it may read the fields directly, but calling
  // generation_count() or release() from it would lock the mutex twice. There is no timeout, so a
  // condition that stays false blocks the test.
  template <class Pred>
  void wait_until(Pred pred) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return pred(); });
  }

  std::size_t generation_count() {
    std::lock_guard lock(mutex);
    return generations.size();
  }
};

// The value of sample `i` of a generation: a saw tooth within [-0.5, 0.5).
inline float test_sample(std::size_t i) {
  // The cast to int comes before the subtraction, since an unsigned 0 - 100 would wrap. Sample 0
  // gives -0.5, 100 gives 0, 199 gives 0.495 and 200 starts over at -0.5.
  return static_cast<float>(static_cast<int>(i % 200) - 100) / 200.0f;
}

class TestEngine {
 public:
  explicit TestEngine(std::shared_ptr<EngineControl> control, TestOrigin origin = {})
      : control_(std::move(control)), origin_(std::move(origin)) {}

  errors::Result<TestVoice> get_state_for_audio_prompt(std::string_view source,
                                                       bool truncate) const {
    PromptCall call{std::string(source), truncate, false, {}};
    if (std::ifstream in{std::string(source), std::ios::binary}) {
      std::ostringstream bytes;
      bytes << in.rdbuf();
      call.file_existed = true;
      call.file_content = bytes.str();
    }
    // The call is recorded ahead of the checks below, so refused prompts show up in `prompts` too.
    std::lock_guard lock(control_->mutex);
    control_->prompts.push_back(call);
    control_->changed.notify_all();
    if (control_->failing_sources.count(call.source) ||
        (call.file_existed && call.file_content.empty()))
      return errors::fail("cannot decode {}", call.source);
    if (call.file_existed && call.file_content == "bad audio")
      return std::unexpected(errors::Error("invalid data found when processing input")
                                 .context("cannot decode the voice recording"));
    return TestVoice{call.file_existed ? "upload:" + call.file_content : call.source};
  }

  errors::Status generate_audio_stream(const TestVoice& voice, std::string_view text,
                                       std::size_t max_tokens,
                                       std::optional<std::size_t> frames_after_eos,
                                       const std::atomic<bool>& cancel,
                                       const fenwyn_tts::server::SamplesCallback& callback) const {
    std::size_t chunks, per_chunk;
    bool endless;
    std::optional<std::size_t> fail_after;
    {
      std::unique_lock lock(control_->mutex);
      control_->generations.push_back(
          {std::string(text), voice.source, max_tokens, frames_after_eos.has_value()});
      control_->changed.notify_all();
      if (control_->gated) {
        // The wait gives up the mutex, so other calls can record meanwhile. `cancel` is first read
        // after the gate: a held generation needs a release() even to end as cancelled.
        control_->changed.wait(lock, [&] { return control_->releases > 0; });
        --control_->releases;
      }
      // Copies, so that the loop runs without the mutex and a later change to the settings leaves
      // this generation as it is.
      chunks = control_->chunks;
      per_chunk = control_->samples_per_chunk;
      endless = control_->endless;
      fail_after = control_->fail_after;
    }
    std::size_t next = 0;
    std::vector<float> samples(per_chunk);
    for (std::size_t c = 0; endless || c < chunks; ++c) {
      if (cancel.load(std::memory_order_relaxed)) return end(GenerationEnd::Cancelled, {});
      // With fail_after = 2, chunks 0 and 1 are sent and then the error comes. Without `endless`,
      // a value of `chunks` or more is not reached and the generation completes.
      if (fail_after && c == *fail_after)
        return end(GenerationEnd::Failed,
                   std::unexpected(errors::Error("the decoder produced NaN").context("frame 7")));
      for (auto& s : samples) s = test_sample(next++);
      if (auto sent = callback(samples); !sent) return end(GenerationEnd::CallbackFailed, sent);
    }
    return end(GenerationEnd::Completed, {});
  }

  std::uint32_t sample_rate() const { return 24000; }
  const TestOrigin& origin() const { return origin_; }

 private:
  // Records the end before handing back the status unchanged, so once generate_audio_stream has
  // returned, its entry is in `ends`.
  errors::Status end(GenerationEnd how, errors::Status status) const {
    std::lock_guard lock(control_->mutex);
    control_->ends.push_back(how);
    control_->changed.notify_all();
    return status;
  }

  std::shared_ptr<EngineControl> control_;
  TestOrigin origin_;
};

static_assert(fenwyn_tts::server::SpeechModel<TestEngine>);

}  // namespace server_test
