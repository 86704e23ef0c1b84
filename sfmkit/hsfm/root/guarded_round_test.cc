/*
 * These tests run guarded rounds on synthetic ring models whose cameras start out short of a
 * parameter, wrong, or beyond a bound, and check what the round did to the model and the schedule.
 * The fixtures own the options and the model. A test first edits both, then builds the schedule
 * from them, because the schedule receives the calibration options and the fused groups on
 * construction. Accepted rounds are judged by verdicts and calibration; rejected ones are compared
 * with copies of the model, groups and states taken beforehand.
 */
#include "sfmkit/hsfm/root/guarded_round.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sfmkit/hsfm/merge/merge_test_scene.h"
#include "sfmkit/hsfm/root/test_scene.h"
#include "sfmkit/util/misc.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The RADIAL ring is generated with this pair, but the model under test is handed k1 only, so a
// round has to move k2 from 0 towards 0.06.
constexpr double kTrueK1 = -0.08;
constexpr double kTrueK2 = 0.06;

// The helper opens gates but leaves image floors of 20 for k3 and the principal point, as the
// notes expected below show. A ring of 20 images therefore keeps both locked until a test lowers
// the floor.
HsfmOptions RoundOptions() {
  HsfmOptions options;
  test::OpenRoundGates(&options.calibration);
  return options;
}

using test::ExpectSameGeometry;

// Parameters are compared exactly, without a tolerance: a rollback must put the saved values back,
// and a re-solve that merely lands close would fail here.
void ExpectSameGroups(const CalibrationGroups& expected, const CalibrationGroups& actual) {
  for (const auto& [group_id, group] : expected.groups) {
    EXPECT_EQ(actual.Group(group_id).model_id, group.model_id);
    EXPECT_EQ(actual.Group(group_id).params, group.params);
    EXPECT_EQ(actual.Group(group_id).rung, group.rung);
    EXPECT_EQ(actual.Group(group_id).provenance, group.provenance);
  }
}

// A group whose state went missing makes at() throw, which fails the test just as a changed flag
// does.
void ExpectSameStates(const std::unordered_map<uint32_t, GroupScheduleState>& expected,
                      const std::unordered_map<uint32_t, GroupScheduleState>& actual) {
  for (const auto& [group_id, state] : expected) {
    const GroupScheduleState& other = actual.at(group_id);
    EXPECT_EQ(other.free, state.free);
    EXPECT_EQ(other.accepted, state.accepted);
    EXPECT_EQ(other.rung, state.rung);
    EXPECT_EQ(other.pp_accepted, state.pp_accepted);
    EXPECT_EQ(other.k3_accepted, state.k3_accepted);
  }
}

// Adjusts poses and points to the full-set optimum with the intrinsics held.
void SettleAtOptimum(Reconstruction* model) {
  BundleAdjustmentConfig config;
  for (const auto& [image_id, image] : model->Images()) config.AddImage(image_id);
  // Reprojection error does not change when the whole scene is moved, turned or scaled, so some
  // gauge has to be fixed or the solver is left with seven undetermined directions.
  config.gauge = BundleAdjustmentGauge::TWO_CAMERAS;
  for (const auto& [camera_id, camera] : model->Cameras()) config.SetConstantCamIntrinsics(camera_id);
  BundleAdjustmentOptions ba_options;
  ba_options.print_summary = false;
  // The tolerances are tight because the caller relies on this being the optimum: a looser stop
  // would leave error that a later adjustment could still remove.
  ba_options.solver_options.function_tolerance = 1e-12;
  ba_options.solver_options.gradient_tolerance = 1e-12;
  CreateDefaultBundleAdjuster(ba_options, config, *model)->Solve();
  // The solve moved points and poses, so the errors stored with the points have to be recomputed
  // before they are read.
  model->UpdatePoint3DErrors();
}

// Looks up by group id rather than by position, and throws when the group was not judged. The
// returned reference points into the result, which must outlive it.
const CameraVerdict& VerdictOf(const RootRoundResult& result, int32_t group_id) {
  for (const CameraVerdict& verdict : result.verdicts) {
    if (verdict.group_id == group_id) return verdict;
  }
  throw std::out_of_range("no verdict");
}

