/*
 * Checks the rig relative pose estimators against synthetic scenes whose true pose is known,
 * starting with the objective they minimise and ending with the complete solvers. Scenes become
 * rig lines, the lines become a summary, and small wrappers evaluate the objective on that
 * summary; the six-point tests instead hand their lines straight to the solver and test the
 * returned poses with independent geometry. Two opposite pose conventions meet here: estimators
 * return rig2_from_rig1, while the objective and the constraint formulas use its inverse. The
 * many-correspondence tests also depend on the global random generator, so those that compare
 * poses or draws seed it before estimating.
 */
#include "sfmkit/estimators/generalized_relative_pose.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <Eigen/QR>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/estimators/rig_pair_test_scene.h"
#include "sfmkit/math/random.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using internal::GeneralizedEpipolarSummary;
using test::MakeRigPairScene;
using test::RigPairScene;
using testutil::ThrownMessage;

constexpr double kRadToDeg = 180.0 / M_PI;

// The objective functions on one summary record.
Eigen::Matrix4d Compose(const GeneralizedEpipolarSummary& s, const Eigen::Vector3d& rho) {
  // The six W arguments share one matrix type, and so do the six Q and the three S arguments, so
  // swapped arguments would still compile. All four wrappers must keep this order.
  return ComposeGeneralizedEpipolarMatrix(s.W_xx, s.W_yy, s.W_zz, s.W_xy, s.W_yz, s.W_zx, s.Q1_x,
                                          s.Q1_y, s.Q1_z, s.Q2_x, s.Q2_y, s.Q2_z, s.S11, s.S12,
                                          s.S22, rho);
}
Eigen::Vector4d Eigenvalues(const GeneralizedEpipolarSummary& s, const Eigen::Vector3d& rho) {
  return GeneralizedEpipolarEigenvalues(s.W_xx, s.W_yy, s.W_zz, s.W_xy, s.W_yz, s.W_zx, s.Q1_x,
                                        s.Q1_y, s.Q1_z, s.Q2_x, s.Q2_y, s.Q2_z, s.S11, s.S12, s.S22,
                                        rho);
}
double Cost(const GeneralizedEpipolarSummary& s, const Eigen::Vector3d& rho, int step) {
  return GeneralizedEpipolarCost(s.W_xx, s.W_yy, s.W_zz, s.W_xy, s.W_yz, s.W_zx, s.Q1_x, s.Q1_y,
                                 s.Q1_z, s.Q2_x, s.Q2_y, s.Q2_z, s.S11, s.S12, s.S22, rho, step);
}
// The cost argument must be the step 1 cost at the same rho, because the forward difference
// subtracts it from the cost at a shifted rho.
Eigen::Matrix<double, 1, 3> Gradient(const GeneralizedEpipolarSummary& s,
                                     const Eigen::Vector3d& rho, double cost) {
  return GeneralizedEpipolarCostGradient(s.W_xx, s.W_yy, s.W_zz, s.W_xy, s.W_yz, s.W_zx, s.Q1_x,
                                         s.Q1_y, s.Q1_z, s.Q2_x, s.Q2_y, s.Q2_z, s.S11, s.S12,
                                         s.S22, rho, cost);
}

// Summing over no pairs leaves every entry at zero, which gives SummaryOfMatrixAtIdentity a blank
// record to write into.
GeneralizedEpipolarSummary ZeroSummary() {
  return internal::SummarizeGeneralizedEpipolarPairs({}, {}, {}, {});
}

// A summary whose G at rho = 0 is the given symmetric matrix: each entry of G
// is set through one summary entry that only it reads at R = I.
GeneralizedEpipolarSummary SummaryOfMatrixAtIdentity(const Eigen::Matrix4d& G) {
  GeneralizedEpipolarSummary s = ZeroSummary();
  s.W_yy(2, 2) = G(0, 0);
  s.W_zz(0, 0) = G(1, 1);
  s.W_xx(1, 1) = G(2, 2);
  // S11 enters G(3, 3) with a minus sign, hence the negation.
  s.S11(0, 0) = -G(3, 3);
  s.W_yz(2, 0) = G(0, 1);
  s.W_xy(2, 1) = G(0, 2);
  s.W_zx(0, 1) = G(1, 2);
  s.Q1_y(2, 0) = G(0, 3);
  s.Q1_z(0, 0) = G(1, 3);
  s.Q1_x(1, 0) = G(2, 3);
  return s;
}

// Parallel arrays: index i in all four lists belongs to pair i. Centres and directions are in the
// coordinates of their own rig, not in a common frame.
struct RigLines {
  std::vector<Eigen::Vector3d> centres1, centres2, directions1, directions2;
};

RigLines LinesOf(const RigPairScene& scene) {
  RigLines lines;
  for (size_t i = 0; i < scene.points1.size(); ++i) {
    // Inverting cam_from_rig gives the camera's pose in the rig, which turns the camera ray into a
    // rig line. The first three entries of the line are its direction; c and line are reused for
    // the second rig, so they have to be stored before the second call.
    Eigen::Vector3d c;
    Eigen::Matrix<double, 6, 1> line;
    MakePlueckerLine(Inverse(scene.points1[i].cam_from_rig), scene.points1[i].ray_in_cam, &c, &line);
    lines.centres1.push_back(c);
    lines.directions1.push_back(line.head<3>());
    MakePlueckerLine(Inverse(scene.points2[i].cam_from_rig), scene.points2[i].ray_in_cam, &c, &line);
    lines.centres2.push_back(c);
    lines.directions2.push_back(line.head<3>());
  }
  return lines;
}

// Directions come before centres for each rig. All four lists have the same type, so a mixed-up
// order would compile and give a wrong summary.
GeneralizedEpipolarSummary SummaryOf(const RigLines& l) {
  return internal::SummarizeGeneralizedEpipolarPairs(l.directions1, l.centres1, l.directions2,
                                                     l.centres2);
}

