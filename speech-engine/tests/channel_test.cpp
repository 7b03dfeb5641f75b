/*
 * Exercises the bounded channel that carries body chunks from a producing side to a receiver, and
 * the writer that adapts its sending end to a byte sink. Bytes enter through the writer or the
 * bare sender and leave through a blocking or a polling receive. Destroying either end is itself a
 * signal: a gone sender ends the body once the queue is drained, and a gone receiver makes writes
 * fail and sets the shared disconnected flag. The last test runs a WAV writer over the same path.
 */
#include "channel.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "wav.h"

namespace {

using fenwyn_tts::Unseekable;
using fenwyn_tts::server::body_channel;
using fenwyn_tts::server::BodyChunk;
using fenwyn_tts::server::BodyReceiver;
using fenwyn_tts::server::ChannelWriter;
using fenwyn_tts::server::kBodyChannelCapacity;

static_assert(fenwyn_tts::WavSink<Unseekable<ChannelWriter>>);

// The returned vector owns its bytes, so a temporary such as the result of std::to_string may be
// passed in.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Folds both states of a chunk into one string, so a failed chunk can be compared like data: an
// error "boom" becomes "error: boom".
std::string text_of(const BodyChunk& chunk) {
  if (!chunk) return "error: " + chunk.error().to_string();
  return std::string(chunk->begin(), chunk->end());
}

// Waits until `condition` holds; a broken channel shows up as a test that never ends, which
// CTest's own timeout reports.
template <class F>
void wait_until(F condition) {
  while (!condition()) std::this_thread::yield();
}

TEST(BodyChannel, WritesArriveAsChunksInOrderAndDroppingTheWriterEndsTheBody) {
  auto [sender, receiver] = body_channel();
  std::atomic<bool> disconnected{false};
  {
    // The inner scope matters: the writer owns the sender, and only its destruction lets the
    // receive loop below come to an end.
    ChannelWriter writer(std::move(sender), disconnected);
    ASSERT_TRUE(writer.write_all(bytes("RIFF")));
    ASSERT_TRUE(writer.write_all({}));  // sends nothing
    ASSERT_TRUE(writer.write_all(bytes("data")));
    ASSERT_TRUE(writer.flush());
  }
  std::vector<std::string> received;
  while (auto chunk = receiver.recv()) received.push_back(text_of(*chunk));
  EXPECT_EQ(received, (std::vector<std::string>{"RIFF", "data"}));
  // Once the sender is gone and the queue is drained, polling reports Closed rather than Empty.
  EXPECT_TRUE(std::holds_alternative<BodyReceiver::Closed>(receiver.try_recv()));
  EXPECT_FALSE(disconnected.load());
}

TEST(BodyChannel, AnErrorChunkReachesTheReceiver) {
  auto [sender, receiver] = body_channel();
  ASSERT_TRUE(sender.send(std::unexpected(errors::Error::io(errors::IoKind::Other, "boom"))));
  auto chunk = receiver.try_recv();
  ASSERT_TRUE(std::holds_alternative<BodyChunk>(chunk));
  EXPECT_EQ(text_of(std::get<BodyChunk>(chunk)), "error: boom");
}

TEST(BodyChannel, TheSixtyFifthChunkWaitsForTheReceiver) {
  auto [sender, receiver] = body_channel();
  std::atomic<bool> disconnected{false};
  std::atomic<std::size_t> written{0};
  // The lambda is mutable because the captured sender is moved on into the writer, which therefore
  // dies with the thread.
  std::thread producer([&, sender = std::move(sender)]() mutable {
    ChannelWriter writer(std::move(sender), disconnected);
    // The bound is inclusive, so the loop makes one write more than the channel can hold, numbered
    // 0 to the capacity.
    for (std::size_t i = 0; i <= kBodyChannelCapacity; ++i) {
      ASSERT_TRUE(writer.write_all(bytes(std::to_string(i))));
      written.fetch_add(1);
    }
  });
  wait_until([&] { return written.load() == kBodyChannelCapacity; });
  // The channel is full: the last write cannot have completed.
  EXPECT_EQ(written.load(), kBodyChannelCapacity);
  // Taking one chunk frees the slot the last write waits for. This has to precede the join, which
  // would otherwise never return.
  auto first = receiver.recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(text_of(*first), "0");
  producer.join();
  EXPECT_EQ(written.load(), kBodyChannelCapacity + 1);
  // Chunk "0" is already taken, so the rest count from 1 up to the capacity, leaving next one
  // above it.
  std::size_t next = 1;
  while (auto chunk = receiver.recv()) EXPECT_EQ(text_of(*chunk), std::to_string(next++));
  EXPECT_EQ(next, kBodyChannelCapacity + 1);
}

TEST(BodyChannel, AGoneReceiverFailsTheWriteAsClientDisconnectedAndSetsTheFlag) {
  auto [sender, receiver] = body_channel();
  std::atomic<bool> disconnected{false};
  ChannelWriter writer(std::move(sender), disconnected);
  ASSERT_TRUE(writer.write_all(bytes("queued")));
  { BodyReceiver gone = std::move(receiver); }
  // The receiver was moved into a block-local object that has already died, so the failure comes
  // from its absence.
  const auto failed = writer.write_all(bytes("more"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "client disconnected");
  EXPECT_EQ(failed.error().io_kind(), errors::IoKind::BrokenPipe);
  EXPECT_TRUE(disconnected.load(std::memory_order_relaxed));
  // An empty write still sends nothing and so cannot fail.
  EXPECT_TRUE(writer.write_all({}));
}

TEST(BodyChannel, AWriterBlockedOnAFullChannelIsReleasedWhenTheReceiverGoes) {
  auto [sender, receiver] = body_channel();
  std::atomic<bool> disconnected{false};
  std::atomic<std::size_t> written{0};
  // Written by the producer alone and read here only after the join, so it needs no lock.
  errors::Status last;
  std::thread producer([&, sender = std::move(sender)]() mutable {
    ChannelWriter writer(std::move(sender), disconnected);
    while ((last = writer.write_all(bytes("x")))) written.fetch_add(1);
  });
  wait_until([&] { return written.load() == kBodyChannelCapacity; });
  { BodyReceiver gone = std::move(receiver); }
  // At this point the extra write is either blocked or about to start. Both must end in a failure,
  // or the producer would loop on.
  producer.join();
  // The failed write ends the loop before it is counted.
  EXPECT_EQ(written.load(), kBodyChannelCapacity);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().io_kind(), errors::IoKind::BrokenPipe);
  EXPECT_TRUE(disconnected.load());
}

TEST(BodyChannel, TheWakerFiresOnceWhenAChunkArrivesOrTheSenderCloses) {
  auto [sender, receiver] = body_channel();
  // A plain int is enough, as sender and receiver share this one thread and the callback runs
  // inside the calls below.
  int wakes = 0;
  EXPECT_TRUE(std::holds_alternative<BodyReceiver::Empty>(receiver.try_recv()));
  receiver.notify_when_ready([&] { ++wakes; });
  EXPECT_EQ(wakes, 0);
  ASSERT_TRUE(sender.send(bytes("a")));
  EXPECT_EQ(wakes, 1);
  ASSERT_TRUE(sender.send(bytes("b")));
  EXPECT_EQ(wakes, 1);  // fired once, then forgotten
  // Something is queued: woken at once.
  receiver.notify_when_ready([&] { ++wakes; });
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(text_of(std::get<BodyChunk>(receiver.try_recv())), "a");
  EXPECT_EQ(text_of(std::get<BodyChunk>(receiver.try_recv())), "b");
  // Both chunks are taken, so this registration finds an empty queue and stays pending until the
  // sender closes.
  receiver.notify_when_ready([&] { ++wakes; });
  EXPECT_EQ(wakes, 2);
  { auto closing = std::move(sender); }
  EXPECT_EQ(wakes, 3);
  EXPECT_TRUE(std::holds_alternative<BodyReceiver::Closed>(receiver.try_recv()));
}

TEST(BodyChannel, AsynchronousReceiverDrainsAConcurrentProducer) {
  // With room for only 4 of the 2000 chunks, the run depends on full and empty queues being
  // handled under real concurrency.
  auto [sender, receiver] = body_channel(4);
  constexpr int kChunks = 2000;
  std::thread producer([sender = std::move(sender)]() mutable {
    for (int i = 0; i < kChunks; ++i) ASSERT_TRUE(sender.send(bytes(std::to_string(i))));
  });
  // The receiver's side as an event loop would run it: poll, and when empty sleep until woken.
  int next = 0;
  bool closed = false;
  while (!closed) {
    auto got = receiver.try_recv();
    if (auto* chunk = std::get_if<BodyChunk>(&got)) {
      EXPECT_EQ(text_of(*chunk), std::to_string(next++));
    } else if (std::holds_alternative<BodyReceiver::Closed>(got)) {
      closed = true;
    } else {
      // Each wait needs a fresh flag because a callback fires once. A chunk that lands between the
      // poll and the registration wakes at once, so no wake is lost, and the flag outlives the
      // callback because the scope is left only after it fired.
      std::atomic<bool> woken{false};
      receiver.notify_when_ready([&] { woken.store(true); });
      wait_until([&] { return woken.load(); });
    }
  }
  producer.join();
  EXPECT_EQ(next, kChunks);
}

TEST(BodyChannel, TheWavWriterStreamsThroughTheChannelAndStopsWhenTheClientGoes) {
  auto [sender, receiver] = body_channel();
  std::atomic<bool> disconnected{false};
  auto writer = fenwyn_tts::StreamingWavWriter<Unseekable<ChannelWriter>>::create(
      Unseekable<ChannelWriter>(ChannelWriter(std::move(sender), disconnected)), 24000, false);
  ASSERT_TRUE(writer);
  const std::vector<float> samples(480, 0.5f);
  ASSERT_TRUE(writer->write_pcm(samples));
  // Polling is enough: the header and the samples were sent on this same thread, as two separate
  // chunks.
  auto header = std::get<BodyChunk>(receiver.try_recv());
  ASSERT_TRUE(header);
  ASSERT_EQ(header->size(), 44u);
  EXPECT_EQ(std::string(header->begin(), header->begin() + 4), "RIFF");
  auto pcm = std::get<BodyChunk>(receiver.try_recv());
  ASSERT_TRUE(pcm);
  // Each float sample becomes two bytes, so 480 samples give 960.
  EXPECT_EQ(pcm->size(), samples.size() * 2);

  { BodyReceiver gone = std::move(receiver); }
  const auto failed = writer->write_pcm(samples);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "client disconnected");
  EXPECT_TRUE(disconnected.load());
}

}  // namespace
