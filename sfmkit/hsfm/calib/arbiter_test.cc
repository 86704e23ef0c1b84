/*
 * Exercises the arbiter that merges intrinsics proposals from several clusters into one
 * calibration per group. Some tests queue proposals on an arbiter object, run FuseAll and read
 * back the reports and updated groups; others call the static FuseGroup and inspect the local
 * group it changed. The two builders supply the common start, a 4000x3000 pinhole group with focal
 * 1100, so the expected numbers can be worked out by hand.
 */
#include "sfmkit/hsfm/calib/arbiter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using ::testing::Contains;
using testutil::LogCapture;

CalibrationGroup PinholeGroup(CalibRegime regime = CalibRegime::kC0) {
  CalibrationGroup group;
  group.group_id = 0;
  group.camera_id = 1;
  group.width = 4000;
  group.height = 3000;
  group.regime = regime;
  group.model_id = CameraModelId::kSimplePinhole;
  group.params = {1100, 2000, 1500};
  group.saved_params = group.params;
  group.prior.pp_sigma_px = 12;
  return group;
}

// A proposal with a SIMPLE_PINHOLE focal of f and variance 1.
IntrinsicsProposal FocalProposal(int32_t cluster_id, double f, int32_t rung = 0) {
  IntrinsicsProposal proposal;
  proposal.group_id = 0;
  proposal.cluster_id = cluster_id;
  proposal.model_id = CameraModelId::kSimplePinhole;
  proposal.rung = rung;
  proposal.free_mask.f = true;
  proposal.params = {f, 2000, 1500};
  // The single row belongs to params[0], as covariance_indices says; a test that empties one must
  // empty the other so that their sizes still match.
  proposal.covariance = Eigen::MatrixXd::Identity(1, 1);
  proposal.covariance_indices = {0};
  proposal.observability.num_images = 10;
  return proposal;
}

TEST(CalibArbiterTest, TwoProposalsFuseWithTheirScatter) {
  CalibArbiter arbiter;
  CalibrationGroups groups;
  groups.groups[0] = PinholeGroup();
  arbiter.SetGroups(groups);
  arbiter.AddProposal(FocalProposal(4, 1000));
  arbiter.AddProposal(FocalProposal(7, 1400));
  LogCapture log;
  arbiter.FuseAll(CalibGateOptions());
  const std::vector<FusionReport> reports = arbiter.Reports();
  ASSERT_EQ(reports.size(), 1u);
  const FusionReport& report = reports[0];
  EXPECT_EQ(report.num_survivors, 2u);
  EXPECT_DOUBLE_EQ(report.verdicts[0].distance, 0);
  // Cluster 4 is the centre, so this is the squared gap of 400 over a summed variance. 296.52 is
  // 1.4826 times 200, the usual scaling of a median absolute deviation, 200 being the median of
  // the gaps 0 and 400. The distance is about 1.82, under the threshold of 6.586, so both
  // proposals survive.
  EXPECT_NEAR(report.verdicts[1].distance, 400.0 * 400.0 / (1 + 0.5 + 296.52 * 296.52), 1e-9);
  EXPECT_NEAR(report.verdicts[1].threshold, 6.586, 0.01);
  const CalibrationGroups fused = arbiter.Groups();
  const CalibrationGroup& group = fused.Group(0);
  EXPECT_NEAR(group.params[0], 1200, 1e-9);
  // The variance reflects the disagreement, not the stated variance of 1: squared deviations 200²
  // + 200² over n - 1 = 1 give 80000, and two proposals halve it to 40000.
  EXPECT_NEAR(group.covariance(0, 0), 40000, 1e-6);
  EXPECT_EQ(group.covariance_indices, (std::vector<int64_t>{0}));
  EXPECT_TRUE(group.inherited_free.f);
  EXPECT_EQ(group.provenance, 3);
  EXPECT_EQ(group.saved_params, group.params);
  EXPECT_THAT(log.Messages(google::GLOG_INFO),
              Contains("dorvik fusion: group 0  proposals=2 survivors=2 rung=pinhole f=1200.000  "
                       "focal spread 282.843 px all, 282.843 px survivors"));
  EXPECT_EQ(arbiter.NumPendingProposals(0), 0u);
}

