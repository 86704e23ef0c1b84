// The training options of a run: step count, learning rates, loss weights,
// background, splat growth and pruning, and the level-of-detail stages.
//
// Registered on a command (headings "Training options", "Refine options",
// "LOD options") with defaults stored as text, and built back from the parse
// result by id, in declared order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "platform/cli/command.h"

namespace marrel::train {

// How a splat set is rendered; spelled "default" and "mip" on the command line.
enum class SplatRenderMode { kDefault, kMip };

struct TrainConfig {
  uint32_t total_train_iters = 0;
  std::optional<SplatRenderMode> render_mode;
  double lr_mean = 0;
  double lr_mean_end = 0;
  float mean_noise_weight = 0;
  bool visible_only_adam = false;
  bool visible_adam_catch_up = false;
  double lr_coeffs_dc = 0;
  float lr_coeffs_sh_scale = 0;
  double lr_opac = 0;
  double lr_scale = 0;
  double lr_rotation = 0;
  uint32_t max_splats = 0;
  uint32_t refine_every = 0;
  float growth_grad_threshold = 0;
  float growth_select_fraction = 0;
  bool fastgs_densify = false;
  bool fastgs_prune = false;
  uint32_t fastgs_views = 0;
  float fastgs_loss_threshold = 0;
  float fastgs_densify_score = 0;
  float fastgs_growth_fraction = 0;
  float fastgs_prune_score = 0;
  uint32_t fastgs_prune_every = 0;
  uint32_t growth_start_iter = 0;
  uint32_t growth_stop_iter = 0;
  float split_at_screen_size = 0;
  float ssim_weight = 0;
  float opac_decay = 0;
  float min_scale_factor = 0;
  float match_alpha_weight = 0;
  float lpips_loss_weight = 0;
  std::vector<float> background_color;
  float background_noise_strength = 0;
  uint32_t lod_levels = 0;
  uint32_t lod_refine_steps = 0;
  uint32_t lod_decimation_keep = 0;
  uint32_t lod_image_scale = 0;
  std::optional<float> random_init_scene_scale;

  // Adds the 39 options in declared order and the group "TrainConfig".
  static platform::cli::Command& RegisterOptions(platform::cli::Command& command);
  // Takes the 39 values by id; a missing non-optional one is the
  // missing-argument error naming its id.
  static std::expected<TrainConfig, platform::cli::ParseError> FromParsedOptions(
      platform::cli::Matches& matches);
};

}  // namespace marrel::train
