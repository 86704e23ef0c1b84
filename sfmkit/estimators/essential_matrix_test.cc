/*
 * Checks the essential-matrix solvers, the refinement and its residual functors on synthetic
 * two-view scenes whose true matrix is known. Seeds fix the random data, so a failure can be
 * repeated. A solver gets the rays of a scene and its result is held against the scene's matrix by
 * a model distance that cannot depend on scale, since unit-norm solver output and refined output
 * of norm sqrt(2) are both compared with the same truth. The generated five-point formulas are
 * tested twice, numerically against their definitions and textually against the script that writes
 * them. Precondition tests pin the exact failure messages, which are thrown except in the
 * eight-point solver, where the process ends.
 */
#include "sfmkit/estimators/essential_matrix.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include <unistd.h>

#include <Eigen/LU>
#include <Eigen/SVD>
#include <ceres/jet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/estimators/five_point_coefficients.h"
#include "sfmkit/estimators/two_view_test_scenes.h"
#include "sfmkit/estimators/utils.h"
#include "sfmkit/geometry/essential_matrix.h"
#include "sfmkit/geometry/rigid3.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using test::BestModelDistance;
using test::CrossMatrix;
using testutil::ThrownMessage;
using test::MakeTwoViewScene;
using test::ModelDistance;
using test::TwoViewScene;
using ::testing::StartsWith;

// Copies the leading n entries, so n must not exceed v.size(); a larger n would run the iterator
// past the end.
std::vector<Eigen::Vector3d> First(const std::vector<Eigen::Vector3d>& v, size_t n) {
  return std::vector<Eigen::Vector3d>(v.begin(), v.begin() + n);
}

// Turns rays into the unit bearings that the tangent-plane residual needs: its radicand |a|^2 +
// |b|^2 - 2 r^2 is only right for vectors of length one.
std::vector<Eigen::Vector3d> Normalized(const std::vector<Eigen::Vector3d>& v) {
  std::vector<Eigen::Vector3d> out;
  for (const auto& x : v) out.push_back(x.normalized());
  return out;
}

// The trace constraint E E^T E - 1/2 trace(E E^T) E.
Eigen::Matrix3d TraceConstraint(const Eigen::Matrix3d& E) {
  // Vanishes when the singular values are s, s, 0. With 1, 1, 0 the leading entries give 1 - 0.5 *
  // 2 * 1 = 0, while 1, 0.5, 0 would leave 1 - 0.5 * 1.25 = 0.375.
  return E * E.transpose() * E - 0.5 * (E * E.transpose()).trace() * E;
}

// E with the rotation turned by angle about a fixed axis and the
// translation moved sideways.
Eigen::Matrix3d Perturbed(const TwoViewScene& scene, double angle) {
  const Eigen::Matrix3d R = Eigen::AngleAxisd(angle, Eigen::Vector3d(0.3, -0.5, 0.8).normalized()) * scene.R;
  // The same number serves as radians above and as an offset here: 0.05 shifts t by 0.05 *
  // sqrt(2), about 0.071. Normalising again keeps the singular values of the result at 1, 1, 0, so
  // the start is still an essential matrix.
  const Eigen::Vector3d t = (scene.t + Eigen::Vector3d(0, angle, -angle)).normalized();
  return CrossMatrix(t) * R;
}

