/*
 * Checks `audio_read` and `end_on_pause` against input whose right answer is known beforehand. The
 * `AudioRead` tests take files from one shared `Fixtures` folder, either encoded by ffmpeg from a
 * generated signal or written byte by byte, and compare the decoded rate, length and samples or
 * the error text. The ffmpeg program must be on the search path for the encoded ones. An ffmpeg
 * output is made once and found again by its name, so two tests may share a name only if they want
 * the same content. The `EndOnPause` tests need no files and work on float vectors built in
 * memory.
 */
#include "audio.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_program.h"
#include "test_env.h"

namespace fenwyn_tts {
namespace {

namespace fs = std::filesystem;

// Fixtures are made with the ffmpeg tool in a folder of this test process, each on first use.
class Fixtures {
 public:
  // Built on the first call and destroyed when the process exits, so all tests see the same
  // folder.
  static Fixtures& get() {
    static Fixtures f;
    return f;
  }
  const fs::path& dir() const { return dir_.path(); }

  // Writes `bytes` to `name` in the fixture folder.
  fs::path write(const std::string& name, const std::string& bytes) {
    return hub::testing::write_file(dir_ / name, bytes);
  }

  // ffmpeg applies options to the file named after them, so `options` must go in front of this
  // output's path on the command line.
  struct Output {
    std::string name;
    std::vector<std::string> options;
  };

  // Runs ffmpeg once with the input arguments `input` (in which "{dir}" stands for the fixture
  // folder) and writes every output that does not exist yet into the fixture folder. One run
  // for many outputs keeps the tests fast.
  void ffmpeg(std::vector<std::string> input, const std::vector<Output>& outputs) {
    // `-nostdin` keeps ffmpeg from reading the test's own input, and `-y` keeps it from asking
    // before it overwrites a file.
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel",
                                     "error",  "-y",       "-threads",     "1"};
    for (std::string& a : input) {
      // Replaces only the first "{dir}" of an argument; 5 is the length of that marker.
      if (auto at = a.find("{dir}"); at != std::string::npos) a.replace(at, 5, dir().string());
      argv.push_back(a);
    }
    bool any = false;
    for (const Output& o : outputs) {
      // Goes by the name alone: other options under an existing name do not cause a new encoding.
      if (fs::exists(dir_ / o.name)) continue;
      any = true;
      argv.insert(argv.end(), o.options.begin(), o.options.end());
      argv.push_back((dir_ / o.name).string());
    }
    // When every output exists, the command line would name no output file, which ffmpeg reports
    // as an error.
    if (!any) return;
    const auto outcome = run_program::run(
        {.args = std::move(argv), .search_path = true, .stdout_path = "/dev/null"});
    // Records the failure without ending the calling test, which then goes on to read a file that
    // may be missing.
    EXPECT_EQ(outcome.status, 0) << "ffmpeg for " << outputs.front().name << ": " << outcome.err;
  }

  fs::path ffmpeg(const std::string& name, std::vector<std::string> input,
                  std::vector<std::string> options = {}) {
    // The inner braces make a list with one output and so pick the overload above.
    ffmpeg(std::move(input), {{name, std::move(options)}});
    return dir_ / name;
  }

 private:
  Fixtures() = default;
  hub::testing::TempDir dir_;
};

// Writes the low byte first whatever the host's byte order: -2, which is 0xFFFE, becomes FE FF.
std::string le16(const std::vector<std::int16_t>& v) {
  std::string s;
  for (std::int16_t x : v) {
    s.push_back(static_cast<char>(x & 0xFF));
    s.push_back(static_cast<char>((x >> 8) & 0xFF));
  }
  return s;
}

// Half a second at 44 100 Hz: a sine with a little deterministic noise, so that every sample
// value matters.
std::vector<std::int16_t> test_signal() {
  std::vector<std::int16_t> v(22050);
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Unsigned arithmetic wraps by definition, so the sequence is the same on every run and
    // platform.
    state = state * 1664525u + 1013904223u;
    // The upper 24 bits divided by 2^24 lie in [0, 1), so the noise lies in [-0.05, 0.05). With
    // the sine's 0.4 the peak stays within 0.45, about 14745 as a 16-bit value, so the cast below
    // cannot overflow.
    const double noise = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.1;
    const double s = 0.4 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / 44100);
    v[i] = static_cast<std::int16_t>(std::lround((s + noise) * 32767));
  }
  return v;
}