// n must not exceed v.size(), since the iterator is advanced without a check.
std::vector<RigRay> First(const std::vector<RigRay>& v, size_t n) {
  return std::vector<RigRay>(v.begin(), v.begin() + n);
}

// Estimate on the first n1 and n2 pairs (and a null output list when asked)
// fails with the message and leaves the output list alone.
struct EstimateCheckCase {
  // Numbers of leading pairs passed for the first and the second rig. Neither may exceed the
  // number of pairs in the scene.
  size_t n1, n2;
  bool null_output;
  std::string message;
};

// The output list starts with two entries as a marker: a call that cleared or filled it before
// failing would change the size. When null_output is set the list is never passed, so there only
// the message is tested. Messages are matched by prefix, which leaves any text after the expected
// part free.
template <typename Estimator>
void ExpectEstimateChecks(const RigPairScene& scene, const std::vector<EstimateCheckCase>& cases) {
  for (const EstimateCheckCase& c : cases) {
    std::vector<Rigid3d> candidates(2);
    EXPECT_THAT(ThrownMessage([&] {
                  Estimator::Estimate(First(scene.points1, c.n1), First(scene.points2, c.n2),
                                      c.null_output ? nullptr : &candidates);
                }),
                ::testing::StartsWith(c.message));
    EXPECT_EQ(candidates.size(), 2u) << c.message;
  }
}

////////////////////////////////////////////////////////////////////////////////
// Objective
////////////////////////////////////////////////////////////////////////////////

TEST(CayleyRotation, RoundTripsAndMatchesAngleAxis) {
  std::mt19937 gen(1);
  for (int i = 0; i < 20; ++i) {
    const Eigen::Quaterniond q(test::RandomRotation(gen));
    const Eigen::Matrix3d R = q.toRotationMatrix();
    const Eigen::Vector3d rho = RotationMatrixToCayley(R);
    EXPECT_LT((CayleyToRotationMatrix(rho) - R).norm(), 1e-12);
    // |rho| = tan(angle / 2) along the rotation axis.
    const Eigen::AngleAxisd aa(q);
    // A quarter turn gives |rho| = tan(45 degrees) = 1, and the length grows without bound towards
    // a half turn. The slope of tan(angle / 2) is (1 + |rho|^2) / 2, so an error in the angle is
    // magnified by that factor and the tolerance grows with it.
    EXPECT_NEAR(rho.norm(), std::tan(aa.angle() / 2), 1e-9 * (1 + rho.squaredNorm()));
    EXPECT_GT(rho.dot(aa.axis()), 0);
  }
  EXPECT_EQ(CayleyToRotationMatrix(Eigen::Vector3d::Zero()), Eigen::Matrix3d::Identity());
  // A half turn has no Cayley vector.
  EXPECT_FALSE(RotationMatrixToCayley(Eigen::Vector3d(-1, -1, 1).asDiagonal().toDenseMatrix()).allFinite());
}

TEST(GeneralizedEpipolarObjective, EigenvaluesOfKnownMatrices) {
  // The diagonal example and the same spectrum in a random basis.
  const Eigen::Matrix4d diagonal = Eigen::Vector4d(1, 2, 3, 4).asDiagonal();
  GeneralizedEpipolarSummary s = SummaryOfMatrixAtIdentity(diagonal);
  const Eigen::Vector3d zero = Eigen::Vector3d::Zero();
  EXPECT_EQ(Compose(s, zero), diagonal);
  EXPECT_LT((Eigenvalues(s, zero) - Eigen::Vector4d(4, 3, 2, 1)).norm(), 1e-12);
  // Eigenvalues come in descending order, and the step counts up to the smallest: step 0 selects
  // the second smallest, 2 here, and step 1 the smallest, 1.
  EXPECT_NEAR(Cost(s, zero, 0), 2, 1e-12);
  EXPECT_NEAR(Cost(s, zero, 1), 1, 1e-12);

  std::mt19937 gen(2);
  std::normal_distribution<double> normal;
  for (int i = 0; i < 10; ++i) {
    Eigen::Matrix4d A;
    for (int k = 0; k < 16; ++k) A(k) = normal(gen);
    // The Q factor of a random matrix is orthogonal, so Q * diagonal * Q^T is a full matrix that
    // still has the eigenvalues 1 to 4.
    const Eigen::Matrix4d Q = Eigen::HouseholderQR<Eigen::Matrix4d>(A).householderQ();
    const Eigen::Matrix4d G = Q * diagonal * Q.transpose();
    // Rounding leaves G slightly asymmetric. As only the upper triangle goes into the summary, the
    // lower one would then differ from the composed matrix by about the 1e-15 allowed below.
    const Eigen::Matrix4d symmetric = 0.5 * (G + G.transpose());
    s = SummaryOfMatrixAtIdentity(symmetric);
    EXPECT_LT((Compose(s, zero) - symmetric).norm(), 1e-15);
    EXPECT_LT((Eigenvalues(s, zero) - Eigen::Vector4d(4, 3, 2, 1)).norm(), 1e-9) << i;
  }

  // No clamping: G = 0 and G = I give four NaN.
  for (const Eigen::Matrix4d& G : {Eigen::Matrix4d::Zero().eval(), Eigen::Matrix4d::Identity().eval()}) {
    // In both matrices all four eigenvalues coincide. The test fixes that the result is NaN in
    // every entry rather than a repeated 0 or 1, so callers have to expect NaN for such a summary.
    const Eigen::Vector4d values = Eigenvalues(SummaryOfMatrixAtIdentity(G), zero);
    for (int k = 0; k < 4; ++k) EXPECT_TRUE(std::isnan(values(k))) << G(0, 0) << " " << k;
  }
}