TEST(FivePointEssentialMatrixEstimator, RecoversExactModel) {
  for (unsigned seed = 0; seed < 20; ++seed) {
    const TwoViewScene scene = MakeTwoViewScene(8, 100 + seed);
    // Five pairs are the minimal case; six and eight take the least-squares null space. All three
    // are prefixes of one scene of eight pairs.
    for (const size_t n : {5u, 6u, 8u}) {
      // Stale content on purpose: twelve entries are more than the ten allowed, so a solver that
      // appended without emptying the list would fail the size check below.
      std::vector<Eigen::Matrix3d> models(12, Eigen::Matrix3d::Identity());
      FivePointEssentialMatrixEstimator::Estimate(First(scene.rays1, n), First(scene.rays2, n), &models);
      ASSERT_FALSE(models.empty()) << seed << " " << n;
      EXPECT_LE(models.size(), 10u);
      // Several real roots can fit the same five pairs, so only the closest candidate has to match
      // the truth.
      EXPECT_LT(BestModelDistance(models, scene.E), 1e-8) << seed << " " << n;
      for (const Eigen::Matrix3d& E : models) {
        EXPECT_NEAR(E.norm(), 1.0, 1e-12);
        // With more than five pairs the solver still works in a four-dimensional space, which then
        // holds directions that violate some of the pairs. The true matrix lies in it, but other
        // candidates need not meet the epipolar constraints.
        if (n == 5) {
          // Every candidate is an essential matrix of the five pairs.
          EXPECT_LT(std::abs(E.determinant()), 1e-8);
          EXPECT_LT(TraceConstraint(E).norm(), 1e-8);
          for (size_t i = 0; i < n; ++i) {
            EXPECT_LT(std::abs(scene.rays2[i].dot(E * scene.rays1[i])), 1e-8);
          }
        }
      }
    }
  }
}

TEST(FivePointEssentialMatrixEstimator, MinimalSampleIsScaleFreeInTheRays) {
  const TwoViewScene scene = MakeTwoViewScene(5, 41);
  std::vector<Eigen::Matrix3d> plain, unit, scaled;
  FivePointEssentialMatrixEstimator::Estimate(scene.rays1, scene.rays2, &plain);
  FivePointEssentialMatrixEstimator::Estimate(Normalized(scene.rays1), Normalized(scene.rays2), &unit);
  std::vector<Eigen::Vector3d> rays1 = scene.rays1;
  // Scaling a ray, even by a negative factor, multiplies its linear constraint by that factor and
  // leaves the null space of five pairs unchanged. With more pairs it would alter that pair's
  // weight in the least-squares fit.
  rays1[2] *= -3.0;
  FivePointEssentialMatrixEstimator::Estimate(rays1, scene.rays2, &scaled);
  // Equal counts come first, because the loop below only looks for each plain candidate in the
  // other two lists and would not notice extra ones.
  ASSERT_EQ(plain.size(), unit.size());
  ASSERT_EQ(plain.size(), scaled.size());
  for (const Eigen::Matrix3d& E : plain) {
    EXPECT_LT(BestModelDistance(unit, E), 1e-8);
    EXPECT_LT(BestModelDistance(scaled, E), 1e-8);
  }
}

TEST(FivePointEssentialMatrixEstimator, NonFiniteRaysGiveNoModel) {
  TwoViewScene scene = MakeTwoViewScene(6, 3);
  // One NaN coordinate is enough to spoil the whole system; the expected outcome is an empty list
  // rather than NaN matrices or an exception.
  scene.rays1[4].x() = std::numeric_limits<double>::quiet_NaN();
  // The three old entries show that the list is emptied even when no candidate follows.
  std::vector<Eigen::Matrix3d> models(3, Eigen::Matrix3d::Identity());
  FivePointEssentialMatrixEstimator::Estimate(scene.rays1, scene.rays2, &models);
  EXPECT_TRUE(models.empty());
}