// The mono 16-bit test signal at 44 100 Hz, encoded as each output asks.
std::vector<fs::path> signal_as(const std::vector<Fixtures::Output>& outputs) {
  Fixtures& f = Fixtures::get();
  // The raw samples carry no header, which is why the ffmpeg call has to state format, rate and
  // channel count.
  if (!fs::exists(f.dir() / "signal.s16")) f.write("signal.s16", le16(test_signal()));
  f.ffmpeg({"-f", "s16le", "-ar", "44100", "-ac", "1", "-i", "{dir}/signal.s16"}, outputs);
  std::vector<fs::path> paths;
  // Paths come back in the order of `outputs`, including files that already existed; callers pick
  // them by position.
  for (const Fixtures::Output& o : outputs) paths.push_back(f.dir() / o.name);
  return paths;
}

fs::path signal_as(const std::string& name, std::vector<std::string> codec) {
  return signal_as({{name, std::move(codec)}}).front();
}

// Sums in double so that many small squares keep their precision. An empty vector gives 0 instead
// of a division by zero.
double rms(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += static_cast<double>(x) * x;
  return v.empty() ? 0 : std::sqrt(s / static_cast<double>(v.size()));
}

TEST(AudioRead, LosslessContainersGiveIdenticalSamples) {
  std::vector<float> expected;
  // Dividing by 32768 is exact in a float, since a 16-bit value fits its 24-bit significand: 16384
  // becomes 0.5. This is what lets the test ask for equality and not closeness.
  for (std::int16_t s : test_signal()) expected.push_back(static_cast<float>(s) / 32768.0f);
  // `-strict -2` lets ffmpeg write combinations it marks as experimental, and `-sample_fmt s32`
  // makes its FLAC encoder store more than 16 bits.
  const std::vector<Fixtures::Output> cases = {
      {"s16.wav", {"-c:a", "pcm_s16le"}},
      {"s16.aiff", {"-c:a", "pcm_s16be"}},
      {"s16.caf", {"-c:a", "pcm_s16le"}},
      {"s16be.caf", {"-c:a", "pcm_s16be"}},
      {"plain.flac", {"-c:a", "flac"}},
      {"alac.m4a", {"-c:a", "alac"}},
      {"flac.mkv", {"-c:a", "flac"}},
      {"pcm.mkv", {"-c:a", "pcm_s16le"}},
      {"flac.ogg", {"-c:a", "flac"}},
      {"flac.mp4", {"-c:a", "flac", "-strict", "-2"}},
      // Wider formats hold the same values exactly.
      {"s24.wav", {"-c:a", "pcm_s24le"}},
      {"s32.wav", {"-c:a", "pcm_s32le"}},
      {"f32.wav", {"-c:a", "pcm_f32le"}},
      {"f64.wav", {"-c:a", "pcm_f64le"}},
      {"s24.flac", {"-c:a", "flac", "-sample_fmt", "s32"}},
  };
  const std::vector<fs::path> paths = signal_as(cases);
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Fixtures::Output& c = cases[k];
    const fs::path& p = paths[k];
    auto r = audio_read(p.string());
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(r->sample_rate, 44100u) << c.name;
    EXPECT_FALSE(r->truncated);
    // Must stop the test on a mismatch, because the loop below indexes both vectors up to the
    // expected size.
    ASSERT_EQ(r->samples.size(), expected.size()) << c.name;
    // Counting gives one message per file; a check per sample could print 22050 of them.
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) mismatches += r->samples[i] != expected[i];
    EXPECT_EQ(mismatches, 0u) << c.name;
  }
}

