/*
 * Checks the command line parser from argument words to its two outcomes: a filled record for the
 * chosen command, or an exit that carries a status, a stream and a text. Two tables drive most of
 * the checks, one for command lines that parse and one for those that end the process. The help
 * tests then compare the generated text with its line wrapping removed, and the death tests run
 * the entry point that really ends the process. The tables and the help tests complement each
 * other, as some options are accepted by the parser yet left out of the help.
 */
#include "cli.h"

#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using fenwyn_tts::cli::Cli;
using fenwyn_tts::cli::ExportVoiceArgs;
using fenwyn_tts::cli::GenerateArgs;
using fenwyn_tts::cli::ParseExit;
using fenwyn_tts::cli::ParseOutcome;
using fenwyn_tts::cli::QuantizeFlag;
using fenwyn_tts::cli::ServeArgs;
using Stream = ParseExit::Stream;

// Puts the program name in front, since the parser expects it as the first word just as in argv.
// The views point into args, which is taken by value and so stays alive for the whole call.
ParseOutcome parse(std::vector<std::string> args, std::string program = "fenwyn-tts") {
  args.insert(args.begin(), std::move(program));
  std::vector<std::string_view> views(args.begin(), args.end());
  return Cli::parse_args(views);
}

// Brackets each word so that empty words and blanks stay visible in a failure message: generate,
// --text and an empty value print as [generate][--text][].
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += "[" + a + "]";
  return out;
}

// Builds an expected result from a default record with only the named fields changed. Since whole
// records are compared, every row also checks that options not given keep their defaults. R has to
// be spelled out by the caller, while F is deduced from the lambda.
template <class R, class F>
Cli with(F change) {
  R record;
  change(record);
  return Cli{record};
}

// ---- Command lines that parse -----------------------------------------------------------------

struct ParsedCase {
  std::vector<std::string> args;
  // Compared as a whole, so a row fails both on a wrong field and on the wrong command.
  Cli expected;
};