TEST(FivePointEssentialMatrixEstimator, Preconditions) {
  const TwoViewScene scene = MakeTwoViewScene(6, 4);
  std::vector<Eigen::Matrix3d> models = {Eigen::Matrix3d::Identity()};
  struct Case {
    std::vector<Eigen::Vector3d> rays1, rays2;
    std::vector<Eigen::Matrix3d>* models;
    std::string message;
  };
  // The first two cases also pass a null list, so their messages fix the order of the checks:
  // equal lengths, then the minimum count, then the null pointer.
  const Case cases[] = {
      {First(scene.rays1, 5), scene.rays2, nullptr, "Check failed: cam_rays1.size() == cam_rays2.size() (5 vs. 6)"},
      {First(scene.rays1, 4), First(scene.rays2, 4), nullptr, "Check failed: cam_rays1.size() >= 5 (4 vs. 5)"},
      {scene.rays1, scene.rays2, nullptr, "Check failed: models != nullptr "},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(ThrownMessage([&] { FivePointEssentialMatrixEstimator::Estimate(c.rays1, c.rays2, c.models); }),
                StartsWith(c.message));
  }
  EXPECT_EQ(models.size(), 1u);
  std::vector<double> residuals;
  EXPECT_THAT(ThrownMessage([&] {
                FivePointEssentialMatrixEstimator::Residuals(scene.rays1, First(scene.rays2, 5), scene.E, &residuals);
              }),
              StartsWith("Check failed: num_ray1 == ray2.size() (6 vs. 5)"));
  FivePointEssentialMatrixEstimator::Residuals(scene.rays1, scene.rays2, scene.E, &residuals);
  ASSERT_EQ(residuals.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    // Exact equality, not a tolerance: Residuals has to give the same bits as the single-pair
    // function, so an equivalent but reordered formula could fail here.
    EXPECT_EQ(residuals[i], ComputeSquaredSampsonError(scene.rays1[i], scene.rays2[i], scene.E));
    EXPECT_LT(residuals[i], 1e-25);
  }
}

// The generated closed forms against their definitions, evaluated
// numerically: row k of the constraint matrix times the monomial vector is
// the k-th constraint of E(x, y, z), and the tenth-degree coefficients give
// the determinant of the 3x3 polynomial matrix.
TEST(FivePointCoefficients, MatchTheirDefinitions) {
  std::mt19937 gen(9);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  Eigen::Matrix<double, 9, 4> N;
  for (int i = 0; i < 36; ++i) N.data()[i] = unit(gen);
  Eigen::Matrix<double, 10, 20> A;
  internal::FivePointConstraintMatrix(N, &A);
  for (int trial = 0; trial < 5; ++trial) {
    const double x = unit(gen), y = unit(gen), z = unit(gen);
    Eigen::Matrix<double, 20, 1> m;
    // The order of these monomials is the column order of the constraint matrix; changing one
    // without the other breaks the product A * m.
    m << x * x * x, y * y * y, x * x * y, x * y * y, x * x * z, x * x, y * y * z, y * y, x * y * z, x * y,
        x * z * z, x * z, x, y * z * z, y * z, y, z * z * z, z * z, z, 1;
    // The coefficient of the last basis vector is fixed to 1, since E is only defined up to scale.
    // This leaves three unknowns and monomials up to degree three.
    const Eigen::Matrix<double, 9, 1> e = x * N.col(0) + y * N.col(1) + z * N.col(2) + N.col(3);
    // The nine-vector holds E row by row, so e(0) to e(2) form its first row; Eigen's default
    // column order would read the transpose.
    const Eigen::Matrix3d E = Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(e.data());
    Eigen::Matrix<double, 10, 1> expected;
    // Row 0 is the determinant and rows 1 to 9 are the trace constraint row by row, so entry (1,
    // 2) lands in row 1 + 3 + 2 = 6.
    expected(0) = E.determinant();
    const Eigen::Matrix3d T = TraceConstraint(E);
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) expected(1 + 3 * r + c) = T(r, c);
    }
    EXPECT_LT((A * m - expected).norm(), 1e-12);
  }

  Eigen::Matrix<double, 3, 13> B;
  for (int i = 0; i < 39; ++i) B.data()[i] = unit(gen);
  Eigen::Matrix<double, 11, 1> coeffs;
  internal::FivePointTenthDegreeCoefficients(B, &coeffs);
  for (int trial = 0; trial < 5; ++trial) {
    const double z = 1.5 * unit(gen);
    Eigen::Matrix3d Bz;
    for (int i = 0; i < 3; ++i) {
      const auto b = B.row(i);
      // The 13 coefficients of a row split into 4 + 4 + 5, highest power first: two cubics and a
      // quartic. The determinant therefore has degree 3 + 3 + 4 = 10, which gives the eleven
      // coefficients evaluated below by Horner's scheme.
      Bz(i, 0) = ((b(0) * z + b(1)) * z + b(2)) * z + b(3);
      Bz(i, 1) = ((b(4) * z + b(5)) * z + b(6)) * z + b(7);
      Bz(i, 2) = (((b(8) * z + b(9)) * z + b(10)) * z + b(11)) * z + b(12);
    }
    double value = 0;
    for (int k = 0; k < 11; ++k) value = value * z + coeffs(k);
    EXPECT_NEAR(value, Bz.determinant(), 1e-12);
  }
}

