/*
 * Turns a command line into either a filled argument record or a text with an exit status and an
 * output stream, driven by one static option table per subcommand. Cli::parse_args picks the
 * subcommand from the second argument, and parse_command runs a CommandParser whose loop passes
 * options to take, which converts the value and stores it through the accessor in the table. Help
 * and usage text are rendered from the same tables, so editing a table changes both sides. Help
 * requests and errors travel back as ParseExit values; only Cli::parse prints them and ends the
 * process.
 */
#include "cli.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "utf8_lossy.h"

namespace fenwyn_tts::cli {

namespace {

// Stands in when the invoked name can't be derived from the arguments, and is the name in the
// version line whatever the binary is called on disk.
constexpr std::string_view kProgram = "fenwyn-tts";
constexpr std::string_view kAbout = "Tarnix Fenwyn TTS - Text-to-Speech generation tool";
constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";
// Counts the indent too: with an indent of 10, a help line has 90 columns left for words.
constexpr std::size_t kWidth = 100;
constexpr std::size_t kHelpIndent = 10;

// ---- The grammar, one table per subcommand ---------------------------------------------------

// Where a parsed value goes. The field's type decides how the value is read: a flag (bool),
// text, an unsigned integer, a 32-bit float or a port.
template <class R>
using Target =
    std::variant<bool& (*)(R&), std::string& (*)(R&), std::optional<std::string>& (*)(R&),
                 std::size_t& (*)(R&), std::optional<std::size_t>& (*)(R&),
                 std::optional<float>& (*)(R&), std::uint16_t& (*)(R&)>;

// Makes an accessor for one field. The leading + turns the captureless lambda into a plain
// function pointer, and `auto&` deduces the field's type, so that type alone selects the Target
// alternative. `member` may be a path such as quantize.quantize.
#define FIELD(R, member) (+[](R & r) -> auto& { return r.member; })

// One named option of a subcommand. The tables fill it with designated initializers, which must
// follow the declaration order, so moving a member here breaks them. The texts are views and must
// outlive the table, which literals and static strings do.
template <class R>
struct Option {
  std::string_view long_name = {};
  // Zero means there is no short form.
  char short_name = 0;
  std::string_view value_name = {};  // empty for flags
  std::string_view help = {};
  Target<R> target = {};
  // Affects the help listing only; a hidden option is parsed like the others.
  bool hidden = false;
  // Takes a following argument that begins with '-' when it reads as a number.
  bool negative_numbers = false;
  // The other member of an override pair: whichever of the two comes last is in force.
  std::string_view overrides = {};

