// The fenwyn-tts program as its users run it: a real process on the tiny test model, with its
// exit status, its two output streams and the files it writes.
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "defaults.h"
#include "run_program.h"
#include "test_env.h"
#include "wav.h"

namespace {

namespace fs = std::filesystem;
using hub::testing::read_file;
using hub::testing::TempDir;
using hub::testing::write_file;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Both macros must expand to something that converts to `const char*`. The tests also expect the
// config path to come back in the "Loading model" line exactly as it was passed.
constexpr const char* kProgram = FENWYN_TTS_PROGRAM;
constexpr const char* kTiny = FENWYN_TINY_CONFIG;
constexpr std::string_view kServeHint =
    "INFO: If you want to try multiple voices and prompts quickly, try the `serve` command.";

// `getline` drops the newline and adds no empty last entry for a final one, so "a\nb\n" gives two
// lines. Empty text gives an empty vector, which is why tests check the size or `empty()` before
// they index from the back.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::size_t count_with_prefix(const std::vector<std::string>& lines, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.starts_with(prefix) ? 1 : 0;
  return n;
}

// Reads four bytes as a little-endian number, from the highest byte down. The bytes C0 5D 00 00
// become 0, 0, 0x5D and then 0x5DC0, which is 24000. `at` throws when the offset runs past the
// end.
std::uint32_t u32_at(const std::string& bytes, std::size_t offset) {
  std::uint32_t v = 0;
  // The cast to an unsigned byte comes before the OR: where `char` is signed, 0xC0 would otherwise
  // widen to a negative number and set all the higher bits.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(bytes.at(offset + i));
  return v;
}

std::uint16_t u16_at(const std::string& bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes.at(offset)) |
                                    (static_cast<std::uint8_t>(bytes.at(offset + 1)) << 8));
}

// The fields of a 44-byte WAV header and the bytes after it.
struct Wav {
  std::uint32_t riff_size;
  std::uint16_t channels;
  std::uint32_t sample_rate;
  std::uint16_t bits;
  // The size the header claims. It is kept apart from `data`, the bytes really present, because
  // the two differ when the program writes to a pipe.
  std::uint32_t data_size;
  std::string data;
};

// Reports a malformed header through non-fatal checks, since GoogleTest's ASSERT macros need a
// function that returns void. The caller gets a Wav back either way.
Wav parse_wav(const std::string& bytes) {
  EXPECT_GE(bytes.size(), 44u);
  // Without this return, `substr(36, 4)` and the `at` calls below could throw on a short file. The
  // zeroed Wav then fails the caller's own checks on its fields.
  if (bytes.size() < 44) return {};
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(bytes.substr(36, 4), "data");
  return Wav{u32_at(bytes, 4),  u16_at(bytes, 22), u32_at(bytes, 24),
             u16_at(bytes, 34), u32_at(bytes, 40), bytes.substr(44)};
}

// A WAV file whose header states the true sizes, as a seekable output leaves it.
void expect_patched_wav(const std::string& bytes) {
  const Wav wav = parse_wav(bytes);
  EXPECT_EQ(wav.channels, 1);
  EXPECT_EQ(wav.bits, 16);
  EXPECT_EQ(wav.sample_rate, 24000u);
  EXPECT_EQ(wav.data_size, bytes.size() - 44);
  // The RIFF size leaves out the first 8 bytes of the file, so it is 36 more than the data size:
  // 1000 bytes of audio give 1036.
  EXPECT_EQ(wav.riff_size, bytes.size() - 8);
  // Generated audio, then the 0.2 s of silence that ends every stream.
  ASSERT_GT(wav.data.size(), 2u * 4800u);
  // 0.2 s at 24000 samples a second is 4800 samples, or 9600 bytes at two bytes each.
  EXPECT_EQ(wav.data.substr(wav.data.size() - 2 * 4800), std::string(2 * 4800, '\0'));
  // One non-zero byte before the closing silence is enough to pass, so this tells audio from plain
  // silence and says nothing about its quality.
  EXPECT_NE(wav.data.substr(0, wav.data.size() - 2 * 4800),
            std::string(wav.data.size() - 2 * 4800, '\0'));
}

