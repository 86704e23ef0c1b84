// velmora: the Gaussian splat trainer's entry.
//
// Exit status 0 on success, 1 with "Error: " and the error's causes on
// standard error, 2 for usage errors, 101 for an internal fault.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "apps/marrel-cli/cli.h"
#include "apps/marrel-cli/logger.h"
#include "apps/marrel-cli/run.h"
#include "crates/marrel-error/error.h"
#include "platform/log/log.h"

namespace {

int Run(const std::vector<std::string>& argv) {
  using marrel::cli::Cli;
  auto parsed = Cli::Parse(argv);
  if (auto* exit = std::get_if<marrel::cli::ParseExit>(&parsed)) {
    std::FILE* stream = exit->to_stdout ? stdout : stderr;
    std::fprintf(stream, "%s\n", exit->text.c_str());
    std::fflush(stream);
    return exit->status;
  }
  Cli cli = std::move(std::get<Cli>(parsed));
  marrel::cli::InitLogger();
  platform::log::Info("velmora", "Dataset: {}", cli.source.string());
  if (cli.model) platform::log::Info("velmora", "Model: {}", cli.model->string());

  const marrel::cli::RunEnvironment env = marrel::cli::RunEnvironment::System();
  auto ready = marrel::cli::PrepareRun(std::move(cli), env);
  marrel::Result<void> result =
      ready ? marrel::cli::RunCli(std::move(*ready), env) : std::unexpected(ready.error());
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().Report().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe on standard output becomes a write error, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv, argv + argc);
  int status = 0;
  try {
    status = Run(args);
  } catch (const std::exception& fault) {
    std::fprintf(stderr, "internal fault in thread 'main': %s\n", fault.what());
    status = 101;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // Actor threads are never joined; leave without running their destructors.
  std::_Exit(status);
}