  // The accessor's type is the sole mark of a flag, so a bool field can't be declared as taking a
  // value.
  bool is_flag() const { return std::holds_alternative<bool& (*)(R&)>(target); }
};

// A required text argument. Positionals are filled in table order, and the accessor type admits
// plain strings only, so no conversion step exists for them.
template <class R>
struct Positional {
  std::string_view value_name;
  std::string_view help;
  std::string& (*target)(R&);
};

// The grammar of one subcommand. An index into `options` identifies an option throughout
// CommandParser, and the order of both vectors is also the order in the help.
template <class R>
struct CommandSpec {
  std::string_view name;
  std::string_view about;
  std::vector<Option<R>> options;
  std::vector<Positional<R>> positionals = {};
};

// The incompatibility with the config argument is stated in the text but not enforced by the
// parser here: giving both options fills both fields.
constexpr std::string_view kLanguageHelp =
    "Language for the TTS model. 'english_2026-01', 'english_2026-04', 'english_2026-09', "
    "'english_2026-09_2', 'english_2026-10', 'english_drifting_26-09', 'english_18m_2026-10', "
    "'english_18m_refl_2026-10', 'english_7m_2026-10', 'english_7m_refl_2026-10', "
    "'english_2m_2026-10', 'english_2m_refl_2026-10', 'english', 'french', 'french_24l', "
    "'german', 'german_24l', 'portuguese', 'portuguese_24l', 'italian', 'italian_24l', "
    "'spanish', 'spanish_24l', 'dutch', 'dutch_24l'. Incompatible with the config argument. "
    "Default is 'english', which is the same model as 'english_2026-10'.";
constexpr std::string_view kPreviewNote =
    " The '24l' variants are bigger models, not distilled yet and here only as preview.";
constexpr std::string_view kFinalModelsNote = " They're not the final models for those languages.";

constexpr std::string_view kConfigHelp =
    "Path to a model config .yaml file: a local path, an https:// URL, or an hf:// path. "
    "Incompatible with the language argument. If not provided, will use the default English "
    "model.";

// Options store their help as a view, so the joined text has to live in a static string; a
// temporary would leave the table pointing at freed memory.
const std::string& language_help_long() {
  static const std::string text =
      std::string(kLanguageHelp) + std::string(kPreviewNote) + std::string(kFinalModelsNote);
  return text;
}

const std::string& language_help_short() {
  static const std::string text = std::string(kLanguageHelp) + std::string(kPreviewNote);
  return text;
}

// Options that several subcommands share, with the same text everywhere.
template <class R>
Option<R> quiet_option() {
  return {.long_name = "quiet",
          .short_name = 'q',
          .help = "Disable logging output",
          .target = FIELD(R, quiet)};
}

// `help` is stored as a view, not copied, so the caller must pass text that lives as long as the
// table.
template <class R>
Option<R> language_option(std::string_view help) {
  return {.long_name = "language",
          .value_name = "LANGUAGE",
          .help = help,
          .target = FIELD(R, language)};
}

template <class R>
Option<R> config_option() {
  return {.long_name = "config",
          .value_name = "CONFIG",
          .help = kConfigHelp,
          .target = FIELD(R, config)};
}

// Forms an override pair with no_quantize_option. Both must be in the same table, because the
// parser looks the partner up by name there and uses the result without a check.
template <class R>
Option<R> quantize_option() {
  return {.long_name = "quantize",
          .help = "Apply int8 quantization to reduce memory usage",
          .target = FIELD(R, quantize.quantize),
          .overrides = "no-quantize"};
}

// Hidden, so it needs no help text. It has its own field, which lets the record tell "switched off
// explicitly" from "not mentioned".
template <class R>
Option<R> no_quantize_option() {
  return {.long_name = "no-quantize",
          .target = FIELD(R, quantize.no_quantize),
          .hidden = true,
          .overrides = "quantize"};
}

// The table is built on the first call and then kept for the life of the process, so the returned
// reference can be stored. With no positionals listed, a bare word after `serve` is refused.
const CommandSpec<ServeArgs>& serve_spec() {
  using R = ServeArgs;
  static const CommandSpec<R> spec{
      .name = "serve",
      .about = "Start the server, with a web interface to try voices and prompts",
      .options = {
          {.long_name = "host",
           .value_name = "HOST",
           .help = "Host to bind to",
           .target = FIELD(R, host)},
          {.long_name = "port",
           .value_name = "PORT",
           .help = "Port to bind to",
           .target = FIELD(R, port)},
          {.long_name = "reload",
           .help = "Enable auto-reload on code changes: a development feature of a different "
                   "server implementation, ignored here",
           .target = FIELD(R, reload),
           .overrides = "no-reload"},
          {.long_name = "no-reload",
           .target = FIELD(R, no_reload),
           .hidden = true,
           .overrides = "reload"},
          language_option<R>(kLanguageHelp),
          config_option<R>(),
          {.long_name = "default-voice",
           .value_name = "DEFAULT_VOICE",
           .help = "Voice used by requests that don't ask for one: a built-in voice name, a "
                   "local path to an audio file or to a .safetensors voice, an https:// URL, or "
                   "an hf:// path. Defaults to the built-in voice of the language",
           .target = FIELD(R, default_voice)},
          quantize_option<R>(),
          no_quantize_option<R>(),
      }};
  return spec;
}

// The three float options set negative_numbers, so `--eos-threshold -4.0` works without an equals
// sign. The integer options leave it off, since they accept no sign at all.
const CommandSpec<GenerateArgs>& generate_spec() {
  using R = GenerateArgs;
  static const CommandSpec<R> spec{
      .name = "generate",
      .about = "Generate speech using Tarnix Fenwyn TTS",
      .options = {
          {.long_name = "text",
           .value_name = "TEXT",
           .help = "Text to generate",
           .target = FIELD(R, text)},
          {.long_name = "voice",
           .value_name = "VOICE",
           .help = "Path to audio conditioning file (voice to clone). Defaults to a built-in "
                   "voice chosen from the language: 'giovanni' for italian, 'lola' for spanish, "
                   "'juergen' for german, 'rafael' for portuguese, 'estelle' for french, 'alba' "
                   "otherwise. With the config or checkpoint argument, defaults to alba's audio "
                   "file, which any model can clone",
           .target = FIELD(R, voice)},
          quiet_option<R>(),
          language_option<R>(language_help_long()),
          config_option<R>(),
          {.long_name = "checkpoint",
           .value_name = "CHECKPOINT",
           .help = "Training checkpoint (.pt) to load instead of the config's weights (not "
                   "supported by this binary)",
           .target = FIELD(R, checkpoint)},
          {.long_name = "sampler-decode-steps",
           .value_name = "SAMPLER_DECODE_STEPS",
           .help = "Number of generation steps",
           .target = FIELD(R, sampler_decode_steps)},
          {.long_name = "lsd-decode-steps",
           .value_name = "LSD_DECODE_STEPS",
           .help = "Deprecated: use --sampler-decode-steps",
           .target = FIELD(R, lsd_decode_steps),
           .hidden = true},
          {.long_name = "temperature",
           .value_name = "TEMPERATURE",
           .help = "Temperature for generation. Defaults to the model's recommended value from "
                   "its config (0.3)",
           .target = FIELD(R, temperature),
           .negative_numbers = true},
          {.long_name = "noise-clamp",
           .value_name = "NOISE_CLAMP",
           .help = "Noise clamp value",
           .target = FIELD(R, noise_clamp),
           .negative_numbers = true},
          {.long_name = "eos-threshold",
           .value_name = "EOS_THRESHOLD",
           .help = "EOS threshold. Defaults to the model's value from its config (-4.0)",
           .target = FIELD(R, eos_threshold),
           .negative_numbers = true},
          {.long_name = "frames-after-eos",
           .value_name = "FRAMES_AFTER_EOS",
           .help = "Number of frames to generate after EOS",
           .target = FIELD(R, frames_after_eos)},
          {.long_name = "output-path",
           .value_name = "OUTPUT_PATH",
           .help = "Output path for generated audio",
           .target = FIELD(R, output_path)},
          {.long_name = "device",
           .value_name = "DEVICE",
           .help = "Device to use",
           .target = FIELD(R, device)},
          {.long_name = "max-tokens",
           .value_name = "MAX_TOKENS",
           .help = "Maximum number of tokens per chunk",
           .target = FIELD(R, max_tokens)},
          quantize_option<R>(),
          no_quantize_option<R>(),
      }};
  return spec;
}

// The order of the positionals matters: the first bare word becomes audio_path and the second
// export_path.
const CommandSpec<ExportVoiceArgs>& export_voice_spec() {
  using R = ExportVoiceArgs;
  static const CommandSpec<R> spec{
      .name = "export-voice",
      .about = "Convert and save audio to .safetensors file",
      .options =
          {
              quiet_option<R>(),
              language_option<R>(language_help_short()),
              config_option<R>(),
          },
      .positionals = {
          {"AUDIO_PATH", "Audio file or directory to convert and export", FIELD(R, audio_path)},
          {"EXPORT_PATH", "Output file or directory", FIELD(R, export_path)},
      }};
  return spec;
}

#undef FIELD

// ---- Rendering -------------------------------------------------------------------------------

// Appends `text` word-wrapped to the help width, every line indented by `indent`.
void append_wrapped(std::string& out, std::string_view text, std::size_t indent) {
  // Width used on the current line, indent included, in bytes. Zero means nothing has been written
  // yet.
  std::size_t column = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Skipping spaces here collapses runs of them and drops leading ones; text that ends in spaces
    // leaves the loop at the next line.
    const std::size_t start = text.find_first_not_of(' ', pos);
    if (start == std::string_view::npos) break;
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(start, end - start);
    // True for the first word only, which gets the indent but no line break before it.
    if (column == 0) {
      out.append(indent, ' ');
      column = indent;
    } else if (column + 1 + word.size() > kWidth) {
      // The extra 1 in the test is the separating space. At column 95 a 4-byte word ends at
      // exactly 100 and stays, while a 5-byte word would need 101 and moves down. A word longer
      // than a whole line is not split and overruns the width on its own line.
      out.push_back('\n');
      out.append(indent, ' ');
      column = indent;
    } else {
      out.push_back(' ');
      ++column;
    }
    out.append(word);
    column += word.size();
    pos = end;
  }
  // Written even for empty text, so callers can count on the output ending at the start of a new
  // line.
  out.push_back('\n');
}

// `positionals` is appended as it is, so it must bring its own leading space.
std::string usage_of(std::string_view program, std::string_view name, bool has_options,
                     std::string_view positionals) {
  std::string usage = fmt::format("{} {}", program, name);
  if (has_options) usage += " [OPTIONS]";
  usage += positionals;
  return usage;
}

// Derives the line from the table, for example `fenwyn-tts export-voice [OPTIONS] <AUDIO_PATH>
// <EXPORT_PATH>`. The options marker is fixed to true because --help is accepted even where a
// table lists nothing else.
template <class R>
std::string usage_of(std::string_view program, const CommandSpec<R>& spec) {
  std::string positionals;
  for (const auto& p : spec.positionals) positionals += fmt::format(" <{}>", p.value_name);
  return usage_of(program, spec.name, true, positionals);
}

std::string root_usage(std::string_view program) { return fmt::format("{} <COMMAND>", program); }
std::string help_usage(std::string_view program) {
  return usage_of(program, "help", false, " [COMMAND]");
}

// The shown default of a field that always has a value; flags and optional fields show none.
template <class R>
std::optional<std::string> shown_default(const Option<R>& option) {
  // A fresh record is the same starting point that the parser uses, so the default shown in the
  // help is the value in force when the option is absent.
  R defaults{};
  return std::visit(
      [&](auto target) -> std::optional<std::string> {
        using T = std::remove_cvref_t<decltype(target(defaults))>;
        // A new always-present field type must be added here to have its default shown; otherwise
        // it falls into the branch that shows none.
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::size_t> ||
                      std::is_same_v<T, std::uint16_t>) {
          return fmt::format("{}", target(defaults));
        } else {
          return std::nullopt;
        }
      },
      option.target);
}

