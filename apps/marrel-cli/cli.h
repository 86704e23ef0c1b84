// The trainer's command line: "velmora [OPTIONS] PATH".
//
// PATH (a dataset folder or .zip), --model DIR, --gpu INDEX and every option
// of the run configuration. Help and version requests and usage errors end
// the program here: help and version on standard output with status 0, no
// argument at all the help on standard error with status 2, any other error
// "error: " and the message with the usage on standard error with status 2.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "crates/marrel-process/train_stream_config.h"
#include "platform/cli/command.h"

namespace marrel::cli {

// How Cli::Parse ends the program instead of returning a record.
struct ParseExit {
  int status;
  bool to_stdout;
  std::string text;  // written as it is, followed by a line feed
};

struct Cli {
  std::filesystem::path source;
  std::optional<std::filesystem::path> model;
  std::optional<uint64_t> gpu;
  process::TrainStreamConfig train_stream_config;

  // "velmora" with its arguments, the run configuration's options, version
  // "1.0.0", help when no argument is given, and its description.
  static platform::cli::Command Command();
  static platform::cli::Command& RegisterOptions(platform::cli::Command& command);
  static std::expected<Cli, platform::cli::ParseError> FromParsedOptions(
      platform::cli::Matches& matches);
  // `argv[0]` is the program's path.
  static std::variant<Cli, ParseExit> Parse(std::span<const std::string> argv);
};

}  // namespace marrel::cli
