/*
 * Checks how a keypoint stores its position and 2 x 2 affine shape, and how scale and orientation
 * are read back from that shape. The tests build a keypoint through one of its constructors,
 * compare the four entries through ExpectShape, and then query ComputeScale and
 * ComputeOrientation. Refused input must raise std::invalid_argument with the failed condition in
 * its text. The last two tests pin the default match indices and the memory layout of descriptors.
 */
#include "sfmkit/feature/types.h"

#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sfmkit {
namespace {

using ::testing::HasSubstr;

constexpr float kPi = std::numbers::pi_v<float>;

// The tolerance is absolute because some expected entries are 0, while the cosine of a float pi /
// 2 only comes close to 0.
void ExpectShape(const FeatureKeypoint& kp, float a11, float a12, float a21, float a22) {
  EXPECT_NEAR(kp.a11, a11, 1e-6);
  EXPECT_NEAR(kp.a12, a12, 1e-6);
  EXPECT_NEAR(kp.a21, a21, 1e-6);
  EXPECT_NEAR(kp.a22, a22, 1e-6);
}

TEST(FeatureKeypoint, DefaultsAndPositionOnlyHaveIdentityShape) {
  for (const FeatureKeypoint& kp : {FeatureKeypoint(), FeatureKeypoint(3, 4)}) {
    ExpectShape(kp, 1, 0, 0, 1);
    EXPECT_FLOAT_EQ(kp.ComputeScale(), 1);
    EXPECT_FLOAT_EQ(kp.ComputeOrientation(), 0);
  }
  EXPECT_EQ(FeatureKeypoint().x, 0);
  EXPECT_EQ(FeatureKeypoint(3, 4).y, 4);
  // Newly sized lists hold the default value; the list is six packed floats
  // per keypoint.
  FeatureKeypoints keypoints(2);
  EXPECT_EQ(keypoints[1], FeatureKeypoint());
  // Float 6 starts the second keypoint and 2 more skip its x and y, so this reads a11, which is 1
  // in the identity shape.
  EXPECT_EQ(reinterpret_cast<const float*>(keypoints.data())[6 + 2], 1.0f);
}

TEST(FeatureKeypoint, ScaleOrientationConstructorRoundTrips) {
  struct Case {
    float scale, orientation;
    float a11, a12, a21, a22;
  };
  // Each row is scale * (cos, -sin; sin, cos), so scale 2 at pi / 2 gives 0, -2, 2, 0.
  const Case cases[] = {
      {2, 0, 2, 0, 0, 2},
      {2, kPi / 2, 0, -2, 2, 0},
      {0.5f, -kPi / 4, 0.5f * std::sqrt(0.5f), 0.5f * std::sqrt(0.5f), -0.5f * std::sqrt(0.5f),
       0.5f * std::sqrt(0.5f)},
      {3, 3 * kPi / 4, -3 * std::sqrt(0.5f), -3 * std::sqrt(0.5f), 3 * std::sqrt(0.5f),
       -3 * std::sqrt(0.5f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.scale) + " " + std::to_string(c.orientation));
    const FeatureKeypoint kp(10, 20, c.scale, c.orientation);
    EXPECT_EQ(kp.x, 10);
    EXPECT_EQ(kp.y, 20);
    ExpectShape(kp, c.a11, c.a12, c.a21, c.a22);
    EXPECT_NEAR(kp.ComputeScale(), c.scale, 1e-6);
    EXPECT_NEAR(kp.ComputeOrientation(), c.orientation, 1e-6);
  }
}

TEST(FeatureKeypoint, ZeroScaleAcceptedNegativeAndNaNRefused) {
  // A zero scale wipes out the angle, so 1.3 cannot be recovered and the orientation is not
  // compared.
  const FeatureKeypoint zero(1, 2, 0, 1.3f);
  ExpectShape(zero, 0, 0, 0, 0);
  EXPECT_EQ(zero.ComputeScale(), 0);
  // NaN makes any >= comparison false, so the same check refuses it along with -1.
  for (const float scale : {-1.0f, std::numeric_limits<float>::quiet_NaN()}) {
    try {
      FeatureKeypoint(1, 2, scale, 0);
      ADD_FAILURE() << "scale " << scale << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr("Check failed: scale >= 0.0"));
    }
  }
}

TEST(FeatureKeypoint, SixValueConstructorKeepsValues) {
  const FeatureKeypoint kp(1, 2, 3, 4, 5, 6);
  EXPECT_EQ(kp, FeatureKeypoint(1, 2, 3, 4, 5, 6));
  ExpectShape(kp, 3, 4, 5, 6);
  // Columns (3, 5) and (4, 6).
  EXPECT_FLOAT_EQ(kp.ComputeScale(), (std::sqrt(34.0f) + std::sqrt(52.0f)) / 2);
  // The orientation is the direction of the first column, (a11, a21).
  EXPECT_FLOAT_EQ(kp.ComputeOrientation(), std::atan2(5.0f, 3.0f));
}

TEST(FeatureKeypoint, RescaleScalesEachAxis) {
  FeatureKeypoint kp(10, 20);
  kp.Rescale(2, 3);
  EXPECT_EQ(kp, FeatureKeypoint(20, 60, 2, 0, 0, 3));
  EXPECT_FLOAT_EQ(kp.ComputeScale(), 2.5f);

  FeatureKeypoint sheared(1, 1, 1, 2, 3, 4);
  // The x factor multiplies x and the first column, the y factor y and the second: a12 goes from 2
  // to 200, a21 from 3 to 30.
  sheared.Rescale(10, 100);
  EXPECT_EQ(sheared, FeatureKeypoint(10, 100, 10, 200, 30, 400));
}

TEST(FeatureKeypoint, RescaleRefusesNonPositiveFactorsAndLeavesKeypoint) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float sx, sy;
    const char* message;
  };
  const Case cases[] = {
      {0, 1, "Check failed: scale_x > 0 (0 vs. 0)"},
      {-2, 1, "scale_x > 0"},
      {nan, 1, "scale_x > 0"},
      {1, -1, "Check failed: scale_y > 0 (-1 vs. 0)"},
      {1, nan, "scale_y > 0"},
  };
  for (const Case& c : cases) {
    FeatureKeypoint kp(10, 20, 1, 2, 3, 4);
    try {
      kp.Rescale(c.sx, c.sy);
      ADD_FAILURE() << c.sx << " " << c.sy << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
    // A refused call must leave both the position and the shape as they were.
    EXPECT_EQ(kp, FeatureKeypoint(10, 20, 1, 2, 3, 4));
  }
}

TEST(FeatureMatch, DefaultReferencesNoKeypoint) {
  const FeatureMatches matches(3);
  EXPECT_EQ(matches[2].point2D_idx1, 0xFFFFFFFFu);
  EXPECT_EQ(matches[2].point2D_idx2, 0xFFFFFFFFu);
}

TEST(FeatureDescriptors, RowMajorBytes) {
  FeatureDescriptors descriptors(2, 128);
  descriptors.setZero();
  descriptors(1, 0) = 7;
  // Row 1, column 0 lies at byte 1 * 128 + 0.
  EXPECT_EQ(descriptors.data()[128], 7);
}

}  // namespace
}  // namespace sfmkit