// The committed closed forms are exactly what the generator writes.
TEST(FivePointCoefficients, MatchTheGenerator) {
  // SUITE_SOURCE_DIR must be a string literal naming the directory that contains sfmkit, because
  // both the header and its generator are read from the source tree.
  const std::string dir = std::string(SUITE_SOURCE_DIR) + "/sfmkit/estimators/";
  std::ifstream committed_file(dir + "five_point_coefficients.h");
  ASSERT_TRUE(committed_file.is_open());
  std::stringstream committed;
  committed << committed_file.rdbuf();

  // The system interpreter when there is one; the generator needs only the
  // standard library.
  const std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  const std::string command = python + " '" + dir + "five_point_coefficients.py'";
  // The deleter closes the pipe if an assertion returns early.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  ASSERT_NE(pipe, nullptr);
  std::string generated;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe.get())) > 0) generated.append(buffer, n);
  // release() hands the pipe over so that it is closed once and the exit status can be read; the
  // deleter would discard that status. All output has been read before this point.
  ASSERT_EQ(pclose(pipe.release()), 0) << "the generator did not run";
  // Comparing inside EXPECT_TRUE keeps a failure to one short message instead of printing both
  // texts. The match is byte for byte, so even a whitespace edit to the header fails.
  EXPECT_TRUE(generated == committed.str()) << "five_point_coefficients.h is out of date";
}

TEST(EightPointEssentialMatrixEstimator, RecoversExactModel) {
  for (const size_t n : {8u, 12u}) {
    const TwoViewScene scene = MakeTwoViewScene(n, 200 + n);
    // Three old entries, so the size check below proves replacement rather than appending.
    std::vector<Eigen::Matrix3d> models(3, Eigen::Matrix3d::Identity());
    EightPointEssentialMatrixEstimator::Estimate(Normalized(scene.rays1), Normalized(scene.rays2), &models);
    ASSERT_EQ(models.size(), 1u);
    EXPECT_LT(ModelDistance(models[0], scene.E), 1e-10) << n;
    const Eigen::Vector3d sv = models[0].jacobiSvd().singularValues();
    // |e| = 1 and E has two equal singular values: s = 1 / sqrt(2).
    EXPECT_NEAR(sv(0), std::sqrt(0.5), 1e-12);
    EXPECT_NEAR(sv(1), std::sqrt(0.5), 1e-12);
    EXPECT_NEAR(sv(2), 0, 1e-12);
    std::vector<double> residuals;
    EightPointEssentialMatrixEstimator::Residuals(Normalized(scene.rays1), Normalized(scene.rays2), models[0],
                                                  &residuals);
    ASSERT_EQ(residuals.size(), n);
    // These are squared errors: 1e-20 corresponds to a residual of 1e-10.
    for (const double r : residuals) EXPECT_LT(r, 1e-20);
  }
}

TEST(EightPointEssentialMatrixEstimator, NoisyPairsGiveAnEssentialMatrix) {
  TwoViewScene scene = MakeTwoViewScene(30, 5);
  std::mt19937 gen(1);
  std::normal_distribution<double> noise(0.0, 1e-4);
  // Only the second view is disturbed, in x and y, so the pairs no longer fit one essential matrix
  // exactly.
  for (auto& r : scene.rays2) r += Eigen::Vector3d(noise(gen), noise(gen), 0);
  std::vector<Eigen::Matrix3d> models;
  EightPointEssentialMatrixEstimator::Estimate(scene.rays1, scene.rays2, &models);
  ASSERT_EQ(models.size(), 1u);
  const Eigen::Vector3d sv = models[0].jacobiSvd().singularValues();
  // The linear solution of noisy pairs does not have two equal singular values and a zero one by
  // itself; these tight bounds test the projection, while the loose bound on the distance allows
  // for the noise.
  EXPECT_NEAR(sv(0), sv(1), 1e-12);
  EXPECT_NEAR(sv(2), 0, 1e-12);
  EXPECT_LT(ModelDistance(models[0], scene.E), 0.05);
}

