// A rig: sensors that move together. One sensor is the reference sensor,
// whose frame is the rig frame; every other sensor may carry its pose
// relative to the rig (sensor_from_rig), which may also be unknown.
#pragma once

#include <map>
#include <optional>
#include <ostream>

#include "sfmkit/geometry/rigid3.h"
#include "sfmkit/scene/types.h"

namespace sfmkit {

class Rig {
 public:
  // The unassigned id, no reference sensor, no other sensors.
  Rig() = default;

  rig_t RigId() const { return rig_id_; }
  void SetRigId(rig_t rig_id) { rig_id_ = rig_id; }

  // Sets the reference sensor; it must not be set yet.
  void AddRefSensor(sensor_t sensor_id);
  // Adds a non-reference sensor with its pose (empty: unknown). The
  // reference sensor must have been added, and the sensor must be new.
  void AddSensor(sensor_t sensor_id,
                 const std::optional<Rigid3d>& sensor_from_rig = std::nullopt);

  // The reference sensor, kInvalidSensorId until one is added.
  sensor_t RefSensorId() const { return ref_sensor_id_; }
  bool IsRefSensor(sensor_t sensor_id) const { return sensor_id == ref_sensor_id_; }

  // The other sensors plus the reference sensor when it is set.
  size_t NumSensors() const;
  bool HasSensor(sensor_t sensor_id) const;

  // The non-reference sensors with their poses, in sensor order.
  const std::map<sensor_t, std::optional<Rigid3d>>& NonRefSensors() const {
    return sensors_from_rig_;
  }

  // The pose of a non-reference sensor (possibly unknown). The reference
  // sensor (fixed to identity) and sensors not in the rig fail a check.
  std::optional<Rigid3d>& SensorFromRig(sensor_t sensor_id);
  const std::optional<Rigid3d>& SensorFromRig(sensor_t sensor_id) const;

 private:
  rig_t rig_id_ = kInvalidRigId;
  sensor_t ref_sensor_id_ = kInvalidSensorId;
  std::map<sensor_t, std::optional<Rigid3d>> sensors_from_rig_;
};

// Rig(rig_id=3, ref_sensor_id=(CAMERA, 1), sensors=[(CAMERA, 2), (IMU, 1)]);
// an unassigned id prints as "Invalid". Poses are not printed.
std::ostream& operator<<(std::ostream& stream, const Rig& rig);

}  // namespace sfmkit
