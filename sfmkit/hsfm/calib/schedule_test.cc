/*
 * Drives the schedule on small synthetic scenes and reads back the free sets, camera models and
 * reason texts it leaves behind. The first tests go through ConfigureBundle, a real solve and
 * OnBundleFinished, or stop after ConfigureBundle where no solve is needed; the round tests call
 * PlanRound directly; the last one feeds hand-written statistics to the gates. The schedule holds
 * its own copy of the groups but writes calibrations into the reconstruction it is given, so
 * several assertions compare group and camera to show that both moved together.
 */
#include "sfmkit/hsfm/calib/schedule.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sfmkit/testing/adjustment_scene.h"
#include "sfmkit/util/misc.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using ::testing::ElementsAre;
using testutil::LogCapture;

// Options under which every observability gate passes, so that only the
// floors, confirmations and the Tier-2 gate decide.
CalibGateOptions OpenGates() {
  // The radial gates fail on D_r <= threshold, so -1 lets even a D_r of 0 through, and a gap limit
  // of 1.0 admits the initial gap of 1.0. The D_rot and D_z thresholds of the focal gate are not
  // touched here: focal still opens through the geometry of the scene. Gates for k3 and the
  // principal point also keep their defaults, and tests that need them set them.
  CalibGateOptions options;
  options.gate_max_reproj_error_px = 0;
  options.focal_min_reg_images = 0;
  options.k1_min_reg_images = 0;
  options.k2_min_reg_images = 0;
  options.k1_gate_D_r = options.k2_gate_D_r = -1;
  options.k1_gate_max_radial_gap = options.k2_gate_max_radial_gap = 1.0;
  return options;
}

// The frames are shared evenly between two groups, so a group sees num_frames / 2 registered
// images: Scene(16) gives group 0 eight. Image floors and growth thresholds in the tests count
// these, not the frames.
Reconstruction Scene(int num_frames) {
  AdjustmentSceneOptions options;
  options.num_single_frames = num_frames;
  options.num_rig_frames = 0;
  options.num_points = 20;
  options.pixel_noise = 0.2;
  return MakeAdjustmentScene(options);
}

// The groups are built with default options even when the schedule under test gets others, so a
// test's options act on the schedule alone.
CalibrationGroups GroupsOf(const Reconstruction& reconstruction) {
  return BuildCalibrationGroups(reconstruction.Cameras(), reconstruction.Images(),
                                CalibGateOptions());
}

// One global adjustment as the cluster mapper runs it: poses held (fixed
// gauge), points free, the schedule's priors installed.
void RunGlobalAdjustment(CalibSchedule* schedule, Reconstruction* reconstruction) {
  BundleAdjustmentConfig config;
  for (const auto& [image_id, image] : reconstruction->Images()) {
    config.AddImage(image_id);
    config.SetConstantRigFromWorldPose(image.FrameId());
  }
  for (const auto& [point3D_id, point3D] : reconstruction->Points3D()) {
    config.AddVariablePoint(point3D_id);
  }
  // Has to come before the adjuster is created: this call writes the group calibrations into the
  // cameras and puts the priors and constant sets into config, which the adjuster is then built
  // from.
  schedule->ConfigureBundle(*reconstruction, config);
  auto adjuster = CreateDefaultBundleAdjuster(BundleAdjustmentOptions(), config, *reconstruction);
  const ceres::Solver::Summary summary = adjuster->Solve();
  // The adjuster must still be alive here, because the first focal unlock is judged by a
  // covariance taken from it.
  schedule->OnBundleFinished(*reconstruction, *adjuster, summary);
}

