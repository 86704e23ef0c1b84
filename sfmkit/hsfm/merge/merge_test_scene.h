// Cluster models cut from a synthetic truth for the merge tests.
#pragma once

#include <unordered_set>
#include <vector>

#include "sfmkit/hsfm/geo/pose_priors.h"
#include "sfmkit/hsfm/merge/merge_tree.h"
#include "sfmkit/scene/reconstruction.h"
#include "sfmkit/testing/mapper_scene.h"

namespace sfmkit::test {

// The ring the merge tests cut their clusters from: 30 frames, 1500 points.
inline MapperScene MakeMergeRing() {
  MapperSceneOptions options;
  options.num_frames = 30;
  options.num_points = 1500;
  return MakeMapperScene(options);
}

// The model a cluster of these frames would hold: their images posed and
// registered as in the truth, and every true point seen by at least two of
// those images, with just those observations (ids of the truth).
inline Reconstruction ClusterModelOf(const Reconstruction& truth,
                                     const std::vector<frame_t>& frame_ids) {
  Reconstruction cluster;
  std::unordered_set<image_t> image_ids;
  for (const frame_t frame_id : frame_ids) {
    for (const image_t image_id : truth.Frame(frame_id).ImageIds()) {
      EnsureImageInTarget(image_id, truth, &cluster);
      image_ids.insert(image_id);
    }
  }
  for (const auto& [point3D_id, point3D] : truth.Points3D()) {
    Track track;
    for (const TrackElement& element : point3D.track.Elements()) {
      if (image_ids.count(element.image_id) > 0) track.AddElement(element);
    }
    if (track.Length() >= 2) cluster.AddPoint3D(point3D.xyz, track);
  }
  cluster.UpdatePoint3DErrors();
  return cluster;
}

// Registered frame ids first .. last (inclusive) of the truth's registration
// order, counted from 0.
inline std::vector<frame_t> FrameRange(const Reconstruction& truth, size_t first, size_t last) {
  const std::vector<frame_t>& ids = truth.RegFrameIds();
  return std::vector<frame_t>(ids.begin() + first, ids.begin() + last + 1);
}

// Exact position priors at the truth's image centres (10 cm sigma).
inline PosePriors TruePosePriors(const Reconstruction& truth) {
  PosePriors priors;
  priors.has_priors = true;
  priors.alignment_ransac_threshold_m = 0.5;
  for (const auto& [image_id, image] : truth.Images()) {
    priors.priors[image_id] = PosePrior(image.ProjectionCenter(), PosePrior::CARTESIAN,
                                        0.01 * Eigen::Matrix3d::Identity());
  }
  return priors;
}

}  // namespace sfmkit::test
