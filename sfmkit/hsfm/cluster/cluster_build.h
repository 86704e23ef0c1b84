// The fresh, unposed model of one cluster of frames, taken from the loaded
// database: the listed frames, their images with their keypoints, the rigs
// of those frames and the cameras they use.
//
// Calibration is shared: an image that belongs to a calibration group gets
// the group's camera (id = the group's camera id) instead of its own
// database camera, so all images of a group share one camera in the model,
// and the rig sensors of those images take the group camera's id. The first
// image of a rig's database camera decides which model camera that sensor
// becomes.
//
// Only frames and images that the cache holds take part; listed frames or
// images it lacks are skipped silently, and so is a frame none of whose
// images the cache holds (its rig would receive no image). Frame ids may be
// listed in any order and more than once. The model holds no 3D points and
// no pose, and nothing is registered.
//
// Two sensors of one rig that end up with the same model camera (two
// physical cameras of a rig in one calibration group) would collapse two
// distinct cameras into one parameter block: the build stops with
// std::invalid_argument.
#pragma once

#include <memory>
#include <unordered_map>
#include <vector>

#include "sfmkit/hsfm/calib/calibration_group.h"
#include "sfmkit/scene/reconstruction.h"

namespace sfmkit {

class DatabaseCache;

std::shared_ptr<Reconstruction> BuildClusterReconstruction(const DatabaseCache& cache,
                                                           const CalibrationGroups& groups,
                                                           const std::vector<frame_t>& frame_ids);

// The same over the cache's records.
std::shared_ptr<Reconstruction> BuildClusterReconstruction(
    const std::unordered_map<rig_t, Rig>& rigs, const std::unordered_map<camera_t, Camera>& cameras,
    const std::unordered_map<frame_t, Frame>& frames,
    const std::unordered_map<image_t, Image>& images, const CalibrationGroups& groups,
    const std::vector<frame_t>& frame_ids);

}  // namespace sfmkit
