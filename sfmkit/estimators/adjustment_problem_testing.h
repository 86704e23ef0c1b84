// Perturbed synthetic adjustment problems for the block solver's tests and
// benchmark: a ring scene with a robust loss and the three-point gauge,
// built by the default adjuster with the block solver's hints.
#pragma once

#include <memory>

#include "sfmkit/estimators/bundle_adjustment.h"
#include "sfmkit/estimators/bundle_adjustment_internal.h"
#include "sfmkit/testing/adjustment_scene.h"

namespace sfmkit::test {

struct AdjustmentProblem {
  Reconstruction model;
  BundleAdjustmentOptions options;
  BundleAdjustmentConfig config;
  std::unique_ptr<BundleAdjuster> adjuster;

  const BlockLmHints& Hints() const {
    return dynamic_cast<DefaultBundleAdjuster&>(*adjuster).block_lm_hints();
  }
};

// With `bounds`, radial distortion of camera 1 is held in a narrow band
// that the perturbed start lies outside of.
inline std::unique_ptr<AdjustmentProblem> MakeAdjustmentProblem(int num_images, int num_points,
                                                                bool bounds = false) {
  auto scene = std::make_unique<AdjustmentProblem>();
  AdjustmentSceneOptions scene_options;
  scene_options.num_single_frames = num_images - 4;
  scene_options.num_rig_frames = 2;
  scene_options.num_points = num_points;
  scene->model = MakeAdjustmentScene(scene_options);
  PerturbAdjustmentScene(AdjustmentPerturbation(), &scene->model);
  scene->options.print_summary = false;
  scene->options.use_block_solver = true;
  scene->options.loss_function_type = BundleAdjustmentOptions::LossFunctionType::CAUCHY;
  for (const image_t image_id : scene->model.RegImageIds()) scene->config.AddImage(image_id);
  scene->config.gauge = BundleAdjustmentGauge::THREE_POINTS;
  if (bounds) {
    CameraPriorOptions prior;
    prior.param_bounds = {{3, -0.001, 0.001}};
    scene->config.SetCameraPrior(1, prior);
  }
  scene->adjuster = CreateDefaultBundleAdjuster(scene->options, scene->config, scene->model);
  return scene;
}

}  // namespace sfmkit::test
