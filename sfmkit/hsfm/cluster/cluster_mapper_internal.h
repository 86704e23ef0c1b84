// Small helpers shared by the cluster mapper's initial-pair search and its
// frame registration.
#pragma once

#include <algorithm>
#include <optional>
#include <string>

#include "sfmkit/geometry/rigid3.h"
#include "sfmkit/hsfm/cluster/cluster_mapper_options.h"
#include "sfmkit/optim/ransac.h"
#include "sfmkit/scene/camera.h"
#include "sfmkit/scene/image.h"
#include "sfmkit/scene/two_view_geometry.h"
#include "sfmkit/sensor/rig.h"

namespace sfmkit {
namespace cluster_mapper_internal {

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kTwoPi = 6.283185307179586;

// The camera's pose in the rig: identity for the reference sensor, the
// rig's pose for another sensor, nothing when the rig does not know it.
inline std::optional<Rigid3d> CamFromRig(const Rig& rig, camera_t camera_id) {
  const sensor_t sensor_id(SensorType::CAMERA, camera_id);
  if (rig.IsRefSensor(sensor_id)) return Rigid3d();
  return rig.SensorFromRig(sensor_id);
}

// The first non-reference sensor of the rig whose pose in the rig is
// unknown. Such a rig cannot pose a frame from one of its images.
inline std::optional<sensor_t> SensorOfUnknownPose(const Rig& rig) {
  for (const auto& [sensor_id, sensor_from_rig] : rig.NonRefSensors()) {
    if (!sensor_from_rig) return sensor_id;
  }
  return std::nullopt;
}

// "rig R has no sensor_from_rig pose for its sensor (TYPE, id)".
inline std::string UnknownSensorPoseText(const Rig& rig, sensor_t sensor_id) {
  return "rig " + std::to_string(rig.RigId()) + " has no sensor_from_rig pose for its sensor (" +
         SensorTypeToString(sensor_id.type) + ", " + std::to_string(sensor_id.id) + ")";
}

// Whether the camera's parameters are implausible under the options' focal
// ratio and distortion bounds.
inline bool HasBogusParams(const ClusterMapperOptions& options, const Camera& camera) {
  return CameraModelHasBogusParams(camera.model_id, camera.params, camera.width, camera.height,
                                   options.min_focal_length_ratio,
                                   options.max_focal_length_ratio, options.max_extra_param);
}

// RANSAC options of the mapper's robust estimates: a trial multiplier of 3,
// the thread's own random sequence (random_seed -1) and one thread.
inline RANSACOptions MapperRansacOptions(double max_error, double min_inlier_ratio,
                                         double confidence, int min_num_trials,
                                         int max_num_trials) {
  RANSACOptions ransac_options;
  ransac_options.max_error = max_error;
  ransac_options.min_inlier_ratio = min_inlier_ratio;
  ransac_options.confidence = confidence;
  ransac_options.trial_count_multiplier = 3.0;
  ransac_options.min_num_trials = min_num_trials;
  ransac_options.max_num_trials = max_num_trials;
  ransac_options.random_seed = -1;
  ransac_options.num_threads = 1;
  return ransac_options;
}

// A pixel threshold as an angle on a SPHERE_CAMERA: the image's longer side
// spans a full turn.
inline double SphereAngleFromPixels(const Camera& camera, double pixels) {
  return pixels / static_cast<double>(std::max(camera.width, camera.height)) * kTwoPi;
}

// The angle tests of an initial pair's two-view geometry (with its pose and
// triangulation angle): two sphere cameras need init_min_num_inliers inlier
// matches whose bearings are at least init_min_tri_angle apart; any other
// pair needs a relative translation with |z| below init_max_forward_motion
// and a triangulation angle above init_min_tri_angle (both bounds
// exclusive).
bool PassesInitialPairAngleTests(const ClusterMapperOptions& options, const Camera& camera1,
                                 const Image& image1, const Camera& camera2, const Image& image2,
                                 const TwoViewGeometry& geometry);

}  // namespace cluster_mapper_internal
}  // namespace sfmkit