TEST(CalibArbiterTest, SingleProposalIsItsOwnCentreAndUpgradesTheLadder) {
  CalibrationGroup group = PinholeGroup();
  IntrinsicsProposal proposal;
  proposal.cluster_id = 3;
  proposal.model_id = CameraModelId::kRadial;
  proposal.rung = 2;
  proposal.free_mask.f = true;
  proposal.free_mask.k1 = true;
  proposal.free_mask.k2 = true;
  proposal.params = {1050, 2000, 1500, -0.1, 0.02};
  proposal.covariance = Eigen::Vector3d(4, 1e-4, 1e-5).asDiagonal();
  // These index params: 0 is the focal, 3 and 4 are k1 and k2. Covariance rows follow the same
  // order, so the focal has variance 4 and the principal point has no row.
  proposal.covariance_indices = {0, 3, 4};
  const FusionReport report = CalibArbiter::FuseGroup(&group, {proposal}, CalibGateOptions());
  EXPECT_EQ(report.num_survivors, 1u);
  EXPECT_EQ(report.focal_spread_all, 0);
  EXPECT_EQ(report.focal_spread_survivors, 0);
  EXPECT_EQ(report.rung, 2);
  EXPECT_EQ(group.model_id, CameraModelId::kRadial);
  EXPECT_NEAR(group.params[0], 1050, 1e-9);
  EXPECT_NEAR(group.params[3], -0.1, 1e-12);
  EXPECT_NEAR(group.params[4], 0.02, 1e-12);
  EXPECT_EQ(group.covariance_indices, (std::vector<int64_t>{0, 3, 4}));
  EXPECT_EQ(group.rung, 2);

  // A lower fused rung never downgrades.
  const FusionReport again =
      CalibArbiter::FuseGroup(&group, {FocalProposal(1, 1040, 1)}, CalibGateOptions());
  EXPECT_EQ(again.num_survivors, 1u);
  EXPECT_EQ(group.model_id, CameraModelId::kRadial);
}

TEST(CalibArbiterTest, WithoutSurvivorsReconcileOrKeep) {
  IntrinsicsProposal pilot = FocalProposal(-2, 900);
  pilot.covariance.resize(0, 0);
  pilot.covariance_indices.clear();
  IntrinsicsProposal cluster = FocalProposal(5, 1000);
  cluster.covariance.resize(0, 0);
  cluster.covariance_indices.clear();
  cluster.params[0] = 900;  // Ties with the pilot on every measure.

  CalibrationGroup group = PinholeGroup();
  // Both candidates offer focal 900, and the tie must go to cluster 5 even though the pilot, with
  // its negative id, comes first in the list.
  const FusionReport report = CalibArbiter::FuseGroup(&group, {pilot, cluster}, CalibGateOptions());
  EXPECT_EQ(report.num_survivors, 0u);
  EXPECT_EQ(report.verdicts[0].reason, "proposal estimated nothing");
  EXPECT_EQ(report.verdicts[0].distance, -1);
  EXPECT_EQ(report.note,
            "no surviving proposal; reconciled every cluster onto cluster 5's calibration (0.00 "
            "sigma from the focal prior), which is untrusted but at least shared");
  EXPECT_DOUBLE_EQ(group.params[0], 900);
  EXPECT_EQ(group.provenance, 3);
  EXPECT_EQ(group.covariance.size(), 0);

  CalibrationGroup calibrated = PinholeGroup(CalibRegime::kC2);
  const FusionReport kept = CalibArbiter::FuseGroup(&calibrated, {pilot}, CalibGateOptions());
  EXPECT_EQ(kept.note, "no surviving proposal; keeping the prior calibration");
  EXPECT_DOUBLE_EQ(calibrated.params[0], 1100);
  EXPECT_EQ(calibrated.provenance, 0);
}

TEST(CalibArbiterTest, FinalizedArbiterFusesNothingAndKeepsProposals) {
  CalibArbiter arbiter;
  CalibrationGroups groups;
  groups.groups[0] = PinholeGroup();
  arbiter.SetGroups(groups);
  arbiter.AddProposal(FocalProposal(1, 1000));
  arbiter.FuseAll(CalibGateOptions());
  EXPECT_EQ(arbiter.Reports().size(), 1u);
  arbiter.AddProposal(FocalProposal(2, 1000));
  // The second proposal is queued before Finalize, so the final count of 1 shows that neither
  // Finalize nor the FuseAll after it drops the proposal.
  arbiter.Finalize(arbiter.Groups());
  arbiter.FuseAll(CalibGateOptions());
  EXPECT_TRUE(arbiter.Reports().empty());
  EXPECT_EQ(arbiter.NumPendingProposals(0), 1u);
}

TEST(ChiSquareQuantileTest, WilsonHilferty) {
  EXPECT_EQ(ChiSquareQuantile(0, 0.99), 0);
  // This is the approximation's own value, (1 - 2/9 + 2.326 * sqrt(2/9))³ = 6.586; the exact
  // quantile, 6.635, would miss the 0.01 tolerance.
  EXPECT_NEAR(ChiSquareQuantile(1, 0.99), 6.586, 0.01);
  EXPECT_NEAR(ChiSquareQuantile(3, 0.99), 11.345, 0.05);
  EXPECT_NEAR(ChiSquareQuantile(2, 0.5), 1.386, 0.02);
}

}  // namespace
}  // namespace sfmkit
