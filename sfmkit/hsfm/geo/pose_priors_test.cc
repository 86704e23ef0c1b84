/*
 * Checks how raw database priors become local metric ones and which trust settings follow from
 * them. Most cases hand a small map of priors to PosePriors::Load and inspect the result: origin,
 * positions, stated sigmas, gates and threshold. Load also reports through the log, so the wording
 * of its messages and warnings is checked as part of its behaviour. SanitizeCovariance is tried
 * directly with matrices at the edge of validity, and ResidualStats is run on a synthetic
 * reconstruction whose priors are displaced by known distances.
 */
#include "sfmkit/hsfm/geo/pose_priors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "sfmkit/testing/adjustment_scene.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using testutil::LogCapture;
using testutil::ThrownMessage;

// The position is latitude, longitude in degrees, then altitude in metres; sigma is squared
// because the prior stores variances.
PosePrior Wgs84(double lat, double lon, double alt, double sigma = 1.0) {
  return PosePrior(Eigen::Vector3d(lat, lon, alt), PosePrior::WGS84,
                   sigma * sigma * Eigen::Matrix3d::Identity());
}

PosePrior Cartesian(double x, double y, double z, double sigma) {
  return PosePrior(Eigen::Vector3d(x, y, z), PosePrior::CARTESIAN,
                   sigma * sigma * Eigen::Matrix3d::Identity());
}

TEST(PosePriorsTest, OriginKeepsItsMedianAcrossTheAntimeridian) {
  // Relative to the first longitude the three are 0, +0.2 and -0.1 degrees, so the median is 0 and
  // the origin stays at 179.9. A median of the raw values -179.9, 179.8 and 179.9 would give 179.8
  // instead.
  const PosePriors priors = PosePriors::Load(
      {{1, Wgs84(10, 179.9, 100)}, {2, Wgs84(11, -179.9, 110)}, {3, Wgs84(12, 179.8, 130)}},
      HsfmGeoOptions());
  ASSERT_TRUE(priors.enu_origin);
  EXPECT_NEAR(priors.enu_origin->longitude(), 179.9, 1e-9);
  EXPECT_NEAR(priors.enu_origin->latitude(), 11, 1e-9);
  EXPECT_NEAR(priors.enu_origin->altitude(), 110, 1e-9);
  EXPECT_EQ(priors.priors.size(), 3u);
  // Loaded priors change their coordinate system along with their values, so later code must not
  // convert them again.
  EXPECT_EQ(priors.priors.at(1).coordinate_system, PosePrior::CARTESIAN);
  EXPECT_NEAR(priors.stated_sigmas.at(1).x(), 1.0, 1e-12);

  // With an even count the origin takes the mean of the two middle values: (10 + 20) / 2 = 15
  // degrees and (100 + 200) / 2 = 150 m.
  const PosePriors two =
      PosePriors::Load({{1, Wgs84(10, 5, 100)}, {2, Wgs84(20, 5, 200)}}, HsfmGeoOptions());
  EXPECT_NEAR(two.enu_origin->latitude(), 15, 1e-9);
  EXPECT_NEAR(two.enu_origin->altitude(), 150, 1e-9);
}