// A mono 16-bit recording of a gliding tone, as a voice to clone.
std::string tone_wav(double seconds) {
  // The fraction of a sample is cut off. 1.5 s gives 36000 samples, which make 72000 bytes of
  // 16-bit audio.
  const auto n = static_cast<std::size_t>(seconds * 24000);
  std::vector<float> samples(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 24000;
    // The phase grows with the square of `t`, so the pitch heard at time `t` is 180 + 80t Hz: 180
    // Hz at the start and 300 Hz after 1.5 s. The amplitude of 0.3 stays well inside the range of
    // -1 to 1.
    samples[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * (180 + 40 * t) * t));
  }
  std::vector<std::uint8_t> pcm;
  fenwyn_tts::append_pcm16(samples, pcm);
  // The header states the length of the audio in bytes, so the samples have to be converted first.
  const auto header = fenwyn_tts::wav_header(24000, pcm.size());
  std::string bytes(header.begin(), header.end());
  bytes.append(pcm.begin(), pcm.end());
  return bytes;
}

// Shares one temporary folder and one voice recording among the tests of the suite, and starts the
// program as a new process for each command. Files stay in the folder from one test to the next,
// so each test picks its own names. Some tests require that `alba.wav`, `blank.wav` or
// `refused.wav` doesn't exist, or that the folder `missing` was not created; using those names
// elsewhere would break them.
class FenwynCli : public ::testing::Test {
 protected:
  // GoogleTest calls this once, before the first test of the suite. The folder must come first, as
  // the home directory and the recording are placed in it.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    fs::create_directories(*dir_ / "home");
    voice_ = new std::string((*dir_ / "voice.wav").string());
    write_file(*voice_, tone_wav(1.5));
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete voice_;
  }

  // Builds the name and creates nothing. A test that wants a subfolder, such as `cwd`, has to
  // create it.
  static fs::path path(std::string_view name) { return *dir_ / name; }
  static const std::string& voice() { return *voice_; }

  // Runs fenwyn-tts with `args`, isolated from the user's home and from the network.
  static run_program::Outcome run(std::vector<std::string> args, run_program::Options o = {}) {
    // Replaces whatever `o.args` held, so a command line goes in through `args`; `o` is for
    // streams, working directory and environment.
    o.args = {kProgram};
    o.args.insert(o.args.end(), args.begin(), args.end());
    // `emplace` does not overwrite a key that a map already holds, so a value that a test has put
    // into `o.env` wins over these defaults.
    o.env.emplace("HOME", (*dir_ / "home").string());
    o.env.emplace("HF_HUB_OFFLINE", "1");
    o.env.emplace("HF_ENDPOINT", "http://127.0.0.1:9");
    // Tests compare the samples of separate runs byte for byte, so settings inherited from the
    // shell that starts the tests could change what they measure.
    o.env.emplace("FENWYN_TTS_SEED", std::nullopt);
    o.env.emplace("FIRST_CHUNK_LENGTH_SECONDS", std::nullopt);
    o.env.emplace("TENSOR_NUM_THREADS", std::nullopt);
    return run_program::run(o);
  }

  // `generate` on the tiny model with a voice (the test recording unless given) and a short
  // text, then `extra`.
  static std::vector<std::string> generate_args(std::vector<std::string> extra,
                                                std::optional<std::string> voice_source = {}) {
    std::vector<std::string> args{"generate",
                                  "--config",
                                  kTiny,
                                  "--voice",
                                  voice_source.value_or(voice()),
                                  "--text",
                                  "Hello there. How are you?"};
    // `extra` goes last, which lets a test control the order of the options it adds. No output
    // path is set here; without one the program writes `tts_output.wav` into its working
    // directory.
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // The samples that `generate` wrote into a file with `extra`; empty when it failed.
  static std::string generated_samples(std::vector<std::string> extra, std::string_view name,
                                       std::optional<std::string> voice_source = {}) {
    const fs::path out = path(name);
    extra.insert(extra.end(), {"--output-path", out.string()});
    const auto outcome = run(generate_args(extra, voice_source));
    // A failed run is recorded here without stopping the test. Callers that go on to compare
    // results often assert first that they are not empty, because two failed runs would give equal
    // empty strings.
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    if (outcome.status != 0) return {};
    // The header is dropped, so runs can be compared by their samples even where their stated
    // sizes differ.
    return parse_wav(read_file(out)).data;
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::string* voice_ = nullptr;
};

// ---- exit statuses and streams -------------------------------------------------------------

struct LineCase {
  std::vector<std::string> args;
  // Also selects the group of checks: 0 expects output and a silent error stream, 2 expects a
  // pointer to `--help` on the error stream, and 1 expects exactly one ERROR line, which must come
  // last.
  int status;
  // For status 1: the exact ERROR line; "..." after "ERROR: " or at the end stands for any text.
  std::string error = {};
};

TEST_F(FenwynCli, CommandLinesEndWithTheirStatusOnTheirStream) {
  const std::vector<LineCase> cases = {
      // Help and version go to standard output; usage errors to standard error, without an
      // ERROR line of the engine's logger.
      {{}, 2},
      {{"--version"}, 0},
      {{"help", "generate"}, 0},
      {{"export-voice", "--help"}, 0},
      {{"frobnicate"}, 2},
      {{"generate", "--max-tokens", "-1"}, 2},
      {{"generate", "--quantize", "--quantize"}, 2},
      {{"generate", "--version"}, 2},
      {{"export-voice", "voice.wav"}, 2},
      {{"serve", "--port", "70000"}, 2},
      // Values the parser takes and the command refuses: one ERROR line and status 1.
      {{"generate", "--language", "english", "--config", "x.yaml"},
       1,
       "ERROR: Cannot specify both config and language, please choose one or the other."},
      {{"export-voice", "a.wav", "b.safetensors", "--language", "english", "--config", "x.yaml"},
       1,
       "ERROR: Cannot specify both config and language, please choose one or the other."},
      {{"serve", "--language", "english", "--config", "x.yaml"},
       1,
       "ERROR: Cannot specify both config and language, please choose one or the other."},
      {{"serve", "--config", kTiny, "--default-voice", "/nonexistent/voice.wav"},
       1,
       "ERROR: .../nonexistent/voice.wav..."},
      {{"generate", "--language", "klingon"},
       1,
       "ERROR: Config file not found: fenwyn_tts/config/klingon.yaml. Did you make a typo? "
       "Available languages: ..."},
      {{"generate", "--config", "model.txt"},
       1,
       "ERROR: Config should be a path to a YAML file ending with .yaml"},
      {{"export-voice", "a.wav", "b.safetensors", "--config", "/nonexistent/model.yaml"},
       1,
       "ERROR: Config file not found: /nonexistent/model.yaml. Did you make a typo?"},
      {{"generate", "--config", kTiny, "--sampler-decode-steps", "0"},
       1,
       "ERROR: ...the number of sampler decode steps must be positive"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += " " + a;
    // Adds the command line to each failure message, as the checks below are shared by all the
    // rows.
    SCOPED_TRACE("fenwyn-tts" + line);
    const auto outcome = run(c.args);
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    const auto err = lines_of(outcome.err);
    if (c.status == 0) {
      EXPECT_THAT(outcome.out, Not(IsEmpty()));
      EXPECT_THAT(outcome.err, IsEmpty());
    } else if (c.status == 2) {
      EXPECT_THAT(outcome.out, IsEmpty());
      EXPECT_THAT(outcome.err, HasSubstr("--help"));
      EXPECT_EQ(count_with_prefix(err, "ERROR: "), 0u);
    } else {
      EXPECT_THAT(outcome.out, IsEmpty());
      EXPECT_EQ(count_with_prefix(err, "ERROR: "), 1u);
      // `err.back()` on an empty vector is undefined, so the test stops here, and the rows after
      // this one are not run.
      ASSERT_FALSE(err.empty());
      // The pattern with dots at both ends must be tried first; the next branch would take it too
      // and look for the closing dots literally. "ERROR: ..." is 10 characters and the closing
      // dots are 3, so a 35-character pattern leaves the 22 of "/nonexistent/voice.wav" to search
      // for.
      if (c.error.starts_with("ERROR: ...") && c.error.ends_with("...")) {
        EXPECT_THAT(err.back(), AllOf(StartsWith("ERROR: "),
                                      HasSubstr(c.error.substr(10, c.error.size() - 13))));
      } else if (c.error.starts_with("ERROR: ...")) {
        EXPECT_THAT(err.back(), AllOf(StartsWith("ERROR: "), EndsWith(c.error.substr(10))));
      } else if (c.error.ends_with("...")) {
        EXPECT_THAT(err.back(), StartsWith(c.error.substr(0, c.error.size() - 3)));
      } else {
        EXPECT_EQ(err.back(), c.error);
      }
    }
  }
}

TEST_F(FenwynCli, FailuresCarryTheirCauseChainOnTheErrorLine) {
  // 0xE9 opens a three-byte sequence in UTF-8, but a newline follows it instead of a continuation
  // byte, so the text is invalid.
  write_file(path("not_utf8.txt"), "caf\xe9\n");
  struct Case {
    std::string what;
    run_program::Options options;
    std::string line;
  };
  // On Linux a directory can be opened for reading, and it is the read that fails, with EISDIR,
  // number 21. The first row therefore covers an error while reading, not while opening.
  const std::vector<Case> cases = {
      {"standard input is a directory",
       {.stdin_path = dir_->path().string()},
       "ERROR: cannot read stdin: Is a directory (os error 21)"},
      {"standard input is not UTF-8",
       {.stdin_path = path("not_utf8.txt").string()},
       "ERROR: cannot read stdin: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto outcome =
        run({"generate", "--config", kTiny, "--voice", voice(), "--text", "-"}, c.options);
    EXPECT_EQ(outcome.status, 1);
    // The error must be the whole of the error stream. A "Loading model" line before it would fail
    // the test, so standard input has to be read before that line is logged.
    EXPECT_THAT(lines_of(outcome.err), ::testing::ElementsAre(c.line));
  }
}

// ---- generate --------------------------------------------------------------------------------

TEST_F(FenwynCli, GenerateWritesAPatchedWavFileAndSaysWhere) {
  const std::string out = path("hello.wav").string();
  const auto outcome = run(generate_args({"--output-path", out}));
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_THAT(outcome.out, IsEmpty());
  expect_patched_wav(read_file(out));

  const auto err = lines_of(outcome.err);
  EXPECT_THAT(err, Contains(fmt::format("INFO: Loading model from config at {}...", kTiny)));
  // Stricter than looking for errors: a warning in an ordinary run fails here as well.
  for (const auto& l : err) EXPECT_THAT(l, StartsWith("INFO: "));
  // The indices below count back from the end in unsigned arithmetic and would wrap around with
  // fewer than four lines. The last line is checked for its INFO prefix alone, so its wording may
  // change.
  ASSERT_GE(err.size(), 4u);
  EXPECT_EQ(err[err.size() - 4], "INFO: Results written in " + out);
  EXPECT_EQ(err[err.size() - 3], "INFO: " + std::string(20, '-'));
  EXPECT_EQ(err[err.size() - 2], kServeHint);
  EXPECT_THAT(err.back(), StartsWith("INFO: "));
}

TEST_F(FenwynCli, GenerateWritesToTheDefaultPathInTheWorkingDirectory) {
  // The process runs in another folder here, so the path in `kTiny` has to be valid from there
  // too. Neither `--text` nor `--output-path` is given, which leaves both to the program's
  // defaults.
  fs::create_directories(path("cwd"));
  const auto outcome =
      run({"generate", "--config", kTiny, "--voice", voice()}, {.cwd = path("cwd").string()});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  expect_patched_wav(read_file(path("cwd/tts_output.wav")));
  EXPECT_THAT(lines_of(outcome.err), Contains("INFO: Results written in ./tts_output.wav"));
}

TEST_F(FenwynCli, ACustomModelWithoutVoiceClonesAlbasRecording) {
  // The recording lives on the model hub, which the test keeps offline: the attempt shows in the
  // failure, after the model has loaded.
  const std::string alba = fenwyn_tts::get_default_voice_for_language(std::nullopt, true);
  const auto outcome =
      run({"generate", "--config", kTiny, "--output-path", path("alba.wav").string()});
  EXPECT_EQ(outcome.status, 1);
  const auto err = lines_of(outcome.err);
  EXPECT_THAT(err, Contains(fmt::format("INFO: Loading model from config at {}...", kTiny)));
  ASSERT_FALSE(err.empty());
  EXPECT_THAT(err.back(), AllOf(StartsWith("ERROR: "), HasSubstr(alba)));
  EXPECT_FALSE(fs::exists(path("alba.wav")));
}

TEST_F(FenwynCli, GenerateToStandardOutputPatchesTheHeaderOnlyWhereItCanSeek) {
  // The samples written to a named file serve as the reference for both runs below. The
  // comparisons also rely on the same command giving the same samples each time.
  const std::string samples = generated_samples({}, "reference.wav");
  ASSERT_FALSE(samples.empty());

  // A pipe: the placeholder sizes stay, and the stream carries nothing but the WAV.
  const auto piped = run(generate_args({"--output-path", "-"}));
  ASSERT_EQ(piped.status, 0) << piped.err;
  const Wav wav = parse_wav(piped.out);
  EXPECT_EQ(wav.data_size, 2'000'000'000u);
  // The placeholder keeps the header consistent: 2,000,000,000 bytes of data plus the 36 header
  // bytes that follow the RIFF size.
  EXPECT_EQ(wav.riff_size, 2'000'000'036u);
  EXPECT_EQ(wav.data, samples);
  const auto err = lines_of(piped.err);
  EXPECT_EQ(count_with_prefix(err, "INFO: Results written in"), 0u);
  ASSERT_GE(err.size(), 3u);
  EXPECT_EQ(err[err.size() - 3], "INFO: " + std::string(20, '-'));
  EXPECT_EQ(err[err.size() - 2], kServeHint);

  // Standard output redirected to a regular file: the header gets the real sizes.
  const fs::path redirected = path("redirected.wav");
  // The arguments are the same as for the pipe and just the target of standard output differs, so
  // the program has to find out from the stream itself whether it can go back to the header.
  const auto to_file =
      run(generate_args({"--output-path", "-"}), {.stdout_path = redirected.string()});
  ASSERT_EQ(to_file.status, 0) << to_file.err;
  const std::string bytes = read_file(redirected);
  expect_patched_wav(bytes);
  EXPECT_EQ(parse_wav(bytes).data, samples);
  EXPECT_EQ(count_with_prefix(lines_of(to_file.err), "INFO: Results written in"), 0u);
}

TEST_F(FenwynCli, AReaderThatGoesAwayEndsGenerateWithAnErrorInsteadOfASignal) {
  // Writing to a pipe without a reader raises SIGPIPE, which by default kills the process. The
  // write fails with EPIPE, number 32, and can be reported with status 1 only if the program does
  // not let the signal end it.
  const auto outcome = run(generate_args({"--output-path", "-"}), {.stdout_closed_pipe = true});
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  const auto err = lines_of(outcome.err);
  ASSERT_FALSE(err.empty());
  EXPECT_THAT(err.back(), AllOf(StartsWith("ERROR: "), HasSubstr("Broken pipe (os error 32)")));
}

TEST_F(FenwynCli, TextFromStandardInputIsSpokenAsGiven) {
  // This must stay the same text as in `generate_args`, which produces the expected samples. The
  // file has no final newline, so the test says nothing about how one would be treated.
  write_file(path("text.txt"), "Hello there. How are you?");
  const std::string expected = generated_samples({}, "from_option.wav");
  const fs::path out = path("from_stdin.wav");
  const auto outcome = run({"generate", "--config", kTiny, "--voice", voice(), "--text", "-",
                            "--output-path", out.string()},
                           {.stdin_path = path("text.txt").string()});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(parse_wav(read_file(out)).data, expected);
}

TEST_F(FenwynCli, BlankTextEndsWithStatusOneBeforeAnythingIsLoadedOrCreated) {
  write_file(path("empty.txt"), "");
  write_file(path("blanks.txt"), "  \t \n");
  struct Case {
    std::string what;
    std::vector<std::string> text_args;
    std::optional<std::string> stdin_path;
  };
  // The Unicode row holds an ideographic space, a no-break space and a line separator. A check for
  // ASCII blanks alone would take them for text to speak.
  const std::vector<Case> cases = {
      {"empty standard input", {"--text", "-"}, path("empty.txt").string()},
      {"standard input of blanks and a newline", {"--text", "-"}, path("blanks.txt").string()},
      {"blanks given with --text", {"--text", "   "}, std::nullopt},
      {"Unicode white space given with --text", {"--text", "\u3000\u00a0\u2028"}, std::nullopt},
      {"empty --text, quiet", {"--text", "", "-q"}, std::nullopt},
  };
  const fs::path out = path("blank.wav");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{"generate", "--config",      kTiny,       "--voice",
                                  voice(),    "--output-path", out.string()};
    args.insert(args.end(), c.text_args.begin(), c.text_args.end());
    const auto outcome = run(args, {.stdin_path = c.stdin_path});
    EXPECT_EQ(outcome.status, 1);
    // Compares the entire error stream, so no loading line may come before the error, and `-q`
    // must not hide it. The message names stdin even when the text came from `--text`.
    EXPECT_EQ(outcome.err, "ERROR: No input received from stdin.\n");
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST_F(FenwynCli, DeviceAndCheckpointAreRefusedBeforeAnythingIsLoadedOrCreated) {
  struct Case {
    std::vector<std::string> args;
    std::string error_start;
  };
  // The first two rows show that the device name is compared exactly: neither a different case nor
  // a trailing space is accepted.
  const std::vector<Case> cases = {
      {{"--device", "CPU"}, "ERROR: this binary runs on the cpu only, got --device CPU"},
      {{"--device", "cpu "}, "ERROR: this binary runs on the cpu only, got --device cpu "},
      {{"--device", "cuda"}, "ERROR: this binary runs on the cpu only, got --device cuda"},
      {{"--checkpoint", path("model.pt").string()}, "ERROR: --checkpoint is not supported"},
  };
  const fs::path out = path("refused.wav");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.at(0) + " " + c.args.at(1));
    auto args = generate_args(c.args);
    args.insert(args.end(), {"--output-path", out.string()});
    const auto outcome = run(args);
    EXPECT_EQ(outcome.status, 1);
    const auto err = lines_of(outcome.err);
    // A single line in total shows that the refusal comes before the "Loading model" line.
    ASSERT_EQ(err.size(), 1u) << outcome.err;
    EXPECT_THAT(err[0], StartsWith(c.error_start));
    EXPECT_FALSE(fs::exists(out));
  }
  // "cpu" itself is the one accepted device.
  EXPECT_FALSE(generated_samples({"--device", "cpu"}, "cpu.wav").empty());
}

TEST_F(FenwynCli, AnOutputInAMissingFolderFailsAfterTheModelIsLoaded) {
  const std::string out = path("missing/out.wav").string();
  const auto outcome = run(generate_args({"--output-path", out}));
  EXPECT_EQ(outcome.status, 1);
  const auto err = lines_of(outcome.err);
  // The loading line shows how far the run got: a bad output path is noticed later than a bad
  // device or blank text, which fail without this line.
  EXPECT_THAT(err, Contains(fmt::format("INFO: Loading model from config at {}...", kTiny)));
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(), "ERROR: cannot create " + out + ": No such file or directory (os error 2)");
}

TEST_F(FenwynCli, LsdDecodeStepsWinsWithAWarningThatQuietHides) {
  const std::string three = generated_samples({"--sampler-decode-steps", "3"}, "steps3.wav");
  const std::string five = generated_samples({"--sampler-decode-steps", "5"}, "steps5.wav");
  ASSERT_FALSE(three.empty());
  // If 3 and 5 steps gave the same samples, the comparisons below could not tell which option had
  // been used.
  EXPECT_NE(three, five);

  const fs::path out = path("lsd.wav");
  // The deprecated option comes first and still wins with its 3 steps, so this is a fixed
  // precedence and not a matter of which option was given last.
  const auto loud = run(generate_args(
      {"--lsd-decode-steps", "3", "--sampler-decode-steps", "5", "--output-path", out.string()}));
  ASSERT_EQ(loud.status, 0) << loud.err;
  EXPECT_EQ(parse_wav(read_file(out)).data, three);
  const auto err = lines_of(loud.err);
  ASSERT_FALSE(err.empty());
  // The warning must be the very first line, ahead of the loading messages.
  EXPECT_EQ(err[0], "WARNING: --lsd-decode-steps is deprecated, use --sampler-decode-steps");

  const auto quiet = run(generate_args({"-q", "--lsd-decode-steps", "3", "--sampler-decode-steps",
                                        "5", "--output-path", out.string()}));
  // Has to be fatal: the run writes to the same file as the loud one, and after a failure the old
  // samples could still be there and match.
  ASSERT_EQ(quiet.status, 0);
  EXPECT_THAT(quiet.err, IsEmpty());
  EXPECT_EQ(parse_wav(read_file(out)).data, three);
}

TEST_F(FenwynCli, QuietStillReportsAFailure) {
  const std::string out = path("missing/quiet.wav").string();
  const auto outcome = run(generate_args({"--quiet", "--output-path", out}));
  EXPECT_EQ(outcome.status, 1);
  // The error must be the entire output, so this also checks that the loading line seen without
  // `--quiet` is gone.
  EXPECT_EQ(outcome.err,
            "ERROR: cannot create " + out + ": No such file or directory (os error 2)\n");
}

TEST_F(FenwynCli, TheLastOfQuantizeAndNoQuantizeChoosesTheWeights) {
  const std::string plain = generated_samples({}, "plain.wav");
  const std::string quantized = generated_samples({"--quantize"}, "quantized.wav");
  ASSERT_FALSE(plain.empty());
  ASSERT_FALSE(quantized.empty());
  // The three comparisons below mean something only if the two kinds of weights sound different.
  // Giving both options is allowed, while repeating `--quantize` is a usage error in the table of
  // command lines.
  EXPECT_NE(plain, quantized);
  EXPECT_EQ(generated_samples({"--quantize", "--no-quantize"}, "q_nq.wav"), plain);
  EXPECT_EQ(generated_samples({"--no-quantize", "--quantize"}, "nq_q.wav"), quantized);
  EXPECT_EQ(generated_samples({"--no-quantize"}, "nq.wav"), plain);
}

// ---- export-voice ----------------------------------------------------------------------------

TEST_F(FenwynCli, AnExportedVoiceSpeaksLikeItsRecording) {
  const fs::path state = path("voice.safetensors");
  const auto exported = run({"export-voice", voice(), state.string(), "--config", kTiny});
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_THAT(exported.out, IsEmpty());
  for (const auto& l : lines_of(exported.err)) EXPECT_THAT(l, StartsWith("INFO: "));
  ASSERT_TRUE(fs::exists(state));

  const std::string from_recording = generated_samples({}, "from_recording.wav");
  const std::string from_state = generated_samples({}, "from_state.wav", state.string());
  ASSERT_FALSE(from_state.empty());
  // Equal bytes mean that the exported state keeps everything about the voice that affects the
  // samples. Both sources go in through the same `--voice` option.
  EXPECT_EQ(from_state, from_recording);
}

TEST_F(FenwynCli, ExportVoiceCutsALongRecordingAndQuietHidesTheLine) {
  // 45 s is 15 s over the limit named in the message, so the recording has to be cut.
  write_file(path("long.wav"), tone_wav(45));
  const fs::path state = path("long.safetensors");
  const auto loud =
      run({"export-voice", path("long.wav").string(), state.string(), "--config", kTiny});
  ASSERT_EQ(loud.status, 0) << loud.err;
  EXPECT_THAT(lines_of(loud.err),
              Contains(StartsWith("INFO: Audio truncated to first 30 seconds")));
  // The truncated voice must also be usable: `generate` loads the exported state and has to
  // produce samples.
  EXPECT_FALSE(generated_samples({}, "long_voice.wav", state.string()).empty());

  // Exports to the same path again, so an existing state file must be replaced without an error or
  // a message.
  const auto quiet =
      run({"export-voice", "-q", path("long.wav").string(), state.string(), "--config", kTiny});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_THAT(quiet.err, IsEmpty());
}

TEST_F(FenwynCli, ExportVoiceIntoAMissingFolderFailsNamingThePath) {
  const std::string out = path("missing/voice.safetensors").string();
  const auto outcome = run({"export-voice", voice(), out, "--config", kTiny});
  EXPECT_EQ(outcome.status, 1);
  const auto err = lines_of(outcome.err);
  ASSERT_FALSE(err.empty());
  // The match ends after the colon, which leaves the wording of the cause open; the path must
  // appear as it was given.
  EXPECT_THAT(err.back(), StartsWith("ERROR: cannot write " + out + ": "));
  EXPECT_EQ(count_with_prefix(err, "ERROR: "), 1u);
}

}  // namespace