// EXPECT_DEATH runs the call in a child process and matches a regular expression against its error
// output, hence the escaped parentheses. The DeathTest suffix makes GoogleTest run this suite
// ahead of the others.
TEST(EightPointEssentialMatrixEstimatorDeathTest, PreconditionsAbort) {
  const TwoViewScene scene = MakeTwoViewScene(8, 6);
  std::vector<Eigen::Matrix3d> models;
  EXPECT_DEATH(EightPointEssentialMatrixEstimator::Estimate(First(scene.rays1, 7), First(scene.rays2, 7), &models),
               "points1.size\\(\\) >= 8");
  EXPECT_DEATH(EightPointEssentialMatrixEstimator::Estimate(scene.rays1, First(scene.rays2, 7), &models),
               "points1.size\\(\\) == points2.size\\(\\)");
}

TEST(RefineEssentialMatrix, PerturbedModelReturnsToTheTruth) {
  for (unsigned seed = 0; seed < 5; ++seed) {
    const TwoViewScene scene = MakeTwoViewScene(30, 300 + seed);
    for (const double angle : {0.01, 0.05}) {
      Eigen::Matrix3d E = Perturbed(scene, angle);
      // Makes sure the start is really off, so that the bounds below cannot be met by a refinement
      // that does nothing.
      ASSERT_GT(ModelDistance(E, scene.E), 0.005);
      ASSERT_TRUE(WeightedEssentialMatrixEstimator::Estimate(scene.rays1, scene.rays2,
                                                             std::vector<double>(30, 2.0), &E));
      // The default cost-change tolerance ends the solve near the truth.
      EXPECT_LT(ModelDistance(E, scene.E), 1e-5) << seed << " " << angle;
      // Large weights scale the cost, so the same tolerance reaches further.
      Eigen::Matrix3d E_heavy = Perturbed(scene, angle);
      ASSERT_TRUE(WeightedEssentialMatrixEstimator::Estimate(scene.rays1, scene.rays2,
                                                             std::vector<double>(30, 1e8), &E_heavy));
      EXPECT_LT(ModelDistance(E_heavy, scene.E), 1e-7) << seed << " " << angle;
      const Eigen::Vector3d sv = E.jacobiSvd().singularValues();
      // The result is [t]x R with unit t, whose singular values are 1, 1, 0, unlike the unit-norm
      // solver output with sqrt(0.5) twice.
      EXPECT_NEAR(sv(0), 1, 1e-12);
      EXPECT_NEAR(sv(1), 1, 1e-12);
      EXPECT_NEAR(sv(2), 0, 1e-12);

      Eigen::Matrix3d E_bearing = Perturbed(scene, angle);
      ASSERT_TRUE(BearingEssentialMatrixEstimator::Estimate(Normalized(scene.rays1), Normalized(scene.rays2),
                                                            &E_bearing));
      EXPECT_LT(ModelDistance(E_bearing, scene.E), 1e-5) << seed << " " << angle;
    }
  }
}