TEST(AudioRead, LossyCodecsKeepLengthAndLevel) {
  // Uses the same scaling as the decoded samples, so the ratio taken below is 1 for a perfect
  // copy.
  const double expected_rms = [] {
    std::vector<float> v;
    for (std::int16_t s : test_signal()) v.push_back(static_cast<float>(s) / 32768.0f);
    return rms(v);
  }();
  const std::vector<Fixtures::Output> cases = {
      {"lame.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}},
      {"aac.m4a", {"-c:a", "aac", "-b:a", "128k"}},
      {"aac.mkv", {"-c:a", "aac", "-b:a", "128k"}},
      {"vorbis.ogg", {"-c:a", "libvorbis", "-q:a", "5"}},
      {"vorbis.webm", {"-c:a", "libvorbis", "-q:a", "5"}},
      {"mp3.wav", {"-c:a", "libmp3lame", "-b:a", "128k"}},
      {"adpcm_ms.wav", {"-c:a", "adpcm_ms"}},
      {"adpcm_ima.wav", {"-c:a", "adpcm_ima_wav"}},
      {"ima4.aiff", {"-c:a", "adpcm_ima_qt"}},
      {"ima4.caf", {"-c:a", "adpcm_ima_qt"}},
      {"alaw.wav", {"-c:a", "pcm_alaw"}},
      {"mulaw.wav", {"-c:a", "pcm_mulaw"}},
  };
  for (const fs::path& p : signal_as(cases)) {
    const std::string name = p.filename().string();
    auto r = audio_read(p.string());
    ASSERT_TRUE(r) << name << ": " << r.error().to_string();
    EXPECT_EQ(r->sample_rate, 44100u) << name;
    // Encoder delay and padding, or block padding, add at most a few frames.
    EXPECT_NEAR(static_cast<double>(r->samples.size()), 22050.0, 3000.0) << name;
    // The level difference in decibels. A tolerance of 1 dB accepts a ratio from about 0.89 to
    // 1.12. Single samples are not compared, since lossy codecs change them.
    EXPECT_NEAR(20 * std::log10(rms(r->samples) / expected_rms), 0.0, 1.0) << name;
  }
}

// A WAV file built by hand: format tag 1 (integer PCM) or 3 (float), and the sample data.
std::string wav_bytes(std::uint16_t format, std::uint16_t bits, std::uint16_t channels,
                      std::uint32_t rate, const std::string& data) {
  std::string h;
  // Both helpers append the low byte first, the order WAV uses for its numbers.
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>(v >> (8 * i)));
  };
  auto u16 = [&](std::uint16_t v) {
    h.push_back(static_cast<char>(v));
    h.push_back(static_cast<char>(v >> 8));
  };
  // Bytes per frame, one sample for each channel: 2 channels of 16 bits give 4.
  const std::uint16_t block = static_cast<std::uint16_t>(channels * bits / 8);
  h += "RIFF";
  // The RIFF size leaves out its own 8 bytes: the header has 44, so 36 plus the data remain. For
  // 4410 stereo 16-bit frames that is 36 + 17640 = 17676.
  u32(static_cast<std::uint32_t>(36 + data.size()));
  h += "WAVEfmt ";
  // The length of the format fields that follow, from the format tag to the bits per sample: 2 + 2
  // + 4 + 4 + 2 + 2 bytes.
  u32(16);
  u16(format);
  u16(channels);
  u32(rate);
  // Bytes per second: 44100 frames of 4 bytes give 176400.
  u32(rate * block);
  u16(block);
  u16(bits);
  h += "data";
  u32(static_cast<std::uint32_t>(data.size()));
  return h + data;
}

TEST(AudioRead, ChannelsAreAveraged) {
  struct Case {
    std::vector<std::int16_t> frame;
    float mean;
  };
  // Added in channel order in single precision, then divided by the channel count.
  const float third = (0.25f + 0.5f + 0.125f) / 3.0f;
  // The samples 8192 and 16384 read as 0.25 and 0.5, whose mean is 0.375; opposite values cancel
  // to 0. The three-channel mean has to be rounded, so `third` repeats the same steps in float to
  // land on the same value.
  for (const Case& c : {Case{{16384, -16384}, 0.0f}, Case{{8192, 16384}, 0.375f},
                        Case{{-32768, -32768}, -1.0f}, Case{{8192, 16384, 4096}, third}}) {
    std::vector<std::int16_t> samples;
    // Repeats one frame 4410 times, a tenth of a second, so each output sample must equal the same
    // mean.
    for (int i = 0; i < 4410; ++i) samples.insert(samples.end(), c.frame.begin(), c.frame.end());
    const auto channels = static_cast<std::uint16_t>(c.frame.size());
    const fs::path p =
        Fixtures::get().write("channels.wav", wav_bytes(1, 16, channels, 44100, le16(samples)));
    auto r = audio_read(p.string());
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->sample_rate, 44100u);
    ASSERT_EQ(r->samples.size(), 4410u);
    for (float s : r->samples) ASSERT_EQ(s, c.mean) << c.frame[0] << " " << c.frame[1];
  }
}