TEST(PosePriorsTest, SanitizeCovarianceCases) {
  // The variance 1e-8 lies below the floor 0.005^2 = 2.5e-5 and is raised to it.
  const auto floored = SanitizeCovariance(1e-8 * Eigen::Matrix3d::Identity(), 0.005);
  ASSERT_TRUE(floored);
  EXPECT_TRUE(floored->isApprox(2.5e-5 * Eigen::Matrix3d::Identity()));
  Eigen::Matrix3d indefinite;
  // The upper block has determinant 4 x 1 - 3 x 3 = -5, so the matrix is not positive definite;
  // the variances survive and the correlation is lost.
  indefinite << 4, 3, 0, 3, 1, 0, 0, 0, 1;
  const auto diagonal = SanitizeCovariance(indefinite, 0.005);
  ASSERT_TRUE(diagonal);
  EXPECT_EQ(*diagonal, Eigen::Matrix3d(Eigen::Vector3d(4, 1, 1).asDiagonal()));
  Eigen::Matrix3d asymmetric = Eigen::Matrix3d::Identity();
  // Only one of the two mirrored entries is set, so symmetrising averages 0.2 and 0 to 0.1.
  asymmetric(0, 1) = 0.2;
  EXPECT_DOUBLE_EQ((*SanitizeCovariance(asymmetric, 0.005))(1, 0), 0.1);
  // An all-zero matrix counts as carrying no data and is rejected, not lifted to the floor.
  EXPECT_FALSE(SanitizeCovariance(Eigen::Matrix3d::Zero(), 0.005));
  Eigen::Matrix3d nan = Eigen::Matrix3d::Identity();
  // One non-finite entry off the diagonal is enough to reject the whole matrix.
  nan(2, 1) = std::nan("");
  EXPECT_FALSE(SanitizeCovariance(nan, 0.005));
}

TEST(PosePriorsTest, GatesAndThresholdsFollowTheSigmas) {
  struct Case {
    double sigma;
    bool robust;
    double K;
    double threshold;
  };
  // Sigma 0.02 stays below the 0.35 m gate, which switches off both the robust loss and the weight
  // (K = 0); sigma 5 passes it and keeps the default K of 3. The thresholds match three sigmas
  // with a floor of 1 m: 0.06 becomes 1, while 15 stands.
  for (const Case& c : {Case{0.02, false, 0.0, 1.0}, Case{5.0, true, 3.0, 15.0}}) {
    const PosePriors priors = PosePriors::Load(
        {{1, Cartesian(0, 0, 0, c.sigma)}, {2, Cartesian(1, 0, 0, c.sigma)}}, HsfmGeoOptions());
    EXPECT_NEAR(priors.median_sigma_m, c.sigma, 1e-12);
    EXPECT_NEAR(priors.max_sigma_m, c.sigma, 1e-12);
    EXPECT_EQ(priors.use_robust_loss, c.robust);
    EXPECT_EQ(priors.prior_position_weight_K, c.K);
    EXPECT_NEAR(priors.alignment_ransac_threshold_m, c.threshold, 1e-12);
  }
  // Largest axis sigma 4 towards the median, mean sigma sqrt(6) towards the
  // maximum.
  const PosePriors elongated = PosePriors::Load(
      {{1, PosePrior(Eigen::Vector3d::Zero(), PosePrior::CARTESIAN,
                     Eigen::Matrix3d(Eigen::Vector3d(16, 1, 1).asDiagonal()))}},
      HsfmGeoOptions());
  EXPECT_DOUBLE_EQ(elongated.median_sigma_m, 4);
  // The variances average to (16 + 1 + 1) / 3 = 6. Because the two statistics summarise the axes
  // differently, the maximum can be smaller than the median, as here.
  EXPECT_NEAR(elongated.max_sigma_m, 2.449, 1e-3);
  // A covariance without data: the default, no stated sigmas.
  const PosePriors unstated =
      PosePriors::Load({{1, PosePrior(Eigen::Vector3d::Zero(), PosePrior::CARTESIAN)}},
                       HsfmGeoOptions());
  // The default sigma of 5 m is squared to a variance of 25 on each axis.
  EXPECT_EQ(unstated.priors.at(1).position_covariance, 25 * Eigen::Matrix3d::Identity());
  EXPECT_TRUE(unstated.stated_sigmas.empty());
}

