// The frame loop and the decoder thread with scripted steps and decoders: the end-of-speech rule,
// the frame cap, cancellation, failing callbacks and decoders, batching and the fade-in.
#include "generation.h"

#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.h"
#include "test_env.h"

namespace fenwyn_tts::generation {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;

constexpr std::size_t kSamplesPerFrame = 4;

// Frame i's latent is the single value i, so decoded samples show which frames arrived.
tensor::Tensor latent(std::size_t i) {
  return *tensor::Tensor::full({1, 1, 1}, static_cast<float>(i));
}

// Decodes each latent into kSamplesPerFrame samples of its value + 1 (never 0, so a faded sample
// shows) and records the batches it was given.
struct RecordingDecoder {
  std::mutex mutex;
  std::vector<std::vector<float>> batches;

  // Gives two nested closures: the outer one makes the decoder and may fail on its own, the inner
  // one decodes a batch. Both hold `this`, so the recorder must outlive the run that uses them.
  MakeDecoder make() {
    return [this]() -> errors::Result<BatchDecoder> {
      return [this](std::span<const tensor::Tensor> latents) -> errors::Result<std::vector<float>> {
        std::vector<float> frames, samples;
        for (const auto& l : latents) {
          // latent() builds tensors with one element, so element 0 is the whole frame.
          const float v = (*l.to_vector())[0];
          frames.push_back(v);
          samples.insert(samples.end(), kSamplesPerFrame, v + 1.0f);
        }
        std::lock_guard lock(mutex);
        batches.push_back(frames);
        return samples;
      };
    };
  }
  // Joins the batches in arrival order, so a test can check which frames came through without
  // depending on how they were grouped.
  std::vector<float> frames() {
    std::lock_guard lock(mutex);
    std::vector<float> all;
    for (const auto& b : batches) all.insert(all.end(), b.begin(), b.end());
    return all;
  }
};

// The bound is exclusive: frames_up_to(3) is {0, 1, 2}, the frames expected after three were sent.
std::vector<float> frames_up_to(std::size_t n) {
  std::vector<float> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back(static_cast<float>(i));
  return v;
}

// A sink that joins the chunks into one vector. Chunk borders are lost and only the number of
// calls tells how many there were. The callback holds `this`, so the object must outlive the run.
struct Collected {
  std::mutex mutex;
  std::vector<float> samples;
  std::size_t calls = 0;
  PcmCallback callback() {
    return [this](std::span<const float> s) -> errors::Status {
      std::lock_guard lock(mutex);
      samples.insert(samples.end(), s.begin(), s.end());
      ++calls;
      return {};
    };
  }
};

// A step that reports end of speech at the listed frames and counts its calls.
struct ScriptedStep {
  // Left empty, the script never reports end of speech and the segment runs to its cap.
  std::set<std::size_t> eos_frames;
  std::size_t calls = 0;
  FrameStep step() {
    return [this](std::size_t i) -> errors::Result<Frame> {
      ++calls;
      return Frame{latent(i), eos_frames.contains(i)};
    };
  }
};

// The third value, 1000, makes one sample count as one millisecond in the "Generated" log line, so
// tests can compare it with a sample count directly.
SegmentPlan plan(std::size_t max_frames, std::size_t frames_after_eos) {
  return SegmentPlan{max_frames, frames_after_eos, 1000, std::chrono::steady_clock::now()};
}

std::vector<std::string> warnings(const std::vector<testing::LoggedRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) {
    if (r.level == logfacade::Level::Warning) out.push_back(r.message);
  }
  return out;
}

// Matches by prefix because the messages go on with measured times that differ from run to run.
// The level is not looked at.
bool logged(const std::vector<testing::LoggedRecord>& records, std::string_view prefix) {
  for (const auto& r : records) {
    if (r.message.starts_with(prefix)) return true;
  }
  return false;
}

// Starts each test from a known state: a log capture that exists, the error variable unset
// whatever the outer environment holds, and no records left from an earlier test. If the assertion
// fails, gtest skips the test body.
class Generation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(LogCapture::get(), nullptr);
    env_.set(kErrorWithoutEosVariable, std::nullopt);
    LogCapture::get()->take();
  }
  hub::testing::ScopedEnv env_;
};

