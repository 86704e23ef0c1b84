// A synthetic sparse model for bundle-adjustment tests: known cameras of
// several models, single-camera frames and a two-camera rig on a ring around
// a cloud of points, noisy keypoints, the exact truth and a perturbation of
// it to start an adjustment from.
//
// World frame: the points fill a cube of side 2 * point_extent centred on
// the origin; the cameras sit on a ring of radius ring_radius at heights
// alternating around 1, all looking at the origin.
#pragma once

#include <cstdint>

#include "sfmkit/scene/reconstruction.h"

namespace sfmkit {

struct AdjustmentSceneOptions {
  // Frames of single cameras, alternating between a SIMPLE_RADIAL camera
  // (id 1, rig 1) and an OPENCV camera (id 2, rig 2).
  int num_single_frames = 16;
  // Frames of rig 3: a PINHOLE reference camera (id 3) and a SIMPLE_RADIAL
  // camera (id 4) at a known sensor_from_rig.
  int num_rig_frames = 2;
  int num_points = 100;
  double point_extent = 1.5;
  double ring_radius = 6;
  // Standard deviation of the Gaussian noise on every keypoint, pixels.
  double pixel_noise = 0.5;
  uint32_t seed = 1;
};

// Image ids count from 1 in frame order (a rig frame holds the reference
// image first); frame ids equal the rig frames' order after the single
// frames. Every point is seen by every image that projects it inside the
// image (all of them in the default layout). The keypoints carry the noise;
// poses, points and intrinsics are exact.
Reconstruction MakeAdjustmentScene(const AdjustmentSceneOptions& options);

struct AdjustmentPerturbation {
  // Standard deviations: rotation angle (radians) and translation of every
  // frame pose, point positions, and the relative change of focal lengths.
  double rotation = 0.01;
  double translation = 0.05;
  double point = 0.05;
  double focal_relative = 0.02;
  // Added to every radial distortion coefficient.
  double distortion = 0.01;
  uint32_t seed = 2;
};

// Moves the frame poses, points, focal lengths and distortion of the model
// by random amounts; keypoints, rigs' sensor poses and image sizes stay.
void PerturbAdjustmentScene(const AdjustmentPerturbation& perturbation,
                            Reconstruction* reconstruction);

}  // namespace sfmkit