TEST(GeneralizedEpipolarObjective, MatrixIsTheSumOfTheResidualVectors) {
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> unit(-1, 1);
  for (const unsigned seed : {10u, 11u, 12u}) {
    const RigLines lines = LinesOf(MakeRigPairScene(12, seed));
    const GeneralizedEpipolarSummary s = SummaryOf(lines);
    for (int trial = 0; trial < 3; ++trial) {
      const Eigen::Vector3d rho(unit(gen), unit(gen), unit(gen));
      const Eigen::Matrix3d R = CayleyToRotationMatrix(rho);
      Eigen::Matrix4d expected = Eigen::Matrix4d::Zero();
      for (size_t i = 0; i < lines.directions1.size(); ++i) {
        const Eigen::Vector3d& d1 = lines.directions1[i];
        const Eigen::Vector3d& d2 = lines.directions2[i];
        // For a pose with rotation R and translation t that maps the second rig into the first,
        // the product of a with (t, 1) is the generalized epipolar constraint, which is zero when
        // the two lines meet. G is the sum of a * a^T, so (t, 1)^T * G * (t, 1) is the sum of the
        // squared constraints. This direct sum over pairs is the reference for the summarised
        // form.
        Eigen::Vector4d a;
        a.head<3>() = d1.cross(R * d2);
        a(3) = d1.dot(R * d2.cross(lines.centres2[i])) + d1.cross(lines.centres1[i]).dot(R * d2);
        expected += a * a.transpose();
      }
      const Eigen::Matrix4d G = Compose(s, rho);
      EXPECT_LT((G - expected).norm(), 1e-12 * expected.norm()) << seed;
      EXPECT_EQ(G, G.transpose());

      // Every entry is linear in the summary.
      GeneralizedEpipolarSummary scaled = s;
      // All three groups have to be scaled together, since G mixes them: the W blocks fill its
      // upper left 3x3 part, the Q blocks its last column and the S blocks its corner. The
      // eigenvalues then grow by the same factor 3.
      for (Eigen::Matrix3d* W : {&scaled.W_xx, &scaled.W_yy, &scaled.W_zz, &scaled.W_xy, &scaled.W_yz, &scaled.W_zx}) *W *= 3;
      for (Matrix3x9d* Q : {&scaled.Q1_x, &scaled.Q1_y, &scaled.Q1_z, &scaled.Q2_x, &scaled.Q2_y, &scaled.Q2_z}) *Q *= 3;
      for (Matrix9d* S : {&scaled.S11, &scaled.S12, &scaled.S22}) *S *= 3;
      EXPECT_LT((Compose(scaled, rho) - 3 * G).norm(), 1e-12 * G.norm());
      EXPECT_LT((Eigenvalues(scaled, rho) - 3 * Eigenvalues(s, rho)).norm(), 1e-9 * G.norm());
    }
  }
}

TEST(GeneralizedEpipolarObjective, ZeroCostAtTheTruePose) {
  for (const unsigned seed : {20u, 21u, 22u}) {
    const RigPairScene scene = MakeRigPairScene(30, seed);
    const GeneralizedEpipolarSummary s = SummaryOf(LinesOf(scene));
    // The objective's pose maps second-rig coordinates into the first rig.
    const Rigid3d rig1_from_rig2 = Inverse(scene.rig2_from_rig1);
    const Eigen::Vector3d rho = RotationMatrixToCayley(rig1_from_rig2.rotation.toRotationMatrix());
    const Eigen::Matrix4d G = Compose(s, rho);
    const Eigen::Vector4d t1(rig1_from_rig2.translation(0), rig1_from_rig2.translation(1),
                             rig1_from_rig2.translation(2), 1);
    // Every a is orthogonal to (t, 1) at the true pose, so that vector lies in the null space of
    // G. This checks the translation along with the rotation.
    EXPECT_LT((G * t1).norm(), 1e-12 * G.norm()) << seed;
    EXPECT_NEAR(Cost(s, rho, 1), 0, 1e-10 * G.norm()) << seed;
    // The second smallest eigenvalue stays clearly above zero, so the null space has one
    // dimension. The translation, including its length, is then fixed by the last entry being 1.
    EXPECT_GT(Cost(s, rho, 0), 1e-3 * G.norm()) << seed;
  }
}

TEST(GeneralizedEpipolarObjective, GradientPointsAlongTheDerivative) {
  const RigPairScene scene = MakeRigPairScene(40, 30, 3, 0.5, 0.5, 0.01);
  const GeneralizedEpipolarSummary s = SummaryOf(LinesOf(scene));
  std::mt19937 gen(4);
  std::uniform_real_distribution<double> unit(-0.5, 0.5);
  for (int trial = 0; trial < 5; ++trial) {
    const Eigen::Vector3d rho(unit(gen), unit(gen), unit(gen));
    const double cost = Cost(s, rho, 1);
    const Eigen::Vector3d gradient = Gradient(s, rho, cost).transpose();
    Eigen::Vector3d central;
    for (int j = 0; j < 3; ++j) {
      Eigen::Vector3d plus = rho, minus = rho;
      plus(j) += 1e-5;
      minus(j) -= 1e-5;
      // The central difference divides by the full distance of 2e-5 between its two points. Its
      // error is of second order in the step, which makes it a good reference for the one-sided
      // difference under test.
      central(j) = (Cost(s, plus, 1) - Cost(s, minus, 1)) / 2e-5;
    }
    // The forward difference is not divided by its step of 1e-8.
    EXPECT_GT(gradient.normalized().dot(central.normalized()), 0.999) << trial;
    EXPECT_NEAR(gradient.norm() / 1e-8, central.norm(), 1e-2 * central.norm()) << trial;
  }
}

TEST(GeneralizedEpipolarObjective, StepIsChecked) {
  const GeneralizedEpipolarSummary s = SummaryOfMatrixAtIdentity(Eigen::Matrix4d::Identity());
  EXPECT_THAT(ThrownMessage([&] { Cost(s, Eigen::Vector3d::Zero(), -1); }),
              ::testing::StartsWith("Check failed: step >= 0 (-1 vs. 0)"));
  EXPECT_THAT(ThrownMessage([&] { Cost(s, Eigen::Vector3d::Zero(), 2); }),
              ::testing::StartsWith("Check failed: step <= 1 (2 vs. 1)"));
}

