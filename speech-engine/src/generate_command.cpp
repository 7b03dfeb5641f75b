#include "generate_command.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "config.h"
#include "defaults.h"
#include "fdio/fdio.h"
#include "log/log.h"
#include "logging.h"
#include "model.h"
#include "tensor/linear.h"
#include "utf8_lossy.h"
#include "wav.h"

LOG_TARGET("fenwyn_tts");

namespace fenwyn_tts {

namespace {

constexpr std::string_view kServeHint =
    "If you want to try multiple voices and prompts quickly, try the `serve` command.";
// Where the maker's projects are announced; a deployment value.
constexpr std::string_view kFollowLine =
    "Follow Tarnix's projects for more open models: https://social.tarnix.example/@tarnix";

// Everything from the model load on, for one backbone weight kind. The model is loaded before
// the output is opened, so a bad output path costs a load but never leaves a file behind for a
// model that cannot be loaded.
template <typename Lin>
errors::Status generate_with(const cli::GenerateArgs& args, const std::string& text,
                             const ModelOptions& model_options) {
  auto [config, origin] = TRY(Config::load(args.language, args.config));
  const TtsModel<Lin> model =
      TRY(TtsModel<Lin>::load(std::move(config), std::move(origin), model_options));

  const std::string voice =
      args.voice ? *args.voice
                 : get_default_voice_for_language(args.language, args.config.has_value());
  const VoiceState voice_state = TRY(model.get_state_for_audio_prompt(voice, false));

  OutputSink output = TRY(open_output(args.output_path));
  // The header announces 0 bytes on a seekable sink (patched at the end) and the placeholder
  // size otherwise.
  auto writer = TRY(StreamingWavWriter<std::unique_ptr<WavSinkBox>>::create(
      std::move(output.sink), model.sample_rate(), output.seekable));

  // The command line cannot stop a generation short of ending the process: never set.
  const std::atomic<bool> cancel{false};
  // Runs on the decoder thread of the current segment; only one thread writes at a time.
  const PcmCallback callback = [&writer](std::span<const float> samples) {
    return writer.write_pcm(samples);
  };
  TRYV(model.generate_audio_stream(voice_state, text, args.max_tokens, args.frames_after_eos,
                                   cancel, callback));
  TRYV(std::move(writer).finalize());
  return {};
}

// All of standard input up to its end as UTF-8 text; "cannot read stdin" over the cause.
errors::Result<std::string> read_stdin_text() {
  auto read = fdio::read_to_end(STDIN_FILENO);
  if (!read) return std::unexpected(std::move(read).error().context("cannot read stdin"));
  std::string text = std::move(*read);
  if (!is_utf8(text)) {
    return std::unexpected(
        errors::Error::io(errors::IoKind::InvalidData, "stream did not contain valid UTF-8")
            .context("cannot read stdin"));
  }
  return text;
}

}  // namespace

errors::Result<int> generate(cli::GenerateArgs args) {
  logging::install(args.quiet ? logging::Level::Error : logging::Level::Info);

  std::size_t decode_steps = args.sampler_decode_steps;
  if (args.lsd_decode_steps) {
    LOG_WARN("--lsd-decode-steps is deprecated, use --sampler-decode-steps");
    decode_steps = *args.lsd_decode_steps;
  }

  std::string text =
      args.text ? *args.text : std::string(get_default_text_for_language(args.language));
  if (text == "-") text = TRY(read_stdin_text());
  if (is_blank(text)) {
    LOG_ERROR("No input received from stdin.");
    return 1;
  }

  if (args.checkpoint) {
    return errors::fail(
        "--checkpoint is not supported by this program: training checkpoints (.pt) need the "
        "separate training package");
  }
  if (args.device != "cpu") {
    return errors::fail("this binary runs on the cpu only, got --device {}", args.device);
  }

  const ModelOptions model_options{
      .temperature = args.temperature,
      .noise_clamp = args.noise_clamp,
      .eos_threshold = args.eos_threshold,
      .decode_steps = decode_steps,
  };
  if (args.quantize.quantize) {
    TRYV(generate_with<tensor::QLinear>(args, text, model_options));
  } else {
    TRYV(generate_with<tensor::Linear>(args, text, model_options));
  }

  if (args.output_path != "-") LOG_INFO("Results written in {}", args.output_path);
  LOG_INFO("{}", std::string(20, '-'));
  LOG_INFO("{}", kServeHint);
  LOG_INFO("{}", kFollowLine);
  return 0;
}

}  // namespace fenwyn_tts
