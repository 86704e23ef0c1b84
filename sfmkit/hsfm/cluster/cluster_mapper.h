// Incremental reconstruction of one cluster of frames.
//
// The mapper works on a reconstruction that holds only the cluster's rigs,
// cameras, frames and images, while the correspondence graph of the shared
// database cache covers the whole data set: every correspondence whose other
// image is not in the cluster's reconstruction is ignored.
//
// Lifecycle: construct over the cache; BeginReconstruction binds a model and
// creates its observation manager and triangulator; the caller then finds
// and registers an initial pair, ranks and registers further frames,
// triangulates them, adjusts and filters; EndReconstruction releases the
// model (optionally pruning what stayed unregistered). A frame is registered
// when it has a pose and is in the model's registered-frame list; the
// mapper keeps per-rig and per-camera counts of the registered frames.
//
// Broken preconditions (options failing their check, no bound model, broken
// counts) log at error level and throw std::invalid_argument. One thread
// uses a mapper; several mappers may share one database cache.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sfmkit/hsfm/cluster/bundle_reports.h"
#include "sfmkit/hsfm/cluster/cluster_mapper_options.h"
#include "sfmkit/hsfm/cluster/registration.h"
#include "sfmkit/hsfm/cluster/triangulator_options.h"
#include "sfmkit/scene/database_cache.h"
#include "sfmkit/scene/observation_manager.h"
#include "sfmkit/scene/reconstruction.h"
#include "sfmkit/scene/types.h"

namespace sfmkit {

class GlobalBundleIntrinsicsPolicy;
class Triangulator;
struct PosePrior;

class ClusterMapper {
 public:
  using Options = ClusterMapperOptions;

  // Throws "'database_cache_' Must be non NULL" for a null cache.
  explicit ClusterMapper(std::shared_ptr<const DatabaseCache> database_cache);

  // Binds the model (none may be bound), creates the observation manager
  // over it and the cache's correspondence graph and the triangulator over
  // both, counts the frames registered already (they become the pre-existing
  // frames) and empties the filtered frames and the registration attempts.
  void BeginReconstruction(const std::shared_ptr<Reconstruction>& reconstruction);
  // Releases the triangulator and the observation manager, prunes the
  // unregistered frames, rigs and cameras when asked, and unbinds the model.
  void EndReconstruction(bool prune);

  // Adds the frame to the counts of its rig and of its images' cameras.
  void CountRegisteredFrame(frame_t frame_id);
  // Takes it out again; a missing count throws std::out_of_range, a zero
  // count "num_reg_frames_for_rig > 0" / "num_reg_images_for_camera > 0".
  void UncountRegisteredFrame(frame_t frame_id);

  // When enabled: throws naming `tag` if any observation of the model points
  // at an image outside it or at an unposed frame.
  void CheckObservationInvariant(const std::string& tag) const;

  // ---- Initial pair, next-image ranking and frame registration ----
  // (cluster_mapper_init_pair.cc, cluster_mapper_register.cc)

  // Searches two unregistered images whose two-view geometry passes the
  // initial-pair tests. With *image_id1 == kInvalidImageId the first image
  // is searched among RankFirstInitialImages, otherwise only *image_id1 is
  // tried (false at once, nothing changed, when the model lacks it). Pairs
  // already in tried_init_pairs are skipped (init_pairs_skipped), the others
  // are marked tried before they are estimated (init_pairs_tried). True with
  // both ids and the relative pose set; false with both ids invalid.
  bool FindInitialPair(const Options& options, image_t* image_id1, image_t* image_id2,
                       Rigid3d* cam2_from_cam1);
  // Unregistered images with correspondences into the cluster that took part
  // in fewer than init_max_reg_trials initial registrations; images of a
  // camera with a prior focal length first, then more correspondences, then
  // the smaller id.
  std::vector<image_t> RankFirstInitialImages(const Options& options) const;
  // Unregistered images sharing at least init_min_num_inliers
  // correspondences with image 1, in the same order.
  std::vector<image_t> RankSecondInitialImages(const Options& options, image_t image_id1) const;
  // The calibrated two-view geometry of the pair and its tests: a relative
  // pose configuration with enough inliers, then for two sphere cameras
  // enough matches of enough parallax, else a forward motion below the bound
  // and a triangulation angle above the threshold. A frame of a multi-sensor
  // rig then takes the generalized relative pose of both frames, composed
  // into cam2_from_cam1; a camera of unknown pose in its rig rejects the
  // pair. True with cam2_from_cam1 set when the pair is accepted.
  bool EstimateInitialPairGeometry(const Options& options, image_t image_id1, image_t image_id2,
                                   Rigid3d* cam2_from_cam1);
  // Poses frame 1 with image 1's camera at the world origin and frame 2 with
  // image 2's camera at cam2_from_cam1, registers and counts both; the model
  // must have no registered frame. Creates no 3D point.
  void RegisterInitialPair(const Options& options, image_t image_id1, image_t image_id2,
                           const Rigid3d& cam2_from_cam1);

  // The unregistered images worth a registration attempt, best first by the
  // options' ranking: never-tried images of frames the frame filter did not
  // remove, then the others. Images seeing fewer than
  // abs_pose_min_num_inliers 3D points or tried max_reg_trials times are
  // left out.
  std::vector<image_t> RankNextImages(const Options& options);
  // Registers the image's whole frame from its 2D-3D correspondences: by the
  // image's absolute pose, or, for a frame of a multi-sensor rig whose
  // cameras are plausible, by RegisterNextRigFrame. A failure changes
  // nothing but the attempt counts and tells its reason.
  FrameRegistrationResult RegisterNextFrame(const Options& options, image_t image_id);
  // The generalized absolute pose of a multi-sensor rig frame from the
  // correspondences of all its images.
  FrameRegistrationResult RegisterNextRigFrame(const Options& options, frame_t frame_id);

