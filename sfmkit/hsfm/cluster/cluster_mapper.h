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
  // over it and the cache's correspondence graph, counts the frames registered already (they become the
  // pre-existing frames) and empties the filtered frames and the
  // registration attempts.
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