TEST(CliParse, CommandLinesGiveTheirRecords) {
  const std::vector<ParsedCase> cases = {
      {{"generate"}, Cli{GenerateArgs{}}},
      {{"generate", "--quantize", "--no-quantize"}, with<GenerateArgs>([](auto& g) {
         // The first member stands for --quantize and the second for --no-quantize. The later
         // option wins and clears the earlier one, so the two are never both set.
         g.quantize = {false, true};
       })},
      {{"generate", "--no-quantize", "--quantize"}, with<GenerateArgs>([](auto& g) {
         // The same pair in the other order gives the opposite record, which shows that position
         // decides and not a fixed preference.
         g.quantize = {true, false};
       })},
      {{"generate", "--no-quantize"}, with<GenerateArgs>([](auto& g) {
         // Without an earlier --quantize the record is the same as after overriding one.
         g.quantize = {false, true};
       })},
      {{"generate", "--eos-threshold", "-5"},
       with<GenerateArgs>([](auto& g) { g.eos_threshold = -5.0f; })},
      {{"generate", "--temperature=-0.5", "--noise-clamp", "-1e-2"},
       with<GenerateArgs>([](auto& g) {
         // A negative number is accepted attached with '=' or as a word of its own. The second
         // table shows the limit: -abc and -inf as separate words are not taken as values.
         g.temperature = -0.5f;
         g.noise_clamp = -0.01f;
       })},
      {{"generate", "--temperature", "+.5", "--noise-clamp", "3.", "--eos-threshold", "2E1"},
       with<GenerateArgs>([](auto& g) {
         // A leading plus, a missing digit on either side of the point and a capital exponent are
         // all valid: +.5 is 0.5, 3. is 3 and 2E1 is 20.
         g.temperature = 0.5f;
         g.noise_clamp = 3.0f;
         g.eos_threshold = 20.0f;
       })},
      {{"generate", "--lsd-decode-steps", "3", "--sampler-decode-steps", "5"},
       with<GenerateArgs>([](auto& g) {
         // The two step options fill separate fields, so neither may be treated as another
         // spelling of the other.
         g.lsd_decode_steps = 3;
         g.sampler_decode_steps = 5;
       })},
      {{"generate", "--language", "english_2026-04_24l"},
       with<GenerateArgs>([](auto& g) { g.language = "english_2026-04_24l"; })},
      // Incompatible values are the loader's to refuse, not the parser's.
      {{"generate", "--language", "french", "--config", "x.txt"}, with<GenerateArgs>([](auto& g) {
         g.language = "french";
         g.config = "x.txt";
       })},
      {{"generate", "--text", "-"}, with<GenerateArgs>([](auto& g) { g.text = "-"; })},
      {{"generate", "--text=--odd=text"},
       with<GenerateArgs>([](auto& g) { g.text = "--odd=text"; })},
      {{"generate", "--text", ""}, with<GenerateArgs>([](auto& g) { g.text = ""; })},
      {{"generate", "--text", "  blank  "},
       with<GenerateArgs>([](auto& g) { g.text = "  blank  "; })},
      {{"generate", "-q", "--output-path", "-", "--device", "CPU", "--max-tokens", "7",
        "--frames-after-eos", "0", "--checkpoint", "x.pt", "--voice", "v.wav"},
       with<GenerateArgs>([](auto& g) {
         // A lone dash counts as a value and not as an option, the device keeps the case it was
         // typed in, and zero is a legal frame count.
         g.quiet = true;
         g.output_path = "-";
         g.device = "CPU";
         g.max_tokens = 7;
         g.frames_after_eos = 0;
         g.checkpoint = "x.pt";
         g.voice = "v.wav";
       })},
      {{"generate", "--max-tokens", "18446744073709551615", "--sampler-decode-steps", "0"},
       with<GenerateArgs>([](auto& g) {
         // 18446744073709551615 is 2^64 - 1, the largest 64-bit size. The next number up is
         // refused as too large in the second table.
         g.max_tokens = std::numeric_limits<std::size_t>::max();
         g.sampler_decode_steps = 0;
       })},
      {{"serve"}, Cli{ServeArgs{}}},
      {{"serve", "--port", "0"}, with<ServeArgs>([](auto& s) { s.port = 0; })},
      {{"serve", "--port=65535", "--host", "::1"}, with<ServeArgs>([](auto& s) {
         // 65535 is the highest port accepted, and 0 above is the lowest. The host is stored as
         // typed, here an IPv6 address with its colons.
         s.port = 65535;
         s.host = "::1";
       })},
      {{"serve", "--reload", "--no-reload"}, with<ServeArgs>([](auto& s) {
         // The reload pair follows the same rule of the later option winning, but is kept in two
         // separate fields, and both have to be updated.
         s.reload = false;
         s.no_reload = true;
       })},
      {{"serve", "--no-reload", "--reload"}, with<ServeArgs>([](auto& s) {
         // Turning reload back on must also clear no_reload, or the record would hold both.
         s.reload = true;
         s.no_reload = false;
       })},
      {{"serve", "--default-voice", "alba", "--quantize", "--language", "dutch", "--config=c.yml"},
       with<ServeArgs>([](auto& s) {
         s.default_voice = "alba";
         // The serve command takes the same quantize pair as generate, again with the positive
         // option first.
         s.quantize = QuantizeFlag{true, false};
         s.language = "dutch";
         s.config = "c.yml";
       })},
      {{"export-voice", "a.wav", "b.safetensors"}, with<ExportVoiceArgs>([](auto& e) {
         e.audio_path = "a.wav";
         e.export_path = "b.safetensors";
       })},
      {{"export-voice", "-q", "a.wav", "--language", "german", "b.st", "--config", "c.yaml"},
       with<ExportVoiceArgs>([](auto& e) {
         // Options may stand before, between and after the positional words. Only the words that
         // are neither options nor option values fill the paths, in order, so "german" is not
         // mistaken for the export path.
         e.audio_path = "a.wav";
         e.export_path = "b.st";
         e.quiet = true;
         e.language = "german";
         e.config = "c.yaml";
       })},
      {{"export-voice", "--", "-a.wav", "--quiet"}, with<ExportVoiceArgs>([](auto& e) {
         // After a bare -- every word is positional, even one spelled like a known option, so
         // --quiet becomes the export path and quiet stays unset.
         e.audio_path = "-a.wav";
         e.export_path = "--quiet";
       })},
      {{"export-voice", "-", "out"}, with<ExportVoiceArgs>([](auto& e) {
         // A lone dash is a positional word as well and needs no -- in front of it.
         e.audio_path = "-";
         e.export_path = "out";
       })},
      {{"generate", "--text", "caf\xc3\xa9"},
       with<GenerateArgs>([](auto& g) { g.text = "caf\xc3\xa9"; })},
  };
  for (const auto& c : cases) {
    // Names the failing row by its words, since all rows share the same assertion lines.
    SCOPED_TRACE(joined(c.args));
    const ParseOutcome outcome = parse(c.args);
    // The message is evaluated only when the assertion fails. That is what makes the std::get
    // valid, as it would throw for an outcome that holds a Cli.
    ASSERT_TRUE(std::holds_alternative<Cli>(outcome)) << std::get<ParseExit>(outcome).text;
    EXPECT_EQ(std::get<Cli>(outcome), c.expected);
  }
}

