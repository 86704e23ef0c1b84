/*
 * Pins the numbers that AddIntrinsicsPriorTerms produces, then shows that they work in a solve.
 * Most tests build a group, derive a camera from it, free a few parameters through a mask and
 * inspect the returned record. The expected values are worked out by hand from the image size, the
 * focal and the default options, so a change to those defaults shows up here. The last two tests
 * use a synthetic reconstruction: one refines a wrong focal through the adjuster, the other covers
 * freezing cameras and the error without poses.
 */
#include "sfmkit/hsfm/calib/intrinsics_priors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "sfmkit/testing/adjustment_scene.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using ::testing::HasSubstr;
using testutil::LogCapture;

// Fills in the prior sigmas after size, regime and model are set. A test that needs prior values
// such as f or k1 assigns them afterwards.
CalibrationGroup MakeGroup(CameraModelId model, std::vector<double> params, CalibRegime regime,
                           uint64_t width = 6000, uint64_t height = 4000) {
  CalibrationGroup group;
  group.group_id = 0;
  group.camera_id = 1;
  group.width = width;
  group.height = height;
  group.regime = regime;
  group.lens_kind = LensKindOfModel(model);
  group.model_id = model;
  group.params = std::move(params);
  group.SetPriorSigmas(CalibGateOptions());
  return group;
}

// Uses id 1, the same as the group's camera_id, which is also the id the warning test looks for.
Camera CameraOfGroup(const CalibrationGroup& group) { return group.MakeCamera(1); }

TEST(IntrinsicsPriorTermsTest, NothingFreeOrTwoFocalModelKeepsEverythingConstant) {
  const CalibGateOptions options;
  const CalibrationGroup group =
      MakeGroup(CameraModelId::kSimpleRadial, {4800, 3000, 2000, 0}, CalibRegime::kC0);
  const CameraIntrinsicsPrior none =
      AddIntrinsicsPriorTerms(CameraOfGroup(group), group, IntrinsicsFreeMask(), options);
  EXPECT_EQ(none.constant_param_idxs, (std::vector<int32_t>{0, 1, 2, 3}));
  EXPECT_TRUE(none.param_priors.empty());
  EXPECT_FALSE(none.log_focal);

  const CalibrationGroup pinhole =
      MakeGroup(CameraModelId::kPinhole, {1000, 1000, 3000, 2000}, CalibRegime::kC1);
  // Freeing f has no effect on a model with separate fx and fy: all four positions stay constant
  // and no focal prior is created.
  IntrinsicsFreeMask focal;
  focal.f = true;
  const CameraIntrinsicsPrior record =
      AddIntrinsicsPriorTerms(CameraOfGroup(pinhole), pinhole, focal, options);
  EXPECT_EQ(record.constant_param_idxs, (std::vector<int32_t>{0, 1, 2, 3}));
  EXPECT_FALSE(record.log_focal);
}

TEST(IntrinsicsPriorTermsTest, UncalibratedSimpleRadialNumbers) {
  const CalibGateOptions options;
  const CalibrationGroup group =
      MakeGroup(CameraModelId::kSimpleRadial, {4800, 3000, 2000, 0}, CalibRegime::kC0);
  Camera camera = CameraOfGroup(group);
  camera.params[3] = 2.0;  // Beyond the k1 half-width: the bound widens to it.
  IntrinsicsFreeMask mask;
  mask.f = true;
  mask.k1 = true;
  const CameraIntrinsicsPrior record = AddIntrinsicsPriorTerms(camera, group, mask, options);
  const double R = 0.5 * std::hypot(6000.0, 4000.0);
  const double rho = R / 4800;
  EXPECT_NEAR(R, 3605.55, 0.01);
  EXPECT_NEAR(rho, 0.7512, 1e-4);
  // Just f and k1 were freed, so cx and cy at positions 1 and 2 remain constant.
  EXPECT_EQ(record.constant_param_idxs, (std::vector<int32_t>{1, 2}));
  ASSERT_TRUE(record.log_focal);
  // The group's prior has no focal, so the centre is the camera's own 4800.
  EXPECT_DOUBLE_EQ(record.log_focal->f0, 4800);
  EXPECT_DOUBLE_EQ(record.log_focal->sigma_log, 0.4);
  ASSERT_TRUE(record.radial_displacement);
  const RadialDisplacementPrior& rd = *record.radial_displacement;
  // The radii are 0.5, 0.8 and 1.0 times rho. The sigmas are 0.0085, 0.02 and 0.03 times R, for
  // example 0.02 * 3605.55 = 72.11 px.
  const std::vector<double> radii = {0.3756, 0.6009, 0.7512};
  const std::vector<double> sigmas = {30.65, 72.11, 108.17};
  for (size_t j = 0; j < 3; ++j) {
    EXPECT_NEAR(rd.radii[j], radii[j], 1e-4);
    EXPECT_NEAR(rd.sigmas[j], sigmas[j], 0.01);
    EXPECT_NEAR(rd.scales[j], rd.radii[j] * 4800, 1e-9);
  }
  // An uncalibrated perspective lens has no displacement of its own to aim for.
  EXPECT_TRUE(rd.target_deltas.empty());
  ASSERT_EQ(record.hinges.size(), 4u);
  // These are 0.6, 0.8, 1.0 and 1.1 times rho, so the last hinge sits beyond the edge radius.
  const std::vector<double> hinge_radii = {0.4507, 0.6009, 0.7512, 0.8263};
  for (size_t j = 0; j < 4; ++j) EXPECT_NEAR(record.hinges[j].radius, hinge_radii[j], 1e-4);
  ASSERT_EQ(record.param_priors.size(), 1u);
  EXPECT_EQ(record.param_priors[0].idx, 3);
  EXPECT_DOUBLE_EQ(record.param_priors[0].mean, 0);
  // 0.14 R is the pixel sigma at the edge and the divisor is the shift per unit of k1, so this
  // reduces to 0.14 / 0.5642, about 0.248.
  EXPECT_NEAR(record.param_priors[0].sigma, 0.14 * R / (rho * 4800 * rho * rho), 1e-12);
  ASSERT_EQ(record.param_bounds.size(), 1u);
  // The lower side keeps the half-width of 0.5 / 0.5642, about 0.886, while the upper side moves
  // from 0.886 to the current value of 2.0.
  EXPECT_NEAR(record.param_bounds[0].lower, -0.5 / (rho * rho), 1e-12);
  EXPECT_DOUBLE_EQ(record.param_bounds[0].upper, 2.0);
}