TEST(GuardedRoundTest, LongNamesAndDegradation) {
  // Starting with an entry shows that names are appended and the existing content is kept.
  std::vector<std::string> names = {"first"};
  IntrinsicsFreeMask all;
  all.f = all.pp = all.k1 = all.k2 = all.k3 = all.k4 = all.p1p2 = all.c = true;
  FreedParameterLongNames(all, &names);
  EXPECT_THAT(names, ElementsAre("first", "focal", "principal_point", "k1", "k2", "k3", "k4",
                                 "tangential", "affine_c"));
  names.clear();
  FreedParameterLongNames(IntrinsicsFreeMask(), &names);
  EXPECT_THAT(names, IsEmpty());

  struct Case {
    double before, after, tolerance;
    bool degraded;
  };
  // The comparison is strict: with a tolerance of 0.02 the limit for 1.0 is 1.02, so 1.02 passes
  // and 1.0201 does not. With a starting error of 0 there is nothing to compare against, so even
  // 5.0 does not count as degraded.
  for (const Case& c : std::vector<Case>{{1.0, 1.02, 0.02, false},
                                         {1.0, 1.0201, 0.02, true},
                                         {1.0, 1.0000001, 0.0, true},
                                         {0.0, 5.0, 0.02, false},
                                         {1.0, 0.5, 0.0, false}}) {
    EXPECT_EQ(HasDegraded(c.before, c.after, c.tolerance), c.degraded)
        << c.before << " -> " << c.after << " at " << c.tolerance;
  }
}

// A merged ring model with its round options and no pose priors.
class RingRoundTest : public ::testing::Test {
 protected:
  explicit RingRoundTest(Reconstruction model) : model_(std::move(model)) {}

  // Groups are fused from the model as it is at the time of the call, so changes to cameras or
  // gates have to come first.
  CalibSchedule MakeSchedule() const {
    return CalibSchedule(options_.calibration,
                         test::FusedGroupsOf(model_, options_.calibration));
  }

  HsfmOptions options_ = RoundOptions();
  Reconstruction model_;
  PosePriors no_priors_;
};

// A ring whose true camera is RADIAL, merged with a SIMPLE_RADIAL camera
// that knows only k1.
class RadialRingTest : public RingRoundTest {
 protected:
  RadialRingTest()
      : RingRoundTest(test::MakeRingModel(20, 800, 1, CameraModelId::kRadial,
                                          {1000, 500, 375, kTrueK1, kTrueK2})) {
    // Only the camera is swapped; the observations keep the distortion of the true lens. The model
    // thus starts with an error that the missing k2 explains, which gives the round something to
    // gain.
    Camera& camera = model_.Camera(1);
    camera.model_id = CameraModelId::kSimpleRadial;
    camera.params = {1000, 500, 375, kTrueK1};
    model_.UpdatePoint3DErrors();
  }
};