// ---- Command lines that end the process -------------------------------------------------------

struct ExitCase {
  std::vector<std::string> args;
  // In every row this is 0 together with standard output for help, and 2 together with standard
  // error for a usage error.
  int status;
  Stream stream;
  std::string needle;  // must appear in the printed text
};

// Words are handled from left to right and the first decisive one settles the outcome. Hence
// "generate --help --bogus" prints the help, while "generate --bogus --help" reports the unknown
// option. An option repeated is an error even when its opposite stands in between, as in
// --quantize --no-quantize --quantize.
TEST(CliParse, HelpVersionAndUsageErrorsExitWithTheirStatusAndStream) {
  // Several rows pin how a bad value is reported. For a whole number, -1 as a separate word looks
  // like an option, so the value counts as absent, whereas --max-tokens=-1 reaches the number
  // check and is called invalid. Port 65536 is a readable number outside the range, but a number
  // of 23 digits is already too large to read. The temperature 1e39 is well formed yet exceeds the
  // largest float, about 3.4e38, so it is out of range and not an invalid literal.
  const std::vector<ExitCase> cases = {
      {{}, 2, Stream::Stderr, "Usage: fenwyn-tts <COMMAND>"},
      {{"--help"}, 0, Stream::Stdout, "Commands:"},
      {{"-h"}, 0, Stream::Stdout, "Commands:"},
      {{"help"}, 0, Stream::Stdout, "Commands:"},
      {{"-h", "--bogus"}, 0, Stream::Stdout, "Commands:"},
      {{"generate", "--help"}, 0, Stream::Stdout, "Usage: fenwyn-tts generate [OPTIONS]"},
      {{"generate", "-h"}, 0, Stream::Stdout, "Usage: fenwyn-tts generate [OPTIONS]"},
      {{"generate", "--help", "--bogus"}, 0, Stream::Stdout, "Usage: fenwyn-tts generate"},
      {{"generate", "--bogus", "--help"}, 2, Stream::Stderr, "unexpected argument '--bogus'"},
      {{"help", "serve"}, 0, Stream::Stdout, "Usage: fenwyn-tts serve [OPTIONS]"},
      {{"help", "help"}, 0, Stream::Stdout, "Usage: fenwyn-tts help [COMMAND]"},
      {{"help", "--help"}, 0, Stream::Stdout, "Usage: fenwyn-tts help [COMMAND]"},
      {{"help", "bogus"}, 2, Stream::Stderr, "unrecognized subcommand 'bogus'"},
      {{"help", "generate", "x"}, 2, Stream::Stderr, "unexpected argument 'x'"},
      {{"generate", "--version"}, 2, Stream::Stderr, "unexpected argument '--version' found"},
      {{"generate", "-V"}, 2, Stream::Stderr, "unexpected argument '-V' found"},
      {{"serve", "-q"}, 2, Stream::Stderr, "unexpected argument '-q' found"},
      {{"bogus"}, 2, Stream::Stderr, "unrecognized subcommand 'bogus'"},
      {{"--bogus"}, 2, Stream::Stderr, "unexpected argument '--bogus' found"},
      {{"-q", "generate"}, 2, Stream::Stderr, "unexpected argument '-q' found"},
      {{"generate", "--quantize", "--quantize"},
       2,
       Stream::Stderr,
       "the argument '--quantize' cannot be used multiple times"},
      {{"generate", "--no-quantize", "--no-quantize"}, 2, Stream::Stderr, "multiple times"},
      {{"generate", "--quantize", "--no-quantize", "--quantize"},
       2,
       Stream::Stderr,
       "multiple times"},
      {{"generate", "-q", "--quiet"}, 2, Stream::Stderr, "'--quiet' cannot be used multiple"},
      {{"generate", "--text", "a", "--text=b"}, 2, Stream::Stderr, "'--text' cannot be used"},
      {{"serve", "--reload", "--reload"}, 2, Stream::Stderr, "'--reload' cannot be used"},
      {{"serve", "--reload", "--no-reload", "--reload"}, 2, Stream::Stderr, "multiple times"},
      {{"generate", "--max-tokens", "-1"},
       2,
       Stream::Stderr,
       "a value is required for '--max-tokens <MAX_TOKENS>' but none was supplied"},
      {{"generate", "--max-tokens=-1"},
       2,
       Stream::Stderr,
       "invalid value '-1' for '--max-tokens <MAX_TOKENS>'"},
      {{"generate", "--frames-after-eos", "-1"}, 2, Stream::Stderr, "a value is required"},
      {{"generate", "--lsd-decode-steps", "-3"}, 2, Stream::Stderr, "a value is required"},
      {{"generate", "--max-tokens", "abc"}, 2, Stream::Stderr, "invalid digit found in string"},
      {{"generate", "--max-tokens", ""}, 2, Stream::Stderr, "empty string"},
      {{"generate", "--max-tokens", "1.5"}, 2, Stream::Stderr, "invalid digit"},
      {{"generate", "--max-tokens", "18446744073709551616"}, 2, Stream::Stderr, "too large"},
      {{"generate", "--text"}, 2, Stream::Stderr, "a value is required for '--text <TEXT>'"},
      {{"generate", "--text", "-x"}, 2, Stream::Stderr, "use '--text=-x'"},
      {{"generate", "--output-path", "--quiet"}, 2, Stream::Stderr, "a value is required"},
      {{"generate", "--temperature", "-abc"}, 2, Stream::Stderr, "a value is required"},
      {{"generate", "--temperature", "abc"}, 2, Stream::Stderr, "invalid float literal"},
      {{"generate", "--temperature", "nan"}, 2, Stream::Stderr, "invalid float literal"},
      {{"generate", "--eos-threshold", "-inf"}, 2, Stream::Stderr, "a value is required"},
      {{"generate", "--temperature", "1e39"}, 2, Stream::Stderr, "out of range"},
      {{"generate", "--temperature", "1e"}, 2, Stream::Stderr, "invalid float literal"},
      {{"generate", "--eos-threshold", "--text", "x"}, 2, Stream::Stderr, "a value is required"},
      {{"generate", "--quiet=yes"},
       2,
       Stream::Stderr,
       "unexpected value 'yes' for '--quiet' found"},
      {{"generate", "--help=yes"}, 2, Stream::Stderr, "unexpected value 'yes' for '--help'"},
      {{"generate", "stray"}, 2, Stream::Stderr, "unexpected argument 'stray' found"},
      {{"generate", "-x"}, 2, Stream::Stderr, "unexpected argument '-x' found"},
      {{"generate", "-qq"}, 2, Stream::Stderr, "unexpected argument '-qq' found"},
      {{"generate", "--tex", "a"}, 2, Stream::Stderr, "unexpected argument '--tex' found"},
      {{"generate", "--", "--text"}, 2, Stream::Stderr, "unexpected argument '--text' found"},
      {{"generate", "--text", "\xff\xfe"}, 2, Stream::Stderr, "invalid UTF-8"},
      {{"generate", "--text=\xc3"}, 2, Stream::Stderr, "invalid UTF-8"},
      {{"serve", "--port", "70000"}, 2, Stream::Stderr, "70000 is not in 0..=65535"},
      {{"serve", "--port", "65536"}, 2, Stream::Stderr, "is not in 0..=65535"},
      {{"serve", "--port", "99999999999999999999999"}, 2, Stream::Stderr, "too large"},
      {{"serve", "--port", "-1"}, 2, Stream::Stderr, "a value is required for '--port <PORT>'"},
      {{"serve", "--port"}, 2, Stream::Stderr, "a value is required"},
      {{"serve", "--max-tokens", "5"}, 2, Stream::Stderr, "unexpected argument '--max-tokens'"},
      {{"export-voice", "a.wav"},
       2,
       Stream::Stderr,
       "the following required arguments were not provided:\n  <EXPORT_PATH>"},
      {{"export-voice"}, 2, Stream::Stderr, "not provided:\n  <AUDIO_PATH>\n  <EXPORT_PATH>"},
      {{"export-voice", "a", "b", "c"}, 2, Stream::Stderr, "unexpected argument 'c' found"},
      {{"export-voice", "a", "-5"}, 2, Stream::Stderr, "unexpected argument '-5' found"},
      {{"export-voice", "--quantize", "a", "b"}, 2, Stream::Stderr, "'--quantize'"},
      {{"export-voice", "\xff", "b"}, 2, Stream::Stderr, "invalid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    const ParseOutcome outcome = parse(c.args);
    // Must be an assertion that stops the test, because the std::get below throws if the line
    // parsed after all.
    ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome));
    const auto& exit = std::get<ParseExit>(outcome);
    EXPECT_EQ(exit.status, c.status);
    EXPECT_EQ(exit.stream, c.stream);
    // Only a fragment is compared, so a row pins the message that matters to it and leaves the
    // surrounding usage text to the tests below.
    EXPECT_THAT(exit.text, testing::HasSubstr(c.needle));
    // Holds for both streams: the text is complete as it stands, and a shell prompt starts on a
    // new line after it.
    EXPECT_TRUE(exit.text.ends_with('\n'));
  }
}

