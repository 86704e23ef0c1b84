// One optimisation step of the splats against one training view: render
// with gradient tracking, the fused image loss (plus the LPIPS term when
// the trainer has a network), the backward pass, one optimiser update of
// every parameter group and the refine statistics of the step.
//
// The loss settings of a step follow the trainer's options and the view:
// L1 weight 1 − ssim_weight and SSIM weight −ssim_weight with SSIM on (1
// and 0 without); the background is composited under the ground truth only
// for a view with alpha and a background that is not exactly black; a
// "masked" view multiplies the loss by its alpha, a "transparent" view with
// alpha matches the rendered alpha with `match_alpha_weight` (when above 0).
#pragma once

#include <array>
#include <cstdint>

#include "crates/marrel-dataset/load_config.h"
#include "crates/marrel-dataset/scene_loader.h"
#include "crates/marrel-loss/lib.h"
#include "crates/marrel-render/gaussian_splats.h"
#include "crates/marrel-train/trainer.h"

namespace marrel::train {

// The image-loss settings of one step.
loss::ImageLossConfig step_loss_config(float ssim_weight, bool use_ssim,
                                       const std::array<float, 3>& background, bool has_alpha,
                                       dataset::AlphaMode alpha_mode, float match_alpha_weight);

struct TrainStepOutput {
  render::Splats splats;  // detached from gradient tracking
  double mean_lr = 0;
  uint32_t num_visible = 0;
  uint32_t num_intersections = 0;
};

// Runs one step of `trainer` on `splats` against `batch`; the trainer's step
// counter, optimiser state, last-step record and statistics are updated in
// place. The background colour needs three values (the trainer refuses
// fewer when it is created).
TrainStepOutput train_step(SplatTrainer& trainer, render::Splats splats,
                           const dataset::SceneBatch& batch, const Device& device);

}  // namespace marrel::train