// Without a short form, four spaces take the place of "-q, " so that the long names line up: `-q,
// --quiet` above `    --host <HOST>`.
template <class R>
std::string option_label(const Option<R>& option) {
  std::string label = option.short_name ? fmt::format("-{}, ", option.short_name) : "    ";
  label += fmt::format("--{}", option.long_name);
  if (!option.is_flag()) label += fmt::format(" <{}>", option.value_name);
  return label;
}

// Entries are separated by blank lines, each written after its entry. The "Arguments" section
// appears only if the command has positionals.
template <class R>
std::string command_help(std::string_view program, const CommandSpec<R>& spec) {
  std::string out = fmt::format("{}\n\nUsage: {}\n", spec.about, usage_of(program, spec));
  if (!spec.positionals.empty()) {
    out += "\nArguments:\n";
    for (const auto& p : spec.positionals) {
      out += fmt::format("  <{}>\n", p.value_name);
      append_wrapped(out, p.help, kHelpIndent);
      out += '\n';
    }
    // Removes the blank line after the last positional, because the "Options" heading brings its
    // own.
    out.pop_back();
  }
  out += "\nOptions:\n";
  for (const auto& option : spec.options) {
    if (option.hidden) continue;
    out += fmt::format("  {}\n", option_label(option));
    append_wrapped(out, option.help, kHelpIndent);
    if (auto shown = shown_default(option)) {
      out += '\n';
      append_wrapped(out, fmt::format("[default: {}]", *shown), kHelpIndent);
    }
    out += '\n';
  }
  // Added by hand, since --help is in no table: the parser recognizes it before looking names up.
  out += "  -h, --help\n";
  append_wrapped(out, "Print help", kHelpIndent);
  return out;
}

