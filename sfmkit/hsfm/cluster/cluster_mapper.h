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