// Fixes the frame around the message: the "error: " prefix, then the usage line of the command in
// question and the hint, each set off by an empty line. The table above checks only fragments and
// would not notice a change here.
TEST(CliParse, UsageErrorsEndWithTheUsageLineAndAHintToHelp) {
  const auto exit = std::get<ParseExit>(parse({"export-voice", "a"}));
  EXPECT_THAT(exit.text, testing::StartsWith("error: "));
  EXPECT_THAT(exit.text,
              testing::EndsWith("\n\nUsage: fenwyn-tts export-voice [OPTIONS] <AUDIO_PATH> "
                                "<EXPORT_PATH>\n\nFor more information, try '--help'.\n"));
}

TEST(CliParse, VersionIsTheProgramNameAndTheVersion) {
  for (const char* flag : {"--version", "-V"}) {
    // Compares status, stream and text exactly, so the number here has to change together with the
    // program's version. Both spellings work only before a command; after generate the table above
    // expects them to be refused.
    EXPECT_EQ(std::get<ParseExit>(parse({flag})),
              (ParseExit{0, Stream::Stdout, "fenwyn-tts 3.3.0\n"}));
  }
}

// The usage line shows the last path component of the first word, so /opt/bin/tts-alias and
// ./tts-alias both appear as tts-alias. This goes for help and for errors alike.
TEST(CliParse, UsageAndHelpShowTheNameTheProgramWasInvokedUnder) {
  const auto help = std::get<ParseExit>(parse({"generate", "--help"}, "/opt/bin/tts-alias"));
  EXPECT_THAT(help.text, testing::HasSubstr("Usage: tts-alias generate [OPTIONS]"));
  const auto error = std::get<ParseExit>(parse({"bogus"}, "./tts-alias"));
  EXPECT_THAT(error.text, testing::HasSubstr("Usage: tts-alias <COMMAND>"));
}

