/*
 * Keeps the reference sensor apart from a map of the other sensors and guards what enters either.
 * AddSensor works only once NumSensors counts a reference sensor, and AddRefSensor only while the
 * stored id is still invalid. Both check before they store, so a failed call changes nothing.
 */
#include "sfmkit/sensor/rig.h"

#include <sstream>
#include <utility>

#include "sfmkit/util/logging.h"

namespace sfmkit {

void Rig::AddRefSensor(sensor_t sensor_id) {
  THROW_CHECK(ref_sensor_id_ == kInvalidSensorId) << "Reference sensor already set";
  ref_sensor_id_ = sensor_id;
}

void Rig::AddSensor(sensor_t sensor_id, const std::optional<Rigid3d>& sensor_from_rig) {
  // The map grows only here, so a count of at least 1 means the reference sensor is set.
  THROW_CHECK_GE(NumSensors(), 1)
      << "The reference sensor needs to be added first before other sensors.";
  // emplace would silently keep the old pose for a repeated key. HasSensor also covers the
  // reference sensor, which is not in the map.
  THROW_CHECK(!HasSensor(sensor_id))
      << "Sensor (" << SensorTypeToString(sensor_id.type) << ", " << sensor_id.id
      << ") is inserted twice into the rig";
  sensors_from_rig_.emplace(sensor_id, sensor_from_rig);
}

size_t Rig::NumSensors() const {
  return sensors_from_rig_.size() + (ref_sensor_id_ == kInvalidSensorId ? 0 : 1);
}

bool Rig::HasSensor(sensor_t sensor_id) const {
  return sensor_id == ref_sensor_id_ || sensors_from_rig_.count(sensor_id) > 0;
}

std::optional<Rigid3d>& Rig::SensorFromRig(sensor_t sensor_id) {
  // Casting const away is valid because this overload runs on a non-const Rig. The caller gets the
  // map's own entry and can set or clear the pose through it.
  return const_cast<std::optional<Rigid3d>&>(std::as_const(*this).SensorFromRig(sensor_id));
}

const std::optional<Rigid3d>& Rig::SensorFromRig(sensor_t sensor_id) const {
  THROW_CHECK(sensor_id != ref_sensor_id_)
      << "The reference sensor does not have a SensorFromRig transformation, which is fixed "
         "to identity";
  const auto it = sensors_from_rig_.find(sensor_id);
  THROW_CHECK(it != sensors_from_rig_.end())
      << "Sensor (" << SensorTypeToString(sensor_id.type) << ", " << sensor_id.id
      << ") not found in the rig";
  return it->second;
}

std::ostream& operator<<(std::ostream& stream, const Rig& rig) {
  // Formatted as one string first, so that concurrent log lines do not
  // interleave.
  std::ostringstream text;
  text << "Rig(rig_id=";
  if (rig.RigId() == kInvalidRigId) {
    text << "Invalid";
  } else {
    text << rig.RigId();
  }
  const sensor_t ref = rig.RefSensorId();
  text << ", ref_sensor_id=(" << SensorTypeToString(ref.type) << ", " << ref.id
       << "), sensors=[";
  bool first = true;
  for (const auto& [sensor_id, sensor_from_rig] : rig.NonRefSensors()) {
    if (!first) text << ", ";
    first = false;
    text << "(" << SensorTypeToString(sensor_id.type) << ", " << sensor_id.id << ")";
  }
  text << "])";
  return stream << text.str();
}

}  // namespace sfmkit