// Detections count from frame 6 on, and the first one that counts fixes the end. With E frames
// after it, the frames from the detecting one up to E in number are sent. The stop is found one
// step later: detection at 6 with E = 3 sends 6, 7 and 8, then computes frame 9 and drops it,
// giving 9 sent and 10 steps. The cap cuts this short, and the warning appears only if no
// detection counted.
TEST_F(Generation, EndOfSpeechRule) {
  const std::string kWithoutEos =
      "Maximum generation length reached without EOS, this very often indicates an error.";
  struct Case {
    const char* what;
    std::set<std::size_t> eos;
    std::size_t max_frames;
    std::size_t after_eos;
    std::size_t sent;
    // One more than `sent` when E ends the segment, because of the dropped frame; equal to it when
    // the cap does.
    std::size_t steps;
    bool warned;
  };
  // The largest E guards against overflow: 6 plus the maximum of size_t wraps round to 5, so a
  // plain sum would put the end before the detection instead of leaving it to the cap.
  const Case cases[] = {
      {"detections in frames 0 to 5 are ignored", {0, 1, 2, 3, 4, 5}, 12, 3, 12, 12, true},
      {"frame 6 with E = 3 sends frames 0 to 8", {6}, 50, 3, 9, 10, false},
      {"later logits no longer matter", {6, 7, 8, 20}, 50, 3, 9, 10, false},
      {"a detection at 5 then one at 7", {5, 7}, 50, 2, 9, 10, false},
      {"E = 0 drops the detecting frame", {7}, 50, 0, 7, 8, false},
      {"E = 1 sends the detecting frame alone", {6}, 50, 1, 7, 8, false},
      {"seen, with the trailing frames cut by the cap: a normal end", {8}, 10, 5, 10, 10, false},
      {"seen at the last frame: a normal end", {9}, 10, 3, 10, 10, false},
      {"a huge E runs to the cap without warning",
       {6},
       20,
       std::numeric_limits<std::size_t>::max(),
       20,
       20,
       false},
      {"no detection at all", {}, 25, 3, 25, 25, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedStep step{c.eos};
    RecordingDecoder decoder;
    Collected out;
    const std::atomic<bool> cancel{false};
    GenerationTimings timings;
    const auto r = run_segment(plan(c.max_frames, c.after_eos), cancel, step.step(), decoder.make(),
                               out.callback(), &timings);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(decoder.frames(), frames_up_to(c.sent));
    EXPECT_EQ(step.calls, c.steps);
    EXPECT_EQ(out.samples.size(), c.sent * kSamplesPerFrame);
    EXPECT_EQ(timings.steps, c.steps);
    EXPECT_EQ(timings.decoded_frames, c.sent);
    // take() also empties the capture, so the next case sees just its own records.
    const auto records = LogCapture::get()->take();
    EXPECT_EQ(warnings(records),
              c.warned ? std::vector<std::string>{kWithoutEos} : std::vector<std::string>{});
    EXPECT_TRUE(logged(records, "Average generation step time: "));
    // With 9 frames sent this expects 9 × 4 = 36 ms. The rest of the message holds a measured time
    // and is not compared.
    EXPECT_TRUE(
        logged(records, fmt::format("Generated: {} ms of audio in ", c.sent * kSamplesPerFrame)));
  }
}

// Just the first logit is compared: {1, -9} passes a threshold of 0.5 and {-9, 1} does not.
// Equality is not enough, an empty list is no detection, and NaN is none either because
// comparisons with it are false.
TEST_F(Generation, EndOfSpeechNeedsALogitStrictlyAboveTheThreshold) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    std::vector<float> logits;
    float threshold;
    bool eos;
  } cases[] = {
      {{-4.0f}, -4.0f, false},      {{-3.999f}, -4.0f, true}, {{-5.0f}, -4.0f, false},
      {{}, -4.0f, false},           {{nan}, -4.0f, false},    {{1.0f, -9.0f}, 0.5f, true},
      {{-9.0f, 1.0f}, 0.5f, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_end_of_speech(c.logits, c.threshold), c.eos)
        << (c.logits.empty() ? 0.0f : c.logits[0]) << " vs " << c.threshold;
  }
}