std::string root_help(std::string_view program) {
  const std::pair<std::string_view, std::string_view> commands[] = {
      {serve_spec().name, serve_spec().about},
      {generate_spec().name, generate_spec().about},
      {export_voice_spec().name, export_voice_spec().about},
      {"help", kHelpAbout},
  };
  std::string out = fmt::format("{}\n\nUsage: {}\n\nCommands:\n", kAbout, root_usage(program));
  // The name column is 12 wide, exactly the length of `export-voice`; a longer command name would
  // push its description out of line.
  for (const auto& [name, about] : commands) out += fmt::format("  {:<12}  {}\n", name, about);
  out += "\nOptions:\n  -h, --help     Print help\n  -V, --version  Print version\n";
  return out;
}

std::string help_command_help(std::string_view program) {
  return fmt::format("{}\n\nUsage: {}\n", kHelpAbout, help_usage(program));
}

// Requested text counts as success: status 0 on standard output, unlike usage_error, which gives
// status 2 on standard error.
ParseExit help_exit(std::string text) { return {0, ParseExit::Stream::Stdout, std::move(text)}; }

// Builds the common error layout: message, optional tip, usage, pointer to --help. An empty tip
// leaves out its paragraph entirely.
ParseExit usage_error(std::string_view message, std::string_view usage, std::string_view tip = {}) {
  std::string text = fmt::format("error: {}\n\n", message);
  if (!tip.empty()) text += fmt::format("  tip: {}\n\n", tip);
  text += fmt::format("Usage: {}\n\nFor more information, try '--help'.\n", usage);
  return {2, ParseExit::Stream::Stderr, std::move(text)};
}

