// A dense workspace of a synthetic scene, for tests of the dense steps: the
// rendered images, the true sparse model and the stereo folder, as the
// dense workspace undistorter leaves it for undistorted PINHOLE images, and
// on request the true depth and normal maps as a finished stereo pass would
// leave them.
//
// Layout of the folder W (created when missing):
//   W/images/<name>          one rendered image per view, in view order;
//   W/sparse                 the true model (binary): camera, rig, frame and
//                            image k + 1 for view k, all registered; sampled
//                            3D points with their keypoints and tracks;
//   W/stereo/{depth_maps,normal_maps,consistency_graphs}
//   W/stereo/patch-match.cfg, W/stereo/fusion.cfg  listing every image;
// and with write_maps, per image
//   W/stereo/depth_maps/<name>.<map_type>.bin
//   W/stereo/normal_maps/<name>.<map_type>.bin
// plus the stereo folder's format stamp.
//
// Sampled points lie on surfaces seen at random pixel centres of the views;
// a point's track holds every view that sees it (in front, inside the image,
// unhidden), and its keypoint in a view is its exact projection. Points seen
// by fewer than min_track_length views are dropped.
//
// Maps hold, at each pixel centre, the scene point seen there: the depth is
// its z coordinate in the camera frame (the point is depth * K⁻¹ (x, y, 1)),
// the normal the surface's unit normal in the camera frame, turned towards
// the camera. Pixels that see no surface hold depth 0 and normal (0, 0, 0).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "sfmkit/scene/reconstruction.h"
#include "sfmkit/testing/synthetic_scene.h"

namespace sfmkit {

struct DenseWorkspaceOptions {
  // Image names and rendering; a lossless format by default, so that tests
  // can compare the images with fresh renderings.
  SyntheticImageWriteOptions images = [] {
    SyntheticImageWriteOptions options;
    options.extension = ".png";
    return options;
  }();
  // Pixels drawn for points, per view.
  int num_samples_per_view = 100;
  int min_track_length = 2;
  uint32_t seed = 1;
  // The source image count written to "patch-match.cfg".
  int num_patch_match_src_images = 20;
  // Writes the true maps and stamps the stereo folder.
  bool write_maps = false;
  std::string map_type = "geometric";
};

struct DenseWorkspace {
  // Image names in view order (image k + 1 is view k).
  std::vector<std::string> image_names;
  // The model written to "sparse".
  Reconstruction sparse;
};

// Writes the workspace of the PINHOLE views into `folder`, replacing files of
// the same names. Throws std::invalid_argument for a view of another camera
// model or no views, and std::runtime_error when a file cannot be written.
DenseWorkspace WriteDenseWorkspace(const SyntheticScene& scene,
                                   const std::vector<SyntheticView>& views,
                                   const DenseWorkspaceOptions& options,
                                   const std::filesystem::path& folder);

}  // namespace sfmkit