////////////////////////////////////////////////////////////////////////////////
// Many-correspondence estimator
////////////////////////////////////////////////////////////////////////////////

// Distance of the closest candidate: rotation (degrees) and translation
// relative to its length.
std::pair<double, double> BestCandidateError(const std::vector<Rigid3d>& candidates,
                                             const Rigid3d& truth) {
  // An empty candidate list leaves both errors infinite, so the callers' upper bounds fail instead
  // of passing unnoticed. The true translation must not be zero, as the error is divided by its
  // length.
  std::pair<double, double> best(std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::infinity());
  for (const Rigid3d& candidate : candidates) {
    const double angle = candidate.rotation.angularDistance(truth.rotation) * kRadToDeg;
    const double translation =
        (candidate.translation - truth.translation).norm() / truth.translation.norm();
    // Candidates are ranked by translation alone, because those of the many-correspondence
    // estimator share one rotation and differ only there. The negated comparison also skips a
    // candidate whose error is NaN.
    if (!(translation < best.second)) continue;
    best = {angle, translation};
  }
  return best;
}

TEST(GRMultiPointEstimator, RecoversThePoseFromNoisyPairs) {
  struct Case {
    int num_points;
    int num_cameras;
    unsigned seed;
  };
  const Case cases[] = {{50, 2, 40}, {100, 3, 41}, {200, 4, 42}, {80, 3, 43}, {150, 2, 44}};
  for (const Case& c : cases) {
    const RigPairScene scene = MakeRigPairScene(c.num_points, c.seed, c.num_cameras, 1.5, 0.5, 1e-4);
    // The descent may draw random further starts, so a fixed seed makes each case independent of
    // the ones before it.
    SetRandomSeed(1);
    std::vector<Rigid3d> candidates(2);
    GRMultiPointEstimator::Estimate(scene.points1, scene.points2, &candidates);
    ASSERT_EQ(candidates.size(), 4u);
    for (const Rigid3d& candidate : candidates) {
      // Exact equality of the coefficients: the four candidates carry the same rotation, not
      // merely close ones.
      EXPECT_EQ(candidate.rotation.coeffs(), candidates[0].rotation.coeffs());
    }
    const auto [angle, translation] = BestCandidateError(candidates, scene.rig2_from_rig1);
    EXPECT_LT(angle, 0.1) << c.seed;
    EXPECT_LT(translation, 0.01) << c.seed;
  }
}

TEST(GRMultiPointEstimator, DrawsOnlyForFurtherStarts) {
  struct Case {
    double max_angle;  // 0: the rigs share their orientation
    bool draws;
  };
  for (const Case& c : {Case{0.8, false}, Case{0.0, true}}) {
    const RigPairScene scene = MakeRigPairScene(30, 50, 3, c.max_angle);
    const RigLines lines = LinesOf(scene);
    std::vector<Eigen::Matrix<double, 6, 1>> plueckers1, plueckers2;
    for (size_t i = 0; i < lines.directions1.size(); ++i) {
      Eigen::Matrix<double, 6, 1> line;
      // Plücker form: the direction followed by the moment, centre x direction. The initial
      // rotation is estimated from these lines, while the summary is built from the centres and
      // directions themselves.
      line << lines.directions1[i], lines.centres1[i].cross(lines.directions1[i]);
      plueckers1.push_back(line);
      line << lines.directions2[i], lines.centres2[i].cross(lines.directions2[i]);
      plueckers2.push_back(line);
    }
    SetRandomSeed(7);
    internal::CayleyDescentTrace trace;
    internal::DescendGeneralizedEpipolarCost(SummaryOf(lines), EstimateInitialCayley(plueckers1, plueckers2),
                                             &trace);
    // A turn limited to 0.8 rad must be solved from the initial start alone, with num_starts = 1,
    // whereas the scene with equal orientations must need further starts.
    EXPECT_EQ(trace.num_starts > 1, c.draws) << trace.num_starts;
    EXPECT_LE(trace.max_step_length, 0.08);
    // Each start after the first takes six 32-bit outputs.
    std::mt19937 reference(7);
    // A second generator with the same seed skips what the descent should have used, and the next
    // outputs must agree. With three starts, for example, 6 * 2 = 12 outputs are skipped; with one
    // start none are, so the global generator must be untouched. Code that draws after an estimate
    // depends on this count.
    reference.discard(6 * (trace.num_starts - 1));
    EXPECT_EQ((*PRNG)(), reference()) << trace.num_starts;

    // The estimator draws the same.
    SetRandomSeed(7);
    std::vector<Rigid3d> candidates;
    GRMultiPointEstimator::Estimate(scene.points1, scene.points2, &candidates);
    // Reading the trace and calling the estimator must consume the same amount of randomness, so
    // the generator was seeded again before this call.
    EXPECT_EQ(candidates.size(), 4u);
    std::mt19937 again(7);
    again.discard(6 * (trace.num_starts - 1));
    EXPECT_EQ((*PRNG)(), again());
  }
}

TEST(GRMultiPointEstimator, StepLengthGrowsToItsLimit) {
  // A start far from the minimum takes the longest steps, never longer.
  const RigPairScene scene = MakeRigPairScene(40, 60, 3, 2.0);
  const RigLines lines = LinesOf(scene);
  internal::CayleyDescentTrace trace;
  internal::DescendGeneralizedEpipolarCost(SummaryOf(lines), Eigen::Vector3d(1.5, -1.0, 0.5), &trace);
  // Equality with 0.08 shows that the limit is reached exactly and not just approached from below.
  EXPECT_EQ(trace.max_step_length, 0.08);
}

