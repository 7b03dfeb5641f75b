// The process entry of fenwyn-tts: parse the command line, size the compute pool, run one
// subcommand on the main thread, and turn its outcome into the exit status.
#include <csignal>
#include <exception>
#include <new>
#include <utility>
#include <variant>

#include "cli.h"
#include "compute_pool.h"
#include "errors/error.h"
#include "export_voice_command.h"
#include "generate_command.h"
#include "log/log.h"
#include "serve_command.h"

LOG_TARGET("fenwyn_tts");

namespace {

using namespace fenwyn_tts;

errors::Result<int> run(cli::Command command) {
  if (auto* args = std::get_if<cli::ServeArgs>(&command)) {
    TRYV(serve(std::move(*args)));
    return 0;
  }
  if (auto* args = std::get_if<cli::GenerateArgs>(&command)) return generate(std::move(*args));
  TRYV(export_voice(std::move(std::get<cli::ExportVoiceArgs>(command))));
  return 0;
}

// Every subcommand installs the logger before it can fail, so the line is seen; it reads
// "ERROR: " and the whole cause chain, outermost first.
int report_failure(const errors::Error& error) {
  LOG_ERROR("{}", error.to_string());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away (`fenwyn-tts generate --output-path - | head -c 100`) must turn into
  // a failed write and an error exit, not a silent death by signal.
  std::signal(SIGPIPE, SIG_IGN);

  cli::Cli cli = cli::Cli::parse(argc, argv);
  // Before any tensor work: the pool reads its worker count when it first starts.
  size_compute_pool();

  try {
    errors::Result<int> status = run(std::move(cli.command));
    if (!status) return report_failure(status.error());
    return *status;
  } catch (const std::bad_alloc&) {
    return report_failure(errors::Error::io(errors::IoKind::OutOfMemory));
  } catch (const std::exception& e) {
    return report_failure(errors::Error(e.what()));
  }
}