TEST(CliParse, HelpSubcommandPrintsTheSameHelpAsTheOption) {
  for (const char* command : {"serve", "generate", "export-voice"}) {
    SCOPED_TRACE(command);
    // Compares the whole exit and not just the text, so status and stream have to agree too.
    EXPECT_EQ(std::get<ParseExit>(parse({"help", command})),
              std::get<ParseExit>(parse({command, "--help"})));
  }
  EXPECT_EQ(std::get<ParseExit>(parse({"help"})), std::get<ParseExit>(parse({"--help"})));
}

// ---- The generated help -----------------------------------------------------------------------

std::string help_of(const std::string& command) {
  // The std::get throws if the command line does not end in an exit, which fails the calling test.
  return std::get<ParseExit>(parse({command, "--help"})).text;
}

// Help texts are word-wrapped; comparing with runs of white space collapsed ignores the wrapping.
std::string collapsed(std::string_view text) {
  std::string out;
  // Remembers a run of white space instead of copying it. The run turns into one blank only when
  // another character follows, so white space at the end vanishes.
  bool space = false;
  for (char c : text) {
    // Only blanks and line breaks are folded; a tab would be kept as it is.
    if (c == ' ' || c == '\n') {
      space = true;
      continue;
    }
    // The check for empty output drops white space at the start, so "  a \n  b " becomes "a b".
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// Asserts that each needle occurs in `text`, in the given order.
void expect_in_order(const std::string& text, const std::vector<std::string>& needles) {
  // Start of the part not yet matched; it only moves forward, which is what enforces the order.
  std::size_t at = 0;
  for (const auto& needle : needles) {
    const std::size_t found = text.find(needle, at);
    // ASSERT_NE returns from this helper only, so it must return void, and the calling test
    // carries on with its later checks.
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << needle;
    // Resumes behind the match, so two needles can't be satisfied by the same or overlapping text.
    at = found + needle.size();
  }
}

TEST(CliHelp, RootListsTheCommandsInOrder) {
  // The needles below are written with single blanks, so the help has to be collapsed before the
  // search.
  const std::string help = collapsed(std::get<ParseExit>(parse({"--help"})).text);
  expect_in_order(help, {"Tarnix Fenwyn TTS - Text-to-Speech generation tool",
                         "serve Start the server, with a web interface to try voices and prompts",
                         "generate Generate speech using Tarnix Fenwyn TTS",
                         "export-voice Convert and save audio to .safetensors file", "help",
                         "-h, --help", "-V, --version"});
}

// The needles run through the options in display order, with the defaults shown to the user. A new
// option between two of them would not fail this test, but a moved or reworded one would.
TEST(CliHelp, GenerateShowsItsVisibleOptionsInOrderWithDefaults) {
  const std::string help = collapsed(help_of("generate"));
  expect_in_order(
      help,
      {"Generate speech using Tarnix Fenwyn TTS", "--text <TEXT> Text to generate",
       "--voice <VOICE> Path to audio conditioning file (voice to clone). Defaults to a built-in "
       "voice chosen from the language: 'giovanni' for italian, 'lola' for spanish, 'juergen' for "
       "german, 'rafael' for portuguese, 'estelle' for french, 'alba' otherwise. With the config "
       "or checkpoint argument, defaults to alba's audio file, which any model can clone",
       "-q, --quiet Disable logging output", "--language <LANGUAGE>",
       "They're not the final models for those languages.",
       "--config <CONFIG> Path to a model config .yaml file: a local path, an https:// URL, or "
       "an hf:// path. Incompatible with the language argument. If not provided, will use the "
       "default English model.",
       "--checkpoint <CHECKPOINT> Training checkpoint (.pt) to load instead of the config's "
       "weights (not supported by this binary)",
       "--sampler-decode-steps <SAMPLER_DECODE_STEPS> Number of generation steps [default: 1]",
       "--temperature <TEMPERATURE> Temperature for generation. Defaults to the model's "
       "recommended value from its config (0.3)",
       "--noise-clamp <NOISE_CLAMP> Noise clamp value",
       "--eos-threshold <EOS_THRESHOLD> EOS threshold. Defaults to the model's value from its "
       "config (-4.0)",
       "--frames-after-eos <FRAMES_AFTER_EOS> Number of frames to generate after EOS",
       "--output-path <OUTPUT_PATH> Output path for generated audio [default: ./tts_output.wav]",
       "--device <DEVICE> Device to use [default: cpu]",
       "--max-tokens <MAX_TOKENS> Maximum number of tokens per chunk [default: 50]",
       "--quantize Apply int8 quantization to reduce memory usage", "-h, --help Print help"});
  // These two options are accepted by the parser, as the first table shows, and are only kept out
  // of the help.
  EXPECT_THAT(help, testing::Not(testing::HasSubstr("--lsd-decode-steps")));
  EXPECT_THAT(help, testing::Not(testing::HasSubstr("--no-quantize")));
  // Matches the second table, where generate refuses --version.
  EXPECT_THAT(help, testing::Not(testing::HasSubstr("--version")));
}

// The three commands share one language text but differ in the notes after it: generate adds both,
// export-voice only the one on the bigger variants, and serve none.
TEST(CliHelp, EachCommandHasItsOwnLanguageNote) {
  const std::string base =
      "Language for the TTS model. 'english_2026-01', 'english_2026-04', 'english_2026-09', "
      "'english_2026-09_2', 'english_2026-10', 'english_drifting_26-09', 'english_18m_2026-10', "
      "'english_18m_refl_2026-10', 'english_7m_2026-10', 'english_7m_refl_2026-10', "
      "'english_2m_2026-10', 'english_2m_refl_2026-10', 'english', 'french', 'french_24l', "
      "'german', 'german_24l', 'portuguese', 'portuguese_24l', 'italian', 'italian_24l', "
      "'spanish', 'spanish_24l', 'dutch', 'dutch_24l'. Incompatible with the config argument. "
      "Default is 'english', which is the same model as 'english_2026-10'.";
  const std::string preview =
      " The '24l' variants are bigger models, not distilled yet and here only as preview.";
  const std::string final_models = " They're not the final models for those languages.";
  // Closes each expected text with the start of the following option. Without it, a note wrongly
  // added to serve or export-voice would still pass the substring check.
  const std::string next_option = " --config <CONFIG>";
  // The pieces are joined without gaps, so the notes have to follow the shared text directly and
  // in this order.
  EXPECT_THAT(collapsed(help_of("generate")),
              testing::HasSubstr(base + preview + final_models + next_option));
  EXPECT_THAT(collapsed(help_of("export-voice")), testing::HasSubstr(base + preview + next_option));
  EXPECT_THAT(collapsed(help_of("serve")), testing::HasSubstr(base + next_option));
}

TEST(CliHelp, ServeShowsItsOptionsAndHidesNoReload) {
  const std::string help = collapsed(help_of("serve"));
  // The short needles "--reload" and "ignored" only require that the option is listed and that the
  // word follows it before --language.
  expect_in_order(help, {"--host <HOST> Host to bind to [default: localhost]",
                         "--port <PORT> Port to bind to [default: 8000]", "--reload", "ignored",
                         "--language <LANGUAGE>", "--config <CONFIG>",
                         "--default-voice <DEFAULT_VOICE> Voice used by requests that don't ask "
                         "for one: a built-in voice name, a local path to an audio file or to a "
                         ".safetensors voice, an https:// URL, or an hf:// path. Defaults to the "
                         "built-in voice of the language",
                         "--quantize Apply int8 quantization", "-h, --help"});
  // Both negative options still parse for serve or generate; the help merely leaves them out.
  EXPECT_THAT(help, testing::Not(testing::HasSubstr("--no-reload")));
  EXPECT_THAT(help, testing::Not(testing::HasSubstr("--no-quantize")));
}

TEST(CliHelp, ExportVoiceShowsItsArguments) {
  const std::string help = collapsed(help_of("export-voice"));
  expect_in_order(help, {"Convert and save audio to .safetensors file",
                         "Usage: fenwyn-tts export-voice [OPTIONS] <AUDIO_PATH> <EXPORT_PATH>",
                         "Arguments:", "<AUDIO_PATH> Audio file or directory to convert and export",
                         "<EXPORT_PATH> Output file or directory",
                         "Options:", "-q, --quiet Disable logging output", "--language <LANGUAGE>",
                         "--config <CONFIG>", "-h, --help"});
  // The bare word covers --quantize and --no-quantize at once. The second table expects
  // export-voice to refuse the option.
  EXPECT_THAT(help, testing::Not(testing::HasSubstr("quantize")));
}

// Works on the raw help, not the collapsed form, because here the wrapping itself is under test.
TEST(CliHelp, LinesFitTheHelpWidth) {
  for (const char* command : {"serve", "generate", "export-voice"}) {
    const std::string help = help_of(command);
    std::size_t start = 0;
    while (start < help.size()) {
      // Relies on each line, the last included, ending in a line break, since the next start is
      // computed from its position.
      const std::size_t end = help.find('\n', start);
      // The length leaves out the line break, so a line may hold exactly 100 bytes.
      EXPECT_LE(end - start, 100u) << help.substr(start, end - start);
      start = end + 1;
    }
  }
}

// ---- The process entry ------------------------------------------------------------------------

TEST(CliParseDeathTest, UsageErrorsEndTheProcessWithStatusTwoOnStandardError) {
  // The count passed below includes the program name, hence 4 for three real arguments.
  const char* argv[] = {"fenwyn-tts", "serve", "--port", "70000"};
  // EXPECT_EXIT runs the call in a child process and matches the pattern against its standard
  // error. The pattern is a regular expression, so the dots match any character.
  EXPECT_EXIT(Cli::parse(4, argv), testing::ExitedWithCode(2), "70000 is not in 0..=65535");
  // With no command at all, the usage goes to standard error with status 2, unlike a request for
  // help.
  const char* bare[] = {"fenwyn-tts"};
  EXPECT_EXIT(Cli::parse(1, bare), testing::ExitedWithCode(2), "Usage: fenwyn-tts <COMMAND>");
}

TEST(CliParseDeathTest, HelpEndsTheProcessWithStatusZero) {
  const char* argv[] = {"fenwyn-tts", "generate", "--help"};
  // The empty pattern matches anything. Help goes to standard output, which this macro does not
  // inspect, so only the status is checked here.
  EXPECT_EXIT(Cli::parse(3, argv), testing::ExitedWithCode(0), "");
}

TEST(CliParse, ProcessArgumentsThatParseReturnTheRecord) {
  const char* argv[] = {"fenwyn-tts", "export-voice", "in.wav", "out.safetensors"};
  // This call has to return, because it runs in the test process itself and an exit would end the
  // whole test program.
  const Cli cli = Cli::parse(4, argv);
  // Also checks the chosen command, as std::get throws if the record belongs to another one.
  const auto& args = std::get<ExportVoiceArgs>(cli.command);
  EXPECT_EQ(args.audio_path, "in.wav");
  EXPECT_EQ(args.export_path, "out.safetensors");
}

}  // namespace
