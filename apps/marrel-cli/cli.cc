/*
 * Declares the trainer's options and turns an argument list into either a filled Cli record or a
 * ParseExit. Parse builds the Command, has it parse argv and hands the matches to
 * FromParsedOptions; an error from either step reaches the same switch, which picks status, stream
 * and text. The ids and value types registered in RegisterOptions are the keys FromParsedOptions
 * takes values by, so the two must change together.
 */
#include "apps/marrel-cli/cli.h"

namespace marrel::cli {
namespace {

using platform::cli::Arg;

Arg PathArg(const char* id) {
  return platform::cli::ValueArg<std::string>(
      id, [](std::string_view text) -> platform::cli::Parsed<std::string> { return std::string(text); });
}

}  // namespace

platform::cli::Command& Cli::RegisterOptions(platform::cli::Command& command) {
  Arg source = PathArg("source");
  source.kind = Arg::Kind::kPositional;
  source.value_name = "PATH";
  source.required = true;
  source.help = "Dataset to train on: a directory or a .zip file";
  command.Add(source);
  Arg model = PathArg("model");
  model.long_name = "model";
  model.value_name = "DIR";
  model.help =
      "Train the SFMKIT model in this folder (cameras.bin, images.bin, points3D.bin) instead of "
      "searching PATH for one. PATH then supplies only the images, masks and args.txt. A single "
      ".ply in the folder is the starting splat. Lets several runs share one dataset folder";
  command.Add(model);
  Arg gpu = platform::cli::ValueArg<uint64_t>("gpu", platform::cli::ParseU64);
  gpu.long_name = "gpu";
  gpu.value_name = "INDEX";
  gpu.help =
      "Zero-based index of the GPU to train on, to run one instance per GPU. Counts discrete GPUs "
      "only (every GPU on macOS), in the order the graphics API lists them. Without it the best "
      "available GPU is used";
  command.Add(gpu);
  process::TrainStreamConfig::RegisterOptions(command);
  return command.Version("1.0.0").HelpOnNoArgs().About("Marrel - Gaussian splat trainer");
}

platform::cli::Command Cli::Command() {
  platform::cli::Command command("velmora");
  RegisterOptions(command);
  return command;
}

std::expected<Cli, platform::cli::ParseError> Cli::FromParsedOptions(
    platform::cli::Matches& matches) {
  Cli cli;
  auto source = matches.TakeRequired<std::string>("source");
  // A missing source returns before the run configuration is read, so it is the error reported
  // when both are bad.
  if (!source) return std::unexpected(source.error());
  cli.source = *source;
  if (auto model = matches.Take<std::string>("model")) cli.model = *model;
  // Stays empty when --gpu is absent, which differs from an explicit --gpu 0.
  cli.gpu = matches.Take<uint64_t>("gpu");
  auto config = process::TrainStreamConfig::FromParsedOptions(matches);
  if (!config) return std::unexpected(config.error());
  cli.train_stream_config = std::move(*config);
  return cli;
}

std::variant<Cli, ParseExit> Cli::Parse(std::span<const std::string> argv) {
  using Kind = platform::cli::ParseError::Kind;
  // Kept until the end because Render needs it to add the usage to an error.
  const platform::cli::Command command = Command();
  auto matches = command.Parse(argv);
  std::optional<platform::cli::ParseError> error;
  if (matches) {
    auto cli = FromParsedOptions(*matches);
    if (cli) return std::move(*cli);
    error = cli.error();
  } else {
    error = matches.error();
  }
  std::string text = error->message;
  // ParseExit text is printed with a line feed added, so one is dropped here to avoid a blank last
  // line.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  switch (error->kind) {
    case Kind::kDisplayHelp:
    case Kind::kDisplayVersion:
      return ParseExit{0, true, text};
    case Kind::kHelpOnNoArgs:
      return ParseExit{2, false, text};
    case Kind::kUsage:
    case Kind::kMissingArgument:
      break;
  }
  // Reached only by the two kinds that break out of the switch.
  return ParseExit{2, false, "error: " + command.Render(*error)};
}

}  // namespace marrel::cli