// Integer samples are divided by 2^(bits - 1), while float samples pass through unscaled and
// unclipped, so -2.5 stays -2.5. A 64-bit value too small for a float, such as 1e-300, becomes 0.
TEST(AudioRead, SampleFormatsScaleAsStated) {
  struct Case {
    std::uint16_t format, bits;
    std::string data;
    std::vector<float> expected;
  };
  // Copies the bytes as the host stores them, which is the order WAV expects on a little-endian
  // machine.
  auto f32 = [](float x) {
    std::string s(4, '\0');
    std::memcpy(s.data(), &x, 4);
    return s;
  };
  auto f64 = [](double x) {
    std::string s(8, '\0');
    std::memcpy(s.data(), &x, 8);
    return s;
  };
  // 8-bit WAV samples are unsigned around 0x80: 0x40 gives (64 - 128) / 128 = -0.5 and 0xff gives
  // 127 / 128. The wider ones are signed with the low byte first, so 00 00 40 is 0x400000, or 0.5
  // in 24 bits. The strings state their length because a zero byte would otherwise end them.
  const Case cases[] = {
      {1, 8, std::string("\x00\x40\x80\xff", 4), {-1.0f, -0.5f, 0.0f, 0.9921875f}},
      {1,
       16,
       std::string("\x00\x80\xff\x7f\x01\x00", 6),
       {-1.0f, 32767.0f / 32768.0f, 1.0f / 32768.0f}},
      {1,
       24,
       std::string("\x00\x00\x40\x01\x00\x00\x00\x00\x80", 9),
       {0.5f, 1.0f / 8388608.0f, -1.0f}},
      {1, 32, std::string("\x00\x00\x00\xc0\x01\x00\x00\x00", 8), {-0.5f, 1.0f / 2147483648.0f}},
      {3, 32, f32(0.1f) + f32(-2.5f), {0.1f, -2.5f}},
      {3, 64, f64(0.1) + f64(1e-300), {static_cast<float>(0.1), 0.0f}},
  };
  for (const Case& c : cases) {
    const fs::path p =
        Fixtures::get().write("format.wav", wav_bytes(c.format, c.bits, 1, 8000, c.data));
    auto r = audio_read(p.string());
    ASSERT_TRUE(r) << c.bits << ": " << r.error().to_string();
    EXPECT_EQ(r->samples, c.expected) << c.format << " " << c.bits;
  }
}

TEST(AudioRead, ExtensionIsOnlyAHint) {
  Fixtures& f = Fixtures::get();
  const auto made =
      signal_as({{"hint.wav", {"-c:a", "pcm_s16le"}}, {"hint.flac", {"-c:a", "flac"}}});
  const fs::path wav = made[0];
  const fs::path flac = made[1];
  // One reference serves both sources, because FLAC is lossless and must decode to the same
  // samples as the WAV.
  const auto reference = audio_read(wav.string());
  ASSERT_TRUE(reference);
  // The names mislead about the content, have no extension, are only a dot name, or hold bytes
  // that are not valid UTF-8. The content alone must decide how each file is decoded.
  for (const auto& [from, to] : {std::pair{wav, "wav_named.mp3"}, std::pair{flac, "flac_named.wav"},
                                 std::pair{wav, "no_extension"}, std::pair{flac, ".hidden"},
                                 std::pair{wav, "odd.\xff\xfe"}}) {
    const fs::path p = f.dir() / to;
    fs::copy_file(from, p, fs::copy_options::overwrite_existing);
    auto r = audio_read(p.string());
    ASSERT_TRUE(r) << to << ": " << r.error().to_string();
    EXPECT_EQ(r->samples, reference->samples) << to;
  }
}