TEST(GRMultiPointEstimator, DegenerateInputGivesNoCandidate) {
  // Opposite axis-aligned directions: the starting rotation is exactly a
  // half turn about z.
  std::vector<RigRay> points1(6), points2(6);
  // The six directions cancel in pairs, so both mean directions are zero and centring leaves the
  // rays as they are. Changing the signs of x and y is diag(-1, -1, 1), the half turn that has no
  // finite Cayley vector in the round-trip test, and so there is no start to descend from.
  const Eigen::Vector3d axes[6] = {Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY(), Eigen::Vector3d::UnitZ(),
                                   -Eigen::Vector3d::UnitX(), -Eigen::Vector3d::UnitY(), -Eigen::Vector3d::UnitZ()};
  for (int i = 0; i < 6; ++i) {
    points1[i].ray_in_cam = axes[i];
    points2[i].ray_in_cam = Eigen::Vector3d(-axes[i](0), -axes[i](1), axes[i](2));
  }
  // The three entries present before the call must be gone afterwards: giving no candidate means
  // an empty list, not an untouched one.
  std::vector<Rigid3d> candidates(3);
  GRMultiPointEstimator::Estimate(points1, points2, &candidates);
  EXPECT_TRUE(candidates.empty());

  // A non-finite ray.
  RigPairScene scene = MakeRigPairScene(10, 61);
  scene.points1[3].ray_in_cam(0) = std::numeric_limits<double>::quiet_NaN();
  candidates.resize(2);
  GRMultiPointEstimator::Estimate(scene.points1, scene.points2, &candidates);
  EXPECT_TRUE(candidates.empty());

  // Zero rays count in the mean directions only; six pairs are enough.
  scene = MakeRigPairScene(7, 62, 3, 0.5);
  // With a zero direction the whole vector a of this pair vanishes, so it adds nothing to G and
  // six useful pairs remain of the seven. The candidate list is empty at this point, so the four
  // entries counted below come from this call.
  scene.points1[6].ray_in_cam.setZero();
  GRMultiPointEstimator::Estimate(scene.points1, scene.points2, &candidates);
  EXPECT_EQ(candidates.size(), 4u);
}

// Rotations near and at a half turn: the estimator finds the pose of noise-
// free pairs as well as elsewhere.
TEST(GRMultiPointEstimator, RecoversHalfTurns) {
  struct Case {
    double angle_deg;
    Eigen::Vector3d axis;
  };
  // At 170 degrees |rho| is tan(85 degrees), about 11.4, and at 179.5 degrees already about 229;
  // at 180 degrees it is infinite. The cases thus move from large but finite Cayley vectors to
  // rotations that have none.
  const Case cases[] = {{170, {0, 1, 0}}, {175, {1, 1, 0}}, {178, {0.3, 1, 0.2}},
                        {179.5, {1, 0, 0}}, {180, {0, 0, 1}}, {180, {1, 2, 3}}};
  unsigned seed = 70;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.angle_deg);
    RigPairScene scene = MakeRigPairScene(60, seed++, 3, 0.0);
    // The scene is made with equal orientations and its rotation is then replaced, which makes the
    // second rig's rays stale. They are projected again below from the points in the first rig, so
    // this assignment has to come first. The first rig's rays do not depend on the pose and stay
    // valid.
    scene.rig2_from_rig1.rotation =
        Eigen::Quaterniond(Eigen::AngleAxisd(c.angle_deg * M_PI / 180, c.axis.normalized()));
    for (size_t i = 0; i < scene.points2.size(); ++i) {
      scene.points2[i].ray_in_cam =
          (scene.points2[i].cam_from_rig * (scene.rig2_from_rig1 * scene.points_in_rig1[i]))
              .normalized();
    }
    SetRandomSeed(1);
    std::vector<Rigid3d> candidates;
    GRMultiPointEstimator::Estimate(scene.points1, scene.points2, &candidates);
    ASSERT_EQ(candidates.size(), 4u);
    const auto [angle, translation] = BestCandidateError(candidates, scene.rig2_from_rig1);
    EXPECT_LT(angle, 0.01);
    EXPECT_LT(translation, 1e-3);
  }
}

TEST(GRMultiPointEstimator, ChecksItsArguments) {
  const RigPairScene scene = MakeRigPairScene(8, 70);
  ExpectEstimateChecks<GRMultiPointEstimator>(
      scene, {
                 {5, 5, false, "Check failed: points1.size() >= 6 (5 vs. 6)"},
                 {7, 8, false, "Check failed: points1.size() == points2.size() (7 vs. 8)"},
                 {8, 7, false, "Check failed: points1.size() == points2.size() (8 vs. 7)"},
                 {6, 6, true, "Check failed: rigs2_from_rigs1 != nullptr"},
             });
  std::vector<Rigid3d> candidates;
  // Six pairs are the smallest number the size check accepts, so this covers the boundary from the
  // other side.
  GRMultiPointEstimator::Estimate(First(scene.points1, 6), First(scene.points2, 6), &candidates);
  EXPECT_EQ(candidates.size(), 4u);
}

////////////////////////////////////////////////////////////////////////////////
// Six-point estimator
////////////////////////////////////////////////////////////////////////////////

TEST(GR6PEstimator, ChecksItsArguments) {
  const RigPairScene scene = MakeRigPairScene(7, 80);
  // Each list is compared with 6 on its own, unlike in the many-correspondence estimator, which
  // compares the two sizes with each other. The scene has seven pairs so that both too few and too
  // many can be passed.
  ExpectEstimateChecks<GR6PEstimator>(scene, {
                                                 {5, 6, false, "Check failed: points1.size() == 6 (5 vs. 6)"},
                                                 {7, 6, false, "Check failed: points1.size() == 6 (7 vs. 6)"},
                                                 {6, 5, false, "Check failed: points2.size() == 6 (5 vs. 6)"},
                                                 {6, 7, false, "Check failed: points2.size() == 6 (7 vs. 6)"},
                                                 {6, 6, true, "'rigs2_from_rigs1' Must be non NULL"},
                                             });
  std::vector<double> residuals;
  EXPECT_THAT(ThrownMessage([&] {
                GR6PEstimator::Residuals(First(scene.points1, 6), scene.points2, Rigid3d(), &residuals);
              }),
              ::testing::StartsWith("Check failed: points1.size() == points2.size() (6 vs. 7)"));
}

