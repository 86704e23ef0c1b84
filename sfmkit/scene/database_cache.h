// An in-memory snapshot of a feature database for the mappers: rigs,
// cameras, the frames and images connected by enough verified matches (with
// their keypoint positions and pose priors) and the correspondence graph.
//
// Loaded once through Create, then read-only (SetupPosePriors excepted, which
// must run before the cache is shared between threads).
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "sfmkit/scene/camera.h"
#include "sfmkit/scene/correspondence_graph.h"
#include "sfmkit/scene/database.h"
#include "sfmkit/scene/database_records.h"
#include "sfmkit/scene/frame.h"
#include "sfmkit/scene/image.h"
#include "sfmkit/scene/reconstruction.h"
#include "sfmkit/sensor/rig.h"

namespace sfmkit {

class DatabaseCache {
 public:
  DatabaseCache() = default;

  // Loads a new cache from an open database. Two-view geometries with fewer
  // than `min_num_matches` inliers, or of the watermark configuration when
  // `ignore_watermarks`, are ignored; a non-empty `image_names` keeps only
  // the frames that hold one of the named images.
  static std::shared_ptr<DatabaseCache> Create(const Database& database, size_t min_num_matches,
                                               bool ignore_watermarks,
                                               const std::unordered_set<std::string>& image_names);

  // Fills this (empty) cache; see Create.
  void Load(const Database& database, size_t min_num_matches, bool ignore_watermarks,
            const std::unordered_set<std::string>& image_names);

  // Converts all-WGS84 priors to east-north-up coordinates around the prior
  // of the smallest image id and marks them CARTESIAN. All-Cartesian priors
  // stay as they are. False (priors unchanged) without priors or when both
  // kinds are mixed.
  bool SetupPosePriors();

  // Removes the pose priors of every other coordinate system; returns how
  // many went. The database keeps its rows.
  size_t ErasePosePriorsNotIn(PosePrior::CoordinateSystem coordinate_system);

  size_t NumRigs() const { return rigs_.size(); }
  size_t NumCameras() const { return cameras_.size(); }
  size_t NumFrames() const { return frames_.size(); }
  size_t NumImages() const { return images_.size(); }
  size_t NumPosePriors() const { return pose_priors_.size(); }

  bool ExistsRig(rig_t rig_id) const { return rigs_.count(rig_id) > 0; }
  bool ExistsCamera(camera_t camera_id) const { return cameras_.count(camera_id) > 0; }
  bool ExistsFrame(frame_t frame_id) const { return frames_.count(frame_id) > 0; }
  bool ExistsImage(image_t image_id) const { return images_.count(image_id) > 0; }
  bool ExistsPosePrior(image_t image_id) const { return pose_priors_.count(image_id) > 0; }

  // Lookups; an absent id throws std::out_of_range.
  const class Rig& Rig(rig_t rig_id) const;
  const struct Camera& Camera(camera_t camera_id) const;
  const class Frame& Frame(frame_t frame_id) const;
  const class Image& Image(image_t image_id) const;
  const struct PosePrior& PosePrior(image_t image_id) const;

  const std::unordered_map<rig_t, class Rig>& Rigs() const { return rigs_; }
  const std::unordered_map<camera_t, struct Camera>& Cameras() const { return cameras_; }
  const std::unordered_map<frame_t, class Frame>& Frames() const { return frames_; }
  const std::unordered_map<image_t, class Image>& Images() const { return images_; }
  const std::unordered_map<image_t, struct PosePrior>& PosePriors() const { return pose_priors_; }

  const std::shared_ptr<class CorrespondenceGraph>& CorrespondenceGraph() const {
    return correspondence_graph_;
  }

 private:
  std::shared_ptr<class CorrespondenceGraph> correspondence_graph_;
  std::unordered_map<rig_t, class Rig> rigs_;
  std::unordered_map<camera_t, struct Camera> cameras_;
  std::unordered_map<frame_t, class Frame> frames_;
  std::unordered_map<image_t, class Image> images_;
  std::unordered_map<image_t, struct PosePrior> pose_priors_;
};

// Adds the cache's rigs, cameras, frames and images to a reconstruction. Records
// already present are kept; an image already present must have the same
// name, and takes the cached keypoints when it has none (otherwise the
// keypoint counts must agree).
void LoadReconstructionFromDatabaseCache(const DatabaseCache& database_cache,
                                         Reconstruction* reconstruction);

}  // namespace sfmkit