TEST(RefineEssentialMatrix, WithoutResidualsTheDecomposedPoseIsKept) {
  const TwoViewScene scene = MakeTwoViewScene(12, 8);
  // The factor 3 shows that the scale of the input is dropped: the norm goes in as 3 * sqrt(2) and
  // has to come out as sqrt(2).
  const Eigen::Matrix3d start = 3.0 * Perturbed(scene, 0.05);
  Rigid3d pose;
  std::vector<Eigen::Vector3d> points3D;
  // Gets the expected matrix by the route the refinement starts with, decomposing to a pose and
  // composing again, but without a solve.
  PoseFromEssentialMatrix(start, scene.rays1, scene.rays2, &pose, &points3D);
  const Eigen::Matrix3d decomposed = EssentialMatrixFromPose(pose);
  struct Case {
    const char* name;
    Eigen::Matrix3d start;
    std::vector<double> weights;
    Eigen::Matrix3d expected;
  };
  std::vector<double> non_positive(12, 0.0);
  // A negative weight counts as zero, so the whole cost is zero and the solver has nothing that
  // could move the pose.
  non_positive[3] = -5.0;
  const Case cases[] = {
      // Every residual is zero: the solve ends at once.
      {"consistent", 3.0 * scene.E, std::vector<double>(12, 1.0), scene.E},
      // All factors zero.
      {"non-positive weights", start, non_positive, decomposed},
  };
  for (const Case& c : cases) {
    Eigen::Matrix3d E = c.start;
    ASSERT_TRUE(WeightedEssentialMatrixEstimator::Estimate(scene.rays1, scene.rays2, c.weights, &E)) << c.name;
    EXPECT_LT(ModelDistance(E, c.expected), 1e-10) << c.name;
    EXPECT_NEAR(E.norm(), std::sqrt(2.0), 1e-12) << c.name;
  }
}

TEST(RefineEssentialMatrix, NoPointInFrontLeavesTheModel) {
  // Parallel rays along the translation-free axis triangulate nowhere.
  const Eigen::Matrix3d start = CrossMatrix(Eigen::Vector3d(1, 0, 0));
  // These rays meet the epipolar constraint exactly, as E x1 = (0, -1, 0) is orthogonal to x2 =
  // (0, 0, 1). The refusal thus comes from the depth test and not from a poor fit: both rotations
  // of this E, the identity and the half turn about x, keep the rays parallel.
  const std::vector<Eigen::Vector3d> rays(6, Eigen::Vector3d(0, 0, 1));
  Eigen::Matrix3d E = start;
  EXPECT_FALSE(WeightedEssentialMatrixEstimator::Estimate(rays, rays, std::vector<double>(6, 1.0), &E));
  // Compared exactly, since a refused refinement must not write to E at all.
  EXPECT_EQ(E, start);
  EXPECT_FALSE(BearingEssentialMatrixEstimator::Estimate(rays, rays, &E));
  EXPECT_EQ(E, start);
}

TEST(RefineEssentialMatrix, Preconditions) {
  const TwoViewScene scene = MakeTwoViewScene(6, 9);
  Eigen::Matrix3d E = scene.E;
  const std::vector<double> w6(6, 1.0);
  const auto weighted = [&](const std::vector<Eigen::Vector3d>& r1, const std::vector<Eigen::Vector3d>& r2,
                            const std::vector<double>& w, Eigen::Matrix3d* e) {
    return ThrownMessage([&] { WeightedEssentialMatrixEstimator::Estimate(r1, r2, w, e); });
  };
  const auto bearing = [&](const std::vector<Eigen::Vector3d>& r1, const std::vector<Eigen::Vector3d>& r2,
                           Eigen::Matrix3d* e) {
    return ThrownMessage([&] { BearingEssentialMatrixEstimator::Estimate(r1, r2, e); });
  };
  EXPECT_THAT(weighted(scene.rays1, First(scene.rays2, 5), w6, &E),
              StartsWith("Check failed: cam_rays1.size() == cam_rays2.size() (6 vs. 5)"));
  EXPECT_THAT(weighted(scene.rays1, scene.rays2, std::vector<double>(5, 1.0), &E),
              StartsWith("Check failed: cam_rays1.size() == weights.size() (6 vs. 5)"));
  EXPECT_THAT(weighted(First(scene.rays1, 4), First(scene.rays2, 4), std::vector<double>(4, 1.0), &E),
              StartsWith("Check failed: cam_rays1.size() >= kMinNumSamples (4 vs. 5)"));
  EXPECT_EQ(weighted(scene.rays1, scene.rays2, w6, nullptr), "'E' Must be non NULL");
  EXPECT_THAT(bearing(scene.rays1, First(scene.rays2, 5), &E),
              StartsWith("Check failed: bearings1.size() == bearings2.size() (6 vs. 5)"));
  EXPECT_THAT(bearing(First(scene.rays1, 4), First(scene.rays2, 4), &E),
              StartsWith("Check failed: bearings1.size() >= kMinNumSamples (4 vs. 5)"));
  EXPECT_EQ(bearing(scene.rays1, scene.rays2, nullptr), "'E' Must be non NULL");
  // The same E went through the throwing calls above that take a matrix, so it also shows that a
  // failed check leaves the matrix alone.
  EXPECT_EQ(E, scene.E);
}

