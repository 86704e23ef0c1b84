// The small adjustment scene and configuration that the bundle-adjustment
// tests share.
#pragma once

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "sfmkit/estimators/bundle_adjustment.h"
#include "sfmkit/estimators/similarity_transform.h"
#include "sfmkit/scene/projection.h"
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

// Aligns the projection centres of `model` onto those of `truth`.
inline Sim3d AlignCentres(const Reconstruction& model, const Reconstruction& truth) {
  std::vector<Eigen::Vector3d> src, tgt;
  for (const image_t image_id : truth.RegImageIds()) {
    src.push_back(model.Image(image_id).ProjectionCenter());
    tgt.push_back(truth.Image(image_id).ProjectionCenter());
  }
  Matrix3x4d matrix;
  EXPECT_TRUE(EstimateSim3d(src, tgt, &matrix));
  return Sim3d::FromMatrix3x4(matrix);
}

// Root mean square of the reprojection errors of all observations, pixels.
inline double RmsReprojectionError(const Reconstruction& model) {
  double sum = 0;
  size_t count = 0;
  for (const auto& [point3D_id, point3D] : model.Points3D()) {
    for (const TrackElement& el : point3D.track.Elements()) {
      const Image& image = model.Image(el.image_id);
      sum += CalculateSquaredReprojectionError(image.Point2D(el.point2D_idx).xy, point3D.xyz,
                                               image.CamFromWorld(), *image.CameraPtr());
      ++count;
    }
  }
  return count == 0 ? 0 : std::sqrt(sum / static_cast<double>(count));
}

}  // namespace sfmkit::test