// The expected values follow ceil(rate × (n / 3 + 2)): for 12.5 and 30 that is 12.5 × 12 = 150,
// and n = 0 still leaves 2 × 12.5 = 25. A tiny product rounds up to one frame, and one too large
// for the result type is an error rather than a wrapped number.
TEST_F(Generation, FrameCap) {
  EXPECT_EQ(*max_frames_for(12.5, 30), 150u);
  EXPECT_EQ(*max_frames_for(12.5, 0), 25u);
  EXPECT_EQ(*max_frames_for(12.5, 1), 30u);  // ceil(12.5 × 2.333…) = ceil(29.17)
  EXPECT_EQ(*max_frames_for(0.001, 0), 1u);
  EXPECT_FALSE(max_frames_for(1e300, 10));
}

// The variable must be the single character "1": spaces are not trimmed, "01" is not read as a
// number and "true" does not count. All other values, and no value, keep the warning.
TEST_F(Generation, WithoutEndOfSpeechIsAnErrorOnlyForExactlyOne) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"1", true},  {"1 ", false}, {" 1", false}, {"true", false},
      {"0", false}, {"", false},   {"01", false}, {std::nullopt, false},
  };
  for (const auto& [value, error] : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    hub::testing::ScopedEnv env;
    env.set(kErrorWithoutEosVariable, value);
    // With no detection scripted, all 8 frames are produced and the cap ends the segment, which is
    // the situation the variable decides about.
    ScriptedStep step;
    RecordingDecoder decoder;
    Collected out;
    const std::atomic<bool> cancel{false};
    const auto r = run_segment(plan(8, 2), cancel, step.step(), decoder.make(), out.callback());
    const auto records = LogCapture::get()->take();
    // Whatever the outcome, the frames sent were decoded and the thread joined.
    EXPECT_EQ(decoder.frames(), frames_up_to(8));
    // The error takes the place of the warning and of both statistics lines, so none of them may
    // be logged.
    if (error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), "Generation reached maximum length without EOS!");
      EXPECT_TRUE(warnings(records).empty());
      EXPECT_FALSE(logged(records, "Average generation step time"));
      EXPECT_FALSE(logged(records, "Generated: "));
    } else {
      EXPECT_TRUE(r);
      EXPECT_EQ(warnings(records).size(), 1u);
    }
  }
  // With end of speech seen, even "1" lets a capped segment end normally.
  hub::testing::ScopedEnv env;
  env.set(kErrorWithoutEosVariable, "1");
  ScriptedStep step{{7}};
  RecordingDecoder decoder;
  Collected out;
  const std::atomic<bool> cancel{false};
  // Detection at 7 with E = 4 asks for frames 7 to 10, but the cap of 9 stops after frame 8. The
  // detection was seen, so the result is still a success.
  EXPECT_TRUE(run_segment(plan(9, 4), cancel, step.step(), decoder.make(), out.callback()));
}

// Cancelling is a success, not an error, and gives no warning about missing end of speech. The
// statistics line depends on whether a step ran: none with the flag set beforehand, one when it is
// set midway.
TEST_F(Generation, CancellationBeforeAndDuring) {
  {
    SCOPED_TRACE("before");
    ScriptedStep step;
    RecordingDecoder decoder;
    Collected out;
    const std::atomic<bool> cancel{true};
    EXPECT_TRUE(run_segment(plan(10, 2), cancel, step.step(), decoder.make(), out.callback()));
    EXPECT_EQ(step.calls, 0u);
    EXPECT_EQ(out.calls, 0u);
    const auto records = LogCapture::get()->take();
    EXPECT_TRUE(warnings(records).empty());
    EXPECT_FALSE(logged(records, "Average generation step time"));
  }
  {
    SCOPED_TRACE("during");
    std::atomic<bool> cancel{false};
    std::size_t calls = 0;
    const FrameStep step = [&](std::size_t i) -> errors::Result<Frame> {
      ++calls;
      // Set from inside step 3, whose frame is still sent. The flag is noticed before step 4,
      // hence 4 calls and frames 0 to 3.
      if (i == 3) cancel.store(true);
      return Frame{latent(i), false};
    };
    RecordingDecoder decoder;
    Collected out;
    EXPECT_TRUE(run_segment(plan(10, 2), cancel, step, decoder.make(), out.callback()));
    EXPECT_EQ(calls, 4u);
    // What was sent before the flag is still decoded and delivered.
    EXPECT_EQ(decoder.frames(), frames_up_to(4));
    EXPECT_EQ(out.samples.size(), 4 * kSamplesPerFrame);
    const auto records = LogCapture::get()->take();
    EXPECT_TRUE(warnings(records).empty());
    EXPECT_TRUE(logged(records, "Average generation step time"));
  }
}