TEST(AudioRead, FailuresNameThePath) {
  Fixtures& f = Fixtures::get();
  const std::string text = f.write("notes.txt", "This is not audio, only some text.\n").string();
  const std::string text_wav = f.write("notes.wav", "RIFF? no, just text pretending.\n").string();
  const std::string empty = f.write("empty.wav", "").string();
  const std::string missing = (f.dir() / "missing.wav").string();
  const std::string dir = f.dir().string();
  // A container outside the list, even with a supported codec inside, and playlists that would
  // open other files.
  const auto made = signal_as({{"mp3.ts", {"-c:a", "libmp3lame", "-f", "mpegts"}},
                               {"listed.wav", {"-c:a", "pcm_s16le"}},
                               {"ac3.mkv", {"-c:a", "ac3"}},
                               {"opus.webm", {"-c:a", "libopus"}}});
  const std::string ts = made[0].string();
  const std::string wav = made[1].string();
  const std::string ac3 = made[2].string();
  const std::string opus = made[3].string();
  // Both playlists point to a WAV file that could be decoded, so the expected failure has to come
  // from refusing the playlist and not from a missing target.
  const std::string concat =
      f.write("list.ffconcat", "ffconcat version 1.0\nfile '" + wav + "'\n").string();
  const std::string hls = f.write("list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" +
                                                   wav + "\n#EXT-X-ENDLIST\n")
                              .string();
  // Has its own generated video input, since `signal_as` would bring an audio stream along.
  const std::string video =
      f.ffmpeg("video_only.mkv",
               {"-f", "lavfi", "-i", "color=c=black:s=16x16:d=0.2", "-c:v", "rawvideo"})
          .string();

  struct Case {
    std::string path;
    std::string prefix;  // of the whole chain
  };
  // A prefix that ends in ": " leaves the rest of the message open. The last path holds a zero
  // byte, so both strings give their lengths: 7 for the path, and 12 + 7 + 2 = 21 for the message.
  const Case cases[] = {
      {text, "unsupported audio format: " + text + ": "},
      {text_wav, "unsupported audio format: " + text_wav + ": "},
      {empty, "unsupported audio format: " + empty + ": "},
      {missing, "cannot open " + missing + ": No such file or directory (os error 2)"},
      {dir, "cannot open " + dir + ": Is a directory (os error 21)"},
      {ts, "unsupported audio format: " + ts + ": mpegts is not a supported container"},
      {concat, "unsupported audio format: " + concat + ": "},
      {hls, "unsupported audio format: " + hls + ": "},
      {video, "no audio track in " + video},
      {ac3, "unsupported audio codec in " + ac3 + ": ac3 is not a supported codec"},
      {opus, "unsupported audio codec in " + opus + ": opus is not a supported codec"},
      {std::string("a\0b.wav", 7), std::string("cannot open a\0b.wav: ", 21)},
  };
  for (const Case& c : cases) {
    auto r = audio_read(c.path);
    ASSERT_FALSE(r) << c.path;
    // Compares only as many characters as the prefix has, and prints the whole chain when they
    // differ.
    EXPECT_EQ(r.error().to_string().substr(0, c.prefix.size()), c.prefix) << r.error().to_string();
  }
}

TEST(AudioRead, TruncatedFileGivesWhatIsThere) {
  const fs::path wav = signal_as("whole.wav", {"-c:a", "pcm_s16le"});
  const std::string bytes = hub::testing::read_file(wav);
  // Cut in the middle of a sample.
  const fs::path cut = Fixtures::get().write("cut.wav", bytes.substr(0, bytes.size() / 2 + 1));
  auto whole = audio_read(wav.string());
  auto r = audio_read(cut.string());
  ASSERT_TRUE(whole);
  ASSERT_TRUE(r) << r.error().to_string();
  // Half of the file holds roughly 11000 of the 22050 samples, so more than 10000 must survive the
  // cut.
  ASSERT_GT(r->samples.size(), 10000u);
  // Also guards the comparison below, which reads as many samples from `whole` as `r` has.
  ASSERT_LT(r->samples.size(), whole->samples.size());
  EXPECT_TRUE(std::equal(r->samples.begin(), r->samples.end(), whole->samples.begin()));
}