  // ---- Local and global adjustment, filtering and refinement ----
  // (cluster_mapper_bundle.cc)

  // The images, other than the posed `image_id`, adjusted together with it:
  // at most local_ba_num_images - 1, preferring those sharing most 3D points
  // and, among them, those whose shared points are triangulated under a wide
  // enough angle (a ladder of falling angle and count thresholds).
  std::vector<image_t> SelectLocalBundle(const Options& options, image_t image_id) const;

  // Adjusts the whole frames of the local bundle around `image_id` with the
  // points of `point3D_ids` that are new or short-tracked as variables
  // (three-points gauge, intrinsics constant, sensor poses constant for rigs
  // partly outside the bundle), then merges and completes those tracks and
  // filters the bundle's and the given points. `point3D_ids`: the points the
  // triangulator just created or changed.
  LocalBundleReport AdjustLocalBundle(const Options& options,
                                      const BundleAdjustmentOptions& ba_options,
                                      const TriangulatorOptions& tri_options, image_t image_id,
                                      const std::unordered_set<point3D_t>& point3D_ids);

  // Adjusts every registered frame after dropping observations behind their
  // cameras: with the pose-prior adjuster when priors are bound and used and
  // more than two images take part, else the default adjuster with the
  // two-cameras gauge. Intrinsics are freed only by `intrinsics_policy`.
  // Under 10 registered frames the solver is made stricter (see
  // GlobalBundleAdjustmentOptions). Recomputes the point errors.
  GlobalBundleReport AdjustGlobalBundle(const Options& options,
                                        const BundleAdjustmentOptions& ba_options);

  // Completes and merges all tracks, retriangulates, then runs up to
  // `max_num_refinements` passes of global adjustment, normalisation (only
  // without pose priors), track completion and merging and point filtering,
  // stopping early by ContinueGlobalRefinement. Clears the triangulator's
  // modified points at the end.
  void IterativeGlobalRefinement(int max_num_refinements, double min_improvement_frac,
                                 double error_floor_px, const Options& options,
                                 const BundleAdjustmentOptions& ba_options,
                                 const TriangulatorOptions& tri_options);

  // Reprojection then angle filter over all points; returns the number of
  // removed observations.
  size_t FilterPoints(const Options& options);

  // From 20 registered frames on: deregisters the frames with implausible
  // intrinsics or without any 3D point, uncounts them and lists them in
  // `filtered_frame_ids` (pre-existing frames under freeze_existing_frames
  // are uncounted but not listed). Appends one note per removed frame to
  // `notes` when given. Returns the number of removed frames.
  size_t FilterBogusIntrinsics(const Options& options,
                               std::vector<FrameFilterNote>* notes = nullptr);

  // The options of a global adjustment: a copy of `ba_options` with
  // `num_threads` solver threads; under 10 registered frames with tolerances
  // ten times smaller, twice the iterations and 200 linear iterations.
  static BundleAdjustmentOptions GlobalBundleAdjustmentOptions(
      const BundleAdjustmentOptions& ba_options, int32_t num_threads,
      size_t num_reg_frames);

  // The stop rule of the refinement loop after one pass: go on while the
  // adjustment did not converge with intrinsics free or its final error is
  // at or above the floor; otherwise go on only while the relative
  // improvement (initial - final) / initial, with a positive initial error,
  // reaches `min_improvement_frac`. Errors are GlobalBundleReport's
  // sqrt(cost / residuals) figures.
  static bool ContinueGlobalRefinement(const GlobalBundleReport& report,
                                       double min_improvement_frac, double error_floor_px);

  // ---- Accessors ----

  const std::shared_ptr<Reconstruction>& reconstruction() const { return reconstruction_; }
  const std::shared_ptr<ObservationManager>& obs_manager() const { return obs_manager_; }
  const std::shared_ptr<Triangulator>& triangulator() const { return triangulator_; }

  // Set by the cluster worker after BeginReconstruction; never by the mapper.
  GlobalBundleIntrinsicsPolicy* intrinsics_policy = nullptr;
  std::shared_ptr<const std::unordered_map<image_t, PosePrior>> pose_priors;
  bool check_observation_invariant = false;

  // Initial-pair search state; survives End/BeginReconstruction (the worker
  // resets it per relaxation step).
  std::unordered_map<image_t, uint64_t> init_trials_per_image;
  std::unordered_set<image_pair_t> tried_init_pairs;
  uint64_t init_pairs_tried = 0;
  uint64_t init_pairs_skipped = 0;

  // Per reconstruction.
  std::unordered_map<rig_t, uint64_t> reg_frames_per_rig;
  std::unordered_map<camera_t, uint64_t> reg_images_per_camera;
  std::unordered_map<image_t, uint64_t> reg_trials_per_image;
  std::unordered_set<frame_t> filtered_frame_ids;
  std::unordered_set<frame_t> preexisting_frame_ids;

 private:
  std::shared_ptr<const DatabaseCache> database_cache_;
  std::shared_ptr<Reconstruction> reconstruction_;
  std::shared_ptr<ObservationManager> obs_manager_;
  std::shared_ptr<Triangulator> triangulator_;
};

}  // namespace sfmkit