TEST_F(Generation, AFailingCallbackEndsTheSegmentWithItsError) {
  // Atomic because the callback runs on the decoder thread while the counter belongs to the test's
  // thread.
  std::atomic<std::size_t> callback_calls{0};
  const PcmCallback failing = [&](std::span<const float>) -> errors::Status {
    ++callback_calls;
    return errors::fail(errors::Error::io(errors::IoKind::BrokenPipe, "client disconnected"));
  };
  ScriptedStep step;
  RecordingDecoder decoder;
  const std::atomic<bool> cancel{false};
  // Large enough that the step loop is still running when the callback fails, so an early exit can
  // be told from reaching the cap.
  const std::size_t cap = 100000;
  const auto r = run_segment(plan(cap, 2), cancel, step.step(), decoder.make(), failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "client disconnected");
  // The error must arrive with its kind as well as its text, so a caller can tell a broken pipe
  // from other failures.
  EXPECT_EQ(r.error().io_kind(), errors::IoKind::BrokenPipe);
  EXPECT_EQ(callback_calls.load(), 1u);
  // The loop left once it found the decoder gone, long before the cap.
  EXPECT_LT(step.calls, cap);
  EXPECT_TRUE(warnings(LogCapture::get()->take()).empty());
}

// Runs decode_latents on the test's own thread with three frames already queued. The first batch
// is a single frame, so the callback fails once and the other two are never delivered. The
// receiver was moved into the call and is gone when it returns, which is why the last send reports
// false.
TEST_F(Generation, TheDecoderStopsAtTheFailingCallbackAndClosesTheChannel) {
  auto [sender, receiver] = latent_channel();
  for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(sender.send(latent(i)));
  std::size_t calls = 0;
  RecordingDecoder decoder;
  const auto r = decode_latents(
      std::move(receiver), decoder.make(),
      [&](std::span<const float>) -> errors::Status {
        ++calls;
        return errors::fail("sink full");
      },
      0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "sink full");
  EXPECT_EQ(calls, 1u);
  EXPECT_FALSE(sender.send(latent(3)));
}

// An exception must not leave the decoder thread's function, since that would end the process
// through std::terminate. It comes back as a fixed error message without the exception's own text,
// whether it was thrown while making the decoder, in the decoder or in the callback.
TEST_F(Generation, ADecoderThatThrowsPanics) {
  struct Case {
    const char* what;
    MakeDecoder make;
    PcmCallback callback;
  };
  Collected ok;
  RecordingDecoder fine;
  // Takes a value of whatever type and throws a copy of it. The int 42 covers exceptions not
  // derived from std::exception, which a handler for that class alone would miss. The return types
  // are spelled out because a body that just throws would otherwise be deduced as void.
  const auto throwing_decoder = [](auto thrown) -> MakeDecoder {
    return [thrown]() -> errors::Result<BatchDecoder> {
      return [thrown](std::span<const tensor::Tensor>) -> errors::Result<std::vector<float>> {
        throw thrown;
      };
    };
  };
  const Case cases[] = {
      {"std::exception from the decoder", throwing_decoder(std::runtime_error("boom")),
       ok.callback()},
      {"a non-standard exception from the decoder", throwing_decoder(42), ok.callback()},
      {"an exception while making the decoder",
       []() -> errors::Result<BatchDecoder> { throw std::bad_alloc(); }, ok.callback()},
      {"an exception from the callback", fine.make(),
       [](std::span<const float>) -> errors::Status { throw std::logic_error("callback"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedStep step;
    const std::atomic<bool> cancel{false};
    const auto r = run_segment(plan(100000, 2), cancel, step.step(), c.make, c.callback);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "the decoder panicked");
    EXPECT_LT(step.calls, 100000u);
  }
  // Drops whatever these runs logged, as the records are not checked here.
  LogCapture::get()->take();
}

// When both sides fail, the step's error is the one reported. A decoder's error comes through when
// the loop has none of its own.
TEST_F(Generation, OutcomePrecedence) {
  const std::atomic<bool> cancel{false};
  {
    SCOPED_TRACE("the loop's error wins over the decoder's");
    const FrameStep failing_step = [](std::size_t i) -> errors::Result<Frame> {
      if (i == 2) return errors::fail("tensor shapes disagree");
      return Frame{latent(i), false};
    };
    const MakeDecoder failing_decoder = []() -> errors::Result<BatchDecoder> {
      return [](std::span<const tensor::Tensor>) -> errors::Result<std::vector<float>> {
        return errors::fail("codec failed");
      };
    };
    Collected out;
    const auto r = run_segment(plan(10, 2), cancel, failing_step, failing_decoder, out.callback());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "tensor shapes disagree");
    EXPECT_FALSE(logged(LogCapture::get()->take(), "Average generation step time"));
  }
  {
    SCOPED_TRACE("the decoder's own error");
    ScriptedStep step;
    // Fails before there is a decoder at all, so the callback is never reached.
    const MakeDecoder no_state = []() -> errors::Result<BatchDecoder> {
      return errors::fail("cannot allocate the codec state");
    };
    Collected out;
    const auto r = run_segment(plan(1000, 2), cancel, step.step(), no_state, out.callback());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "cannot allocate the codec state");
    EXPECT_EQ(out.calls, 0u);
    LogCapture::get()->take();
  }
}