TEST(IntrinsicsPriorTermsTest, CalibratedBrownTargetsItsOwnDisplacementAndTangentialBound) {
  const CalibGateOptions options;
  CalibrationGroup group =
      MakeGroup(CameraModelId::kFrameBrown, {3000, 3000, 2000, 0.1, 0.01, 0.001, 1e-4, 2e-4},
                CalibRegime::kC2);
  // The displacement targets are read from the prior and not from the group's parameters, so the
  // coefficients have to be set here as well. Left empty, they would count as 0.
  group.prior.k1 = 0.1;
  group.prior.k2 = 0.01;
  group.prior.k3 = 0.001;
  Camera camera = CameraOfGroup(group);
  // Position 6 is p1 in this model, after f, cx, cy and k1 to k3. 0.08 lies outside the bound of
  // 0.05.
  camera.params[6] = 0.08;
  IntrinsicsFreeMask mask;
  // k2 and k3 stay constant and get no prior of their own, yet the targets still sum all three
  // coefficients.
  mask.k1 = true;
  mask.p1p2 = true;
  LogCapture log;
  const CameraIntrinsicsPrior record = AddIntrinsicsPriorTerms(camera, group, mask, options);
  ASSERT_TRUE(record.radial_displacement);
  // For C2 these are absolute pixels at the three radii, not fractions of R.
  EXPECT_EQ(record.radial_displacement->sigmas, (std::vector<double>{1, 2, 3}));
  for (size_t j = 0; j < 3; ++j) {
    EXPECT_NEAR(record.radial_displacement->target_deltas[j],
                SeedRadialDisplacement(group.prior, 3, record.radial_displacement->radii[j]),
                1e-15);
  }
  // Priors: k1, p1, p2.
  ASSERT_EQ(record.param_priors.size(), 3u);
  EXPECT_DOUBLE_EQ(record.param_priors[0].mean, 0.1);
  EXPECT_DOUBLE_EQ(record.param_priors[1].sigma, 0.00015);
  EXPECT_DOUBLE_EQ(record.param_priors[2].sigma, 0.00015);
  ASSERT_EQ(record.param_bounds.size(), 3u);
  // The tangential box does not stretch to the current 0.08, unlike the k1 box in the previous
  // test.
  EXPECT_DOUBLE_EQ(record.param_bounds[1].lower, -0.05);
  EXPECT_DOUBLE_EQ(record.param_bounds[1].upper, 0.05);
  const std::vector<std::string> warnings = log.Warnings();
  // p2 = 2e-4 is within the bound, so the one warning concerns p1 alone.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], HasSubstr("Camera 1"));
  EXPECT_THAT(warnings[0], HasSubstr("p1=0.08"));
}

TEST(IntrinsicsPriorTermsTest, GroupCovarianceReplacesThePriorWithAFloor) {
  CalibrationGroup group =
      MakeGroup(CameraModelId::kSimplePinhole, {1000, 3000, 2000}, CalibRegime::kC0);
  group.prior.f = 1100;
  // A variance of 1 means a deviation of 1 px, or 0.001 relative to the focal of 1000.
  group.covariance = Eigen::MatrixXd::Identity(1, 1);
  group.covariance_indices = {0};
  IntrinsicsFreeMask mask;
  mask.f = true;
  const CameraIntrinsicsPrior record =
      AddIntrinsicsPriorTerms(CameraOfGroup(group), group, mask, CalibGateOptions());
  ASSERT_TRUE(record.log_focal);
  // The fitted 1000 wins over the stated 1100. Its relative deviation of 0.001 is raised to the
  // floor of 0.4 / 50 = 0.008.
  EXPECT_DOUBLE_EQ(record.log_focal->f0, 1000);
  EXPECT_DOUBLE_EQ(record.log_focal->sigma_log, 0.008);
}

