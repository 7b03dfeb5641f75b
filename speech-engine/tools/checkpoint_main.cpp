// fenwyn-checkpoint: writes a random-weight checkpoint for a model configuration.
//
//   fenwyn-checkpoint [--language NAME | --config LOCATION] --output PATH
//                     [--tokenizer-output PATH] [--config-output PATH]
//                     [--seed N] [--eos-bias X] [--no-voice-cloning]
//
// Exit status 0 on success, 1 when the configuration or the file fails, 2 for a usage error.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "config.h"
#include "local_config.h"
#include "output_file.h"
#include "random_checkpoint.h"
#include "tokenizer_json.h"

namespace {

constexpr std::string_view kUsage =
    "usage: fenwyn-checkpoint [--language NAME | --config LOCATION] --output PATH\n"
    "                         [--tokenizer-output PATH] [--config-output PATH]\n"
    "                         [--seed N] [--eos-bias X] [--no-voice-cloning]\n"
    "\n"
    "Writes a safetensors checkpoint with seeded random values for every tensor the model of\n"
    "the configuration reads (a built-in language, \"english\" by default, or a YAML file).\n"
    "\n"
    "  --tokenizer-output PATH  also write a character-level tokenizer.json with as many\n"
    "                           tokens as the model's text lookup table\n"
    "  --config-output PATH     also write the configuration with its weights (and tokenizer,\n"
    "                           when written) at the absolute paths of the files written\n"
    "  --seed N            seed of the values (default 0)\n"
    "  --eos-bias X        end-of-speech logit of every frame (default -10: speech never ends\n"
    "                      under the usual threshold of -4; 10 ends every segment at once)\n"
    "  --no-voice-cloning  leave out the voice encoder and the speaker projection\n";

// Unset optionals mean the option was not given. main makes sure `output` is set before run
// dereferences it.
struct Args {
  std::optional<std::string> language;
  std::optional<std::string> config;
  std::optional<std::string> output;
  std::optional<std::string> tokenizer_output;
  std::optional<std::string> config_output;
  fenwyn_tts::checkpoint::Options options;
};

// Returns the exit status so that main can report the problem and leave in one statement.
int usage_error(std::string_view message) {
  fmt::print(stderr, "fenwyn-checkpoint: {}\n\n{}", message, kUsage);
  return 2;
}

// Succeeds only when the whole text is a number: "12x" stops at the x and fails, and so do an
// empty text and a leading space or plus sign. For floats, from_chars does accept "inf" and "nan",
// so callers must reject those themselves.
template <typename T>
bool parse_number(std::string_view text, T& out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end;
}

// Needs args.output to be set. The configuration comes last because it names the other two files.
// The first failure ends the run, and files finished before it stay in place: a failed tokenizer
// write leaves the checkpoint there.
errors::Status run(const Args& args) {
  using namespace fenwyn_tts::checkpoint;
  const auto [config, origin] = TRY(fenwyn_tts::Config::load(args.language, args.config));
  const std::size_t tensors = TRY(write_checkpoint(config, args.options, *args.output));
  fmt::print("fenwyn-checkpoint: wrote {} tensors to {}\n", tensors, *args.output);
  std::optional<std::filesystem::path> tokenizer;
  if (args.tokenizer_output) {
    tokenizer = *args.tokenizer_output;
    // Sized from the same n_bins as the model's lookup table, so the token count and the table
    // agree.
    const std::string json = TRY(character_tokenizer_json(config.flow_lm.lookup_table.n_bins));
    TRYV(write_text(*tokenizer, json));
  }
  if (args.config_output) {
    const std::string original = TRY(config_text(args.language, args.config));
    // `tokenizer` is empty unless one was written above, and then the tokenizer entries of the
    // original stay as they are.
    const std::string yaml = TRY(local_config_yaml(original, *args.output, tokenizer));
    TRYV(write_text(*args.config_output, yaml));
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Help ends the program at once, so arguments after it are not looked at, while a bad argument
    // before it is still an error.
    if (arg == "-h" || arg == "--help") {
      fmt::print("{}", kUsage);
      return 0;
    }
    // Matched before the split at "=", so this flag takes no value and "--no-voice-cloning=x" is
    // reported as unknown.
    if (arg == "--no-voice-cloning") {
      args.options.voice_cloning = false;
      continue;
    }
    // Options with a value, as "--name value" or "--name=value".
    std::string_view name = arg;
    std::optional<std::string_view> value;
    // Splits at the first "=" only, so "--output=a=b" gives the value "a=b". "--output=" gives an
    // empty value that still counts as given, and the next argument is not consumed.
    if (const std::size_t eq = arg.find('='); arg.starts_with("--") && eq != arg.npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    // Checked before a value is fetched, so a misspelt option is reported as unknown and not as
    // lacking a value. It also lets the final else below stand for --eos-bias; a new option needs
    // an entry here and its own branch there.
    const bool known = name == "--language" || name == "--config" || name == "--output" ||
                       name == "--tokenizer-output" || name == "--config-output" ||
                       name == "--seed" || name == "--eos-bias";
    if (!known) return usage_error(fmt::format("unknown argument {:?}", arg));
    if (!value) {
      if (i + 1 >= argc) return usage_error(fmt::format("{} needs a value", name));
      // Takes the next argument whatever it looks like, which is what lets "--eos-bias -10" work.
      // The increment keeps the loop from reading the value as an option.
      value = argv[++i];
    }
    if (name == "--language") {
      args.language = std::string(*value);
    } else if (name == "--config") {
      args.config = std::string(*value);
    } else if (name == "--output") {
      args.output = std::string(*value);
    } else if (name == "--tokenizer-output") {
      args.tokenizer_output = std::string(*value);
    } else if (name == "--config-output") {
      args.config_output = std::string(*value);
    } else if (name == "--seed") {
      if (!parse_number(*value, args.options.seed)) {
        return usage_error(fmt::format("--seed takes an unsigned integer, not {:?}", *value));
      }
    } else {
      float bias = 0.0f;
      if (!parse_number(*value, bias) || !std::isfinite(bias)) {
        return usage_error(fmt::format("--eos-bias takes a finite number, not {:?}", *value));
      }
      args.options.eos_bias = bias;
    }
  }
  // Checked after the loop, so the order of the options does not matter.
  if (!args.output) return usage_error("--output is required");
  if (args.language && args.config) return usage_error("give --language or --config, not both");

  const errors::Status done = run(args);
  if (!done) {
    fmt::print(stderr, "fenwyn-checkpoint: {}\n", done.error().to_string());
    return 1;
  }
  return 0;
}
