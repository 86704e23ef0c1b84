/*
 * Derives a sensor's world pose from the one pose a frame stores, and sets that stored pose from a
 * camera's. Both directions read the bound rig, so it must be set first, and both take the
 * reference sensor's pose as the frame pose itself.
 */
#include "sfmkit/scene/frame.h"

#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace {

// The pose of a non-reference sensor in its rig; an unknown pose fails with
// a message naming the rig and the sensor.
const Rigid3d& KnownSensorFromRig(const Rig& rig, const sensor_t& sensor_id) {
  const std::optional<Rigid3d>& sensor_from_rig = rig.SensorFromRig(sensor_id);
  if (!sensor_from_rig) {
    THROW_ERROR() << "Rig " << rig.RigId() << " has no sensor_from_rig pose for its sensor ("
                  << SensorTypeToString(sensor_id.type) << ", " << sensor_id.id
                  << "), so the pose of that sensor's data is unknown";
  }
  return *sensor_from_rig;
}

}  // namespace

Rig* Frame::RigPtr() const { return THROW_CHECK_NOTNULL(rig_ptr_); }

const Rigid3d& Frame::RigFromWorld() const {
  THROW_CHECK(rig_from_world_) << "Frame does not have a valid pose.";
  return *rig_from_world_;
}

Rigid3d& Frame::RigFromWorld() {
  THROW_CHECK(rig_from_world_) << "Frame does not have a valid pose.";
  return *rig_from_world_;
}

Rigid3d Frame::SensorFromWorld(const sensor_t& sensor_id) const {
  const Rig* rig = RigPtr();
  if (rig->RefSensorId() == sensor_id) return RigFromWorld();
  // Applied right to left: world to rig, then rig to sensor.
  return KnownSensorFromRig(*rig, sensor_id) * RigFromWorld();
}

void Frame::SetPoseFromCamera(camera_t camera_id, const Rigid3d& cam_from_world) {
  const Rig* rig = THROW_CHECK_NOTNULL(rig_ptr_);
  const sensor_t sensor_id(SensorType::CAMERA, camera_id);
  if (rig->RefSensorId() == sensor_id) {
    rig_from_world_ = cam_from_world;
  } else {
    // Solves cam_from_world = sensor_from_rig * rig_from_world, hence the inverse on the left.
    // With pure translations, sensor_from_rig (0, 2, 0) and cam_from_world (1, 2, 0) give (1, 0,
    // 0). An unknown sensor pose throws before the assignment, leaving the previous frame pose in
    // place.
    rig_from_world_ = Inverse(KnownSensorFromRig(*rig, sensor_id)) * cam_from_world;
  }
}

}  // namespace sfmkit
