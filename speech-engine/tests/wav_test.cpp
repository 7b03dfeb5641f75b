/*
 * Checks WAV output from the header bytes and sample conversion up to whole streams written to
 * files, pipes and redirected standard output. Most writer tests hand a fake sink to
 * StreamingWavWriter and keep a shared journal, which still shows the writes, flushes and rewinds
 * after the writer has consumed the sink. The order under test is create(), which writes a header
 * at once, then write_pcm() for each chunk, then finalize(), which adds 0.2 s of silence and
 * patches the sizes where the sink can rewind. Standard output is tested through a helper process,
 * since a test can't give its own away.
 */
#include "wav.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_program.h"
#include "test_env.h"

namespace fenwyn_tts {
namespace {

namespace fs = std::filesystem;
using hub::testing::ScopedEnv;
using hub::testing::TempDir;

// The top byte is widened to unsigned before its shift, so sizes above 2^31, such as the capped 4
// 294 967 295, come out positive.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24;
}

std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What a fake sink saw: every write_all in order, flushes and rewinds, and the resulting image of
// a seekable file.
struct Journal {
  std::vector<std::vector<std::uint8_t>> writes;
  // Writes land at `position` and may overwrite, as in a real file, so after a rewind the patched
  // header replaces the first one here while `writes` keeps both.
  std::vector<std::uint8_t> image;
  std::size_t position = 0;
  int flushes = 0;
  int rewinds = 0;
  bool can_rewind = true;
  // Counted from 0, and the header written by create() is write 0. With -1 no write fails.
  int fail_at_write = -1;  // the index of the write_all that fails
};

struct FakeSink {
  std::shared_ptr<Journal> j;