TEST(AudioRead, MalformedPacketsAreSkipped) {
  const std::vector<Fixtures::Output> cases = {
      {"corrupt.mp3", {"-c:a", "libmp3lame"}},
      {"corrupt.flac", {"-c:a", "flac"}},
      {"corrupt.m4a", {"-c:a", "aac"}},
  };
  for (const fs::path& p : signal_as(cases)) {
    std::string bytes = hub::testing::read_file(p);
    std::uint32_t state = 7;
    // Overwrites 300 bytes from the middle on, leaving the start and the end of the file intact.
    // The fixed seed makes the damage the same on every run for the same input.
    for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 300; ++i) {
      state = state * 1664525u + 1013904223u;
      bytes[i] = static_cast<char>(state >> 24);
    }
    const fs::path bad = Fixtures::get().write("bad_" + p.filename().string(), bytes);
    auto r = audio_read(bad.string());
    ASSERT_TRUE(r) << bad << ": " << r.error().to_string();
    // At least four fifths of the signal, 17640 samples, must come through, so decoding has to go
    // on after the damaged part.
    EXPECT_GT(r->samples.size(), 22050u * 8 / 10) << bad;
  }
}

// A valid header with no sample data is a success with a known rate, unlike the file of zero bytes
// in `FailuresNameThePath`, which is an error.
TEST(AudioRead, HeaderOnlyFileIsEmpty) {
  const fs::path p = Fixtures::get().write("header_only.wav", wav_bytes(1, 16, 1, 16000, ""));
  auto r = audio_read(p.string());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->sample_rate, 16000u);
  EXPECT_TRUE(r->samples.empty());
}

TEST(AudioRead, LimitStopsDecoding) {
  // 0.5 s at 44 100 Hz; limits in whole seconds, so an 8 kHz copy gives finer cases.
  const fs::path p = signal_as("limit.flac", {"-c:a", "flac", "-ar", "8000"});
  auto whole = audio_read(p.string());
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->sample_rate, 8000u);
  const std::size_t n = whole->samples.size();
  // The cases below rely on this count: half a second at 8000 Hz.
  ASSERT_EQ(n, 4000u);
  // A second copy, 4 times as long.
  Fixtures& f = Fixtures::get();
  // `-stream_loop 3` repeats the input three more times after the first pass, which gives 4 * 4000
  // = 16000 samples.
  const fs::path longer =
      f.ffmpeg("limit_long.flac", {"-stream_loop", "3", "-i", p.string(), "-c:a", "flac"});
  struct Case {
    fs::path path;
    std::uint64_t seconds;
    std::size_t samples;
    bool truncated;
  };
  // The limit in samples is seconds times 8000. One second cuts the long file to 8000, while two
  // seconds match its 16000 exactly and so do not count as truncated. Zero keeps nothing and is
  // truncated. The largest value would overflow 64 bits when multiplied by the rate, yet must act
  // as no limit.
  for (const Case& c :
       {Case{p, 1, 4000, false}, Case{longer, 1, 8000, true}, Case{longer, 2, 16000, false},
        Case{longer, 0, 0, true}, Case{longer, UINT64_MAX, 16000, false}}) {
    auto r = audio_read(c.path.string(), c.seconds);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->samples.size(), c.samples) << c.path << " " << c.seconds;
    EXPECT_EQ(r->truncated, c.truncated) << c.path << " " << c.seconds;
    // The long file begins with a copy of the short one, so both agree over the shorter length.
    // With a limit of zero the range is empty.
    const std::size_t common = std::min(r->samples.size(), n);
    EXPECT_TRUE(
        std::equal(r->samples.begin(), r->samples.begin() + common, whole->samples.begin()));
  }
}

// A 200 Hz sine fits exactly 4 periods into a fiftieth of a second, so at the rates used here each
// whole window of `end_on_pause` has practically the same level.
std::vector<float> tone(std::size_t n, float amplitude, std::size_t rate) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * 200 * i / rate));
  }
  return v;
}

// A window is a fiftieth of a second, 480 samples at 24000 Hz. Input of 100 samples comes back as
// it is, with no fade and no silence added.
TEST(EndOnPause, ShorterThanOneWindowIsUnchanged) {
  const std::vector<float> v(100, 0.3f);
  EXPECT_EQ(end_on_pause(v, 24000), v);
  EXPECT_TRUE(end_on_pause({}, 24000).empty());
}

