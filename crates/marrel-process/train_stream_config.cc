/*
 * Declares the command-line options of a training run and turns parsed matches back into a
 * TrainStreamConfig. Registration and reading are separate passes joined only by the option ids,
 * so an option has to be changed in both. Parsing builds the command, matches the arguments and
 * then fills the parts in turn, stopping at the first error. The defaults live as text in the
 * option table, and DefaultConfig gets them by parsing a command line that holds nothing but the
 * program name.
 */
#include "crates/marrel-process/train_stream_config.h"

#include "crates/marrel-error/error.h"

namespace marrel::process {
namespace {

using platform::cli::Arg;
using platform::cli::Named;
using platform::cli::ValueArg;

constexpr const char* kProcess = "Process options";

// Accepts any text, the empty string included, and copies it so that the value does not point into
// the argument.
Arg TextArg(const char* id) {
  return ValueArg<std::string>(
      id, [](std::string_view text) -> platform::cli::Parsed<std::string> { return std::string(text); });
}

// A boolean given as the word true or false.
Arg BoolValueArg(const char* id) {
  // Only the exact lower-case words match. An option that is on by default needs a value like
  // this, since a bare flag could not switch it off.
  Arg arg = ValueArg<bool>(id, [](std::string_view text) -> platform::cli::Parsed<bool> {
    if (text == "true") return true;
    if (text == "false") return false;
    return std::unexpected("possible values are true, false");
  });
  // Has to list the same words as the parser above and its error text.
  arg.possible_values = {"true", "false"};
  return arg;
}

}  // namespace

platform::cli::Command& ProcessConfig::RegisterOptions(platform::cli::Command& command) {
  // The intervals for evaluation and export start at 1 because the training loop takes remainders
  // by them, while start_iter may be 0. The flag carries no default text, unlike the other
  // options.
  const std::vector<Arg> args = {
      Named(ValueArg<uint64_t>("seed", platform::cli::ParseU64), kProcess, "Random seed", "42"),
      Named(ValueArg<uint32_t>("start_iter", platform::cli::RangedU32(0, UINT32_MAX)), kProcess,
            "Iteration to resume from", "0"),
      Named(ValueArg<uint32_t>("eval_every", platform::cli::RangedU32(1, UINT32_MAX)), kProcess,
            "Eval every this many steps", "1000"),
      Named(platform::cli::FlagArg("eval_save_to_disk"), kProcess,
            "Save the rendered eval images to disk. Uses export-path for the file location"),
      Named(ValueArg<uint32_t>("export_every", platform::cli::RangedU32(1, UINT32_MAX)), kProcess,
            "Export every this many steps", "5000"),
      Named(TextArg("export_path"), kProcess,
            "Location to put exported files. Supports {dataset} interpolation for the dataset "
            "folder name. Path is relative to the dataset's parent directory (or CWD if "
            "unavailable). Use \"./{dataset}/\" to export inside the dataset folder",
            "./{dataset}_exports/"),
      Named(TextArg("export_name"), kProcess, "Filename of exported ply file", "export_{iter}.ply"),
      Named(BoolValueArg("write_quality_report"), kProcess,
            "After the main training phase, write `quality_report.json` next to the exported "
            "splat: mean PSNR, SSIM and LPIPS (VGG) and a few related numbers. Scores up to 24 "
            "evenly spaced views of the eval split when there is one (see --eval-split-every), "
            "otherwise of the training views, which overstates quality. Turn off with "
            "`--write-quality-report false`",
            "true"),
  };
  // The group's ids are gathered from the table itself, so a new entry joins the group without a
  // second list to maintain.
  std::vector<std::string> ids;
  for (const auto& arg : args) ids.push_back(arg.id);
  command.Group("ProcessConfig", ids);
  for (const auto& arg : args) command.Add(arg);
  return command;
}

std::expected<ProcessConfig, platform::cli::ParseError> ProcessConfig::FromParsedOptions(
    platform::cli::Matches& m) {
  ProcessConfig c;
  // The reader keeps an error until it is asked, so the fields are read in a row and checked once
  // at the end. On failure the partly filled configuration is dropped.
  platform::cli::FieldReader r(m);
  r.Required(c.seed, "seed");
  r.Required(c.start_iter, "start_iter");
  r.Required(c.eval_every, "eval_every");
  r.Required(c.eval_save_to_disk, "eval_save_to_disk");
  r.Required(c.export_every, "export_every");
  r.Required(c.export_path, "export_path");
  r.Required(c.export_name, "export_name");
  r.Required(c.write_quality_report, "write_quality_report");
  if (r.error()) return std::unexpected(*r.error());
  return c;
}

// Adds the training, model, loading and process options to one command. FromParsedOptions reads
// the same four parts, so a part added here must be read there as well.
platform::cli::Command& TrainStreamConfig::RegisterOptions(platform::cli::Command& command) {
  command.Group("TrainStreamConfig", {});
  train::TrainConfig::RegisterOptions(command);
  dataset::ModelConfig::RegisterOptions(command);
  dataset::LoadDatasetConfig::RegisterOptions(command);
  return ProcessConfig::RegisterOptions(command);
}

std::expected<TrainStreamConfig, platform::cli::ParseError> TrainStreamConfig::FromParsedOptions(
    platform::cli::Matches& m) {
  TrainStreamConfig c;
  auto train = train::TrainConfig::FromParsedOptions(m);
  if (!train) return std::unexpected(train.error());
  c.train_config = std::move(*train);
  // Taken straight from the matches by id, as the only model setting read here; the id must agree
  // with the one registered for the model options.
  auto sh_degree = m.TakeRequired<uint32_t>("sh_degree");
  if (!sh_degree) return std::unexpected(sh_degree.error());
  c.model_config.sh_degree = *sh_degree;
  auto load = dataset::LoadDatasetConfig::FromParsedOptions(m);
  if (!load) return std::unexpected(load.error());
  c.load_config = *load;
  auto process = ProcessConfig::FromParsedOptions(m);
  if (!process) return std::unexpected(process.error());
  c.process_config = std::move(*process);
  return c;
}

platform::cli::Command ProcessCommand() {
  platform::cli::Command command("marrel-process");
  TrainStreamConfig::RegisterOptions(command);
  return command;
}

std::expected<TrainStreamConfig, std::string> ParseProcessArgs(std::span<const std::string> argv) {
  // Kept for the whole function because it also renders the errors, both those from matching the
  // arguments and those from reading the fields, into the text the caller receives.
  const platform::cli::Command command = ProcessCommand();
  auto matches = command.Parse(argv);
  if (!matches) return std::unexpected(command.Render(matches.error()));
  auto config = TrainStreamConfig::FromParsedOptions(*matches);
  if (!config) return std::unexpected(command.Render(config.error()));
  return std::move(*config);
}

TrainStreamConfig TrainStreamConfig::DefaultConfig() {
  const std::vector<std::string> argv = {"marrel-process"};
  auto config = ParseProcessArgs(argv);
  // No user input is involved, so a failure means that the option table and the readers disagree.
  // It is raised as a fault instead of returned, and the line after it relies on having a value.
  if (!config) Fault(config.error());
  return std::move(*config);
}

}  // namespace marrel::process