  errors::Status write_all(Bytes bytes) {
    // The size of `writes` is the index of the write now arriving. The failure fires once and
    // clears itself, and the refused bytes reach neither `writes` nor the image.
    if (static_cast<int>(j->writes.size()) == j->fail_at_write) {
      j->fail_at_write = -1;
      return std::unexpected(errors::Error::io(errors::IoKind::BrokenPipe, "client disconnected"));
    }
    j->writes.emplace_back(bytes.begin(), bytes.end());
    // Grows the image but never shrinks it, so rewriting 44 header bytes at the start leaves the
    // audio behind them intact.
    if (j->image.size() < j->position + bytes.size()) j->image.resize(j->position + bytes.size());
    std::copy(bytes.begin(), bytes.end(), j->image.begin() + j->position);
    j->position += bytes.size();
    return {};
  }
  errors::Status flush() {
    ++j->flushes;
    return {};
  }
  // The attempt is counted even when it is refused, which lets a test tell a refused rewind from
  // one that was never tried.
  bool rewind() {
    ++j->rewinds;
    if (!j->can_rewind) return false;
    j->position = 0;
    return true;
  }
};

// A plain byte sink, for Unseekable.
struct FakeByteSink {
  std::shared_ptr<Journal> j;
  // Each call goes through a temporary FakeSink, which works because all state lives in the shared
  // journal. There is no rewind here: Unseekable has to supply it.
  errors::Status write_all(Bytes bytes) { return FakeSink{j}.write_all(bytes); }
  errors::Status flush() { return FakeSink{j}.flush(); }
};

std::size_t total_bytes(const Journal& j) {
  std::size_t n = 0;
  for (const auto& w : j.writes) n += w.size();
  return n;
}

TEST(WavHeader, Layout) {
  const auto h = wav_header(24000, 105600);
  const std::vector<std::uint8_t> expected = {
      'R',  'I',  'F',  'F',  0xA4, 0x9C, 0x01, 0x00,               // 105 636
      'W',  'A',  'V',  'E',  'f',  'm',  't',  ' ',  16, 0, 0, 0,  // format chunk size
      1,    0,    1,    0,                                          // integer PCM, one channel
      0xC0, 0x5D, 0x00, 0x00,                                       // 24 000 Hz
      0x80, 0xBB, 0x00, 0x00,                                       // 48 000 bytes per second
      2,    0,    16,   0,                                          // block align, bits per sample
      'd',  'a',  't',  'a',  0x80, 0x9C, 0x01, 0x00,               // 105 600
  };
  EXPECT_EQ(std::vector<std::uint8_t>(h.begin(), h.end()), expected);
}

// The RIFF size is the data size plus 36 and must fit 32 bits, so data is capped at 4 294 967 295
// - 36 = 4 294 967 259. The cases sit on that limit and one above it.
TEST(WavHeader, SizesAreCapped) {
  struct Case {
    std::uint64_t asked, data, riff;
  };
  for (const Case& c : {Case{0, 0, 36}, Case{UNSEEKABLE_DATA_SIZE, 2'000'000'000, 2'000'000'036},
                        Case{4'294'967'259, 4'294'967'259, 4'294'967'295},
                        Case{4'294'967'260, 4'294'967'259, 4'294'967'295},
                        Case{UINT64_MAX, 4'294'967'259, 4'294'967'295}}) {
    const auto h = wav_header(24000, c.asked);
    const std::vector<std::uint8_t> b(h.begin(), h.end());
    EXPECT_EQ(u32_at(b, 40), c.data) << c.asked;
    EXPECT_EQ(u32_at(b, 4), c.riff) << c.asked;
  }
}

// Samples are clamped to ±1, scaled by 32767 and cut toward zero: 0.5 gives 16383.5 and so 16383,
// and -3.1e-5 gives about -1.016 and so -1. The lowest result is -32767, not -32768. NaN becomes
// 0.
TEST(WavPcm, SampleConversion) {
  struct Case {
    float in;
    std::int16_t out;
  };
  const Case cases[] = {{1.5f, 32767},       {-1.5f, -32767}, {0.5f, 16383},  {-0.5f, -16383},
                        {0.99999f, 32766},   {NAN, 0},        {-NAN, 0},      {1.0f, 32767},
                        {-1.0f, -32767},     {0.0f, 0},       {-0.0f, 0},     {INFINITY, 32767},
                        {-INFINITY, -32767}, {1e-6f, 0},      {-3.1e-5f, -1}, {0.25f, 8191}};
  constexpr std::size_t count = std::size(cases);
  // Every case in every lane of the eight-sample steps and in the scalar tail.
  for (std::size_t shift = 0; shift < 8; ++shift) {
    // The leading zeros move the cases along by `shift` places, so a case meets different
    // positions within a step of eight.
    std::vector<float> in(shift, 0.0f);
    for (const Case& c : cases) in.push_back(c.in);
    std::vector<std::uint8_t> out = {0xAA};  // appends after what is there
    append_pcm16(in, out);
    ASSERT_EQ(out.size(), 1 + 2 * in.size());
    EXPECT_EQ(out[0], 0xAA);
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t i = shift + k;
      // Rejoins the low and high byte, then narrows to 16 bits so that the sign comes back. The
      // leading 1 in each index skips the 0xAA marker.
      const auto v = static_cast<std::int16_t>(out[1 + 2 * i] | out[2 + 2 * i] << 8);
      EXPECT_EQ(v, cases[k].out) << "sample " << cases[k].in << " at " << i;
    }
  }
}

// 25 chunks of 1920 samples make 96 000 bytes, and the silence adds 4800 samples or 9600 bytes.
// The header starts with a data size of 0 and ends with 105 600, silence included.
TEST(WavWriter, SeekableFileGetsTrueSizes) {
  auto j = std::make_shared<Journal>();
  auto w = StreamingWavWriter<FakeSink>::create(FakeSink{j}, 24000, true);
  ASSERT_TRUE(w);
  ASSERT_EQ(j->writes.size(), 1u);
  EXPECT_EQ(u32_at(j->writes[0], 40), 0u);
  EXPECT_EQ(u32_at(j->writes[0], 4), 36u);
  const std::vector<float> chunk(1920, 0.5f);
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(w->write_pcm(chunk));
  auto sink = std::move(*w).finalize();
  ASSERT_TRUE(sink);
  EXPECT_EQ(j->image.size(), 44u + 96000 + 9600);
  EXPECT_EQ(u32_at(j->image, 40), 105600u);
  EXPECT_EQ(u32_at(j->image, 4), 105636u);
  EXPECT_EQ(j->rewinds, 1);
  // The trailing silence is zeros, right after the audio.
  EXPECT_EQ(j->image[44 + 96000 - 1], 0x3F);
  EXPECT_TRUE(
      std::all_of(j->image.begin() + 44 + 96000, j->image.end(), [](auto b) { return b == 0; }));
}

// Without a way back to the header, its sizes must be plausible from the start, so a large fixed
// size is written instead of 0 and stays there after finalize().
TEST(WavWriter, UnseekableKeepsThePlaceholder) {
  auto j = std::make_shared<Journal>();
  auto w = StreamingWavWriter<Unseekable<FakeByteSink>>::create(
      Unseekable<FakeByteSink>(FakeByteSink{j}), 24000, false);
  ASSERT_TRUE(w);
  const std::vector<float> chunk(1920, 0.5f);
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(w->write_pcm(chunk));
  ASSERT_TRUE(std::move(*w).finalize());
  EXPECT_EQ(j->image.size(), 44u + 96000 + 9600);
  EXPECT_EQ(u32_at(j->image, 40), 2'000'000'000u);
  EXPECT_EQ(u32_at(j->image, 4), 2'000'000'036u);
  // Header, 25 chunks, the silence: nothing written twice.
  EXPECT_EQ(j->writes.size(), 27u);
}

// A refused rewind is not an error: finalize() succeeds and the first header keeps its size of 0.
// The image size shows that no second header was appended after the silence.
TEST(WavWriter, SeekableSinkThatCannotRewindKeepsItsHeader) {
  auto j = std::make_shared<Journal>();
  j->can_rewind = false;
  auto w = StreamingWavWriter<FakeSink>::create(FakeSink{j}, 24000, true);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->write_pcm(std::vector<float>(100, 0.1f)));
  ASSERT_TRUE(std::move(*w).finalize());
  EXPECT_EQ(j->rewinds, 1);
  EXPECT_EQ(u32_at(j->image, 40), 0u);
  EXPECT_EQ(j->image.size(), 44u + 200 + 9600);
}

// The whole text has to be a number. Trailing characters as in "1e" or a leading space give 0,
// while a leading plus sign is accepted and a value too large for a double becomes infinity.
TEST(WavWriter, FirstChunkLengthParsing) {
  struct Case {
    const char* value;
    double seconds;
  };
  for (const Case& c :
       {Case{nullptr, 0}, Case{"", 0}, Case{"abc", 0}, Case{"0.5", 0.5}, Case{"+0.5", 0.5},
        Case{"-1", -1}, Case{"1e", 0}, Case{" 1", 0}, Case{"2.", 2}, Case{".25", 0.25},
        Case{"1e400", INFINITY}, Case{"inf", INFINITY}, Case{"\xff", 0}}) {
    ScopedEnv env("FIRST_CHUNK_LENGTH_SECONDS", c.value);
    EXPECT_EQ(first_chunk_length_seconds(), c.seconds) << (c.value ? c.value : "(unset)");
  }
  ScopedEnv env("FIRST_CHUNK_LENGTH_SECONDS", "nan");
  // NaN differs from itself, so EXPECT_EQ in the loop above could not check it.
  EXPECT_TRUE(std::isnan(first_chunk_length_seconds()));
}

// Seconds become whole samples, then 2 bytes each: 0.0001 s is 2.4 samples, cut to 2, so 4 bytes,
// and 0.00004 s is 0.96 samples, so none. Negative and NaN lengths give 0, and results too large
// for 64 bits saturate.
TEST(WavWriter, FirstChunkThreshold) {
  struct Case {
    double seconds;
    std::uint32_t rate;
    std::uint64_t bytes;
  };
  for (const Case& c : {Case{0, 24000, 0}, Case{0.5, 24000, 24000}, Case{-1, 24000, 0},
                        Case{NAN, 24000, 0}, Case{0.00004, 24000, 0}, Case{0.0001, 24000, 4},
                        Case{INFINITY, 24000, UINT64_MAX}, Case{1e300, 24000, UINT64_MAX}}) {
    EXPECT_EQ(first_chunk_threshold_bytes(c.seconds, c.rate), c.bytes) << c.seconds;
  }
}

// With a threshold of 24 000 bytes, two chunks (19 200 bytes) are held and the third brings 28
// 800, which releases them all. An unusable, negative or unset length holds nothing back.
TEST(WavWriter, HeadStartHoldsBackTheFirstWrite) {
  struct Case {
    const char* value;
    std::vector<std::size_t> sink_bytes_after_each_chunk;  // PCM bytes in the sink
  };
  // Chunks of 4800 samples (9600 bytes); 0.5 s at 24000 Hz is 24000 bytes.
  for (const Case& c :
       {Case{"0.5", {0, 0, 28800, 38400}}, Case{"abc", {9600, 19200, 28800, 38400}},
        Case{"-1", {9600, 19200, 28800, 38400}}, Case{nullptr, {9600, 19200, 28800, 38400}}}) {
    // Set before create() and kept until the iteration ends, so the writer sees the same value
    // throughout.
    ScopedEnv env("FIRST_CHUNK_LENGTH_SECONDS", c.value);
    auto j = std::make_shared<Journal>();
    auto w = StreamingWavWriter<FakeSink>::create(FakeSink{j}, 24000, true);
    ASSERT_TRUE(w);
    const std::vector<float> chunk(4800, 0.1f);
    for (std::size_t i = 0; i < c.sink_bytes_after_each_chunk.size(); ++i) {
      ASSERT_TRUE(w->write_pcm(chunk));
      EXPECT_EQ(total_bytes(*j) - 44, c.sink_bytes_after_each_chunk[i])
          << (c.value ? c.value : "(unset)") << " chunk " << i;
      // data_bytes counts what has reached the sink and leaves out audio still held back.
      EXPECT_EQ(w->data_bytes, c.sink_bytes_after_each_chunk[i]);
    }
    if (c.value && std::string(c.value) == "0.5") {
      // The held-back audio went out as one write, later chunks one by one.
      ASSERT_EQ(j->writes.size(), 3u);
      EXPECT_EQ(j->writes[1].size(), 28800u);
      EXPECT_EQ(j->writes[2].size(), 9600u);
    }
  }
}

// Ten seconds need 480 000 bytes and the stream has just 3000, so the threshold is never reached.
// finalize() must send the held audio ahead of the silence, and the patched size is 3000 + 9600 =
// 12 600.
TEST(WavWriter, StreamShorterThanTheHeadStartIsWrittenByFinalize) {
  ScopedEnv env("FIRST_CHUNK_LENGTH_SECONDS", "10");
  auto j = std::make_shared<Journal>();
  auto w = StreamingWavWriter<FakeSink>::create(FakeSink{j}, 24000, true);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->write_pcm(std::vector<float>(1000, 0.5f)));
  ASSERT_TRUE(w->write_pcm(std::vector<float>(500, 0.5f)));
  EXPECT_EQ(j->writes.size(), 1u);
  ASSERT_TRUE(std::move(*w).finalize());
  // Header, buffered audio, silence, patched header.
  ASSERT_EQ(j->writes.size(), 4u);
  EXPECT_EQ(j->writes[1].size(), 3000u);
  EXPECT_EQ(j->writes[2].size(), 9600u);
  EXPECT_EQ(u32_at(j->image, 40), 12600u);
}

TEST(WavWriter, DataTotalBeyondTheCapIsCappedInTheHeader) {
  auto j = std::make_shared<Journal>();
  // Building the writer directly lets the count start near the limit without writing gigabytes.
  // The silence lifts it to 4 294 969 600, past the cap. As create() is bypassed, the first header
  // has to be written by hand.
  StreamingWavWriter<FakeSink> w{std::nullopt, FakeSink{j}, 4'294'960'000, 24000, true};
  ASSERT_TRUE(w.write_header(0));
  ASSERT_TRUE(std::move(w).finalize());
  EXPECT_EQ(u32_at(j->image, 40), 4'294'967'259u);
  EXPECT_EQ(u32_at(j->image, 4), 4'294'967'295u);
}

TEST(WavWriter, EmptyChunkWritesNoBytes) {
  auto j = std::make_shared<Journal>();
  auto w = StreamingWavWriter<FakeSink>::create(FakeSink{j}, 24000, true);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->write_pcm({}));
  ASSERT_TRUE(w->write_pcm({}));
  EXPECT_EQ(total_bytes(*j), 44u);
  EXPECT_EQ(w->data_bytes, 0u);
}

// For a failing write 1 the error comes from write_pcm(), for 2 and 3 from finalize(). Both must
// pass on the sink's text and io_kind without wrapping them.
TEST(WavWriter, SinkErrorsComeBackUnchanged) {
  for (int failing_write : {1, 2, 3}) {  // a chunk, the silence, the patched header
    auto j = std::make_shared<Journal>();
    auto w = StreamingWavWriter<FakeSink>::create(FakeSink{j}, 24000, true);
    ASSERT_TRUE(w);
    // Set after create(), whose header write must succeed for there to be a writer at all.
    j->fail_at_write = failing_write;
    auto s = w->write_pcm(std::vector<float>(10, 0.5f));
    errors::Status result = s;
    if (s) {
      auto f = std::move(*w).finalize();
      result = f ? errors::Status{} : std::unexpected(f.error());
    }
    ASSERT_FALSE(result) << failing_write;
    EXPECT_EQ(result.error().to_string(), "client disconnected");
    EXPECT_EQ(result.error().io_kind(), errors::IoKind::BrokenPipe);
  }
}

// One second of head start keeps these 200 bytes in the buffer. Destroying the writer without
// finalize() discards them and adds neither silence nor a patched header.
TEST(WavWriter, DroppedWriterWritesNothingMore) {
  ScopedEnv env("FIRST_CHUNK_LENGTH_SECONDS", "1");
  auto j = std::make_shared<Journal>();
  {
    auto w = StreamingWavWriter<FakeSink>::create(FakeSink{j}, 24000, true);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write_pcm(std::vector<float>(100, 0.5f)));
  }
  EXPECT_EQ(j->writes.size(), 1u);
  EXPECT_EQ(j->rewinds, 0);
}

// The box is reached through a pointer to an interface, so the writer's calls must be forwarded to
// the sink inside, and finalize() must hand the box back. At 16 000 Hz the silence is 3200 samples
// or 6400 bytes, which shows that it follows the rate.
TEST(WavWriter, BoxedSinkThroughTheInterface) {
  auto j = std::make_shared<Journal>();
  std::unique_ptr<WavSinkBox> box = box_wav_sink(FakeSink{j});
  auto w = StreamingWavWriter<std::unique_ptr<WavSinkBox>>::create(std::move(box), 16000, true);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->write_pcm(std::vector<float>(16000, -0.5f)));
  auto sink = std::move(*w).finalize();
  ASSERT_TRUE(sink);
  ASSERT_NE(*sink, nullptr);
  EXPECT_EQ(j->image.size(), 44u + 32000 + 6400);
  EXPECT_EQ(u32_at(j->image, 24), 16000u);
  EXPECT_EQ(u32_at(j->image, 40), 38400u);
}

TEST(OpenOutput, FileIsCreatedTruncatedAndPatched) {
  TempDir dir;
  const fs::path p = dir.path() / "out.wav";
  // Longer than the 105 644 bytes to come, so old content would show in the final size if the file
  // weren't truncated.
  std::ofstream(p) << std::string(200000, 'x');
  auto out = open_output(p.string());
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_TRUE(out->seekable);
  auto w = StreamingWavWriter<std::unique_ptr<WavSinkBox>>::create(std::move(out->sink), 24000,
                                                                   out->seekable);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->write_pcm(std::vector<float>(48000, 0.25f)));
  ASSERT_TRUE(std::move(*w).finalize());
  const auto bytes = read_file(p);
  ASSERT_EQ(bytes.size(), 44u + 96000 + 9600);
  EXPECT_EQ(u32_at(bytes, 40), 105600u);
  EXPECT_EQ(bytes[44], 0xFF);  // 8191 = 0x1FFF
  EXPECT_EQ(bytes[45], 0x1F);
}

TEST(OpenOutput, FailuresNameThePath) {
  TempDir dir;
  const std::string missing = (dir.path() / "no" / "such" / "out.wav").string();
  auto r = open_output(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "cannot create " + missing + ": No such file or directory (os error 2)");
  // The explicit length keeps the NUL inside the string. System calls end a path at the first NUL,
  // so this name has to be refused as invalid instead of creating a file called "a".
  const std::string with_nul = std::string("a\0b.wav", 7);
  auto r2 = open_output(with_nul);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "cannot create " + with_nul);
  EXPECT_EQ(r2.error().io_kind(), errors::IoKind::InvalidInput);
}

