// Cluster models cut from a synthetic truth for the merge tests.
#pragma once

#include <unordered_set>
#include <vector>

#include "sfmkit/hsfm/merge/merge_tree.h"
#include "sfmkit/scene/reconstruction.h"

namespace sfmkit::test {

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

}  // namespace sfmkit::test
