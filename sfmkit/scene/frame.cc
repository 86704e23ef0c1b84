#include "sfmkit/scene/frame.h"

#include "sfmkit/util/logging.h"

namespace sfmkit {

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
  return rig->SensorFromRig(sensor_id).value() * RigFromWorld();
}

void Frame::SetPoseFromCamera(camera_t camera_id, const Rigid3d& cam_from_world) {
  const Rig* rig = THROW_CHECK_NOTNULL(rig_ptr_);
  const sensor_t sensor_id(SensorType::CAMERA, camera_id);
  if (rig->RefSensorId() == sensor_id) {
    rig_from_world_ = cam_from_world;
  } else {
    rig_from_world_ = Inverse(rig->SensorFromRig(sensor_id).value()) * cam_from_world;
  }
}

}  // namespace sfmkit
