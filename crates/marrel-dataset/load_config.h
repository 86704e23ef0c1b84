// The model and dataset options of a run.
//
// `ModelConfig` ("Model Options") holds the splats' spherical-harmonics
// degree; `LoadDatasetConfig` ("Dataset Options") says how views and initial
// points are taken from the dataset. Both register on a command with their
// defaults as text and are built back from the parse result by id.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "platform/cli/command.h"

namespace marrel::dataset {

// How an image's alpha channel (or its mask) is read; option values
// "masked" and "transparent", in that order.
enum class AlphaMode { kMasked, kTransparent };

struct ModelConfig {
  uint32_t sh_degree = 0;

  // Adds the group "ModelConfig" and the option sh-degree (0 to 4).
  static platform::cli::Command& RegisterOptions(platform::cli::Command& command);
};

struct LoadDatasetConfig {
  std::optional<uint64_t> max_frames;
  uint32_t max_resolution = 0;
  // The options that step over items take 1 upwards: 0 would mean a step of
  // nothing, and the parser refuses it.
  std::optional<uint64_t> eval_split_every;
  std::optional<uint32_t> subsample_frames;
  std::optional<uint32_t> subsample_points;
  std::optional<AlphaMode> alpha_mode;
  bool invert_masks = false;
  float units_per_meter = 0;
  uint64_t max_scene_batch_cache_size = 0;  // bytes

  // Adds the group "LoadDatasetConfig" and the nine options.
  static platform::cli::Command& RegisterOptions(platform::cli::Command& command);
  static std::expected<LoadDatasetConfig, platform::cli::ParseError> FromParsedOptions(
      platform::cli::Matches& matches);
};

}  // namespace marrel::dataset