TEST_F(RadialRingTest, CoreRoundFreesK2AndIsAccepted) {
  CalibSchedule schedule = MakeSchedule();
  RootRoundResult result;
  GuardedRound(&result, options_, no_priors_, {}, RoundKind::kCore, &schedule, &model_);

  EXPECT_TRUE(result.ran);
  ASSERT_TRUE(result.accepted) << result.reason;
  EXPECT_EQ(result.attempts, 1);
  EXPECT_TRUE(result.reason.empty());
  EXPECT_TRUE(result.target_freed);
  // The principal point and k3 are absent because a floor must be exceeded: 20 images against a
  // floor of 20 is not enough.
  EXPECT_THAT(result.freed_names, ElementsAre("focal", "k1", "k2"));
  EXPECT_LT(result.error_after, 0.8 * result.error_before);
  // Fewer observations kept than the total shows that the adjustment really ran on a thinned copy.
  EXPECT_GT(result.reduced_total, result.reduced_kept);
  EXPECT_GT(result.reduced_kept, 0u);
  EXPECT_THAT(result.notes,
              ElementsAre("group 0: k3 floor: 20 registered images <= 20 required (k3 is what "
                          "upgrades the model to one that HAS p1 / p2); pp floor: 20 registered "
                          "images <= 20 required"));

  ASSERT_EQ(result.verdicts.size(), 1u);
  const CameraVerdict& verdict = result.verdicts[0];
  EXPECT_EQ(verdict.verdict, "accepted");
  EXPECT_EQ(verdict.camera_id, 1);
  EXPECT_THAT(verdict.freed, ElementsAre("focal", "k1", "k2"));
  EXPECT_LT(verdict.error_after, verdict.error_before);
  EXPECT_GT(verdict.num_observations, 0u);

  const CalibrationGroup& group = schedule.Groups().Group(0);
  // Acceptance raises the provenance to 4; a group that ends up held constant stays at 3, as the
  // two-group test shows.
  EXPECT_EQ(group.provenance, 4);
  EXPECT_EQ(group.model_id, CameraModelId::kRadial);
  // The accepted calibration lives in three places that must agree: the group's parameters, its
  // saved parameters and the model's camera.
  EXPECT_EQ(group.params, model_.Camera(1).params);
  EXPECT_EQ(group.saved_params, group.params);
  EXPECT_EQ(model_.Camera(1).model_id, CameraModelId::kRadial);
  // From 0 to near the truth (the intrinsics priors pull a little towards
  // the entry calibration).
  EXPECT_NEAR(model_.Camera(1).params[4], kTrueK2, 0.25 * kTrueK2);
  // RADIAL stores f, cx, cy, k1, k2, so index 3 is k1 and index 4 is k2. The allowed deviations
  // come to 0.008 for k1 and 0.015 for k2.
  EXPECT_NEAR(model_.Camera(1).params[3], kTrueK1, 0.1 * std::abs(kTrueK1));
  const GroupScheduleState& state = schedule.States().at(0);
  // Everything the round freed is taken over as accepted, and this is what the later tangential
  // and k4 rounds build on.
  EXPECT_EQ(state.accepted, state.free);
  EXPECT_TRUE(state.accepted.k2);
  EXPECT_FALSE(state.pp_accepted);
  EXPECT_FALSE(state.k3_accepted);
}

TEST_F(RadialRingTest, PosePriorsCarryTheWholeModelIntoTheirFrame) {
  // Priors at the true centres, the model in a frame of its own: the
  // adjustment returns every point and pose in the priors' frame, the points
  // left out of the thinned set included.
  const PosePriors priors = test::TruePosePriors(model_);
  // This has to follow the creation of the priors: they keep the true centres while the model is
  // doubled in size, turned by 0.5 rad and shifted away from them.
  model_.Transform(Sim3d(2.0, Eigen::Quaterniond(Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitZ())),
                         Eigen::Vector3d(4, 5, 6)));
  CalibSchedule schedule = MakeSchedule();
  RootRoundResult result;
  GuardedRound(&result, options_, priors, {}, RoundKind::kCore, &schedule, &model_);
  ASSERT_TRUE(result.accepted) << result.reason;
  EXPECT_GT(result.reduced_total, result.reduced_kept);
  EXPECT_LT(result.error_after, 1.0);
  // The maximum is checked because a mean could hide a few points left behind in the old frame,
  // whose reprojection errors would be large.
  EXPECT_LT(ComputeReprojectionErrorStats(model_).max, 5.0);
  for (const auto& [image_id, prior] : priors.priors) {
    EXPECT_LT((model_.Image(image_id).ProjectionCenter() - prior.position).norm(), 0.05);
  }
}