TEST(SampsonCostFunctors, MatchTheSquaredErrorsAndGuardDegeneratePairs) {
  const TwoViewScene scene = MakeTwoViewScene(3, 10);
  Eigen::Matrix<double, 7, 1> x;
  // Eigen's coeffs() yields x, y, z, w, the order the functors expect, although the Quaterniond
  // constructor takes w first.
  x << Eigen::Quaterniond(scene.R).coeffs(), scene.t;
  const Eigen::Matrix3d E = scene.E;
  // The shift by 0.01 takes the first pair off its epipolar constraint; without it the comparisons
  // below would only match zero with zero.
  std::vector<Eigen::Vector3d> rays1 = {scene.rays1[0] + Eigen::Vector3d(0.01, 0, 0), {0, 0, 1}};
  std::vector<Eigen::Vector3d> rays2 = {scene.rays2[0], {0, 0, 1}};
  // With t = (0, 0, 1) and R = I the second pair has a = b = 0 for rays and
  // a zero radicand for bearings.
  Eigen::Matrix<double, 7, 1> x_degenerate;
  x_degenerate << 0, 0, 0, 1, 0, 0, 1;
  const std::vector<double> factors = {3.0, 2.0};

  std::vector<double> ray_errors, bearing_errors;
  ComputeSquaredSampsonErrorsRays(rays1, rays2, E, &ray_errors);
  ComputeSquaredSampsonErrorsBearings(Normalized(rays1), Normalized(rays2), E, &bearing_errors);

  double residuals[2];
  RaySampsonCostFunctor ray(rays1, rays2, &factors);
  ASSERT_TRUE(ray(x.data(), residuals));
  // The factor multiplies the residual and not its square, so a factor of 3 shows up as 9 in the
  // squared error.
  EXPECT_NEAR(residuals[0] * residuals[0], 9.0 * ray_errors[0], 1e-15);
  // The functors keep references to their lists, so the bearings need named vectors; temporaries
  // would be gone before the first evaluation.
  const std::vector<Eigen::Vector3d> b1 = Normalized(rays1), b2 = Normalized(rays2);
  BearingSampsonCostFunctor bearing_functor(b1, b2, nullptr);
  ASSERT_TRUE(bearing_functor(x.data(), residuals));
  EXPECT_NEAR(residuals[0] * residuals[0], bearing_errors[0], 1e-15);

  using Jet = ceres::Jet<double, 7>;
  Jet jx[7], jr[2];
  // Seeds parameter k with derivative 1 in slot k, so the residuals carry their full gradient over
  // the seven parameters.
  for (int k = 0; k < 7; ++k) jx[k] = Jet(x_degenerate(k), k);
  ASSERT_TRUE(ray(jx, jr));
  EXPECT_EQ(jr[1].a, 0.0);
  // The derivative of sqrt at 0 is infinite and would turn the gradient into NaN. The guard
  // returns a constant instead, whose derivative is exactly zero, and the factor 2 keeps it so.
  EXPECT_TRUE(jr[1].v.isZero(0));
  ASSERT_TRUE(bearing_functor(jx, jr));
  EXPECT_EQ(jr[1].a, 0.0);
  EXPECT_TRUE(jr[1].v.isZero(0));
}

}  // namespace
}  // namespace sfmkit
