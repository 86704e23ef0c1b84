// The small adjustment scene and configuration that the bundle-adjustment
// tests share.
#pragma once

#include "sfmkit/estimators/bundle_adjustment.h"
#include "sfmkit/testing/adjustment_scene.h"

namespace sfmkit::test {

// Frames 1-6 single cameras (images 1-6, cameras 1 and 2 alternating),
// frames 7 and 8 of the rig (images 7/8 and 9/10), 30 points, exact
// keypoints.
inline AdjustmentSceneOptions SmallScene() {
  AdjustmentSceneOptions options;
  options.num_single_frames = 6;
  options.num_rig_frames = 2;
  options.num_points = 30;
  options.pixel_noise = 0;
  return options;
}

// Every registered image, gauge NONE.
inline BundleAdjustmentConfig AllImages(const Reconstruction& model) {
  BundleAdjustmentConfig config;
  for (const image_t image_id : model.RegImageIds()) config.AddImage(image_id);
  return config;
}

inline BundleAdjustmentOptions QuietOptions() {
  BundleAdjustmentOptions options;
  options.print_summary = false;
  return options;
}

}  // namespace sfmkit::test