TEST(IntrinsicsPriorTermsTest, FoldingFisheyeGetsOnlyBounds) {
  CalibrationGroup group = MakeGroup(CameraModelId::kScaramuzza,
                                     {1000, 3000, 2000, 2.0, 0, 0, 1.0, 0, 0}, CalibRegime::kC1);
  // g(r) - r g'(r) = 1 - 2 r^2 folds inside the edge radius.
  group.prior.k1 = 2.0;
  IntrinsicsFreeMask mask;
  mask.k1 = true;
  const CameraIntrinsicsPrior record =
      AddIntrinsicsPriorTerms(CameraOfGroup(group), group, mask, CalibGateOptions());
  EXPECT_FALSE(record.radial_displacement);
  EXPECT_TRUE(record.hinges.empty());
  EXPECT_TRUE(record.param_priors.empty());
  ASSERT_EQ(record.param_bounds.size(), 1u);
  // With the pixel terms off, the half-width of 0.5 applies directly to the coefficient, around
  // the prior's 2.0.
  EXPECT_DOUBLE_EQ(record.param_bounds[0].lower, 1.5);
  EXPECT_DOUBLE_EQ(record.param_bounds[0].upper, 2.5);
}

TEST(IntrinsicsPriorTermsTest, FocalTenPercentOffConvergesThroughTheAdjuster) {
  AdjustmentSceneOptions scene_options;
  scene_options.num_rig_frames = 0;
  scene_options.pixel_noise = 0.2;
  Reconstruction reconstruction = MakeAdjustmentScene(scene_options);
  Camera& camera = reconstruction.Camera(1);
  const double true_focal = camera.params[0];
  camera.params[0] *= 1.1;

  CalibrationGroup group;
  group.group_id = 0;
  group.camera_id = 1;
  group.width = camera.width;
  group.height = camera.height;
  group.model_id = camera.model_id;
  group.params = camera.params;
  // The prior is centred on the wrong focal too, so the solver has to recover the true value
  // against its pull.
  group.prior.f = camera.params[0];
  group.SetPriorSigmas(CalibGateOptions());
  IntrinsicsFreeMask mask;
  mask.f = true;

  BundleAdjustmentConfig config;
  for (const auto& [image_id, image] : reconstruction.Images()) {
    config.AddImage(image_id);
    // Holding the poses fixes position and scale, so the wrong focal cannot be absorbed by moving
    // the cameras.
    config.SetConstantRigFromWorldPose(image.FrameId());
  }
  for (const auto& [point3D_id, point3D] : reconstruction.Points3D()) {
    config.AddVariablePoint(point3D_id);
  }
  // The record is built after the focal was disturbed and before the solve, because it captures
  // the camera's values at the time of the call.
  config.SetCameraPrior(1, AddIntrinsicsPriorTerms(camera, group, mask, CalibGateOptions()));
  config.SetConstantCamIntrinsics(2);
  // Taken before Solve(), which updates the reconstruction in place.
  const double error_before = hsfm::MeanReprojectionError(reconstruction);
  auto adjuster = CreateDefaultBundleAdjuster(BundleAdjustmentOptions(), config, reconstruction);
  adjuster->Solve();
  // The start was 10 percent off, so landing within 1 percent needs a real correction.
  EXPECT_NEAR(reconstruction.Camera(1).params[0], true_focal, 0.01 * true_focal);
  EXPECT_LT(hsfm::MeanReprojectionError(reconstruction), error_before);
  EXPECT_LT(hsfm::MeanReprojectionError(reconstruction), 1.0);
}

TEST(IntrinsicsPriorTermsTest, ConfiguredCamerasConstantAndUnposedError) {
  Reconstruction reconstruction = MakeAdjustmentScene(AdjustmentSceneOptions());
  BundleAdjustmentConfig config;
  config.AddImage(1);
  config.AddImage(2);
  // An id that the reconstruction lacks: it must be skipped, leaving the two cameras of images 1
  // and 2.
  config.AddImage(9999);
  SetConfiguredCamerasConstant(reconstruction, &config);
  EXPECT_EQ(config.ConstantCamIntrinsics().size(), 2u);
  EXPECT_TRUE(config.HasConstantCamIntrinsics(reconstruction.Image(1).CameraId()));

  // The ids are copied first so that no frame is modified while the frames are being iterated.
  std::vector<frame_t> frame_ids;
  for (const auto& [frame_id, frame] : reconstruction.Frames()) frame_ids.push_back(frame_id);
  for (frame_t frame_id : frame_ids) reconstruction.Frame(frame_id).ResetPose();
  // With no pose left the count is 0, and the result must be 0 and not the NaN of 0 / 0.
  EXPECT_DOUBLE_EQ(hsfm::MeanReprojectionError(reconstruction), 0);
}

}  // namespace
}  // namespace sfmkit