// ---- Values ----------------------------------------------------------------------------------

// Decimal digits of an unsigned integer, checked for overflow; the error is the reason text.
template <class T>
std::expected<T, std::string> parse_unsigned(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  for (char c : text) {
    // Rejects signs and spaces up front, so "+5", "-1" and " 7" all give this reason. It also
    // means from_chars below can fail only by overflow.
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
  }
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected("number too large to fit in target type");
  }
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::unexpected("invalid digit found in string");
  }
  return value;
}

std::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
  // Reads into 64 bits first, so 70000 is reported as outside the port range and not as a number
  // too large for its type. Values beyond 64 bits still get the overflow message. Port 0 is
  // accepted.
  auto wide = parse_unsigned<std::uint64_t>(text);
  if (!wide) return std::unexpected(wide.error());
  if (*wide > 65535) return std::unexpected(fmt::format("{} is not in 0..=65535", text));
  return static_cast<std::uint16_t>(*wide);
}

// The decimal or exponent notation of a number: an optional sign, digits with an optional
// fraction (at least one digit in all), an optional exponent. No "inf" or "nan".
bool is_decimal_number(std::string_view text) {
  // Read position shared with the `digits` lambda, which moves it past a run of digits and returns
  // the length of that run.
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - start;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    mantissa += digits();
  }
  // Digits on either side of the point are enough: "5." and ".5" pass, while ".", "-" and the
  // empty string end here.
  if (mantissa == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // An exponent mark needs digits after it, so "1e" and "1e+" are refused while "1e-3" passes.
    if (digits() == 0) return false;
  }
  // Characters left over, as in "0.3x", make the whole text invalid.
  return i == text.size();
}

std::expected<float, std::string> parse_float(std::string_view text) {
  // Must come before the rest: it guarantees a non-empty text for front() below, and keeps out
  // "inf" and "nan", which from_chars would accept.
  if (!is_decimal_number(text)) return std::unexpected("invalid float literal");
  if (text.front() == '+') text.remove_prefix(1);  // from_chars takes no plus sign
  float value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Well-formed text can still exceed the type: "1e39" is above the largest 32-bit float, about
  // 3.4e38.
  if (ec == std::errc::result_out_of_range || !std::isfinite(value)) {
    return std::unexpected("number out of range for a 32-bit float");
  }
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::unexpected("invalid float literal");
  }
  return value;
}

constexpr std::string_view kInvalidUtf8 = "invalid UTF-8 was detected in one or more arguments";

// ---- Parsing ---------------------------------------------------------------------------------

template <class R>
class CommandParser {
 public:
  // Keeps a reference to the table and a view of the program name, so both must outlive the
  // parser. The usage line is built once because most error paths need it.
  CommandParser(const CommandSpec<R>& spec, std::string_view program)
      : spec_(spec), program_(program), usage_(usage_of(program, spec)) {}

