/*
 * Pins down the model ranks, the values an upgrade keeps or seeds, and the exact messages of
 * refused upgrades. Cameras are built by hand from a model and a parameter list, so each expected
 * vector can be read position by position against the input.
 */
#include "sfmkit/hsfm/calib/ladder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "sfmkit/hsfm/calib/calibration_group.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using testutil::ThrownMessage;

TEST(CameraModelLadderTest, RankOfEveryModel) {
  using Id = CameraModelId;
  // Models off the ladder are ranked by their layout: FOV has no radial coefficient and gets 0,
  // while SCARAMUZZA gets 2 because its three polynomial coefficients are stored as radial.
  const std::vector<std::pair<Id, int>> cases = {
      {Id::kSimplePinhole, 0}, {Id::kPinhole, 0},        {Id::kSimpleRadial, 1},
      {Id::kRadial, 2},        {Id::kOpenCV, 3},         {Id::kFullOpenCV, 3},
      {Id::kFOV, 0},           {Id::kSphereCamera, 0},   {Id::kOpenCVDrone, 3},
      {Id::kOpenCVFrame, 3},   {Id::kRadialExtended, 2}, {Id::kFrameBrown, 3},
      {Id::kFrameBrownFull, 3}, {Id::kScaramuzza, 2}};
  for (const auto& [id, rank] : cases) {
    EXPECT_EQ(CameraModelLadder::Rank(id), rank) << CameraModelIdToName(id);
  }
}

Camera MakeCamera(CameraModelId id, std::vector<double> params) {
  Camera camera;
  camera.camera_id = 1;
  camera.model_id = id;
  camera.width = 100;
  camera.height = 80;
  camera.params = std::move(params);
  return camera;
}

TEST(CameraModelLadderTest, UpgradeKeepsValuesAndSeedsFromThePrior) {
  CalibrationPrior prior;
  prior.k1 = -0.1;
  Camera camera = MakeCamera(CameraModelId::kSimplePinhole, {500, 50, 40});
  CameraModelLadder::Upgrade(&camera, CameraModelId::kRadial, prior);
  EXPECT_EQ(camera.model_id, CameraModelId::kRadial);
  // Two rungs are climbed in one call: k1 takes the prior's -0.1, and k2 becomes 0 because the
  // prior leaves it unset.
  EXPECT_EQ(camera.params, (std::vector<double>{500, 50, 40, -0.1, 0}));

  CalibrationPrior brown_prior;
  brown_prior.k2 = 0.02;
  brown_prior.k3 = 0.003;
  brown_prior.p1 = 1e-4;
  Camera radial = MakeCamera(CameraModelId::kSimpleRadial, {500, 50, 40, 0.05});
  radial.prior_params = {500, 50, 40, 0.05};
  CameraModelLadder::Upgrade(&radial, CameraModelId::kFrameBrown, brown_prior);
  // The camera's own k1 of 0.05 stays, k2, k3 and p1 come from the prior, and the unset p2 ends as
  // 0.
  EXPECT_EQ(radial.params, (std::vector<double>{500, 50, 40, 0.05, 0.02, 0.003, 1e-4, 0}));
  ASSERT_EQ(radial.prior_params.size(), 8u);
  // Index 4 is the first position added to the four prior parameters. It is NaN although the prior
  // has a k2, since that value seeds only params.
  EXPECT_TRUE(std::isnan(radial.prior_params[4]));

  // The own model returns at once, even off the ladder.
  Camera opencv = MakeCamera(CameraModelId::kOpenCV, {1, 1, 1, 1, 0, 0, 0, 0});
  CameraModelLadder::Upgrade(&opencv, CameraModelId::kOpenCV, prior);
  EXPECT_EQ(opencv.params.size(), 8u);
}

TEST(CameraModelLadderTest, UpgradeRefusals) {
  const CalibrationPrior prior;
  Camera radial = MakeCamera(CameraModelId::kRadial, {500, 50, 40, 0.1, 0.2});
  EXPECT_EQ(ThrownMessage([&] {
              CameraModelLadder::Upgrade(&radial, CameraModelId::kSimpleRadial, prior);
            }),
            "Check failed: to_rank > from_rank Upgrades are one-way: cannot move from RADIAL "
            "to SIMPLE_RADIAL");
  // OPENCV has position -1, which is not above RADIAL's 2, so an off-ladder target gets the
  // one-way message.
  EXPECT_EQ(ThrownMessage([&] {
              CameraModelLadder::Upgrade(&radial, CameraModelId::kOpenCV, prior);
            }),
            "Check failed: to_rank > from_rank Upgrades are one-way: cannot move from RADIAL "
            "to OPENCV");
  // The checks run before the first write, so both refused calls leave the parameters intact.
  EXPECT_EQ(radial.params, (std::vector<double>{500, 50, 40, 0.1, 0.2}));
  Camera opencv = MakeCamera(CameraModelId::kOpenCV, {1, 1, 1, 1, 0, 0, 0, 0});
  // With both an off-ladder source and a higher target, the source check fires first and names the
  // camera's model.
  EXPECT_EQ(ThrownMessage([&] {
              CameraModelLadder::Upgrade(&opencv, CameraModelId::kFrameBrown, prior);
            }),
            "Check failed: from_rank >= 0 Camera model OPENCV is not on the hsfm ladder");
}

}  // namespace
}  // namespace sfmkit