TEST(GR6PEstimator, ResidualsAreSampsonErrorsOfTheRays) {
  RigPairScene scene = MakeRigPairScene(10, 90);
  // Starts with the wrong size and impossible values, so the call has to resize the list to ten
  // entries and overwrite them.
  std::vector<double> residuals(3, -1);
  GR6PEstimator::Residuals(scene.points1, scene.points2, scene.rig2_from_rig1, &residuals);
  ASSERT_EQ(residuals.size(), 10u);
  // Residuals are squared errors, so this bound corresponds to about 1e-12 before squaring.
  for (const double r : residuals) EXPECT_LT(r, 1e-24);

  Rigid3d wrong = scene.rig2_from_rig1;
  wrong.translation += Eigen::Vector3d(0.05, -0.02, 0.03);
  std::vector<double> reference;
  GR6PEstimator::Residuals(scene.points1, scene.points2, wrong, &reference);
  for (const double r : reference) EXPECT_GT(r, 1e-12);

  // The sign of x2 does not matter, its length does.
  RigPairScene changed = scene;
  // The Sampson error divides (x2^T E x1)^2 by the sum of a part quadratic in x1 and a part
  // quadratic in x2. Negating x2 changes none of these. Doubling x1 multiplies the numerator and
  // only the first part by 4, so with parts A and B the residual changes by 4 (A + B) / (4 A + B),
  // a factor between 1 and 4. Rays must therefore have unit length for residuals to be comparable.
  changed.points2[1].ray_in_cam *= -1;
  changed.points1[2].ray_in_cam *= 2;
  changed.points2[3].ray_in_cam *= 0.5;
  GR6PEstimator::Residuals(changed.points1, changed.points2, wrong, &residuals);
  EXPECT_NEAR(residuals[1], reference[1], 1e-12 * reference[1]);
  EXPECT_GT(std::abs(residuals[2] - reference[2]), 1e-3 * reference[2]);
  EXPECT_GT(std::abs(residuals[3] - reference[3]), 1e-3 * reference[3]);
  // Pair 4 was not modified and must keep exactly the same value, so no pair influences the
  // residual of another.
  EXPECT_EQ(residuals[4], reference[4]);

  // Both cameras at one place: E = 0 and the residual is 0/0.
  RigRay same;
  same.ray_in_cam = Eigen::Vector3d(0.1, 0.2, 1).normalized();
  GR6PEstimator::Residuals({same}, {same}, Rigid3d(), &residuals);
  ASSERT_EQ(residuals.size(), 1u);
  // A NaN fails every ordered comparison, so a test of the form residual <= threshold does not
  // count such a pair as an inlier.
  EXPECT_TRUE(std::isnan(residuals[0]));
}

}  // namespace
}  // namespace sfmkit

