/*
 * Binds one model to a mapper for a stretch of work and keeps the registration counts that go with
 * it. BeginReconstruction builds the observation manager first and hands it to the triangulator,
 * then rebuilds the counts from the frames already registered. CountRegisteredFrame and
 * UncountRegisteredFrame mirror each other, so each change of a frame's registration needs its
 * matching call. EndReconstruction must run before another model can be bound.
 */
#include "sfmkit/hsfm/cluster/cluster_mapper.h"

#include <utility>

#include "sfmkit/hsfm/cluster/triangulator.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {

ClusterMapper::ClusterMapper(std::shared_ptr<const DatabaseCache> database_cache)
    : database_cache_(std::move(database_cache)) {
  // Tests the member because the move has already emptied the parameter.
  THROW_CHECK_SHARED_NOTNULL(database_cache_);
}

void ClusterMapper::BeginReconstruction(const std::shared_ptr<Reconstruction>& reconstruction) {
  THROW_CHECK(reconstruction_ == nullptr);
  reconstruction_ = reconstruction;
  // A null model throws here with the member still null, so the mapper stays unbound.
  THROW_CHECK_SHARED_NOTNULL(reconstruction_);
  obs_manager_ = std::make_shared<ObservationManager>(*reconstruction_,
                                                      database_cache_->CorrespondenceGraph());
  // An empty cache has no graph; its triangulator then finds nothing to do.
  std::shared_ptr<const CorrespondenceGraph> graph = database_cache_->CorrespondenceGraph();
  if (graph == nullptr) graph = std::make_shared<const CorrespondenceGraph>();
  triangulator_ = std::make_shared<Triangulator>(std::move(graph), reconstruction_.get(),
                                                 obs_manager_);
  reg_frames_per_rig.clear();
  reg_images_per_camera.clear();
  preexisting_frame_ids.clear();
  for (const frame_t frame_id : reconstruction_->RegFrameIds()) {
    CountRegisteredFrame(frame_id);
    preexisting_frame_ids.insert(frame_id);
  }
  filtered_frame_ids.clear();
  reg_trials_per_image.clear();
}

void ClusterMapper::EndReconstruction(bool prune) {
  THROW_CHECK_SHARED_NOTNULL(reconstruction_);
  // The triangulator was given a raw pointer to the model, so it goes before the mapper's own
  // reference does.
  triangulator_.reset();
  obs_manager_.reset();
  if (prune) reconstruction_->PruneUnregistered();
  reconstruction_.reset();
}

void ClusterMapper::CountRegisteredFrame(frame_t frame_id) {
  THROW_CHECK_SHARED_NOTNULL(reconstruction_);
  const Frame& frame = reconstruction_->Frame(frame_id);
  // One frame adds 1 to its rig but 1 per image to the cameras: three images sharing a camera add
  // 3 to that camera.
  reg_frames_per_rig[frame.RigId()] += 1;
  for (const image_t image_id : frame.ImageIds()) {
    reg_images_per_camera[reconstruction_->Image(image_id).CameraId()] += 1;
  }
}

void ClusterMapper::UncountRegisteredFrame(frame_t frame_id) {
  THROW_CHECK_SHARED_NOTNULL(reconstruction_);
  const Frame& frame = reconstruction_->Frame(frame_id);
  // Uses at() so that a rig never counted throws instead of gaining a zero entry.
  uint64_t& num_reg_frames_for_rig = reg_frames_per_rig.at(frame.RigId());
  THROW_CHECK(num_reg_frames_for_rig > 0);
  num_reg_frames_for_rig -= 1;
  for (const image_t image_id : frame.ImageIds()) {
    uint64_t& num_reg_images_for_camera =
        reg_images_per_camera.at(reconstruction_->Image(image_id).CameraId());
    THROW_CHECK(num_reg_images_for_camera > 0);
    num_reg_images_for_camera -= 1;
  }
}

void ClusterMapper::CheckObservationInvariant(const std::string& tag) const {
  if (!check_observation_invariant || obs_manager_ == nullptr) return;
  const size_t num_orphans = obs_manager_->CheckObservationInvariant(tag);
  THROW_CHECK_EQ(num_orphans, size_t{0})
      << "dorvik: the observation invariant broke at [" << tag
      << "]; see the orphan-observation lines above for the offending point / image / frame";
}

}  // namespace sfmkit