TEST_F(RadialRingTest, FailingSolveRejectsAndRollsEverythingBack) {
  // Keep every point, so that the broken observation reaches the solver.
  options_.root.reduced_obs_per_image = 100000;
  const Point3D& point3D = model_.Points3D().begin()->second;
  const TrackElement element = point3D.track.Element(0);
  // The broken observation belongs to the track of a triangulated point, so it yields a residual;
  // an observation without a point would not take part in the solve.
  model_.Image(element.image_id).Point2D(element.point2D_idx).xy.x() =
      std::numeric_limits<double>::infinity();
  // Shut gates: nothing to withhold, the first failure rejects. Open k3 and
  // principal point: both are withheld for a second attempt, which fails too.
  for (const bool open : {false, true}) {
    SCOPED_TRACE(open ? "k3 and pp open" : "k3 and pp shut");
    HsfmOptions options = options_;
    if (open) {
      CalibGateOptions& gates = options.calibration;
      // Floors of 10 lie below the ring's 20 images, so both parameters can be freed in the first
      // attempt and then be withheld in the second.
      gates.k3_min_reg_images = gates.pp_min_reg_images = 10;
      gates.k3_gate_D_r = gates.pp_gate_D_pp = -1;
      gates.k3_gate_max_radial_gap = 1.0;
    }
    // Each pass works on its own copy, so both start from the same broken model, and the untouched
    // member serves as the reference for the rollback.
    Reconstruction model = model_;
    CalibSchedule schedule(options.calibration, test::FusedGroupsOf(model, options.calibration));
    const CalibrationGroups groups_before = schedule.Groups();
    const auto states_before = schedule.States();

    RootRoundResult result;
    GuardedRound(&result, options, no_priors_, {}, RoundKind::kCore, &schedule, &model);
    EXPECT_TRUE(result.ran);
    EXPECT_FALSE(result.accepted);
    EXPECT_EQ(result.reason, "bundle adjustment failed");
    EXPECT_EQ(result.attempts, open ? 2 : 1);
    EXPECT_EQ(result.error_after, result.error_before);
    ASSERT_EQ(result.verdicts.size(), 1u);
    const CameraVerdict& verdict = result.verdicts[0];
    EXPECT_EQ(verdict.verdict, "rejected");
    EXPECT_EQ(verdict.reason, "bundle adjustment failed");
    if (open) {
      EXPECT_EQ(verdict.attempt, 2);
      EXPECT_THAT(verdict.withheld, ElementsAre("principal_point", "k3"));
      // The history lists only the attempt that led to a retry. The second failure ends the round
      // and shows up as the verdict's reason instead.
      EXPECT_EQ(verdict.history,
                "attempt 1: bundle adjustment failed -> withheld {principal_point,k3}");
    }
    ExpectSameGeometry(model_, model);
    ExpectSameGroups(groups_before, schedule.Groups());
    ExpectSameStates(states_before, schedule.States());
  }
}

TEST_F(RadialRingTest, PrincipalPointFailingItsCovarianceGateIsWithheld) {
  // With a floor of 0 the principal point is freed in the first attempt, so that the covariance
  // gate after the adjustment has something to judge.
  options_.calibration.pp_gate_D_pp = -1;
  options_.calibration.pp_min_reg_images = 0;
  // No posterior sigma is small enough.
  options_.calibration.tier2_sigma_ratio = 0;
  CalibSchedule schedule = MakeSchedule();
  RootRoundResult result;
  GuardedRound(&result, options_, no_priors_, {}, RoundKind::kCore, &schedule, &model_);

  ASSERT_TRUE(result.accepted) << result.reason;
  // Attempt 1 frees the principal point and fails the gate. Attempt 2 withholds it, and since the
  // gate looks only at entries whose principal point is free, it has nothing left to fail.
  EXPECT_EQ(result.attempts, 2);
  EXPECT_THAT(result.freed_names, ElementsAre("focal", "k1", "k2"));
  const CameraVerdict& verdict = result.verdicts.at(0);
  EXPECT_EQ(verdict.verdict, "accepted");
  EXPECT_EQ(verdict.attempt, 2);
  EXPECT_THAT(verdict.withheld, ElementsAre("principal_point"));
  // The sigmas and the measured condition depend on the solve and are matched loosely, while the
  // limits are fixed. Parentheses, plus and braces are escaped because the text is read as a
  // regular expression.
  EXPECT_THAT(verdict.history,
              ::testing::MatchesRegex("attempt 1: failed the Tier-2 Fisher gate on the principal "
                                      "point: sigma_post \\(.*, .*\\) px vs 0 allowed, pp "
                                      "condition .* vs 1e\\+08 allowed -> withheld "
                                      "\\{principal_point\\}"));
  EXPECT_THAT(result.notes[0],
              HasSubstr("pp withheld: an earlier attempt of this round failed this camera's "
                        "verdict"));
  EXPECT_FALSE(schedule.States().at(0).pp_accepted);
}

