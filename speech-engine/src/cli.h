// The command line of fenwyn-tts: one plain record per subcommand, filled by a small
// table-driven parser whose help text is generated from the same table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace fenwyn_tts::cli {

// `--quantize` / `--no-quantize`: whichever is given last is in force, so after parsing
// `quantize` alone is the choice (true: the 8-bit block-quantised backbone).
struct QuantizeFlag {
  bool quantize = false;
  bool no_quantize = false;

  bool operator==(const QuantizeFlag&) const = default;
};

struct ServeArgs {
  std::string host = "localhost";
  std::uint16_t port = 8000;
  bool reload = false;
  bool no_reload = false;  // hidden; overrides `--reload` when given after it
  std::optional<std::string> language;
  std::optional<std::string> config;
  std::optional<std::string> default_voice;
  QuantizeFlag quantize;

  bool operator==(const ServeArgs&) const = default;
};

struct GenerateArgs {
  std::optional<std::string> text;
  std::optional<std::string> voice;
  bool quiet = false;
  std::optional<std::string> language;
  std::optional<std::string> config;
  std::optional<std::string> checkpoint;
  std::size_t sampler_decode_steps = 1;
  std::optional<std::size_t> lsd_decode_steps;  // hidden, deprecated
  std::optional<float> temperature;
  std::optional<float> noise_clamp;
  std::optional<float> eos_threshold;
  std::optional<std::size_t> frames_after_eos;
  std::string output_path = "./tts_output.wav";
  std::string device = "cpu";
  std::size_t max_tokens = 50;
  QuantizeFlag quantize;

  bool operator==(const GenerateArgs&) const = default;
};

struct ExportVoiceArgs {
  std::string audio_path;
  std::string export_path;
  bool quiet = false;
  std::optional<std::string> language;
  std::optional<std::string> config;

  bool operator==(const ExportVoiceArgs&) const = default;
};

// In the order of the help's command list.
using Command = std::variant<ServeArgs, GenerateArgs, ExportVoiceArgs>;

// Help, version and usage errors end the process instead of producing a `Cli`.
struct ParseExit {
  enum class Stream { Stdout, Stderr };

  int status;  // 0 after help or version, 2 for a usage error
  Stream stream;
  std::string text;  // ends with a line feed

  bool operator==(const ParseExit&) const = default;
};

struct Cli;
using ParseOutcome = std::variant<Cli, ParseExit>;

struct Cli {
  Command command;

  // Parses `args` (args[0] is the program name as invoked). Never prints, never exits.
  static ParseOutcome parse_args(std::span<const std::string_view> args);

  // Parses the process arguments; on help, version or a usage error prints the text to its
  // stream and ends the process with its status.
  static Cli parse(int argc, const char* const* argv);

  bool operator==(const Cli&) const = default;
};

inline constexpr std::string_view kVersion = "3.3.0";

}  // namespace fenwyn_tts::cli
