/*
 * Checks the degeneracy test on synthetic two-view scenes whose true homography and fundamental
 * matrix are known in closed form. MakeScene builds noise-free correspondences, plane points
 * first, so that tests can pick planar or off-plane samples by index. The early tests exercise the
 * geometric helpers and the threshold rules alone. The later ones pass either the true matrix or
 * one that fits just the plane to the sample and inlier entry points, after fixing the random
 * seed, and judge a replacement by the share of the whole scene it explains.
 */
#include "sfmkit/optim/fundamental_degeneracy.h"

#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Geometry>
#include <Eigen/SVD>
#include <gtest/gtest.h>

#include "sfmkit/estimators/two_view_test_scenes.h"
#include "sfmkit/math/random.h"
#include "sfmkit/optim/vsac_randomness.h"

namespace sfmkit {
namespace {

using test::CrossMatrix;
using test::Normalized;

// Two cameras with a known calibration looking at the plane Z = 10 and at
// points off it. Points 0 ... num_plane - 1 lie on the plane.
struct Scene {
  // Both images share K. H and F act on pixel coordinates, while R and t take points from the
  // first camera frame to the second.
  Eigen::Matrix3d K, R, H, F;
  Eigen::Vector3d t;
  std::vector<Eigen::Vector2d> X, Y;
  int num_plane = 0;
};

Scene MakeScene(int num_plane, int num_off_plane, unsigned seed) {
  Scene scene;
  scene.K << 800, 0, 320, 0, 800, 240, 0, 0, 1;
  scene.R = Eigen::AngleAxisd(0.08, Eigen::Vector3d(0.2, 1, 0.1).normalized())
                .toRotationMatrix();
  scene.t = Eigen::Vector3d(-1.0, 0.2, 0.1);
  const Eigen::Vector3d n(0, 0, 1);
  const double d = 10;
  const Eigen::Matrix3d K_inv = scene.K.inverse();
  // On the plane n.P = d, so R P + t equals (R + t n^T / d) P; wrapping that in K and K^-1 gives
  // the pixel homography. It must use the same n and d as the plane points added below.
  scene.H = scene.K * (scene.R + scene.t * n.transpose() / d) * K_inv;
  scene.F = K_inv.transpose() * CrossMatrix(scene.t) * scene.R * K_inv;
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  std::uniform_real_distribution<double> depth(5, 20);
  // X and Y grow together, so index i names one correspondence. No noise is added, which is why
  // tests can demand errors as small as 1e-8.
  const auto add = [&](const Eigen::Vector3d& P) {
    const Eigen::Vector3d p1 = scene.K * P;
    const Eigen::Vector3d p2 = scene.K * (scene.R * P + scene.t);
    scene.X.push_back(p1.hnormalized());
    scene.Y.push_back(p2.hnormalized());
  };
  for (int i = 0; i < num_plane; ++i) add(Eigen::Vector3d(4 * u(gen), 3 * u(gen), d));
  for (int i = 0; i < num_off_plane; ++i) {
    const double z = depth(gen);
    // Depths within 1.5 of the plane are redrawn, since such points would nearly follow H.
    // Stepping i back cancels the loop increment, so exactly num_off_plane points are added.
    if (std::abs(z - d) < 1.5) {
      --i;
      continue;
    }
    // Scaling by z keeps the first projection inside 640 x 480 at any depth: 800 * 0.4 = 320
    // pixels either side of 320, and 800 * 0.3 = 240 either side of 240.
    add(Eigen::Vector3d(0.4 * z * u(gen), 0.3 * z * u(gen), z));
  }
  scene.num_plane = num_plane;
  return scene;
}

// Fraction of all correspondences within the threshold under F.
double InlierFraction(const Scene& scene, const Eigen::Matrix3d& F,
                      double max_residual) {
  std::vector<double> residuals;
  SquaredSampsonErrors(scene.X, scene.Y, F, &residuals);
  int count = 0;
  // The residuals are squared, so max_residual is in squared pixels.
  for (const double r : residuals) count += r <= max_residual ? 1 : 0;
  return static_cast<double>(count) / residuals.size();
}

TEST(HomographyFromFundamental, RecoversThePlaneHomography) {
  const Scene scene = MakeScene(20, 0, 1);
  const Eigen::Vector3d e2 = SecondEpipole(scene.F);
  const Eigen::Matrix3d A = CrossMatrix(e2) * scene.F;
  const auto H = HomographyFromFundamental(A, e2, scene.X[0], scene.Y[0],
                                           scene.X[1], scene.Y[1], scene.X[2],
                                           scene.Y[2]);
  ASSERT_TRUE(H.has_value());
  // A homography is defined only up to scale, so both sides are normalised before they are
  // compared.
  EXPECT_LT((Normalized(*H) - Normalized(scene.H)).norm(), 1e-8);
  // Collinear first-image points.
  const Eigen::Vector2d a(0, 0), b(1, 1), c(2, 2);
  // All three points lie on y = x, so the first triangle has no area and cannot fix a homography.
  EXPECT_FALSE(HomographyFromFundamental(A, e2, a, scene.Y[0], b, scene.Y[1],
                                         c, scene.Y[2])
                   .has_value());
  // Flipped triangle in the second image.
  EXPECT_FALSE(HomographyFromFundamental(A, e2, scene.X[0], scene.Y[0],
                                         scene.X[1], scene.Y[2], scene.X[2],
                                         scene.Y[1])
                   .has_value());
}

TEST(FundamentalFromHomography, OneSolutionIsTheTrueMatrix) {
  const Scene scene = MakeScene(4, 0, 2);
  Eigen::Matrix3d F[2];
  ASSERT_TRUE(FundamentalFromHomography(scene.H, scene.K, scene.K, F));
  const Eigen::Matrix3d truth = Normalized(scene.F);
  // The decomposition has two solutions and their order is not relied on, so the closer one is
  // measured.
  const double error = std::min((Normalized(F[0]) - truth).norm(),
                                (Normalized(F[1]) - truth).norm());
  EXPECT_LT(error, 1e-6);
  for (const auto& f : F) EXPECT_NEAR(f.norm(), 1.0, 1e-12);
  // A pure rotation yields no translation.
  EXPECT_FALSE(FundamentalFromHomography(Eigen::Matrix3d::Identity(), scene.K,
                                         scene.K, F));
  // This is the plane homography of MakeScene with the translation term dropped; with t = 0, [t]x
  // vanishes and no fundamental matrix exists.
  EXPECT_FALSE(FundamentalFromHomography(scene.K * scene.R * scene.K.inverse(),
                                         scene.K, scene.K, F));
}

TEST(EstimateWeightedHomography, FitsPlanePoints) {
  const Scene scene = MakeScene(10, 0, 3);
  Eigen::Matrix3d H;
  ASSERT_TRUE(EstimateWeightedHomography(
      scene.X, scene.Y, std::vector<double>(10, 1.0), &H));
  EXPECT_LT((Normalized(H) - Normalized(scene.H)).norm(), 1e-8);
  std::vector<Eigen::Vector2d> three(scene.X.begin(), scene.X.begin() + 3);
  // Three pairs give six equations for the eight degrees of freedom of a homography.
  EXPECT_FALSE(EstimateWeightedHomography(three, three, {1, 1, 1}, &H));
}

TEST(FundamentalDegeneracy, ThresholdsAndRequiredSupport) {
  FundamentalDegeneracy degeneracy;
  const std::vector<Eigen::Vector2d> X = {{0, 0}, {10, 4}};
  const std::vector<Eigen::Vector2d> Y = {{2, 2}, {4, 8}};
  degeneracy.SetThresholds(X, Y, 4);
  // A residual bound of 4 lies below the default min_homography_threshold of 8, so 8 holds; the
  // bound of 16 further down exceeds it and is used instead.
  EXPECT_EQ(degeneracy.homography_threshold, 8.0);
  EXPECT_EQ(degeneracy.center1, Eigen::Vector2d(5, 2));
  EXPECT_EQ(degeneracy.center2, Eigen::Vector2d(3, 5));
  degeneracy.SetThresholds({{100, 100}}, {{100, 100}}, 16);
  EXPECT_EQ(degeneracy.homography_threshold, 16.0);
  EXPECT_EQ(degeneracy.center1, Eigen::Vector2d(5, 2));  // kept
  // Just the length of the list is varied here. Seven outliers require 3 supports, while 25
  // require 10, the default of min_non_planar_support.
  degeneracy.homography_outliers.assign(7, 0);
  EXPECT_EQ(degeneracy.RequiredSupport(), 3u);
  degeneracy.homography_outliers.assign(25, 0);
  EXPECT_EQ(degeneracy.RequiredSupport(), 10u);
}

// A fundamental matrix that explains the plane but not the rest.
Eigen::Matrix3d PlanarFundamental(const Scene& scene) {
  // For a plane point x2 ~ H x1, and x2 . (e x x2) is zero for any e, so plane points fit whatever
  // epipole is chosen. The one used here differs from the true epipole K t, about (-7680, 1840),
  // so off-plane points generally miss. The cross matrix also keeps the rank at 2.
  return CrossMatrix(Eigen::Vector3d(2000, -900, 1)) * scene.H;
}

TEST(FundamentalDegeneracy, PlanarSampleIsRepairedByPlaneAndParallax) {
  const Scene scene = MakeScene(150, 60, 4);
  const double T = 1.0;
  const Eigen::Matrix3d F_planar = PlanarFundamental(scene);
  // The plane alone gives 150 / 210 = 0.71, so the bound leaves room for up to 17 off-plane points
  // that fit by chance.
  EXPECT_LT(InlierFraction(scene, F_planar, T), 0.8);
  std::vector<double> residuals;
  SquaredSampsonErrors(scene.X, scene.Y, F_planar, &residuals);
  const VSACScore score = ComputeSigmaConsensusScore(residuals, T);

  for (const bool calibrated : {false, true}) {
    // Seeding inside the loop keeps the second variant from depending on how many random numbers
    // the first one drew.
    SetRandomSeed(7);
    FundamentalDegeneracy degeneracy;
    if (calibrated) {
      degeneracy.calibration1 = scene.K;
      degeneracy.calibration2 = scene.K;
    } else {
      degeneracy.principal_point1 = Eigen::Vector2d(320, 240);
      degeneracy.principal_point2 = Eigen::Vector2d(320, 240);
    }
    Eigen::Matrix3d out;
    VSACScore out_score;
    ASSERT_TRUE(degeneracy.RecoverIfSampleDegenerate(
        scene.X, scene.Y, {0, 1, 2, 3, 4, 5, 6}, F_planar, score, T, &out,
        &out_score))
        << calibrated;
    // Lower scores are better. A true return may come with the empty score and no replacement, so
    // this has to hold before out, which starts uninitialised, is read.
    ASSERT_LT(out_score.score, score.score) << calibrated;
    EXPECT_TRUE(degeneracy.has_best_homography);
    EXPECT_GE(degeneracy.homography_outliers.size(), 40u);
    // The replacement explains the whole scene and is a valid F.
    EXPECT_GT(InlierFraction(scene, out, T), 0.97) << calibrated;
    const Eigen::Vector3d s =
        Eigen::JacobiSVD<Eigen::Matrix3d>(out).singularValues();
    // A fundamental matrix has rank 2, so its smallest singular value must vanish relative to the
    // largest.
    EXPECT_LT(s(2), 1e-9 * s(0));
    EXPECT_LT((Normalized(out) - Normalized(scene.F)).norm(), 1e-3)
        << calibrated;
  }
}

TEST(FundamentalDegeneracy, GenuineModelIsNotDegenerate) {
  const Scene scene = MakeScene(150, 60, 5);
  std::vector<double> residuals;
  SquaredSampsonErrors(scene.X, scene.Y, scene.F, &residuals);
  const VSACScore score = ComputeSigmaConsensusScore(residuals, 1.0);
  SetRandomSeed(3);
  FundamentalDegeneracy degeneracy;
  degeneracy.principal_point1 = Eigen::Vector2d(320, 240);
  degeneracy.principal_point2 = Eigen::Vector2d(320, 240);
  // Starting from zero lets the later check show that calls returning false leave the output model
  // alone.
  Eigen::Matrix3d out = Eigen::Matrix3d::Zero();
  VSACScore out_score;
  // A sample of off-plane points: no triplet explains five of them.
  EXPECT_FALSE(degeneracy.RecoverIfSampleDegenerate(
      scene.X, scene.Y, {150, 151, 152, 153, 154, 155, 156}, scene.F, score,
      1.0, &out, &out_score));
  // Even a planar sample: the off-plane points support the true model.
  EXPECT_FALSE(degeneracy.RecoverIfSampleDegenerate(
      scene.X, scene.Y, {0, 1, 2, 3, 4, 5, 6}, scene.F, score, 1.0, &out,
      &out_score));
  EXPECT_EQ(out_score.score, std::numeric_limits<double>::max());
  EXPECT_EQ(out, Eigen::Matrix3d::Zero());

  // A sample of six indices is never tested; a disabled test returns false.
  EXPECT_FALSE(degeneracy.RecoverIfSampleDegenerate(
      scene.X, scene.Y, {0, 1, 2, 3, 4, 5}, PlanarFundamental(scene), score,
      1.0, &out, &out_score));
  FundamentalDegeneracy disabled;
  disabled.enabled = false;
  EXPECT_FALSE(disabled.RecoverIfSampleDegenerate(
      scene.X, scene.Y, {0, 1, 2, 3, 4, 5, 6}, PlanarFundamental(scene),
      score, 1.0, &out, &out_score));
  EXPECT_FALSE(disabled.centers_known);
  // Calibration-consistent models are accepted without further work.
  FundamentalDegeneracy calibrated;
  calibrated.calibration1 = scene.K;
  calibrated.calibration2 = scene.K;
  // K^T F K of the true matrix is [t]x R, whose two non-zero singular values are equal. The planar
  // matrix has an arbitrary epipole, so nothing ties it to K.
  EXPECT_TRUE(calibrated.IsCalibrationConsistent(scene.F));
  EXPECT_FALSE(calibrated.IsCalibrationConsistent(PlanarFundamental(scene)));
}

TEST(FundamentalDegeneracy, InlierTestOnPlanarModel) {
  const Scene scene = MakeScene(150, 60, 6);
  const Eigen::Matrix3d F_planar = PlanarFundamental(scene);
  std::vector<double> residuals;
  SquaredSampsonErrors(scene.X, scene.Y, F_planar, &residuals);
  const VSACScore score = ComputeSigmaConsensusScore(residuals, 1.0);
  std::vector<char> mask(residuals.size());
  // The mask uses the same squared bound of 1.0 that is passed to the test, so it marks the
  // inliers of F_planar.
  for (size_t i = 0; i < mask.size(); ++i) mask[i] = residuals[i] <= 1.0;
  SetRandomSeed(11);
  FundamentalDegeneracy degeneracy;
  degeneracy.principal_point1 = Eigen::Vector2d(320, 240);
  degeneracy.principal_point2 = Eigen::Vector2d(320, 240);
  Eigen::Matrix3d out;
  VSACScore out_score;
  ASSERT_TRUE(degeneracy.RecoverIfInliersDegenerate(
      scene.X, scene.Y, F_planar, score, mask, 1.0, &out, &out_score));
  EXPECT_GT(InlierFraction(scene, out, 1.0), 0.97);

  std::vector<char> two(mask.size(), 0);
  two[0] = two[1] = 1;
  // Two inliers cannot supply the three correspondences that HomographyFromFundamental takes, so
  // even a planar model is not reported.
  EXPECT_FALSE(degeneracy.RecoverIfInliersDegenerate(
      scene.X, scene.Y, F_planar, score, two, 1.0, &out, &out_score));
}

}  // namespace
}  // namespace sfmkit