TEST_F(RadialRingTest, SkippedFirstAttemptsDoNotRun) {
  // Nothing passes the focal floor: the plan's notes stay, the skip reason
  // is not added.
  options_.calibration.focal_min_reg_images = 100;
  CalibSchedule schedule = MakeSchedule();
  const Reconstruction before = model_;
  RootRoundResult result;
  GuardedRound(&result, options_, no_priors_, {}, RoundKind::kCore, &schedule, &model_);
  EXPECT_FALSE(result.ran);
  EXPECT_FALSE(result.accepted);
  // The attempt is counted although it ended at planning, so a count of 1 does not imply that an
  // adjustment took place; that is what the ran flag tells.
  EXPECT_EQ(result.attempts, 1);
  EXPECT_TRUE(result.reason.empty());
  EXPECT_THAT(result.notes,
              ElementsAre("group 0: focal floor: 20 registered images <= 100 required; pp floor: "
                          "20 registered images <= 20 required"));
  EXPECT_THAT(result.verdicts, IsEmpty());
  ExpectSameGeometry(before, model_);

  // One registered frame: no plan, the skip reason is the only note.
  Reconstruction single = model_;
  // The ids are held in a separate vector because deregistering changes the model's own list
  // during the loop. Starting at index 1 leaves exactly one frame registered.
  const std::vector<frame_t> frame_ids = single.RegFrameIds();
  for (size_t i = 1; i < frame_ids.size(); ++i) single.DeRegisterFrame(frame_ids[i]);
  // The result object is reused on purpose: exactly one note afterwards proves that the earlier
  // notes were replaced and not added to.
  GuardedRound(&result, options_, no_priors_, {}, RoundKind::kCore, &schedule, &single);
  EXPECT_FALSE(result.ran);
  EXPECT_THAT(result.notes,
              ElementsAre("fewer than two registered images in the root reconstruction"));
}

// Two groups on one ring: camera 1 with a mild lens, camera 2 with a strong
// one, both starting at their truth; k3 may open for both.
class TwoGroupRingTest : public RingRoundTest {
 protected:
  TwoGroupRingTest()
      : RingRoundTest(test::MakeRingModel(24, 800, 2, CameraModelId::kSimpleRadial,
                                          {1000, 500, 375, -0.02})) {
    // Camera 2's observations are regenerated for k1 = -0.2, so the strong lens is its truth and
    // not a calibration error.
    test::ReprojectCamera(2, CameraModelId::kSimpleRadial, {1000, 500, 375, -0.2}, 0.5, 7,
                          &model_);
    CalibGateOptions& gates = options_.calibration;
    // The 24 images are split evenly, twelve per camera, so floors of 5 let both groups through.
    gates.focal_min_reg_images = gates.k1_min_reg_images = gates.k2_min_reg_images = 5;
    gates.k3_min_reg_images = 5;
    gates.k3_gate_D_r = -1;
    gates.k3_gate_max_radial_gap = 1.0;
    // Camera 2's k1 lies beyond this bound, camera 1's does not.
    options_.mapper.max_extra_param = 0.1;
  }
};