TEST_F(Generation, BatchesHaveFixedSizesWhateverTheTiming) {
  // Sizes go 1, 2, 4, 4: these use up 11 of the 12 frames and the last one forms a short batch.
  // The decoder waits for a batch to fill instead of taking what happens to be queued, so both
  // runs below must give this same split.
  const std::vector<std::vector<float>> expected = {{0}, {1, 2}, {3, 4, 5, 6}, {7, 8, 9, 10}, {11}};
  {
    SCOPED_TRACE("everything waiting before the decoder starts");
    auto [sender, receiver] = latent_channel();
    for (std::size_t i = 0; i < 12; ++i) ASSERT_TRUE(sender.send(latent(i)));
    // An empty optional is the end marker. It stops the decoder even though the channel stays
    // open.
    ASSERT_TRUE(sender.send(std::nullopt));
    ASSERT_TRUE(sender.send(latent(99)));  // after the end marker: never decoded
    RecordingDecoder decoder;
    Collected out;
    GenerationTimings timings;
    const auto r = decode_latents(std::move(receiver), decoder.make(), out.callback(), 0, &timings);
    ASSERT_TRUE(r);
    // The result counts samples, not frames: 12 × 4 = 48.
    EXPECT_EQ(*r, 12 * kSamplesPerFrame);
    EXPECT_EQ(decoder.batches, expected);
    EXPECT_EQ(out.calls, 5u);
    EXPECT_EQ(timings.decoded_frames, 12u);
    EXPECT_EQ(timings.decoder_calls, 5u);
    EXPECT_EQ(timings.largest_batch, 4u);
  }
  {
    SCOPED_TRACE("frames arriving one by one");
    auto [sender, receiver] = latent_channel();
    RecordingDecoder decoder;
    Collected out;
    // The receiver moves into the thread's closure, which is mutable so that it can be moved on
    // into decode_latents.
    std::thread thread([&, rx = std::move(receiver)]() mutable {
      EXPECT_TRUE(decode_latents(std::move(rx), decoder.make(), out.callback(), 0));
    });
    for (std::size_t i = 0; i < 12; ++i) {
      ASSERT_TRUE(sender.send(latent(i)));
      // Gives the decoder a chance to run with a nearly empty queue, where a greedy decoder would
      // make smaller batches.
      std::this_thread::yield();
    }
    // Here closing the channel ends the stream in place of the marker, and frame 11 must still
    // come out.
    sender.close();
    thread.join();
    EXPECT_EQ(decoder.batches, expected);
  }
  // The argument is the index of the batch, counted from 0. The size doubles up to the cap; index
  // 1000 checks that it stays there, as doubling that often would overflow.
  EXPECT_EQ(decode_batch_size(0), 1u);
  EXPECT_EQ(decode_batch_size(1), 2u);
  EXPECT_EQ(decode_batch_size(2), kLargestDecodeBatch);
  EXPECT_EQ(decode_batch_size(1000), kLargestDecodeBatch);
}