TEST(CalibScheduleTest, LevelsUnlockOnePerAdjustmentAfterTwoConfirmations) {
  Reconstruction reconstruction = Scene(16);
  CalibSchedule schedule(OpenGates(), GroupsOf(reconstruction));
  EXPECT_FALSE(schedule.HasFreeIntrinsics());
  std::vector<std::string> free_sets;
  std::vector<CameraModelId> models;
  // With two confirmations, call 1 brings the focal streak to one and frees nothing, and call 2
  // frees f. Then k1 and k2 follow in calls 3 and 4 without a fresh wait of two, so their streaks
  // have to count while a lower level is still the one being unlocked.
  for (int i = 0; i < 4; ++i) {
    RunGlobalAdjustment(&schedule, &reconstruction);
    free_sets.push_back(FreedParameterShortNames(schedule.States().at(0).free));
    models.push_back(schedule.Groups().Group(0).model_id);
  }
  EXPECT_THAT(free_sets, ElementsAre("none", "f", "f,k1", "f,k1,k2"));
  // Freeing f needs no richer model. Each radial level climbs one rung, since the simple pinhole
  // has no distortion slot and the simple radial model has one.
  EXPECT_THAT(models, ElementsAre(CameraModelId::kSimplePinhole, CameraModelId::kSimplePinhole,
                                  CameraModelId::kSimpleRadial, CameraModelId::kRadial));
  EXPECT_TRUE(schedule.States().at(0).tier2_passed);
  EXPECT_EQ(schedule.States().at(0).rung, 2);
  EXPECT_EQ(schedule.Groups().Group(0).rung, 2);
  EXPECT_EQ(reconstruction.Camera(1).model_id, CameraModelId::kRadial);
  // RADIAL stores f, cx, cy, k1 and k2, so the saved parameters must have grown to five along with
  // the model.
  EXPECT_EQ(schedule.Groups().Group(0).saved_params.size(), 5u);
  EXPECT_TRUE(schedule.HasFreeIntrinsics());

  std::vector<IntrinsicsProposal> proposals;
  // No adjuster is passed, so the proposals carry the calibration but no covariance, which the
  // empty index list below confirms.
  schedule.CollectClusterProposals(&proposals, reconstruction, 4, nullptr);
  ASSERT_EQ(proposals.size(), 2u);
  EXPECT_EQ(proposals[0].group_id, 0u);
  EXPECT_EQ(proposals[0].rung, 2);
  EXPECT_EQ(proposals[0].model_id, CameraModelId::kRadial);
  EXPECT_TRUE(proposals[0].covariance_indices.empty());
}

TEST(CalibScheduleTest, FocalFloorNeedsMoreImagesThanItsValue) {
  // The floor is strict: 16 frames give 8 images, which does not exceed 8 and stays locked, while
  // 18 frames give 9 and unlock.
  for (const auto& [frames, unlocked] : {std::pair{16, false}, std::pair{18, true}}) {
    CalibGateOptions options = OpenGates();
    options.focal_min_reg_images = 8;
    options.gate_confirmations = 0;  // Counts as 1.
    options.tier2_gate_enabled = false;
    Reconstruction reconstruction = Scene(frames);
    CalibSchedule schedule(options, GroupsOf(reconstruction));
    // An empty configuration is enough, as the image count comes from the reconstruction. With one
    // confirmation and no covariance check, this single call decides the unlock and no solve is
    // run.
    BundleAdjustmentConfig config;
    schedule.ConfigureBundle(reconstruction, config);
    EXPECT_EQ(schedule.States().at(0).stats.num_images, static_cast<uint64_t>(frames / 2));
    EXPECT_EQ(schedule.States().at(0).free.f, unlocked) << frames;
  }
}

TEST(CalibScheduleTest, TierTwoRejectionHoldsUntilTheGroupHasGrown) {
  CalibGateOptions options = OpenGates();
  options.gate_confirmations = 1;
  options.tier2_max_condition = 0;  // No covariance passes.
  Reconstruction reconstruction = Scene(80);
  CalibSchedule schedule(options, GroupsOf(reconstruction));
  // Copied by value before the adjustment, since the solve changes the focal and the test needs
  // the pre-unlock numbers to compare with.
  const std::vector<double> before = schedule.Groups().Group(0).params;
  // Must exist before the adjustment runs, or the warning logged on rejection would be missed.
  LogCapture log;
  RunGlobalAdjustment(&schedule, &reconstruction);
  const GroupScheduleState& state = schedule.States().at(0);
  EXPECT_TRUE(state.tier2_failed);
  EXPECT_EQ(state.registered_at_unlock, 40u);
  // The group unlocked at 40 registered images and may try again at 60, half as many again.
  EXPECT_EQ(state.retry_at_registered, 60u);
  EXPECT_FALSE(state.free.f);
  EXPECT_TRUE(schedule.Groups().Group(0).focal_fallback);
  // The rejected focal has to be undone in both places: in the group, which later adjustments
  // start from, and in the camera, which the solver modified.
  EXPECT_EQ(schedule.Groups().Group(0).params, before);
  EXPECT_EQ(reconstruction.Camera(1).params, before);
  EXPECT_THAT(log.Warnings(),
              ::testing::Contains(
                  "dorvik schedule: group 0 failed the Tier-2 covariance gate at its first focal "
                  "unlock; re-locked at the pre-unlock calibration, retry at 60 registered images"));
  // Still 40 registered images: on hold.
  BundleAdjustmentConfig config;
  // One confirmation would be enough to free focal again here, so what keeps it locked is the
  // retry threshold of 60.
  schedule.ConfigureBundle(reconstruction, config);
  EXPECT_FALSE(schedule.States().at(0).free.f);
}