  // Walks the arguments after the subcommand from left to right and stops at the first problem or
  // help request. An error ahead of --help therefore wins over the help, and arguments after
  // --help are not looked at.
  std::variant<R, ParseExit> parse(std::span<const std::string_view> args) {
    R record{};
    // Runs parallel to the option table: seen[k] belongs to options[k].
    std::vector<bool> seen(spec_.options.size(), false);
    std::size_t positional = 0;
    bool options_ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string_view arg = args[i];
      // Tested before the "--" prefix below, which would otherwise read it as an option with an
      // empty name. After it, words with dashes count as positionals, including a second "--".
      if (!options_ended && arg == "--") {
        options_ended = true;
        continue;
      }
      if (!options_ended && arg.starts_with("--")) {
        const std::size_t eq = arg.find('=');
        // With an equals sign the name is what lies between the dashes and the sign: in
        // `--port=80` it is at 6, giving 4 characters from offset 2. Only the first sign splits,
        // so `--text=a=b` carries the value "a=b".
        const std::string_view name = arg.substr(2, eq == std::string_view::npos ? eq : eq - 2);
        std::optional<std::string_view> inline_value;
        if (eq != std::string_view::npos) inline_value = arg.substr(eq + 1);
        if (name == "help") {
          if (inline_value) return unexpected_value(*inline_value, "--help");
          // Returns before the check for missing positionals, so `export-voice --help` works
          // without any paths.
          return help_exit(command_help(program_, spec_));
        }
        const auto index = find_long(name);
        if (!index) return unexpected_argument(arg.substr(0, eq));
        // `i` goes in by reference: take moves it forward when it consumes the next argument as
        // the value.
        if (auto exit = take(record, seen, *index, inline_value, args, i)) return *exit;
        continue;
      }
      if (!options_ended && arg.starts_with('-') && arg != "-") {
        if (arg == "-h") return help_exit(command_help(program_, spec_));
        // Short options can't be bundled or carry an attached value: anything longer than two
        // bytes, such as `-qx`, is reported as unexpected.
        const auto index = arg.size() == 2 ? find_short(arg[1]) : std::nullopt;
        if (!index) return unexpected_argument(arg);
        if (auto exit = take(record, seen, *index, std::nullopt, args, i)) return *exit;
        continue;
      }
      // A lone "-" also arrives here, because the test above exempts it from being an option.
      if (positional == spec_.positionals.size()) return unexpected_argument(arg);
      if (!is_utf8(arg)) return usage_error(kInvalidUtf8, usage_);
      // The accessor returns a reference into `record`, and the text is copied, so the finished
      // record doesn't depend on the argument array.
      spec_.positionals[positional++].target(record) = std::string(arg);
    }
    // Positionals fill from the front, so the missing ones are exactly those from `positional` on,
    // and the message lists them together.
    if (positional < spec_.positionals.size()) {
      std::string message = "the following required arguments were not provided:";
      for (std::size_t p = positional; p < spec_.positionals.size(); ++p) {
        message += fmt::format("\n  <{}>", spec_.positionals[p].value_name);
      }
      return usage_error(message, usage_);
    }
    return record;
  }

 private:
  std::optional<std::size_t> find_long(std::string_view name) const {
    for (std::size_t k = 0; k < spec_.options.size(); ++k) {
      if (spec_.options[k].long_name == name) return k;
    }
    return std::nullopt;
  }

  std::optional<std::size_t> find_short(char c) const {
    for (std::size_t k = 0; k < spec_.options.size(); ++k) {
      if (spec_.options[k].short_name == c) return k;
    }
    return std::nullopt;
  }

  // The argument may hold arbitrary bytes at this point, hence the lossy conversion before it goes
  // into the message.
  ParseExit unexpected_argument(std::string_view arg) const {
    return usage_error(fmt::format("unexpected argument '{}' found", to_utf8_lossy(arg)), usage_);
  }

  ParseExit unexpected_value(std::string_view value, std::string_view option) const {
    return usage_error(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                   to_utf8_lossy(value), option),
                       usage_);
  }

  // Takes option `index` (at args[i]), with its value inline or from the next argument.
  std::optional<ParseExit> take(R& record, std::vector<bool>& seen, std::size_t index,
                                std::optional<std::string_view> inline_value,
                                std::span<const std::string_view> args, std::size_t& i) const {
    const Option<R>& option = spec_.options[index];
    const std::string long_form = fmt::format("--{}", option.long_name);
    // Repeats are tracked per option, so `--quantize --no-quantize` is fine, but a further
    // `--quantize` is an error and doesn't override again.
    if (seen[index]) {
      return usage_error(fmt::format("the argument '{}' cannot be used multiple times", long_form),
                         usage_);
    }
    seen[index] = true;

    if (option.is_flag()) {
      if (inline_value) return unexpected_value(*inline_value, long_form);
      std::get<bool& (*)(R&)>(option.target)(record) = true;
      if (!option.overrides.empty()) {
        // Clears the partner after setting this flag, so at most one of a pair ends up true:
        // `--reload --no-reload` leaves reload false and no_reload true. The partner must be a
        // flag listed in the same table, since neither the lookup nor the type is checked.
        std::get<bool& (*)(R&)>(spec_.options[*find_long(option.overrides)].target)(record) = false;
      }
      return std::nullopt;
    }

    const std::string label = fmt::format("{} <{}>", long_form, option.value_name);
    std::string_view value;
    if (inline_value) {
      value = *inline_value;
    } else {
      const bool has_next = i + 1 < args.size();
      const std::string_view next = has_next ? args[i + 1] : std::string_view{};
      // A following argument with a dash is taken for an option, except a lone "-" or, where
      // allowed, a number. So `--temperature -0.5` takes the value, but `--port -1` reports it as
      // missing.
      const bool looks_like_flag = next.starts_with('-') && next != "-" &&
                                   !(option.negative_numbers && is_decimal_number(next));
      if (!has_next || looks_like_flag) {
        const bool text_option =
            std::holds_alternative<std::string& (*)(R&)>(option.target) ||
            std::holds_alternative<std::optional<std::string>& (*)(R&)>(option.target);
        std::string tip;
        // The equals form bypasses the dash test, so for `--text -hello` the tip shows
        // `--text=-hello`. Other types get no tip.
        if (has_next && text_option) {
          tip = fmt::format("to pass '{0}' as a value, use '{1}={0}'", to_utf8_lossy(next),
                            long_form);
        }
        return usage_error(fmt::format("a value is required for '{}' but none was supplied", label),
                           usage_, tip);
      }
      value = next;
      // Steps over the consumed value; without this the parser's loop would read it again as an
      // argument of its own.
      ++i;
    }
    // Covers inline and separate values alike, and has to precede the lambda below, which puts the
    // value into its message without a lossy conversion.
    if (!is_utf8(value)) return usage_error(kInvalidUtf8, usage_);

    auto invalid = [&](std::string_view reason) {
      return usage_error(fmt::format("invalid value '{}' for '{}': {}", value, label, reason),
                         usage_);
    };
    // The field type chooses the conversion at compile time. Nothing handles bool because flags
    // have already returned. A type newly added to Target needs a branch here, or its value would
    // be dropped without an error.
    return std::visit(
        [&](auto target) -> std::optional<ParseExit> {
          using T = std::remove_cvref_t<decltype(target(record))>;
          if constexpr (std::is_same_v<T, std::string> ||
                        std::is_same_v<T, std::optional<std::string>>) {
            target(record) = std::string(value);
          } else if constexpr (std::is_same_v<T, std::size_t> ||
                               std::is_same_v<T, std::optional<std::size_t>>) {
            auto parsed = parse_unsigned<std::size_t>(value);
            if (!parsed) return invalid(parsed.error());
            target(record) = *parsed;
          } else if constexpr (std::is_same_v<T, std::optional<float>>) {
            auto parsed = parse_float(value);
            if (!parsed) return invalid(parsed.error());
            target(record) = *parsed;
          } else if constexpr (std::is_same_v<T, std::uint16_t>) {
            auto parsed = parse_port(value);
            if (!parsed) return invalid(parsed.error());
            target(record) = *parsed;
          }
          return std::nullopt;
        },
        option.target);
  }

  // Refers to the static table, so creating a parser copies no options.
  const CommandSpec<R>& spec_;
  std::string_view program_;
  std::string usage_;
};