// Runs the helper with `fd` as its standard output; returns its exit status.
int run_helper(int fd, std::size_t samples) {
  // The child inherits the open file description, so it shares the file offset and the append flag
  // with the descriptor held by the test.
  return run_program::run({.args = {WAV_STDOUT_HELPER, std::to_string(samples)}, .stdout_fd = fd})
      .status;
}

// What the helper's stream should look like from `at` on, for 4800 samples of 0.25.
void expect_stream(const std::vector<std::uint8_t>& bytes, std::size_t at,
                   std::uint32_t data_size) {
  // The size is asserted first because the lines below index into the bytes. 4800 samples give
  // 9600 bytes of audio, followed by 9600 of silence. A failed assertion leaves just this
  // function.
  ASSERT_EQ(bytes.size(), at + 44 + 9600 + 9600);
  EXPECT_EQ(std::string(bytes.begin() + at, bytes.begin() + at + 4), "RIFF");
  EXPECT_EQ(u32_at(bytes, at + 40), data_size);
  EXPECT_EQ(u32_at(bytes, at + 4), data_size + 36);
  EXPECT_EQ(bytes[at + 44], 0xFF);
}

TEST(OpenOutputStdout, RedirectedToAFileIsPatched) {
  TempDir dir;
  const fs::path p = dir.path() / "out.wav";
  // Opened by the test, as a shell does for a redirection, so the helper gets a descriptor and
  // never learns the path.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(run_helper(fd, 4800), 0);
  // The shared offset is left at the end, so whatever the shell writes next follows the audio.
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 44 + 9600 + 9600);
  ::close(fd);
  expect_stream(read_file(p), 0, 19200);
}