TEST(CalibScheduleTest, CoreRoundUpgradesToFrameBrownAndExplainsTheRest) {
  CalibGateOptions options = OpenGates();
  options.k3_gate_D_r = -1;
  options.k3_gate_max_radial_gap = 1.0;
  options.pp_gate_D_pp = 2;  // Never opens.
  Reconstruction reconstruction = Scene(50);
  CalibSchedule schedule(options, GroupsOf(reconstruction));
  BundleAdjustmentConfig config;
  // Camera priors are installed for the cameras of the configuration's images; without these the
  // CameraPrior check below would have nothing to look at.
  for (const auto& [image_id, image] : reconstruction.Images()) config.AddImage(image_id);
  // A core round has no streaks and no limit of one level per call: everything whose gate passes
  // now is freed together, which takes group 0 to rung 3 at once. Group 1 is passed as held.
  const std::vector<RoundPlanEntry> plan =
      schedule.PlanRound(reconstruction, config, RoundKind::kCore, {1}, {});
  for (const RoundPlanEntry& entry : plan) {
    if (entry.group_id == 0) {
      EXPECT_EQ(FreedParameterShortNames(entry.free), "f,k1,k2,k3");
      EXPECT_EQ(entry.model_id, static_cast<int32_t>(CameraModelId::kFrameBrown));
      EXPECT_EQ(entry.rung, 3);
      EXPECT_TRUE(entry.target_freed);
      EXPECT_EQ(entry.reason, "pp gate: D_pp " + FormatString("%.4f", entry.stats.D_pp) +
                                  " <= 2.0000 (too little image-plane rotation across the block)");
    } else if (entry.group_id == 1) {
      EXPECT_TRUE(entry.held);
      EXPECT_EQ(FreedParameterShortNames(entry.free), "none");
      EXPECT_EQ(entry.reason,
                "held constant: failed its own verdict in an earlier attempt of this round");
    } else {
      // Groups without registered images still get an entry with a reason, which is why the plan
      // has four entries although two groups see images.
      EXPECT_EQ(entry.reason, "the group has no registered image in the root reconstruction");
    }
  }
  EXPECT_EQ(plan.size(), 4u);
  EXPECT_EQ(reconstruction.Camera(1).model_id, CameraModelId::kFrameBrown);
  EXPECT_EQ(reconstruction.Camera(1).params, schedule.Groups().Group(0).params);
  EXPECT_EQ(schedule.Groups().Group(0).saved_params.size(), 8u);
  // Of the eight parameters, indices 0, 3, 4 and 5 stay variable for f, k1, k2 and k3, and the
  // other four are constant.
  EXPECT_EQ(config.CameraPrior(1).constant_param_idxs, (std::vector<int32_t>{1, 2, 6, 7}));

  // The k4 round: FRAME_BROWN has no k4 slot.
  const std::vector<RoundPlanEntry> k4 =
      schedule.PlanRound(reconstruction, config, RoundKind::kK4, {}, {});
  for (const RoundPlanEntry& entry : k4) {
    if (entry.group_id == 0) {
      EXPECT_EQ(entry.reason, "model FRAME_BROWN has no k4 slot");
    }
  }
}

TEST(CalibScheduleTest, CoreRoundHoldsFocalAndReportsInheritance) {
  CalibGateOptions options = OpenGates();
  options.k3_gate_D_r = -1;
  options.k3_gate_max_radial_gap = 1.0;
  options.hold_focal_when_freeing_k3 = true;
  options.pp_gate_D_pp = 2;
  Reconstruction reconstruction = Scene(50);
  CalibSchedule schedule(options, GroupsOf(reconstruction));
  BundleAdjustmentConfig config;
  std::vector<RoundPlanEntry> plan =
      schedule.PlanRound(reconstruction, config, RoundKind::kCore, {}, {});
  for (const RoundPlanEntry& entry : plan) {
    if (entry.group_id != 0) continue;
    // The same gates as in the previous test pass, yet f is missing from the set: once k3 opens,
    // the option keeps focal fixed.
    EXPECT_EQ(FreedParameterShortNames(entry.free), "k1,k2,k3");
    // A match at position 0 makes this a prefix test, so further reason parts may follow the focal
    // one.
    EXPECT_EQ(entry.reason.rfind("focal held at its entry value while k3 opens "
                                 "(hold_focal_when_freeing_k3)", 0),
              0u);
  }

  // Focal free only by inheritance: the gate text and the inherited set.
  CalibGateOptions closed = OpenGates();
  closed.f_gate_D_rot = 2;
  closed.focal_min_reg_images = 0;
  CalibrationGroups groups = GroupsOf(reconstruction);
  // Has to be set before the schedule is built, because the constructor takes the groups by value
  // and later edits to this object would not reach it.
  groups.Group(0).inherited_free.f = true;
  groups.Group(0).inherited_free.k1 = true;
  CalibSchedule inherited(closed, groups);
  plan = inherited.PlanRound(reconstruction, config, RoundKind::kCore, {}, {});
  for (const RoundPlanEntry& entry : plan) {
    if (entry.group_id != 0) continue;
    EXPECT_TRUE(entry.free.f);
    EXPECT_NE(entry.reason.find(", but {f,k1} inherited from the fusion"), std::string::npos)
        << entry.reason;
  }
}

