// Grows the 3D points of one reconstruction from the correspondence graph of
// the feature matches: triangulates the observations of a newly registered
// image (new points, or observations continuing existing ones), completes
// tracks with further observations, merges points that are one physical
// point, and retriangulates image pairs whose correspondences are poorly
// triangulated.
//
// Every edit goes through the observation manager, so its counters stay
// exact, and every touched point is remembered in a set of modified points
// (read by the local bundle adjustment, emptied by ClearModifiedPoints3D).
// Every search skips correspondences into images the reconstruction does not
// hold, into unposed images and into images whose camera has implausible
// parameters, so the class works on a model of part of the graph's images.
//
// Every operation but GetModifiedPoints3D and ClearModifiedPoints3D throws
// std::invalid_argument "Check failed: options.Check() " for invalid options,
// then forgets the per-call caches (camera test, merge attempts); the
// retriangulation attempts per pair and the modified points persist.
// The reconstruction and the manager must outlive the triangulator; one
// thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <Eigen/Core>

#include "sfmkit/estimators/triangulation.h"
#include "sfmkit/hsfm/cluster/triangulator_options.h"
#include "sfmkit/scene/correspondence_graph.h"
#include "sfmkit/scene/observation_manager.h"
#include "sfmkit/scene/reconstruction.h"
#include "sfmkit/scene/types.h"

namespace sfmkit {

class Triangulator {
 public:
  using Options = TriangulatorOptions;

  // Throws std::invalid_argument "'correspondence_graph_' Must be non NULL"
  // or "'obs_manager_' Must be non NULL" for an empty handle.
  Triangulator(std::shared_ptr<const CorrespondenceGraph> correspondence_graph,
               Reconstruction* reconstruction, std::shared_ptr<ObservationManager> obs_manager);

  // Triangulates every keypoint of a posed image with a sound camera:
  // continues an existing point seen by a correspondence, then creates new
  // points from the untriangulated correspondences. Returns the number of
  // observations triangulated (0 for an unposed image or implausible camera).
  size_t TriangulateImage(const Options& options, image_t image_id);

  // Extends the tracks of the image's points, and creates points for its
  // keypoints none of whose correspondences is triangulated (reprojection
  // error as the inlier test). Returns the number of observations added.
  size_t CompleteImageObservations(const Options& options, image_t image_id);

  // Adds the correspondences of the tracks, breadth level by breadth level,
  // whose reprojection error is within complete_max_reproj_error. Returns
  // the number of observations added.
  size_t CompleteTracks(const Options& options, const std::unordered_set<point3D_t>& point3D_ids);
  size_t CompleteAllTracks(const Options& options);

  // Merges each point with the points its correspondences belong to when the
  // merged position reprojects within merge_max_reproj_error in every
  // observation of both. Returns the number of observations merged.
  size_t MergeTracks(const Options& options, const std::unordered_set<point3D_t>& point3D_ids);
  size_t MergeAllTracks(const Options& options);

  // Continues and creates points over the matches of the image pairs whose
  // share of triangulated correspondences is below re_min_ratio, each pair
  // at most re_max_trials times over the triangulator's life. Returns the
  // number of observations triangulated.
  size_t Retriangulate(const Options& options);

  // The points created, continued, completed or merged since the last
  // clear, without those that no longer exist.
  std::unordered_set<point3D_t> GetModifiedPoints3D();
  void ClearModifiedPoints3D();
  // Remembers a point that an edit outside the triangulator changed (an
  // observation added by a frame registration).
  void AddModifiedPoint3D(point3D_t point3D_id) { modified_point3D_ids_.insert(point3D_id); }

 private:
  // One observation taking part in a triangulation.
  struct CorrespondenceData {
    image_t image_id = kInvalidImageId;
    point2D_t point2D_idx = kInvalidPoint2DIdx;
    const Image* image = nullptr;
    const Camera* camera = nullptr;
    const Point2D* point2D = nullptr;
  };

  // Checks the options and forgets the per-call caches.
  void StartOperation(const Options& options);
  // The graph's correspondences of a keypoint; none for an image the graph
  // does not know.
  std::span<const CorrespondenceGraph::Correspondence> Correspondences(image_t image_id,
                                                                       point2D_t point2D_idx) const;
  bool IsCameraBogus(const Options& options, const Camera& camera);
  // Exactly one correspondence, whose partner has exactly one as well.
  bool IsTwoViewObservation(image_t image_id, point2D_t point2D_idx) const;
  // Posed image of the reconstruction with a sound camera.
  bool IsUsableImage(const Options& options, image_t image_id);
  CorrespondenceData MakeCorrespondenceData(image_t image_id, point2D_t point2D_idx) const;

  // Fills *corrs_data with the usable transitive correspondences of the
  // keypoint; returns how many of them are triangulated.
  size_t CollectCorrespondences(const Options& options, image_t image_id, point2D_t point2D_idx,
                                size_t transitivity, std::vector<CorrespondenceData>* corrs_data);
  bool EstimateTrackTriangulation(const EstimateTriangulationOptions& tri_options,
                                  const std::vector<CorrespondenceData>& corrs_data,
                                  std::vector<char>* inlier_mask, Eigen::Vector3d* xyz) const;
  size_t CreateTrack(const Options& options, const std::vector<CorrespondenceData>& corrs_data);
  size_t ContinueTrack(const Options& options, const CorrespondenceData& ref_corr_data,
                       const std::vector<CorrespondenceData>& corrs_data);
  size_t CompleteTrack(const Options& options, point3D_t point3D_id);
  size_t MergeTrack(const Options& options, point3D_t point3D_id);
  std::unordered_set<point3D_t> AllPoint3DIds() const;

  std::shared_ptr<const CorrespondenceGraph> correspondence_graph_;
  Reconstruction* reconstruction_;
  std::shared_ptr<ObservationManager> obs_manager_;

  std::unordered_map<camera_t, bool> camera_bogus_cache_;
  std::unordered_map<point3D_t, std::unordered_set<point3D_t>> merge_trials_;
  std::vector<CorrespondenceGraph::Correspondence> found_correspondences_;
  std::unordered_map<image_pair_t, int> retriangulation_trials_;
  std::unordered_set<point3D_t> modified_point3D_ids_;
};

}  // namespace sfmkit