// Bridges the typed parser and the common result: the three record types meet here in Command,
// which lets the callers share one return type.
template <class R>
ParseOutcome parse_command(const CommandSpec<R>& spec, std::string_view program,
                           std::span<const std::string_view> args) {
  auto parsed = CommandParser<R>(spec, program).parse(args);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) return std::move(*exit);
  return Cli{Command(std::move(std::get<R>(parsed)))};
}

// Handles `help` and its optional command name. The help flags are tested before the argument
// count, so `help -h extra` still prints help.
ParseOutcome parse_help_command(std::string_view program, std::span<const std::string_view> args) {
  const std::string usage = help_usage(program);
  if (args.empty()) return help_exit(root_help(program));
  if (args[0] == "-h" || args[0] == "--help") return help_exit(help_command_help(program));
  if (args.size() > 1) {
    return usage_error(fmt::format("unexpected argument '{}' found", to_utf8_lossy(args[1])),
                       usage);
  }
  const std::string_view name = args[0];
  // Names come from the tables, so renaming a command there is enough for its lookup; a new
  // command needs its own line here and in Cli::parse_args.
  if (name == serve_spec().name) return help_exit(command_help(program, serve_spec()));
  if (name == generate_spec().name) return help_exit(command_help(program, generate_spec()));
  if (name == export_voice_spec().name) {
    return help_exit(command_help(program, export_voice_spec()));
  }
  if (name == "help") return help_exit(help_command_help(program));
  return usage_error(fmt::format("unrecognized subcommand '{}'", to_utf8_lossy(name)), usage);
}