TEST_F(TwoGroupRingTest, ExcludedGroupIsWithheldK3ThenHeld) {
  CalibSchedule schedule = MakeSchedule();
  const std::vector<double> params2 = model_.Camera(2).params;
  RootRoundResult result;
  GuardedRound(&result, options_, no_priors_, {}, RoundKind::kCore, &schedule, &model_);

  ASSERT_TRUE(result.accepted) << result.reason;
  // Attempt 1 frees k3 for both groups, and camera 2 fails because its k1 near -0.2 exceeds the
  // bound of 0.1. Attempt 2 withholds its k3, but k1 is still out of bounds and nothing is left to
  // withhold. Attempt 3 holds the group constant and is accepted with camera 1 alone.
  EXPECT_EQ(result.attempts, 3);
  ASSERT_EQ(result.verdicts.size(), 2u);
  const CameraVerdict& mild = VerdictOf(result, 0);
  EXPECT_EQ(mild.verdict, "accepted");
  EXPECT_THAT(mild.freed, ElementsAre("focal", "k1", "k2", "k3"));
  EXPECT_EQ(mild.attempt, 3);
  EXPECT_TRUE(mild.history.empty());

  const CameraVerdict& strong = VerdictOf(result, 1);
  EXPECT_EQ(strong.verdict, "excluded");
  EXPECT_EQ(strong.reason, "landed on bogus intrinsics");
  // A group keeps the verdict of the last attempt that freed it; attempt 3 held this one, so its
  // entry still says 2.
  EXPECT_EQ(strong.attempt, 2);
  EXPECT_THAT(strong.freed, ElementsAre("focal", "k1", "k2"));
  EXPECT_THAT(strong.withheld, ElementsAre("k3"));
  EXPECT_EQ(strong.history, "attempt 1: landed on bogus intrinsics -> withheld {k3}");
  EXPECT_THAT(result.notes,
              ::testing::Contains(
                  "group 1: held constant: failed its own verdict in an earlier attempt of this "
                  "round"));

  // The held group kept its calibration; the accepted one climbed to k3.
  EXPECT_EQ(model_.Camera(2).model_id, CameraModelId::kSimpleRadial);
  EXPECT_EQ(model_.Camera(2).params, params2);
  EXPECT_EQ(schedule.Groups().Group(1).provenance, 3);
  EXPECT_EQ(schedule.Groups().Group(0).provenance, 4);
  // SIMPLE_RADIAL has no slot for k3, so freeing it also moves the camera to a larger model.
  EXPECT_EQ(model_.Camera(1).model_id, CameraModelId::kFrameBrown);
  EXPECT_TRUE(schedule.States().at(0).k3_accepted);
  EXPECT_FALSE(schedule.States().at(1).k3_accepted);
}

TEST_F(TwoGroupRingTest, OneAttemptRejectsAnyExclusionAndRevertsExactly) {
  options_.root.max_round_attempts = 0;  // Counts as 1.
  CalibSchedule schedule = MakeSchedule();
  const Reconstruction before = model_;
  const CalibrationGroups groups_before = schedule.Groups();
  const auto states_before = schedule.States();
  RootRoundResult result;
  GuardedRound(&result, options_, no_priors_, {}, RoundKind::kCore, &schedule, &model_);

  // With a single attempt there is no retry in which camera 2 could be held constant, so its
  // failure sinks the whole round.
  EXPECT_FALSE(result.accepted);
  EXPECT_EQ(result.attempts, 1);
  const std::string reason =
      "1 attempt(s) did not produce one in which every freed camera passed its own verdict";
  EXPECT_EQ(result.reason, reason);
  EXPECT_EQ(result.error_after, result.error_before);
  // Group 0 carries the reason of the round because acceptance covers all groups or none, while
  // group 1 keeps its own exclusion.
  EXPECT_EQ(VerdictOf(result, 0).verdict, "rejected");
  EXPECT_EQ(VerdictOf(result, 0).reason, reason);
  EXPECT_EQ(VerdictOf(result, 1).verdict, "excluded");
  ExpectSameGeometry(before, model_);
  ExpectSameGroups(groups_before, schedule.Groups());
  ExpectSameStates(states_before, schedule.States());
}

