// Observation bookkeeping over one reconstruction: edits of 3D points and
// observations that keep per-image and per-pair triangulation counters exact,
// the filters that remove bad observations, points and frames, and a check
// that every observation belongs to a posed image.
//
// The counters look at the correspondences of the feature matches, but only
// at those whose other image is present in the reconstruction: a
// correspondence into an image outside it is skipped as if it did not exist.
// Without a correspondence graph the counters stay at zero and the marks do
// nothing; the edits and filters work all the same.
//
// The reconstruction is not owned and must outlive the manager. Statistics
// describe the images present at construction; an image added later has
// none and its accessors throw std::out_of_range. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <Eigen/Core>

#include "sfmkit/scene/correspondence_graph.h"
#include "sfmkit/scene/reconstruction.h"
#include "sfmkit/scene/types.h"
#include "sfmkit/scene/visibility_pyramid.h"

namespace sfmkit {

class ObservationManager {
 public:
  struct PairCorrespondenceStats {
    // Correspondences between the two images, each counted once.
    uint64_t num_total_corrs = 0;
    // Those whose two observations belong to the same 3D point.
    uint64_t num_tri_corrs = 0;
  };

  struct ImageObservationStats {
    // Keypoints with at least one correspondence into the reconstruction.
    uint32_t observed_points2D = 0;
    // All such correspondences of the image.
    uint32_t correspondences = 0;
    // Keypoints whose triangulated_correspondences entry is above zero.
    uint32_t visible_points3D = 0;
    // Per keypoint: in-reconstruction correspondences whose other
    // observation currently has a 3D point.
    std::vector<uint32_t> triangulated_correspondences;
    // The positions of the counted keypoints (6 levels over the camera).
    VisibilityPyramid visibility_pyramid;
  };

  // Builds the statistics of every image and marks the observations of the
  // registered images that already have 3D points.
  ObservationManager(Reconstruction& reconstruction,
                     std::shared_ptr<const CorrespondenceGraph> correspondence_graph);

  uint32_t NumVisiblePoints3D(image_t image_id) const;
  uint32_t NumObservations(image_t image_id) const;
  // All in-reconstruction correspondences of the image's keypoints.
  uint32_t NumCorrespondences(image_t image_id) const;
  uint64_t VisibilityScore(image_t image_id) const;
  const std::unordered_map<image_pair_t, PairCorrespondenceStats>& PairStats() const {
    return pair_stats_;
  }

  // Call after the observation received its 3D point. `continued`: a single
  // observation joined an existing point (its pairs count regardless of id
  // order), rather than a whole track being created.
  void MarkObservationTriangulated(image_t image_id, point2D_t point2D_idx, bool continued);
  // Call while the observation still has its 3D point. `deleted`: the whole
  // point goes, so each pair is counted from its smaller-id side only.
  void UnmarkObservationTriangulated(image_t image_id, point2D_t point2D_idx, bool deleted);

  point3D_t AddPoint3D(const Eigen::Vector3d& xyz, const Track& track);
  void AddObservation(point3D_t point3D_id, const TrackElement& track_el);
  point3D_t MergePoints3D(point3D_t point3D_id1, point3D_t point3D_id2);
  void DeletePoint3D(point3D_t point3D_id);
  // Removes one observation; a point of two observations goes entirely.
  void DeleteObservation(image_t image_id, point2D_t point2D_idx);

  // The filters return the number of observations they removed.
  // Reprojection filter over all points, then the angle filter.
  size_t FilterAllPoints3D(double max_reproj_error, double min_tri_angle);
  // Removes observations above the error (pixels); a point left with fewer
  // than two goes entirely. Kept points get the mean error of the kept ones.
  size_t FilterPoints3DWithLargeReprojectionError(
      double max_reproj_error, const std::unordered_set<point3D_t>& point3D_ids);
  // Removes points whose widest pair of viewing rays stays below the angle
  // (degrees).
  size_t FilterPoints3DWithSmallTriangulationAngle(
      double min_tri_angle, const std::unordered_set<point3D_t>& point3D_ids);
  // Removes the observations behind their cameras (SPHERE_CAMERA images by
  // the bearing of the keypoint).
  size_t FilterObservationsWithNegativeDepth();
  // Deregisters the registered frames with a camera of implausible
  // parameters, without camera images, or whose images observe no 3D point;
  // returns their ids in frame order.
  std::vector<frame_t> FilterFrames(double min_focal_length_ratio, double max_focal_length_ratio,
                                    double max_extra_param);

  // Counts the observations whose image is absent or unposed, logging the
  // first 20 and a summary at ERROR; repairs nothing.
  size_t CheckObservationInvariant(const std::string& label) const;

 private:
  // Counts the observation's in-model correspondences in (mark) or out of
  // the statistics; `single_observation` counts its triangulated pairs
  // regardless of id order.
  void UpdateTriangulatedCorrespondences(image_t image_id, point2D_t point2D_idx, bool mark,
                                         bool single_observation);

  Reconstruction& reconstruction_;
  std::shared_ptr<const CorrespondenceGraph> correspondence_graph_;
  std::unordered_map<image_pair_t, PairCorrespondenceStats> pair_stats_;
  std::unordered_map<image_t, ImageObservationStats> image_stats_;
};

// Deletes the 3D points whose tracks are shorter than `min_track_len`;
// returns the number of observations they had.
size_t DeletePoints3DWithShortTracks(size_t min_track_len, Reconstruction* reconstruction);

// Deregisters every frame none of whose images has at least
// `min_num_observations` observations of 3D points (frames without images
// included).
void DeregisterFramesWithFewObservations(size_t min_num_observations,
                                         Reconstruction* reconstruction);

}  // namespace sfmkit
