/*
 * Exercises Camera creation, rescaling and parameter setters, then the text forms and ordering of
 * the sensor id types. The camera tests compare the whole parameter vector, so they pin the order
 * in which each model stores its focal lengths and principal point as well as the values. Failure
 * cases match on the text of the thrown message, which ties them to the exact check that refused
 * the call.
 */
#include "sfmkit/scene/camera.h"

#include <functional>
#include <stdexcept>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/scene/types.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One focal length fills both focal entries of the pinhole model, and the principal point starts
// at half the size: 640 / 2 = 320 and 480 / 2 = 240.
TEST(Camera, CreateFromModelIdUsesTheModelDefaults) {
  const Camera camera = Camera::CreateFromModelId(3, CameraModelId::kPinhole, 100, 640, 480);
  EXPECT_EQ(camera.camera_id, 3u);
  EXPECT_THAT(camera.params, ElementsAre(100, 100, 320, 240));
  EXPECT_FALSE(camera.has_prior_focal_length);
  EXPECT_TRUE(camera.VerifyParams());
  EXPECT_EQ(camera.MeanFocalLength(), 100);
  const Eigen::Matrix3d K = camera.CalibrationMatrix();
  EXPECT_EQ(K(0, 0), 100);
  EXPECT_EQ(K(1, 1), 100);
  EXPECT_EQ(K(0, 2), 320);
  EXPECT_EQ(K(1, 2), 240);
  EXPECT_EQ(K(2, 2), 1);
  // Two focal lengths: FocalLength() refuses.
  try {
    camera.FocalLength();
    // FAIL() records the failure and returns from the test; it does not throw, so the catch below
    // cannot swallow it.
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("idxs.size() == 1"));
  }
  try {
    // The cast yields an id that no model has, so creation must stop at the model lookup instead
    // of returning a camera with no parameters.
    Camera::CreateFromModelId(1, static_cast<CameraModelId>(42), 1, 1, 1);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("Check failed: ExistsCameraModelWithId(model_id) "));
  }
}

TEST(Camera, CreateFromFieldOfViewSpansTheImageHeight) {
  // With a 90 degree field of view, the focal length is 1000 / (2 * tan(45 degrees)) = 500.
  const Camera camera = Camera::CreateFromFieldOfView(1000, 1000, 90);
  EXPECT_EQ(camera.camera_id, 0u);
  EXPECT_EQ(camera.model_id, CameraModelId::kSimplePinhole);
  EXPECT_NEAR(camera.FocalLength(), 500, 1e-9);
  EXPECT_DOUBLE_EQ(camera.PrincipalPointX(), 500);
  EXPECT_DOUBLE_EQ(camera.PrincipalPointY(), 500);
  // The height, not the width, sets the focal length.
  EXPECT_NEAR(Camera::CreateFromFieldOfView(1600, 1000, 90).FocalLength(), 500, 1e-9);
}

TEST(Camera, RescaleScalesSizePrincipalPointAndFocalLengths) {
  Camera camera = Camera::CreateFromModelId(1, CameraModelId::kSimpleRadial, 3000, 4000, 3000);
  // Entry 3 follows the focal length and the principal point; it must come through the rescale
  // unchanged, unlike the three pixel quantities before it.
  camera.params[3] = 0.01;
  // Half of 4000 x 3000 is 2000 x 1500, so the centre moves to (1000, 750) and the focal length
  // drops from 3000 to 1500.
  camera.Rescale(0.5);
  EXPECT_EQ(camera.width, 2000u);
  EXPECT_EQ(camera.height, 1500u);
  EXPECT_THAT(camera.params, ElementsAre(1500, 1000, 750, 0.01));
  EXPECT_THROW(camera.Rescale(0.0), std::invalid_argument);

  Camera pinhole = Camera::CreateFromModelId(1, CameraModelId::kPinhole, 100, 200, 100);
  // A target size scales each axis on its own: x by 400 / 200 = 2 and y by 50 / 100 = 0.5. The
  // focal lengths 100, 100 become 200, 50, and the centre (100, 50) becomes (200, 25).
  pinhole.Rescale(uint64_t{400}, uint64_t{50});
  EXPECT_THAT(pinhole.params, ElementsAre(200, 50, 200, 25));
  EXPECT_EQ(pinhole.width, 400u);
  EXPECT_EQ(pinhole.height, 50u);
}

TEST(Camera, TwoParameterSettersNeedTwoParameters) {
  Camera pinhole = Camera::CreateFromModelId(1, CameraModelId::kPinhole, 100, 200, 100);
  pinhole.SetFocalLengthX(10);
  pinhole.SetFocalLengthY(20);
  pinhole.SetPrincipalPointX(30);
  pinhole.SetPrincipalPointY(40);
  EXPECT_THAT(pinhole.params, ElementsAre(10, 20, 30, 40));

  Camera simple = Camera::CreateFromModelId(1, CameraModelId::kSimplePinhole, 100, 200, 100);
  // Both setters run against the same camera, so the check after the loop also shows that a
  // refused call leaves the parameters as they were.
  for (const auto& set : std::vector<std::function<void(Camera&)>>{
           [](Camera& c) { c.SetFocalLengthX(1); }, [](Camera& c) { c.SetFocalLengthY(1); }}) {
    EXPECT_THAT(testutil::ThrownMessage([&] { set(simple); }),
                HasSubstr("idxs.size() == 2"));
  }
  EXPECT_THAT(simple.params, ElementsAre(100, 100, 50));
}

TEST(SensorType, TextFormsRoundTripAndUnknownValuesThrow) {
  for (SensorType type : {SensorType::INVALID, SensorType::CAMERA, SensorType::IMU}) {
    EXPECT_EQ(SensorTypeFromString(SensorTypeToString(type)), type);
  }
  try {
    // A value outside the enum is printed as its number, since it has no name to show.
    SensorTypeToString(static_cast<SensorType>(5));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unknown value: 5 for enum: SensorType");
  }
  try {
    // Matching is case-sensitive: the lower-case spelling is refused, not mapped to CAMERA.
    SensorTypeFromString("camera");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unknown string value: camera for enum: SensorType");
  }
}

TEST(SensorType, IdsOrderByTypeThenId) {
  // The type outranks the id: INVALID with id 7 still sorts before CAMERA with id 0. Ids decide
  // only between equal types.
  EXPECT_LT(sensor_t(SensorType::INVALID, 7), sensor_t(SensorType::CAMERA, 0));
  EXPECT_LT(sensor_t(SensorType::CAMERA, 5), sensor_t(SensorType::IMU, 1));
  EXPECT_LT(sensor_t(SensorType::CAMERA, 2), sensor_t(SensorType::CAMERA, 10));
  // data_t compares the sensor first, so data id 9 of camera 2 precedes data id 1 of camera 3.
  EXPECT_LT(data_t(sensor_t(SensorType::CAMERA, 2), 9), data_t(sensor_t(SensorType::CAMERA, 3), 1));
  EXPECT_LT(data_t(sensor_t(SensorType::CAMERA, 2), 1), data_t(sensor_t(SensorType::CAMERA, 2), 2));
  EXPECT_EQ(kInvalidSensorId, sensor_t());
  EXPECT_EQ(kInvalidPoint3DId, 18446744073709551615ull);
}

}  // namespace
}  // namespace sfmkit