namespace sfmkit {
namespace {

struct SixLines {
  std::vector<Eigen::Vector3d> origins1, directions1, origins2, directions2;
};

// The rig lines of the first six pairs, directions not normalised.
SixLines SixLinesOf(const RigPairScene& scene) {
  // The scene must hold at least six pairs. The translation of rig_from_cam is the camera centre
  // in rig coordinates, which serves as the origin of the line.
  SixLines lines;
  for (size_t i = 0; i < 6; ++i) {
    const Rigid3d rig1_from_cam = Inverse(scene.points1[i].cam_from_rig);
    const Rigid3d rig2_from_cam = Inverse(scene.points2[i].cam_from_rig);
    lines.origins1.push_back(rig1_from_cam.translation);
    lines.directions1.push_back(rig1_from_cam.rotation * scene.points1[i].ray_in_cam);
    lines.origins2.push_back(rig2_from_cam.translation);
    lines.directions2.push_back(rig2_from_cam.rotation * scene.points2[i].ray_in_cam);
  }
  return lines;
}

// Largest generalized epipolar residual of the six pairs under
// rig2_from_rig1, with unit directions.
double MaxConstraint(const SixLines& l, const SolverPose& pose) {
  // Solver poses store the quaternion as w, x, y, z, which is the argument order of Eigen's
  // constructor but not of its coeffs(). The pose is inverted because the constraint below needs
  // the second rig expressed in the first.
  const Eigen::Vector4d& q = pose.rotation;
  const Rigid3d rig1_from_rig2 = Inverse(Rigid3d(Eigen::Quaterniond(q(0), q(1), q(2), q(3)), pose.translation));
  const Eigen::Matrix3d R = rig1_from_rig2.rotation.toRotationMatrix();
  const Eigen::Vector3d& t = rig1_from_rig2.translation;
  double worst = 0;
  for (int i = 0; i < 6; ++i) {
    const Eigen::Vector3d d1 = l.directions1[i].normalized();
    const Eigen::Vector3d d2 = l.directions2[i].normalized();
    // The same constraint as in the objective, written out for one pair. Unit directions keep its
    // size independent of the scaling that the tests apply to the input lines.
    const double g = d1.cross(R * d2).dot(t) + d1.dot(R * d2.cross(l.origins2[i])) +
                     d1.cross(l.origins1[i]).dot(R * d2);
    worst = std::max(worst, std::abs(g));
  }
  return worst;
}

// True when every pair's lines meet in front along both directions.
bool Admissible(const SixLines& l, const SolverPose& pose) {
  const Eigen::Vector4d& q = pose.rotation;
  const Rigid3d rig1_from_rig2 = Inverse(Rigid3d(Eigen::Quaterniond(q(0), q(1), q(2), q(3)), pose.translation));
  for (int i = 0; i < 6; ++i) {
    // Solves origin1 + l1 * d1 = origin2 + l2 * d2 in the first rig for the two depths, three
    // equations in the least-squares sense. For origin1 = (0, 0, 0), d1 = (0, 0, 1), origin2 = (1,
    // 0, 0) and d2 = (-1, 0, 1) both depths are 1 and the lines meet at (0, 0, 1).
    Eigen::Matrix<double, 3, 2> A;
    A.col(0) = l.directions1[i];
    A.col(1) = -(rig1_from_rig2.rotation * l.directions2[i]);
    const Eigen::Vector3d b = rig1_from_rig2 * l.origins2[i] - l.origins1[i];
    const Eigen::Vector2d depths = A.colPivHouseholderQr().solve(b);
    // Written as a negation so that NaN depths are rejected too. Positive scaling of a direction
    // changes the size of its depth but not its sign.
    if (!(depths(0) > 0 && depths(1) > 0)) return false;
  }
  return true;
}

// 500 random non-central rig pairs with six exact correspondences, in 20
// shards of 25 so that each test stays short.
class SixPointRandomSamples : public ::testing::TestWithParam<int> {};

TEST_P(SixPointRandomSamples, FindTheTruePoseAmongAdmissibleCandidates) {
  constexpr int kNumScenes = 25;
  int num_missed = 0;
  size_t max_candidates = 0;
  for (int k = 0; k < kNumScenes; ++k) {
    // Numbers the scenes from 0 to 499 across all shards. Shard 3 with k = 4 gives index 79, seed
    // 1079 and 2 + 79 % 3 = 3 cameras, so each sample can be reproduced from the index printed on
    // failure.
    const int index = GetParam() * kNumScenes + k;
    const int num_cameras = 2 + index % 3;
    const RigPairScene scene = MakeRigPairScene(6, 1000 + index, num_cameras);
    SixLines lines = SixLinesOf(scene);
    // Directions need not be unit length.
    for (int i = 0; i < 6; ++i) lines.directions2[i] *= 0.5 + i;
    std::vector<SolverPose> poses;
    const size_t num = SolveGeneralizedRelativePose6pt(lines.origins1, lines.directions1, lines.origins2,
                                                       lines.directions2, &poses);
    ASSERT_EQ(num, poses.size());
    max_candidates = std::max(max_candidates, num);
    bool found = false;
    for (const SolverPose& pose : poses) {
      EXPECT_LT(MaxConstraint(lines, pose), 1e-8) << index;
      EXPECT_TRUE(Admissible(lines, pose)) << index;
      EXPECT_NEAR(pose.rotation.norm(), 1, 1e-12);
      const Eigen::Vector4d& q = pose.rotation;
      // The angular distance ignores the sign of the quaternion, so a solver that returns -q for q
      // still matches. It is in radians.
      const double angle =
          Eigen::Quaterniond(q(0), q(1), q(2), q(3)).angularDistance(scene.rig2_from_rig1.rotation);
      const double translation = (pose.translation - scene.rig2_from_rig1.translation).norm() /
                                 scene.rig2_from_rig1.translation.norm();
      found = found || (angle < 1e-6 && translation < 1e-6);
    }
    if (!found) ++num_missed;
  }
  // Six generic pairs of lines allow at most 64 solutions, counting complex ones, so more poses
  // than that would mean duplicates or false ones.
  EXPECT_LE(max_candidates, 64u);
  // All but the rare ill-conditioned sample.
  EXPECT_LE(num_missed, 1) << num_missed << " of " << kNumScenes << " missed";
  RecordProperty("missed", num_missed);
  RecordProperty("max_candidates", static_cast<int>(max_candidates));
}

INSTANTIATE_TEST_SUITE_P(Shards, SixPointRandomSamples, ::testing::Range(0, 20));

// The lockstep tracker finds the poses that the scalar tracker finds, one
// for one, on random non-central samples (with every camera count and
// unnormalised directions), the true pose among them. Two of the
// benchmark's three-camera samples come last: on the first, single
// precision gives up on the path to the true pose where it passes close to
// another path, and only following that path again from its start in double
// precision finds the pose (going on from where single precision gave up
// ends elsewhere); on the second, tracking in lockstep in double precision
// alone misses one of its two poses.
TEST(SolveGeneralizedRelativePose6pt, LockstepTrackingFindsThePosesOfScalarTracking) {
  const auto same = [](const SolverPose& a, const SolverPose& b) {
    const Eigen::Quaterniond qa(a.rotation(0), a.rotation(1), a.rotation(2), a.rotation(3));
    const Eigen::Quaterniond qb(b.rotation(0), b.rotation(1), b.rotation(2), b.rotation(3));
    // Compares rotation matrices because q and -q are the same rotation, and the trackers may
    // differ in that sign.
    return (qa.toRotationMatrix() - qb.toRotationMatrix()).norm() < 1e-8 &&
           (a.translation - b.translation).norm() < 1e-8 * b.translation.norm();
  };
  const auto contains = [&same](const std::vector<SolverPose>& poses, const SolverPose& pose) {
    return std::any_of(poses.begin(), poses.end(), [&](const SolverPose& p) { return same(p, pose); });
  };
  struct Case {
    unsigned seed;
    int num_cameras;
  };
  std::vector<Case> cases;
  for (int k = 0; k < 24; ++k) cases.push_back({6000u + k, 2 + k % 3});
  // The benchmark seeds its scenes with 500 + i, so these are its samples 12 and 20. They match
  // only as long as the default arguments of MakeRigPairScene agree with the M_PI, 0.5 and zero
  // noise that the benchmark passes.
  cases.push_back({512, 3});
  cases.push_back({520, 3});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    const RigPairScene scene = MakeRigPairScene(6, c.seed, c.num_cameras);
    SixLines lines = SixLinesOf(scene);
    // The factors run from 2.0 down to 0.75. They have to stay positive, as a negative one would
    // reverse the line and put its points behind the camera.
    for (int i = 0; i < 6; ++i) lines.directions1[i] *= 2.0 - 0.25 * i;
    std::vector<SolverPose> lockstep, scalar;
    internal::SolveSixPointTracking(lines.origins1, lines.directions1, lines.origins2,
                                    lines.directions2, true, &lockstep);
    internal::SolveSixPointTracking(lines.origins1, lines.directions1, lines.origins2,
                                    lines.directions2, false, &scalar);
    // Needed besides the two containment checks: if one tracker listed a pose twice and the other
    // once, each list would still contain the other's poses.
    EXPECT_EQ(lockstep.size(), scalar.size());
    for (const SolverPose& pose : scalar) EXPECT_TRUE(contains(lockstep, pose));
    for (const SolverPose& pose : lockstep) EXPECT_TRUE(contains(scalar, pose));
    SolverPose truth;
    const Eigen::Quaterniond& q = scene.rig2_from_rig1.rotation;
    truth.rotation = Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
    truth.translation = scene.rig2_from_rig1.translation;
    EXPECT_TRUE(std::any_of(lockstep.begin(), lockstep.end(), [&](const SolverPose& p) {
      return (Eigen::Quaterniond(p.rotation(0), p.rotation(1), p.rotation(2), p.rotation(3))
                  .toRotationMatrix() -
              q.toRotationMatrix())
                     .norm() < 1e-6 &&
             (p.translation - truth.translation).norm() < 1e-6;
    }));
  }
}

TEST(SolveGeneralizedRelativePose6pt, DegenerateSamplesGiveFewOrNoPoses) {
  const RigPairScene scene = MakeRigPairScene(6, 3000, 3);
  const SixLines good = SixLinesOf(scene);
  struct Case {
    std::string name;
    SixLines lines;
  };
  std::vector<Case> cases;
  // One centre for every camera: the scale of t is undetermined.
  SixLines central = good;
  // With all lines of a rig through one point, the constraint fixes the direction of the baseline
  // between the two centres but not its length.
  for (int i = 0; i < 6; ++i) {
    central.origins1[i] = Eigen::Vector3d(0.1, 0.2, 0.3);
    central.origins2[i] = Eigen::Vector3d(0.1, 0.2, 0.3);
  }
  cases.push_back({"central", central});
  SixLines repeated = good;
  // Six copies of one pair give a single equation for the six unknowns of the pose, so infinitely
  // many poses satisfy it. The next case keeps five distinct pairs, which still leaves a
  // one-parameter family.
  for (int i = 1; i < 6; ++i) {
    repeated.origins1[i] = good.origins1[0];
    repeated.directions1[i] = good.directions1[0];
    repeated.origins2[i] = good.origins2[0];
    repeated.directions2[i] = good.directions2[0];
  }
  cases.push_back({"one pair six times", repeated});
  SixLines two_repeated = good;
  two_repeated.origins1[5] = good.origins1[4];
  two_repeated.directions1[5] = good.directions1[4];
  two_repeated.origins2[5] = good.origins2[4];
  two_repeated.directions2[5] = good.directions2[4];
  cases.push_back({"a repeated pair", two_repeated});
  SixLines zero = good;
  // A zero direction makes the constraint of its pair read 0 = 0 for every pose, again leaving
  // five equations.
  zero.directions2[2].setZero();
  cases.push_back({"zero direction", zero});
  SixLines nan = good;
  nan.origins1[1](0) = std::numeric_limits<double>::quiet_NaN();
  cases.push_back({"NaN origin", nan});
  for (const Case& c : cases) {
    std::vector<SolverPose> poses;
    const size_t num = SolveGeneralizedRelativePose6pt(c.lines.origins1, c.lines.directions1,
                                                       c.lines.origins2, c.lines.directions2, &poses);
    EXPECT_EQ(num, poses.size()) << c.name;
    EXPECT_LE(num, 64u) << c.name;
    for (const SolverPose& pose : poses) {
      EXPECT_TRUE(pose.rotation.allFinite() && pose.translation.allFinite()) << c.name;
    }
    // These three inputs must give no pose at all. The cases with repeated pairs may return some,
    // since points of a solution family do satisfy all equations; there only finite values and the
    // bound of 64 are required.
    if (c.name == "central" || c.name == "zero direction" || c.name == "NaN origin") {
      EXPECT_EQ(num, 0u) << c.name;
    }
  }
}

TEST(GR6PEstimator, EstimatesTheTruePose) {
  for (const unsigned seed : {4000u, 4001u, 4002u}) {
    const RigPairScene scene = MakeRigPairScene(6, seed, 2 + seed % 3);
    // Starts with more entries than the 64 a solve can give, so entries left over from before the
    // call would break the size check below.
    std::vector<Rigid3d> models(70);
    GR6PEstimator::Estimate(scene.points1, scene.points2, &models);
    ASSERT_FALSE(models.empty());
    EXPECT_LE(models.size(), 64u);
    bool found = false;
    std::vector<double> residuals;
    for (const Rigid3d& model : models) {
      found = found || (model.rotation.angularDistance(scene.rig2_from_rig1.rotation) < 1e-6 &&
                        (model.translation - scene.rig2_from_rig1.translation).norm() < 1e-6);
      GR6PEstimator::Residuals(scene.points1, scene.points2, model, &residuals);
      // Every returned model has to fit the six pairs, not only the true one. Choosing among them
      // is left to further pairs, as six cannot tell them apart.
      for (const double r : residuals) EXPECT_LT(r, 1e-12) << seed;
    }
    EXPECT_TRUE(found) << seed;
  }
}

// The committed start of the homotopy is exactly what its generator writes.
TEST(SixPointStartSystem, MatchesTheGenerator) {
  const std::string path =
      std::string(SUITE_SOURCE_DIR) + "/sfmkit/estimators/generalized_relative_pose_start.h";
  const std::string committed = testutil::ReadFile(path);
  // Stops here on an empty read, so that a file that could not be loaded is not reported as out of
  // date.
  ASSERT_FALSE(committed.empty()) << path;
  // The texts are compared byte for byte, so any change to the generator, even in number
  // formatting, requires the header to be written again. A failure prints just the message below,
  // not the two long texts.
  EXPECT_TRUE(internal::GenerateSixPointStartHeader() == committed)
      << "generalized_relative_pose_start.h is out of date";
}

}  // namespace
}  // namespace sfmkit