TEST_F(RadialRingTest, RoundWhoseTargetStaysLockedRejectsAnyDegradation) {
  // Settle the model at its full-set optimum with the true model, so that an
  // adjustment of a thinned copy can only make it worse.
  model_.Camera(1).model_id = CameraModelId::kRadial;
  model_.Camera(1).params = {1000, 500, 375, kTrueK1, kTrueK2};
  SettleAtOptimum(&model_);
  CalibSchedule schedule = MakeSchedule();
  // This stands for a core round that accepted the focal length alone. The tangential round may
  // then free the focal length again, but p1/p2 stay locked because the principal point was never
  // accepted.
  schedule.States().at(0).accepted.f = true;
  const Reconstruction before = model_;

  RootRoundResult result;
  GuardedRound(&result, options_, no_priors_, {}, RoundKind::kTangential, &schedule, &model_);
  EXPECT_TRUE(result.ran);
  EXPECT_FALSE(result.accepted);
  EXPECT_FALSE(result.target_freed);
  EXPECT_THAT(result.freed_names, ElementsAre("focal"));
  // The ring has a single group, so excluding it leaves no freed camera that could carry the
  // round.
  EXPECT_EQ(result.reason, "every camera the round freed failed its own verdict");
  const CameraVerdict& verdict = result.verdicts.at(0);
  EXPECT_EQ(verdict.verdict, "excluded");
  EXPECT_THAT(verdict.reason,
              HasSubstr("and its round target stayed locked, so there was no new parameter to "
                        "pay for it"));
  EXPECT_THAT(result.notes,
              ElementsAre("group 0: the principal point was not freed, or not accepted for this "
                          "camera, in the core round"));
  ExpectSameGeometry(before, model_);
}

TEST_F(TwoGroupRingTest, HeldConstantCameraThatDegradesBlocksTheRound) {
  // Camera 1 starts with a wrong k1 that the round cannot free: its focal
  // alone cannot take the error up, so poses and points bend towards it and
  // camera 2, locked at its truth, pays.
  model_.Camera(1).params[3] = 0.1;
  model_.UpdatePoint3DErrors();
  // Camera 2 has twelve images. Against a floor of 5 its degradation counts and blocks the round;
  // against a floor of 12 it does not, since twelve is not more than twelve.
  for (const int focal_floor : {5, 12}) {
    SCOPED_TRACE(focal_floor);
    options_.calibration.focal_min_reg_images = focal_floor;
    Reconstruction model = model_;
    CalibSchedule schedule(options_.calibration,
                           test::FusedGroupsOf(model, options_.calibration));
    // Only group 0 has an accepted focal length to free again; group 1 has nothing accepted and
    // therefore stays locked.
    schedule.States().at(0).accepted.f = true;
    RootRoundResult result;
    GuardedRound(&result, options_, no_priors_, {}, RoundKind::kTangential, &schedule, &model);
    // A locked camera that degrades does not trigger a retry, because no freed parameter can be
    // singled out as the cause.
    EXPECT_EQ(result.attempts, 1);
    EXPECT_EQ(VerdictOf(result, 0).freed, std::vector<std::string>{"focal"});
    const CameraVerdict& locked = VerdictOf(result, 1);
    EXPECT_EQ(locked.verdict, "locked");
    EXPECT_TRUE(locked.freed.empty());
    // The error rises by more than 2% under both floors, so the different outcomes below come from
    // the floor alone.
    EXPECT_GT(locked.error_after, 1.02 * locked.error_before);
    if (focal_floor == 5) {
      EXPECT_FALSE(result.accepted);
      EXPECT_EQ(VerdictOf(result, 0).verdict, "rejected");
      EXPECT_EQ(locked.reason,
                FormatString("held constant, yet its trimmed reprojection error degraded %.4f -> "
                             "%.4f px",
                             locked.error_before, locked.error_after));
      EXPECT_EQ(result.reason,
                FormatString("camera 2 was held constant and still degraded %.4f -> %.4f px: "
                             "another camera's intrinsics did it, and nothing says whose",
                             locked.error_before, locked.error_after));
      ExpectSameGeometry(model_, model);
    } else {
      // Twelve registered images are not more than the floor: never blamed.
      EXPECT_TRUE(locked.reason.empty());
      EXPECT_TRUE(result.accepted) << result.reason;
      EXPECT_EQ(VerdictOf(result, 0).verdict, "accepted");
    }
  }
}

}  // namespace
}  // namespace sfmkit