TEST(CalibScheduleTest, GateTexts) {
  CalibGateOptions options;
  CalibSchedule schedule(options, CalibrationGroups());
  CalibrationGroup group;
  GroupObservability stats;
  stats.D_rot = 0.01;
  stats.D_z = 0.02;
  EXPECT_EQ(schedule.FocalGate(group, stats), "focal gate: D_rot 0.0100 <= 0.0300 and D_z 0.0200 <= 0.0500");
  stats.D_z = 0.2;
  EXPECT_EQ(schedule.FocalGate(group, stats),
            "focal gate: D_rot 0.0100 <= 0.0300; D_z 0.2000 passes, but no pose prior of this "
            "camera enters the solve, so no altitude difference is pinned");
  // The required range is ten times the vertical sigma, 2.0 m x 10 = 20 m. A range of 15 m
  // therefore fails although D_z passes.
  group.altitude_sigma_m = 2.0;
  stats.num_altitudes = 12;
  stats.altitude_range = 15;
  EXPECT_EQ(schedule.FocalGate(group, stats),
            "focal gate: D_rot 0.0100 <= 0.0300; D_z 0.2000 passes, but the prior altitude range "
            "15.00 m over 12 registered images is below the 20.00 m required (not RTK-grade, "
            "vertical sigma 2.000 m x 10.0)");
  stats.altitude_range = 20;  // Exactly the required range passes.
  EXPECT_EQ(schedule.FocalGate(group, stats), "");
  // RTK grade lowers the demand: with sigma unchanged, 10 m now passes where 15 m failed before.
  group.rtk_grade = true;
  stats.altitude_range = 10;
  EXPECT_TRUE(schedule.FocalStatsPass(group, stats));

  GroupObservability radial;
  radial.D_r = 0.4;
  EXPECT_EQ(schedule.RadialGate(1, radial), "k1 gate: D_r 0.4000 <= 0.5000");
  radial.D_r = 0.9;
  // Three quadrants reach 0.80 and one does not. The gap of 0.2 passes the k1 gate but exceeds the
  // 0.150 allowed for k2, so the same statistics open one level and block the next.
  radial.quadrant_extents = {0.9, 0.9, 0.9, 0.1};
  radial.radial_gap = 0.2;
  EXPECT_EQ(schedule.RadialGate(1, radial), "");
  EXPECT_EQ(schedule.RadialGate(2, radial),
            "k2 gate: radial gap 0.200 > 0.150 inside D_r 0.9000 (an unobserved centre or ring)");
  CalibGateOptions seven = options;
  // Four quadrants cannot satisfy a demand for seven, which forces the coverage text.
  seven.k3_gate_min_quadrants = 7;
  EXPECT_EQ(CalibSchedule(seven, CalibrationGroups()).RadialGate(3, radial),
            "k3 gate: lopsided coverage, 3 of 4 quadrants reach D_r 0.80 where 7 are needed "
            "(lower-right 0.900, lower-left 0.900, upper-right 0.900, upper-left 0.100)");
  EXPECT_EQ(schedule.RadialGateChain(2, group, radial),
            "k2 gate: radial gap 0.200 > 0.150 inside D_r 0.9000 (an unobserved centre or ring)");
  radial.radial_gap = 0;
  stats = radial;
  stats.D_rot = 0.5;
  EXPECT_EQ(schedule.RadialGateChain(2, group, stats), "k2 gate: ");
}

}  // namespace
}  // namespace sfmkit