TEST(EndOnPause, CutsAfterTheLastLoudWindowFadesAndPads) {
  std::vector<float> v = tone(24000, 0.5f, 24000);
  // Two seconds of hiss 70 dB down, after the speech.
  for (int i = 0; i < 48000; ++i) v.push_back(i % 2 ? 1.5e-4f : -1.5e-4f);
  const std::vector<float> out = end_on_pause(v, 24000);
  // The second of tone stays, the hiss goes, and 80 ms of silence follow: 0.08 * 24000 = 1920
  // samples.
  ASSERT_EQ(out.size(), 24000u + 1920);
  for (std::size_t i = 0; i < 24000 - 480; ++i) ASSERT_EQ(out[i], v[i]) << i;
  for (std::size_t i = 0; i < 480; ++i) {
    const std::size_t at = 24000 - 480 + i;
    // The fade is linear over the last 480 kept samples, from factor 1 at i = 0 to exactly 0 at i
    // = 479. The comparison is exact, so the expected value is computed in float as well.
    ASSERT_EQ(out[at], v[at] * (1.0f - static_cast<float>(i) / 479.0f)) << i;
  }
  EXPECT_EQ(out[23999], 0.0f);
  for (std::size_t i = 24000; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f);
}

TEST(EndOnPause, KeepsAllWholeWindowsOfUniformLevel) {
  struct Case {
    std::vector<float> samples;
    std::size_t rate, kept, silence;
  };
  // `kept` is the number of whole windows times the window size, and `silence` is 80 ms at the
  // given rate. For 36100 samples, 75 windows of 480 give 36000; at 44100 Hz a window is 882, so
  // 2205 samples keep 2 * 882 = 1764.
  const Case cases[] = {
      {tone(36100, 0.2f, 24000), 24000, 36000, 1920},        // partial window dropped
      {std::vector<float>(10000, 0.0f), 24000, 9600, 1920},  // all zero: every window is level
      {std::vector<float>(500, 0.1f), 24000, 480, 1920},
      {tone(16000, 0.2f, 16000), 16000, 16000, 1280},
      {std::vector<float>(2205, 0.1f), 44100, 1764, 3528},
  };
  for (const Case& c : cases) {
    const std::vector<float> out = end_on_pause(c.samples, c.rate);
    ASSERT_EQ(out.size(), c.kept + c.silence) << c.rate << " " << c.samples.size();
    const std::size_t fade = c.rate / 50;
    // Written as a sum because `c.kept - fade` is an unsigned difference. With 500 samples both
    // are 480, the whole kept part is fade, and the loop does not run.
    for (std::size_t i = 0; i + fade < c.kept; ++i) ASSERT_EQ(out[i], c.samples[i]);
    EXPECT_EQ(out[c.kept - 1], 0.0f);
  }
}

TEST(EndOnPause, QuietStartAndNotANumber) {
  // Quiet, then loud, then quiet: the cut follows the loud part.
  std::vector<float> v(4800, 1e-5f);
  const std::vector<float> loud = tone(960, 0.8f, 24000);
  v.insert(v.end(), loud.begin(), loud.end());
  v.insert(v.end(), 4800, 1e-5f);
  // The quiet start is kept in full: only what follows the last loud window is cut, and 1920
  // samples of silence are added.
  EXPECT_EQ(end_on_pause(v, 24000).size(), 4800u + 960 + 1920);
  // A window holding NaN has no level: it neither sets the peak nor counts as loud.
  std::vector<float> w = tone(4800, 0.5f, 24000);
  w.insert(w.end(), 960, 1e-6f);
  // Sample 5000 lies in the quiet window from 4800 to 5279, right after the tone. If that window
  // counted as loud, the result would be 480 samples longer.
  w[5000] = NAN;
  EXPECT_EQ(end_on_pause(w, 24000).size(), 4800u + 1920);
  // All NaN: only the first window stays.
  EXPECT_EQ(end_on_pause(std::vector<float>(2000, NAN), 24000).size(), 480u + 1920);
}

}  // namespace
}  // namespace fenwyn_tts
