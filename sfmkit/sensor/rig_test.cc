/*
 * Exercises the rig through its public methods and its printed form, which shows the id, the
 * reference sensor and the order of the others in one string. Failing calls are wrapped in
 * ThrownMessage so that their texts can be compared. After such calls the tests read the rig
 * again, to show that a refused change left no trace.
 */
#include "sfmkit/sensor/rig.h"

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

sensor_t Camera(uint32_t id) { return sensor_t(SensorType::CAMERA, id); }
sensor_t Imu(uint32_t id) { return sensor_t(SensorType::IMU, id); }

std::string Print(const Rig& rig) {
  std::ostringstream stream;
  stream << rig;
  return stream.str();
}

using testutil::ThrownMessage;

// The x shift marks a pose, so a test can tell which of several poses was stored.
Rigid3d Shift(double x) { return Rigid3d(Eigen::Quaterniond::Identity(), Eigen::Vector3d(x, 0, 0)); }

TEST(Rig, NewRig) {
  const Rig rig;
  EXPECT_EQ(rig.RigId(), kInvalidRigId);
  EXPECT_EQ(rig.RefSensorId(), kInvalidSensorId);
  EXPECT_EQ(rig.NumSensors(), 0u);
  EXPECT_EQ(Print(rig), "Rig(rig_id=Invalid, ref_sensor_id=(INVALID, 4294967295), sensors=[])");
}

TEST(Rig, SensorsAndPrintedForm) {
  Rig rig;
  rig.SetRigId(3);
  rig.AddRefSensor(Camera(1));
  // Camera 3 goes in before camera 2, so the printed order below comes from the map and not from
  // the calls.
  rig.AddSensor(Camera(3));
  rig.AddSensor(Camera(2), Shift(0.5));
  EXPECT_EQ(rig.NumSensors(), 3u);
  EXPECT_TRUE(rig.HasSensor(Camera(1)));
  EXPECT_TRUE(rig.HasSensor(Camera(2)));
  // Camera 2 is in the rig, but the type is part of the key, so the IMU with the same number is
  // not.
  EXPECT_FALSE(rig.HasSensor(Imu(2)));
  // A sensor added without a pose is found and yields an empty optional; only sensors outside the
  // map fail the check.
  EXPECT_FALSE(rig.SensorFromRig(Camera(3)).has_value());
  ASSERT_TRUE(rig.SensorFromRig(Camera(2)).has_value());
  EXPECT_EQ(rig.SensorFromRig(Camera(2))->translation.x(), 0.5);
  EXPECT_EQ(Print(rig), "Rig(rig_id=3, ref_sensor_id=(CAMERA, 1), sensors=[(CAMERA, 2), (CAMERA, 3)])");

  // Type first, then id: (CAMERA, 5) before (IMU, 1), (CAMERA, 2) before
  // (CAMERA, 10); (CAMERA, 2) and (IMU, 2) are different sensors.
  Rig mixed;
  mixed.AddRefSensor(Camera(0));
  mixed.AddSensor(Imu(1));
  mixed.AddSensor(Camera(10));
  mixed.AddSensor(Camera(5));
  mixed.AddSensor(Camera(2));
  mixed.AddSensor(Imu(2));
  EXPECT_EQ(Print(mixed),
            "Rig(rig_id=Invalid, ref_sensor_id=(CAMERA, 0), sensors=[(CAMERA, 2), (CAMERA, 5), "
            "(CAMERA, 10), (IMU, 1), (IMU, 2)])");
}

TEST(Rig, ViolatedRequirementsFailAndLeaveTheRigUnchanged) {
  Rig empty;
  EXPECT_EQ(ThrownMessage([&] { empty.AddSensor(Camera(2)); }),
            "Check failed: NumSensors() >= 1 (0 vs. 1) The reference sensor needs to be added "
            "first before other sensors.");
  EXPECT_EQ(empty.NumSensors(), 0u);

  Rig rig;
  rig.AddRefSensor(Camera(1));
  rig.AddSensor(Camera(2), Shift(1));
  // The reference sensor is refused although the map does not hold it, because HasSensor compares
  // with it first.
  const std::string twice_ref = ThrownMessage([&] { rig.AddSensor(Camera(1), Shift(7)); });
  EXPECT_EQ(twice_ref,
            "Check failed: !HasSensor(sensor_id) Sensor (CAMERA, 1) is inserted twice into the rig");
  EXPECT_THAT(ThrownMessage([&] { rig.AddSensor(Camera(2), Shift(9)); }),
              testing::HasSubstr("Sensor (CAMERA, 2) is inserted twice into the rig"));
  // Still the first shift of 1, not the 9 of the refused call.
  EXPECT_EQ(rig.SensorFromRig(Camera(2))->translation.x(), 1);
  // Once set, the reference can be neither replaced by another sensor nor set again to the same
  // one.
  for (const sensor_t sensor : {Camera(1), Camera(4)}) {
    EXPECT_EQ(ThrownMessage([&] { rig.AddRefSensor(sensor); }),
              "Check failed: ref_sensor_id_ == kInvalidSensorId Reference sensor already set");
  }
  EXPECT_EQ(rig.RefSensorId(), Camera(1));
  EXPECT_EQ(rig.NumSensors(), 2u);

  EXPECT_THAT(ThrownMessage([&] { rig.SensorFromRig(Camera(1)); }),
              testing::HasSubstr("fixed to identity"));
  EXPECT_THAT(ThrownMessage([&] { rig.SensorFromRig(Imu(2)); }),
              testing::HasSubstr("Sensor (IMU, 2) not found in the rig"));
}

}  // namespace
}  // namespace sfmkit
