/*
 * Tests the stereo image's rescaling, its bitmap size checks and the free projection functions.
 * Images are built from a shared intrinsic matrix and poses made from an angle, an axis and a
 * translation. Rescaling is compared exactly with recomputed values, while the projection tests
 * send a pixel to the world and back and allow small rounding errors.
 */
#include "sfmkit/mvs/image.h"

#include <cmath>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/util/testing.h"

namespace sfmkit::mvs {
namespace {

using ::testing::HasSubstr;

// Plain arrays in the row-major layout that the Image constructor reads.
struct Pose {
  float R[9];
  float T[3];
};

Pose MakePose(float angle, const Eigen::Vector3f& axis, const Eigen::Vector3f& t) {
  Pose pose;
  // Eigen stores matrices by column unless told otherwise, so without the row-major map the
  // transposed rotation would be written. The axis is normalised because an angle-axis rotation
  // requires a unit vector.
  Eigen::Map<Eigen::Matrix<float, 3, 3, Eigen::RowMajor>>(pose.R) =
      Eigen::AngleAxisf(angle, axis.normalized()).toRotationMatrix();
  Eigen::Map<Eigen::Vector3f>(pose.T) = t;
  return pose;
}

// The focal lengths and the centre differ between x and y, so swapped axes would show up.
const float kK[9] = {500, 0, 320, 0, 480, 240, 0, 0, 1};

Image MakeImage(size_t width, size_t height, const Pose& pose) {
  return Image("a.png", width, height, kK, pose.R, pose.T);
}

// Copies into a vector so that comparisons look at the elements, not the pointers.
std::vector<float> Values(const float* values, size_t n) { return {values, values + n}; }

TEST(MvsImage, RescaledSizesAndIntrinsics) {
  struct Case {
    size_t width, height;
    float factor;
    size_t new_width, new_height;
  };
  // The sides round separately, so the width and height ratios can differ: 3x4 at one half becomes
  // 2x2, with ratios 2/3 and 1/2.
  const std::vector<Case> cases = {
      {1001, 750, 0.5f, 501, 375},  // 500.5 rounds away from zero.
      {3, 4, 0.5f, 2, 2},
      {5, 8, 0.25f, 1, 2},  // 1.25 rounds down.
      {640, 480, 1.0f, 640, 480},
  };
  const Pose pose = MakePose(0.3f, {1, 2, 3}, {0.5f, -1, 4});
  for (const Case& c : cases) {
    Image image = MakeImage(c.width, c.height, pose);
    image.Rescale(c.factor);
    EXPECT_EQ(image.GetWidth(), c.new_width);
    EXPECT_EQ(image.GetHeight(), c.new_height);
    EXPECT_TRUE(image.GetBitmap().IsEmpty());
    // The expected scale comes from the rounded sizes, so the first case uses 501/1001 for x and
    // not 0.5.
    const float sx = static_cast<float>(c.new_width) / static_cast<float>(c.width);
    const float sy = static_cast<float>(c.new_height) / static_cast<float>(c.height);
    EXPECT_EQ(Values(image.GetK(), 9),
              (std::vector<float>{500 * sx, 0, 320 * sx, 0, 480 * sy, 240 * sy, 0, 0, 1}));
    float P[12], inv_P[12];
    MakeProjectionMatrix(image.GetK(), image.GetR(), image.GetT(), P);
    MakeInverseProjectionMatrix(image.GetK(), image.GetR(), image.GetT(), inv_P);
    // Exact equality shows that the cached matrices were rebuilt from the scaled K by the same
    // calculation.
    EXPECT_EQ(Values(image.GetP(), 12), Values(P, 12));
    EXPECT_EQ(Values(image.GetInvP(), 12), Values(inv_P, 12));
  }
  // Factor 1 keeps the matrices bit for bit.
  Image image = MakeImage(640, 480, pose);
  // Copied beforehand, since GetP points into the image that is about to change.
  const std::vector<float> P = Values(image.GetP(), 12);
  image.Rescale(1);
  EXPECT_EQ(Values(image.GetP(), 12), P);
}

TEST(MvsImage, BitmapsOfTheWrongSizeAreRefused) {
  Image image = MakeImage(8, 6, MakePose(0, {0, 0, 1}, {0, 0, 0}));
  EXPECT_THAT(testutil::ThrownMessage([&] { image.SetBitmap(Bitmap(9, 6, false)); }),
              HasSubstr("width_ == bitmap_.Width()"));
  // The width matches here, so the height check is the one that fails.
  EXPECT_THAT(testutil::ThrownMessage([&] { image.SetBitmap(Bitmap(8, 5, false)); }),
              HasSubstr("height_ == bitmap_.Height()"));
  image.SetBitmap(Bitmap(8, 6, false));
  // Half of 8x6 is 4x3, and the stored bitmap has to follow the image size.
  image.Rescale(0.5f);
  EXPECT_EQ(image.GetBitmap().Width(), 4);
  EXPECT_EQ(image.GetBitmap().Height(), 3);

  Image other = MakeImage(8, 6, MakePose(0, {0, 0, 1}, {0, 0, 0}));
  const std::vector<float> K = Values(other.GetK(), 9);
  // The scaled width is 8 * 0.5 = 4, so a bitmap 5 wide is refused. The next checks confirm that
  // size, K and bitmap are as before.
  EXPECT_THAT(testutil::ThrownMessage([&] { other.RescaleWithBitmap(Bitmap(5, 3, false), 0.5f); }),
              HasSubstr("static_cast<size_t>(scaled_bitmap.Width()) == new_width"));
  EXPECT_EQ(other.GetWidth(), 8u);
  EXPECT_EQ(Values(other.GetK(), 9), K);
  EXPECT_TRUE(other.GetBitmap().IsEmpty());
  other.RescaleWithBitmap(Bitmap(4, 3, false), 0.5f);
  EXPECT_EQ(other.GetWidth(), 4u);
  EXPECT_EQ(other.GetBitmap().Width(), 4);
}

TEST(MvsImage, ProjectionHelpers) {
  // Covers the identity, a rotation about a skew axis and a large turn about y.
  const std::vector<Pose> poses = {MakePose(0, {0, 0, 1}, {0, 0, 0}),
                                   MakePose(0.7f, {1, -1, 0.2f}, {3, -2, 10}),
                                   MakePose(2.5f, {0, 1, 0}, {-0.5f, 0.1f, 2})};
  for (const Pose& pose : poses) {
    const Image image = MakeImage(640, 480, pose);
    const Eigen::Map<const Eigen::Matrix<float, 3, 4, Eigen::RowMajor>> P(image.GetP());
    const Eigen::Map<const Eigen::Matrix<float, 3, 4, Eigen::RowMajor>> inv_P(image.GetInvP());
    const Eigen::Map<const Eigen::Matrix<float, 3, 3, Eigen::RowMajor>> R(image.GetR());
    const Eigen::Map<const Eigen::Vector3f> T(image.GetT());
    // A pixel at depth d maps back to the world point seen there.
    const float x = 100, y = 300, d = 7;
    // The input is (700, 2100, 7, 1): the pixel scaled by its depth, with a final 1 that brings in
    // the translation.
    const Eigen::Vector3f world = inv_P * Eigen::Vector4f(d * x, d * y, d, 1);
    // Projecting gives about (700, 2100, 7) again, and dividing by the third component returns
    // pixel (100, 300).
    const Eigen::Vector3f projected = P * world.homogeneous();
    EXPECT_NEAR(projected.z(), d, 1e-3);
    EXPECT_NEAR(projected.x() / projected.z(), x, 1e-2);
    EXPECT_NEAR(projected.y() / projected.z(), y, 1e-2);
    // The last row of K is 0 0 1, so the depth must also come out of the pose alone.
    EXPECT_NEAR((R * world + T).z(), d, 1e-3);

    float C[3];
    ProjectionCenterOf(image.GetR(), image.GetT(), C);
    // The camera centre is the world point that the pose maps to the camera's origin.
    EXPECT_NEAR((R * Eigen::Map<Eigen::Vector3f>(C) + T).norm(), 0, 1e-5);

    float rel_R[9], rel_T[3];
    RelativePoseOf(pose.R, pose.T, pose.R, pose.T, rel_R, rel_T);
    // This map reads the array by column, which makes no difference when testing for the identity.
    EXPECT_TRUE(Eigen::Map<Eigen::Matrix3f>(rel_R).isIdentity(1e-6f));
    EXPECT_NEAR(Eigen::Map<Eigen::Vector3f>(rel_T).norm(), 0, 1e-5);

    // The relative pose maps camera 1 points to camera 2 points.
    const Pose other = MakePose(0.4f, {0, 1, 1}, {1, 2, 3});
    RelativePoseOf(pose.R, pose.T, other.R, other.T, rel_R, rel_T);
    const Eigen::Vector3f in_cam1 = R * world + T;
    const Eigen::Vector3f in_cam2 =
        Eigen::Map<const Eigen::Matrix<float, 3, 3, Eigen::RowMajor>>(other.R) * world +
        Eigen::Map<const Eigen::Vector3f>(other.T);
    // Moving the point through camera 1 and the relative pose must agree with applying the second
    // pose directly.
    const Eigen::Vector3f mapped =
        Eigen::Map<Eigen::Matrix<float, 3, 3, Eigen::RowMajor>>(rel_R) * in_cam1 +
        Eigen::Map<Eigen::Vector3f>(rel_T);
    EXPECT_NEAR((mapped - in_cam2).norm(), 0, 1e-4);
  }
}

TEST(MvsImage, DefaultIsEmpty) {
  const Image image;
  EXPECT_EQ(image.GetPath(), "");
  EXPECT_EQ(image.GetWidth(), 0u);
  EXPECT_TRUE(image.GetBitmap().IsEmpty());
}

}  // namespace
}  // namespace sfmkit::mvs