TEST_F(Generation, AClosedChannelEndsTheDecoderAfterWhatWasSent) {
  // Closed in the middle of the second batch: what was sent is still decoded.
  auto [sender, receiver] = latent_channel();
  ASSERT_TRUE(sender.send(latent(0)));
  ASSERT_TRUE(sender.send(latent(1)));
  sender.close();
  RecordingDecoder decoder;
  Collected out;
  // The second batch wants two frames and gets one before the close. That frame is decoded alone,
  // and the closed channel is a success, not an error.
  const auto r = decode_latents(std::move(receiver), decoder.make(), out.callback(), 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 2 * kSamplesPerFrame);
  EXPECT_EQ(decoder.batches, (std::vector<std::vector<float>>{{0}, {1}}));
}

// The fade length of 6 is longer than the first chunk of 4 samples, which shows whether the fade
// would spill into the next chunk.
TEST_F(Generation, OnlyTheFirstChunkFadesIn) {
  auto [sender, receiver] = latent_channel();
  RecordingDecoder decoder;
  Collected out;
  std::vector<std::vector<float>> chunks;
  std::mutex m;
  std::condition_variable cv;
  // Runs on the decoder thread, so `chunks` is guarded by `m`, and each stored chunk wakes the
  // waiting test.
  const PcmCallback callback = [&](std::span<const float> s) -> errors::Status {
    std::lock_guard lock(m);
    chunks.emplace_back(s.begin(), s.end());
    cv.notify_all();
    return {};
  };
  // Two chunks: sent one at a time, each waited for, so they cannot merge into one batch.
  std::thread thread([&, rx = std::move(receiver)]() mutable {
    EXPECT_TRUE(decode_latents(std::move(rx), decoder.make(), callback, 6));
  });
  ASSERT_TRUE(sender.send(latent(1)));
  {
    std::unique_lock lock(m);
    // The predicate covers a callback that ran before the wait began, as well as spurious wakeups.
    cv.wait(lock, [&] { return chunks.size() == 1; });
  }
  ASSERT_TRUE(sender.send(latent(1)));
  // The second batch would wait for two frames; the end marker makes it go out with one.
  sender.send(std::nullopt);
  thread.join();
  // After the join nothing else touches `chunks`, so it is read without the lock.
  ASSERT_EQ(chunks.size(), 2u);
  // Value 2 everywhere; the first 4 samples of the first chunk scaled by j / 5.
  EXPECT_THAT(chunks[0], ElementsAre(0.0f, 2.0f * 1 / 5, 2.0f * 2 / 5, 2.0f * 3 / 5));
  // The gains left over, 4/5 and 5/5, are not carried into this chunk.
  EXPECT_THAT(chunks[1], ElementsAre(2.0f, 2.0f, 2.0f, 2.0f));
}

// Sample j is scaled by j / (fade - 1), so a fade of 3 gives 0, 0.5, 1. A fade longer than the
// data is cut off: 5 over 2 samples gives 0 and 1/4. A fade of 1 would divide by zero and instead
// silences the first sample, and 0 changes nothing.
TEST_F(Generation, FadeIn) {
  const auto faded = [](std::size_t n, std::size_t fade) {
    std::vector<float> s(n, 1.0f);
    fade_in(s, fade);
    return s;
  };
  EXPECT_THAT(faded(5, 3), ElementsAre(0.0f, 0.5f, 1.0f, 1.0f, 1.0f));
  EXPECT_THAT(faded(2, 5), ElementsAre(0.0f, 0.25f));
  EXPECT_THAT(faded(3, 1), ElementsAre(0.0f, 1.0f, 1.0f));
  EXPECT_THAT(faded(3, 0), ElementsAre(1.0f, 1.0f, 1.0f));
  EXPECT_THAT(faded(0, 4), ElementsAre());
  // 120 samples at 24000 per second are 5 ms. The last faded sample, 119, already has full gain.
  EXPECT_EQ(fade_length(24000), 120u);
  const auto f = faded(200, fade_length(24000));
  EXPECT_EQ(f[0], 0.0f);
  EXPECT_EQ(f[119], 1.0f);
  EXPECT_FLOAT_EQ(f[60], 60.0f / 119.0f);
}

}  // namespace
}  // namespace fenwyn_tts::generation