// The rewind has to return to the offset at which the stream began, here 15, and not to 0,
// otherwise the patched header would overwrite the earlier text.
TEST(OpenOutputStdout, FilePositionedPastItsStartIsPatchedWhereTheHeaderBegan) {
  TempDir dir;
  const fs::path p = dir.path() / "out.wav";
  std::ofstream(p) << "earlier output\n";
  const int fd = ::open(p.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // Opening puts the offset at 0, so it is moved to the end first. The text with its newline is 15
  // bytes.
  ASSERT_EQ(::lseek(fd, 0, SEEK_END), 15);
  ASSERT_EQ(run_helper(fd, 4800), 0);
  ::close(fd);
  const auto bytes = read_file(p);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 15), "earlier output\n");
  expect_stream(bytes, 15, 19200);
}

// With O_APPEND each write goes to the end of the file whatever the offset, so a patched header
// would land after the audio. The output therefore counts as unseekable and keeps the placeholder
// size.
TEST(OpenOutputStdout, FileOpenedForAppendingIsUnseekable) {
  TempDir dir;
  const fs::path p = dir.path() / "out.wav";
  std::ofstream(p) << "earlier output\n";
  const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(run_helper(fd, 4800), 0);
  ::close(fd);
  const auto bytes = read_file(p);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 15), "earlier output\n");
  expect_stream(bytes, 15, 2'000'000'000);
}

TEST(OpenOutputStdout, PipeKeepsThePlaceholder) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The stream (19 244 bytes) is larger than nothing but fits a pipe's buffer, so the helper
  // finishes before it is read.
  ASSERT_EQ(run_helper(fds[1], 4800), 0);
  ::close(fds[1]);
  std::vector<std::uint8_t> bytes;
  std::uint8_t buf[4096];
  // read() returns 0 only once no write end is left open, so the test had to close its own copy
  // first, or this loop would wait forever.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    bytes.insert(bytes.end(), buf, buf + n);
  ::close(fds[0]);
  expect_stream(bytes, 0, 2'000'000'000);
}

// The read end is closed before the helper starts, so its writes fail with a broken pipe. It
// ignores SIGPIPE, so the failure comes back as an error and exit status 1 instead of death by
// signal.
TEST(OpenOutputStdout, ClosedPipeIsAnError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  EXPECT_EQ(run_helper(fds[1], 4800), 1);
  ::close(fds[1]);
}

}  // namespace
}  // namespace fenwyn_tts
