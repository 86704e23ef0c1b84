// The configuration of one training run and its process options.
//
// `TrainStreamConfig` gathers the four option records in this order:
// training (with refine and level-of-detail options), model, dataset,
// process. The same option definitions serve the trainer's command line and
// the dataset's option file, parsed against a command named "marrel-process"
// that carries only these options.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "crates/marrel-dataset/load_config.h"
#include "crates/marrel-train/train_config.h"
#include "platform/cli/command.h"

namespace marrel::process {

// "Process options": the run as a process: seed, start step, evaluation and
// export cadence, export location and name templates, quality report.
struct ProcessConfig {
  uint64_t seed = 0;
  uint32_t start_iter = 0;
  uint32_t eval_every = 0;
  bool eval_save_to_disk = false;
  uint32_t export_every = 0;
  std::string export_path;
  std::string export_name;
  bool write_quality_report = false;

  static platform::cli::Command& RegisterOptions(platform::cli::Command& command);
  static std::expected<ProcessConfig, platform::cli::ParseError> FromParsedOptions(
      platform::cli::Matches& matches);
};

struct TrainStreamConfig {
  train::TrainConfig train_config;
  dataset::ModelConfig model_config;
  dataset::LoadDatasetConfig load_config;
  ProcessConfig process_config;

  // Adds the group "TrainStreamConfig", then the training, model, dataset and
  // process options; changes no command-wide setting.
  static platform::cli::Command& RegisterOptions(platform::cli::Command& command);
  static std::expected<TrainStreamConfig, platform::cli::ParseError> FromParsedOptions(
      platform::cli::Matches& matches);
  // The record of all defaults (optional options absent): an empty argument
  // list parsed against ProcessCommand(). A failure is a defect of the
  // definitions and an internal fault with the parser's message.
  static TrainStreamConfig DefaultConfig();
};

// A fresh command "marrel-process" carrying only TrainStreamConfig's options.
platform::cli::Command ProcessCommand();

// Parses `argv` (program name first) against ProcessCommand() and builds the
// record; the error is the parser's message rendered with that command's
// usage.
std::expected<TrainStreamConfig, std::string> ParseProcessArgs(std::span<const std::string> argv);

}  // namespace marrel::process
