/*
 * Tests the two-view record: its default values, the numbers behind the configuration codes, and
 * the swap of the two views. The swap test fills the fields with asymmetric values, so a field
 * left unswapped would show up, then swaps once and twice.
 */
#include "sfmkit/scene/two_view_geometry.h"

#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sfmkit {
namespace {

TEST(TwoViewGeometry, StartsUndefinedWithZeroMatricesAndIdentityPose) {
  const TwoViewGeometry geometry;
  EXPECT_EQ(geometry.config, 0);
  EXPECT_EQ(geometry.E, Eigen::Matrix3d::Zero());
  EXPECT_EQ(geometry.F, Eigen::Matrix3d::Zero());
  EXPECT_EQ(geometry.H, Eigen::Matrix3d::Zero());
  EXPECT_EQ(geometry.cam2_from_cam1.rotation.coeffs(), Eigen::Quaterniond::Identity().coeffs());
  EXPECT_EQ(geometry.cam2_from_cam1.translation, Eigen::Vector3d::Zero());
  EXPECT_TRUE(geometry.inlier_matches.empty());
  EXPECT_EQ(geometry.tri_angle, -1);
}

// The codes are stored by number, so renumbering the enum would change the meaning of records
// already saved; this test pins each value.
TEST(TwoViewGeometry, ConfigurationCodesKeepTheirStoredNumbers) {
  const std::vector<std::pair<TwoViewConfig, int>> codes = {
      {TwoViewConfig::UNDEFINED, 0},    {TwoViewConfig::DEGENERATE, 1},
      {TwoViewConfig::CALIBRATED, 2},   {TwoViewConfig::UNCALIBRATED, 3},
      {TwoViewConfig::PLANAR, 4},       {TwoViewConfig::PANORAMIC, 5},
      {TwoViewConfig::PLANAR_OR_PANORAMIC, 6}, {TwoViewConfig::WATERMARK, 7},
      {TwoViewConfig::MULTIPLE, 8}};
  for (const auto& [code, number] : codes) EXPECT_EQ(static_cast<int>(code), number);
}

TEST(TwoViewGeometry, SwapViewsReversesThePairAndTwiceRestoresIt) {
  TwoViewGeometry geometry;
  geometry.config = TwoViewGeometry::CALIBRATED;
  geometry.E << 0, -3, 2, 3, 0, -1, -2, 1, 0;
  geometry.F << 1, 2, 3, 4, 5, 6, 7, 8, 10;
  // The determinant is 2 * 3 - 0.3 = 5.7, so H is invertible, as SwapViews needs.
  geometry.H << 2, 0, 1, 0, 3, 2, 0.1, 0, 1;
  geometry.cam2_from_cam1 =
      Rigid3d(Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized())),
              Eigen::Vector3d(1, -2, 0.5));
  geometry.inlier_matches = {{3, 7}, {5, 1}};

  TwoViewGeometry swapped = geometry;
  swapped.SwapViews();
  EXPECT_EQ(swapped.config, geometry.config);
  EXPECT_EQ(swapped.E, geometry.E.transpose());
  EXPECT_EQ(swapped.F, geometry.F.transpose());
  // Inverses are rounded, hence a tolerance here; the transposes above copy values and compare
  // exactly.
  EXPECT_TRUE((swapped.H * geometry.H).isApprox(Eigen::Matrix3d::Identity(), 1e-12));
  EXPECT_THAT(swapped.inlier_matches, ::testing::ElementsAre(FeatureMatch(7, 3), FeatureMatch(1, 5)));
  // Mapping a point from view 1 to view 2 and back checks rotation and translation of the inverted
  // pose together.
  const Eigen::Vector3d x(0.2, 0.4, 3);
  EXPECT_TRUE((swapped.cam2_from_cam1 * (geometry.cam2_from_cam1 * x)).isApprox(x, 1e-12));

  // A second swap must undo the first: exactly for E, F and the matches, within rounding for H and
  // the pose.
  swapped.SwapViews();
  EXPECT_EQ(swapped.E, geometry.E);
  EXPECT_EQ(swapped.F, geometry.F);
  EXPECT_EQ(swapped.inlier_matches, geometry.inlier_matches);
  EXPECT_TRUE(swapped.H.isApprox(geometry.H, 1e-12));
  EXPECT_TRUE(swapped.cam2_from_cam1.rotation.isApprox(geometry.cam2_from_cam1.rotation, 1e-12));
  EXPECT_TRUE(swapped.cam2_from_cam1.translation.isApprox(geometry.cam2_from_cam1.translation, 1e-12));
}

}  // namespace
}  // namespace sfmkit