// The file name under which the program was invoked, as usage and help show it.
std::string program_name(std::span<const std::string_view> args) {
  // An argument list may be completely empty, so args[0] can't be read without this test.
  if (args.empty()) return std::string(kProgram);
  std::string_view path = args[0];
  // Keeps what follows the last slash: "/usr/bin/fenwyn-tts" gives "fenwyn-tts". A path that ends
  // in a slash leaves nothing, and the built-in name is used.
  if (const std::size_t slash = path.rfind('/'); slash != std::string_view::npos) {
    path.remove_prefix(slash + 1);
  }
  if (path.empty()) return std::string(kProgram);
  return to_utf8_lossy(path);
}

}  // namespace

// `args` includes the program name at index 0. The local `program` string owns the name that the
// parser only views, so it has to stay alive until the chosen branch returns.
ParseOutcome Cli::parse_args(std::span<const std::string_view> args) {
  const std::string program = program_name(args);
  // Without a subcommand the caller gets the full help, but as a failure: status 2 on standard
  // error. The test also guarantees the two elements that args[1] and subspan(2) rely on.
  if (args.size() < 2) return ParseExit{2, ParseExit::Stream::Stderr, root_help(program)};
  const std::string_view first = args[1];
  const auto rest = args.subspan(2);
  // The global flags count only in this first position. After a subcommand, -h shows that
  // command's help and -V is an unexpected argument.
  if (first == "-h" || first == "--help") return help_exit(root_help(program));
  if (first == "-V" || first == "--version") {
    return help_exit(fmt::format("{} {}\n", kProgram, kVersion));
  }
  if (first == "help") return parse_help_command(program, rest);
  if (first == serve_spec().name) return parse_command(serve_spec(), program, rest);
  if (first == generate_spec().name) return parse_command(generate_spec(), program, rest);
  if (first == export_voice_spec().name) return parse_command(export_voice_spec(), program, rest);
  const std::string shown = to_utf8_lossy(first);
  // Anything still unmatched is an error; the leading dash only decides whether it is described as
  // an argument or as a subcommand.
  if (first.starts_with('-')) {
    return usage_error(fmt::format("unexpected argument '{}' found", shown), root_usage(program));
  }
  return usage_error(fmt::format("unrecognized subcommand '{}'", shown), root_usage(program));
}

// Returns only when a command was parsed; for help, version and errors it prints the text and ends
// the process.
Cli Cli::parse(int argc, const char* const* argv) {
  std::vector<std::string_view> args;
  args.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0);
  // The views point into argv and nothing is copied yet; the parser copies the texts it keeps into
  // the record.
  for (int k = 0; k < argc; ++k) args.emplace_back(argv[k]);
  ParseOutcome outcome = parse_args(args);
  if (auto* cli = std::get_if<Cli>(&outcome)) return std::move(*cli);
  const auto& exit = std::get<ParseExit>(outcome);
  std::FILE* stream = exit.stream == ParseExit::Stream::Stdout ? stdout : stderr;
  // Writes by length, so the text needs no terminator and its percent signs have no special
  // meaning.
  std::fwrite(exit.text.data(), 1, exit.text.size(), stream);
  std::fflush(stream);
  std::exit(exit.status);
}

}  // namespace fenwyn_tts::cli