TEST(PosePriorsTest, CoordinateSystemsAndLogLines) {
  {
    LogCapture log;
    const PosePriors none = PosePriors::Load(std::unordered_map<image_t, PosePrior>(), HsfmGeoOptions());
    EXPECT_FALSE(none.has_priors);
    EXPECT_THAT(log.Messages(),
                Contains("dorvik: the database holds no pose priors; running without them"));
  }
  {
    LogCapture log;
    // The map is not empty here, but neither entry can be used, which earns a warning where an
    // empty database only gets a message.
    const PosePriors invalid =
        PosePriors::Load({{1, PosePrior()}, {2, PosePrior(Eigen::Vector3d::Zero(),
                                                          PosePrior::UNDEFINED)}},
                         HsfmGeoOptions());
    EXPECT_FALSE(invalid.has_priors);
    EXPECT_THAT(log.Warnings(), Contains(HasSubstr("no usable pose priors")));
  }
  {
    LogCapture log;
    const PosePriors mixed = PosePriors::Load(
        {{1, Wgs84(10, 5, 100)}, {2, Cartesian(1, 2, 3, 1)}, {3, Cartesian(1, 2, 3, 1)}},
        HsfmGeoOptions());
    // The single WGS84 prior is kept although the CARTESIAN ones outnumber it: the choice does not
    // go by majority.
    EXPECT_EQ(mixed.priors.size(), 1u);
    EXPECT_THAT(log.Warnings(),
                Contains(HasSubstr("dorvik: the database mixes 1 WGS84 and 2 CARTESIAN pose "
                                   "priors, and no datum was named")));
  }
  {
    LogCapture log;
    const PosePriors cartesian =
        PosePriors::Load({{4, Cartesian(1, 2, 3, 0.5)}}, HsfmGeoOptions());
    // Without a WGS84 conversion there is no origin, so callers must test enu_origin before using
    // it even when has_priors is true.
    EXPECT_FALSE(cartesian.enu_origin);
    EXPECT_EQ(cartesian.priors.at(4).position, Eigen::Vector3d(1, 2, 3));
    EXPECT_THAT(log.Messages(),
                Contains("dorvik geo: 1 pose prior(s), median sigma 0.500 m, max sigma 0.500 m, "
                         "alignment RANSAC threshold 1.500 m"));
  }
  HsfmGeoOptions missing;
  // The WGS84 prior could supply a median origin, yet a named file that cannot be read throws and
  // is not silently replaced.
  missing.enu_origin_path = "/nonexistent/enu_origin.txt";
  EXPECT_EQ(ThrownMessage([&] { PosePriors::Load({{1, Wgs84(1, 2, 3)}}, missing); }),
            "dorvik: could not read the pinned ENU origin from /nonexistent/enu_origin.txt");
}

TEST(PosePriorsTest, ResidualStatistics) {
  AdjustmentSceneOptions options;
  options.num_single_frames = 4;
  options.num_rig_frames = 0;
  options.num_points = 10;
  const Reconstruction reconstruction = MakeAdjustmentScene(options);
  PosePriors priors;
  priors.has_priors = true;
  double offset = 1;
  // Moving each prior along x only makes its distance from the centre equal to the offset, giving
  // the residuals 1, 2, 3 and 4.
  for (const image_t image_id : {1u, 2u, 3u, 4u}) {
    const Eigen::Vector3d centre = reconstruction.Image(image_id).ProjectionCenter();
    priors.priors[image_id] =
        PosePrior(centre + Eigen::Vector3d(offset, 0, 0), PosePrior::CARTESIAN);
    offset += 1;
  }
  PriorResidualStats stats;
  ASSERT_TRUE(PosePriors::ResidualStats(reconstruction, priors, &stats));
  EXPECT_EQ(stats.n, 4u);
  EXPECT_NEAR(stats.mean, 2.5, 1e-9);
  // For an even count this median is the upper middle value, 3, and not the mean 2.5, unlike the
  // median that forms the origin.
  EXPECT_NEAR(stats.median, 3, 1e-9);
  EXPECT_NEAR(stats.p95, 4, 1e-9);
  EXPECT_NEAR(stats.max, 4, 1e-9);
  EXPECT_EQ(ThrownMessage([&] { PosePriors::ResidualStats(reconstruction, priors, nullptr); }),
            "'stats' Must be non NULL");
  EXPECT_FALSE(PosePriors::ResidualStats(reconstruction, PosePriors(), &stats));
}

}  // namespace
}  // namespace sfmkit
