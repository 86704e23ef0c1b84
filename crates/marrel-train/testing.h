// Test helper: the training options that a bare command line gives.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "crates/marrel-train/train_config.h"
#include "platform/cli/command.h"

namespace marrel::train::testing {

// The defaults, read back through the registered options; empty if the
// options refuse a command line that names none of them.
inline std::optional<TrainConfig> ParsedDefaults() {
  platform::cli::Command command("train");
  TrainConfig::RegisterOptions(command);
  std::vector<std::string> args = {"train"};
  auto matches = command.Parse(args);
  if (!matches) return std::nullopt;
  auto config = TrainConfig::FromParsedOptions(*matches);
  if (!config) return std::nullopt;
  return *config;
}

}  // namespace marrel::train::testing
