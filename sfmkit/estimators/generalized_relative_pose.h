// Relative pose of two camera rigs (generalized cameras) with metric scale.
//
// Every observation is a line in its rig's frame: the observing camera's
// centre c and the viewing direction d turned into the rig's orientation,
// with Plücker coordinates (d, m). For the pose x1 = R x2 + t that maps
// second-rig coordinates into the first rig, a pair of lines meets the
// generalized epipolar constraint
//
//   (d1 x R d2) . t + d1 . R (d2 x c2) + (d1 x c1) . R d2 = 0,
//
// linear in t for a given R. Provided here:
//
//   * SolveGeneralizedRelativePose6pt: the minimal solver, all admissible
//     real poses of six line pairs;
//   * GR6PEstimator: the minimal estimator over RigRay samples, scored by the
//     squared Sampson error of each pair's rays;
//   * GRMultiPointEstimator: the estimator from six or more pairs, which
//     minimises the smallest eigenvalue of the 4x4 matrix G(R) = sum a a^T,
//     a = (d1 x R d2, d1 . R (d2 x c2) + (d1 x c1) . R d2), over the Cayley
//     parameters of R, and reads the translation from G's eigenvectors;
//   * the objective of that estimator, evaluated from fifteen summary
//     matrices of the pairs so that its cost does not grow with their number.
//
// The estimators follow the contract of sfmkit/optim/ransac.h. Rotations
// written as Cayley vectors rho give R = ((1 - |rho|^2) I + 2 rho rho^T
// + 2 [rho]x) / (1 + |rho|^2).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "sfmkit/estimators/pose_solvers.h"
#include "sfmkit/estimators/rig_ray.h"
#include "sfmkit/geometry/rigid3.h"

namespace sfmkit {

// Minimal relative pose of two rigs from six line pairs. Line i of the first
// rig runs through origins1[i] along directions1[i], its partner in the
// second rig through origins2[i] along directions2[i] (directions need not
// have unit length; only the first six entries of each list are read, and
// each must hold six). Empties *poses and appends every admissible real
// solution as rig2_from_rig1 (x2 = R x1 + t at metric scale): the six points where the paired lines meet lie in front along
// both lines' directions. At most 64 poses; each is refined by up to five
// Gauss-Newton steps on the six constraints. Returns the number of poses.
//
// The method is a parameter homotopy. The six constraints, multiplied by
// |q|^2, are polynomial in an unnormalised quaternion q (quadratic) and a
// homogeneous translation T = (T0, Tv), t = Tv / T0 (linear); random complex
// charts a^T q = 1 and b^T T = 1 fix both scales, so that no real pose but
// those of a thin set lies far out. The 64 solutions of one fixed set of
// complex lines (generalized_relative_pose_start.h, written by
// generalized_relative_pose_start_main.cc) are followed along the straight
// path of lines to the normalised given ones by a Runge-Kutta predictor and
// Newton corrector, eight paths at a time in lockstep on vectors of floats;
// a path that fails there is followed again in double precision, and a path
// that still fails or ends where another does is followed again alone with
// smaller steps. The endpoints are polished in double precision, the real
// ones refined and checked. Samples
// whose camera centres all coincide (no metric scale) give no pose.
size_t SolveGeneralizedRelativePose6pt(const std::vector<Eigen::Vector3d>& origins1,
                                       const std::vector<Eigen::Vector3d>& directions1,
                                       const std::vector<Eigen::Vector3d>& origins2,
                                       const std::vector<Eigen::Vector3d>& directions2,
                                       std::vector<SolverPose>* poses);

// Minimal estimator: six RigRay pairs give up to 64 candidate poses
// rig2_from_rig1.
class GR6PEstimator {
 public:
  using X_t = RigRay;
  using Y_t = RigRay;
  using M_t = Rigid3d;

  static constexpr size_t kMinNumSamples = 6;

  // Checks that both lists hold six pairs and that the output is not null,
  // empties the output and appends the solver's poses in its order. A sample
  // without admissible pose leaves the list empty.
  static void Estimate(const std::vector<X_t>& points1, const std::vector<Y_t>& points2,
                       std::vector<M_t>* rigs2_from_rigs1);

  // Squared Sampson error of each pair under the pose: with
  // E = EssentialMatrixFromPose(cam2_from_cam1) and the rays x1, x2 as
  // stored, (x2^T E x1)^2 / (a1^2 + a2^2 + b1^2 + b2^2), a = E x1,
  // b = E^T x2. The denominator is not guarded: a pair whose two cameras
  // coincide under the pose gives NaN.
  static void Residuals(const std::vector<X_t>& points1, const std::vector<Y_t>& points2,
                        const M_t& rig2_from_rig1, std::vector<double>* residuals);
};

// Estimator from six or more pairs (the local optimisation of the robust
// rig relative pose): a descent over the Cayley vector from at most five
// starts, then four candidates, one per eigenvector of G, sharing one
// rotation. Draws from the calling thread's generator only for the starts
// after the first.
class GRMultiPointEstimator {
 public:
  using X_t = RigRay;
  using Y_t = RigRay;
  using M_t = Rigid3d;

  // The robust loop runs the local optimisation from eight inliers on;
  // Estimate itself accepts six.
  static constexpr size_t kMinNumSamples = 8;

  // Checks "points1.size() >= 6", "points1.size() == points2.size()" and
  // "rigs2_from_rigs1 != nullptr", empties the output and writes exactly
  // four candidates, or none when G has non-finite entries. The descent runs
  // on the second rig's lines turned by the starting rotation, so that half
  // turns, which have no Cayley vector, are found like any other.
  static void Estimate(const std::vector<X_t>& points1, const std::vector<Y_t>& points2,
                       std::vector<M_t>* rigs2_from_rigs1);
};

// The line of one observation: centre = translation of rig_from_cam,
// d = rotation of rig_from_cam times ray_in_cam, divided by its length when
// that is positive, line = (d, centre x d).
void MakePlueckerLine(const Rigid3d& rig_from_cam, const Eigen::Vector3d& ray_in_cam,
                      Eigen::Vector3d* centre, Eigen::Matrix<double, 6, 1>* line);

// Cayley vector of the rotation that best turns the centred rig-2 directions
// onto the centred rig-1 directions (SVD of their cross-covariance). Checks
// that the lists have equal length.
Eigen::Vector3d EstimateInitialCayley(const std::vector<Eigen::Matrix<double, 6, 1>>& plueckers1,
                                      const std::vector<Eigen::Matrix<double, 6, 1>>& plueckers2);

// Inverse of CayleyToRotationMatrix: C = (R - I)(R + I)^-1, returned as
// (-C12, C02, -C01). Non-finite for a half turn.
Eigen::Vector3d RotationMatrixToCayley(const Eigen::Matrix3d& R);

// The rotation of a Cayley vector (formula above).
Eigen::Matrix3d CayleyToRotationMatrix(const Eigen::Vector3d& cayley);

// The summary matrices, always in the order W_xx, W_yy, W_zz, W_xy, W_yz,
// W_zx, Q1_x, Q1_y, Q1_z, Q2_x, Q2_y, Q2_z, S11, S12, S22. With unit
// directions d1, d2, centres c1, c2 and u[3k + j] = d1_j (d2 x c2)_k,
// v[3k + j] = d2_j (d1 x c1)_k, each is a sum over the pairs of
// W_ab: d1_a d1_b d2 d2^T; Q1_a: d1_a d2 u^T; Q2_a: d1_a d2 v^T;
// S11: -u u^T; S12: -v u^T; S22: -v v^T.
using Matrix3x9d = Eigen::Matrix<double, 3, 9>;
using Matrix9d = Eigen::Matrix<double, 9, 9>;

// G at the rotation of `cayley`: all sixteen entries, symmetric.
Eigen::Matrix4d ComposeGeneralizedEpipolarMatrix(
    const Eigen::Matrix3d& W_xx, const Eigen::Matrix3d& W_yy, const Eigen::Matrix3d& W_zz,
    const Eigen::Matrix3d& W_xy, const Eigen::Matrix3d& W_yz, const Eigen::Matrix3d& W_zx,
    const Matrix3x9d& Q1_x, const Matrix3x9d& Q1_y, const Matrix3x9d& Q1_z,
    const Matrix3x9d& Q2_x, const Matrix3x9d& Q2_y, const Matrix3x9d& Q2_z,
    const Matrix9d& S11, const Matrix9d& S12, const Matrix9d& S22,
    const Eigen::Vector3d& cayley);

// The four eigenvalues of G in closed form (Ferrari's quartic), descending
// when they are distinct. Nothing is clamped: coinciding eigenvalues can give
// NaN, and G = 0 or G = I gives four NaN.
Eigen::Vector4d GeneralizedEpipolarEigenvalues(
    const Eigen::Matrix3d& W_xx, const Eigen::Matrix3d& W_yy, const Eigen::Matrix3d& W_zz,
    const Eigen::Matrix3d& W_xy, const Eigen::Matrix3d& W_yz, const Eigen::Matrix3d& W_zx,
    const Matrix3x9d& Q1_x, const Matrix3x9d& Q1_y, const Matrix3x9d& Q1_z,
    const Matrix3x9d& Q2_x, const Matrix3x9d& Q2_y, const Matrix3x9d& Q2_z,
    const Matrix9d& S11, const Matrix9d& S12, const Matrix9d& S22,
    const Eigen::Vector3d& cayley);

// Step 1: the smallest eigenvalue of G; step 0: the second smallest. Checks
// "step >= 0" and "step <= 1".
double GeneralizedEpipolarCost(
    const Eigen::Matrix3d& W_xx, const Eigen::Matrix3d& W_yy, const Eigen::Matrix3d& W_zz,
    const Eigen::Matrix3d& W_xy, const Eigen::Matrix3d& W_yz, const Eigen::Matrix3d& W_zx,
    const Matrix3x9d& Q1_x, const Matrix3x9d& Q1_y, const Matrix3x9d& Q1_z,
    const Matrix3x9d& Q2_x, const Matrix3x9d& Q2_y, const Matrix3x9d& Q2_z,
    const Matrix9d& S11, const Matrix9d& S12, const Matrix9d& S22,
    const Eigen::Vector3d& cayley, int step);

// Forward differences of the step-1 cost: component j is the cost at cayley
// + 1e-8 e_j minus `current_cost`, not divided by the step (only the
// direction is used).
Eigen::Matrix<double, 1, 3> GeneralizedEpipolarCostGradient(
    const Eigen::Matrix3d& W_xx, const Eigen::Matrix3d& W_yy, const Eigen::Matrix3d& W_zz,
    const Eigen::Matrix3d& W_xy, const Eigen::Matrix3d& W_yz, const Eigen::Matrix3d& W_zx,
    const Matrix3x9d& Q1_x, const Matrix3x9d& Q1_y, const Matrix3x9d& Q1_z,
    const Matrix3x9d& Q2_x, const Matrix3x9d& Q2_y, const Matrix3x9d& Q2_z,
    const Matrix9d& S11, const Matrix9d& S12, const Matrix9d& S22,
    const Eigen::Vector3d& cayley, double current_cost);

namespace internal {

// The fifteen summary matrices in their fixed order.
struct GeneralizedEpipolarSummary {
  Eigen::Matrix3d W_xx, W_yy, W_zz, W_xy, W_yz, W_zx;
  Matrix3x9d Q1_x, Q1_y, Q1_z, Q2_x, Q2_y, Q2_z;
  Matrix9d S11, S12, S22;
};

// Sums the summary of the pairs (unit directions d, centres c).
GeneralizedEpipolarSummary SummarizeGeneralizedEpipolarPairs(
    const std::vector<Eigen::Vector3d>& directions1, const std::vector<Eigen::Vector3d>& centres1,
    const std::vector<Eigen::Vector3d>& directions2, const std::vector<Eigen::Vector3d>& centres2);

// What the descent of GRMultiPointEstimator did, for inspection.
struct CayleyDescentTrace {
  int num_starts = 0;
  double max_step_length = 0;
};

// The multi-start descent of GRMultiPointEstimator from `initial_cayley`;
// returns the Cayley vector of the last start run. When the summary is of
// the second rig's lines turned by `turn`, a start is retried only when the
// whole rotation (the descent's times `turn`) lies near the identity.
Eigen::Vector3d DescendGeneralizedEpipolarCost(
    const GeneralizedEpipolarSummary& summary, const Eigen::Vector3d& initial_cayley,
    CayleyDescentTrace* trace = nullptr,
    const Eigen::Matrix3d& turn = Eigen::Matrix3d::Identity());

// The text of generalized_relative_pose_start.h, the start of the six-point
// solver's homotopy: random complex lines from a fixed seed, one planted
// solution, and every solution that monodromy loops reach from it, sorted.
std::string GenerateSixPointStartHeader();

// SolveGeneralizedRelativePose6pt with its paths tracked either in lockstep,
// several at a time (lockstep true, the solver's way), or one at a time by
// the scalar tracker that also builds the start system (the reference the
// tests compare with).
size_t SolveSixPointTracking(const std::vector<Eigen::Vector3d>& origins1,
                             const std::vector<Eigen::Vector3d>& directions1,
                             const std::vector<Eigen::Vector3d>& origins2,
                             const std::vector<Eigen::Vector3d>& directions2, bool lockstep,
                             std::vector<SolverPose>* poses);

// What the six-point solver's path tracking did on the calling thread since
// the counts were last reset (assign {}), for the benchmark: evaluations of
// the system (each with its Jacobian, factored), paths begun, predictor steps
// tried, steps rejected, and rounds of the lockstep tracker (one evaluation
// of several paths each).
struct SixPointTrackingCounts {
  long evaluations = 0;
  long paths = 0;
  long steps = 0;
  long rejected = 0;
  long rounds = 0;
};
SixPointTrackingCounts& SixPointSolverCounts();

}  // namespace internal

}  // namespace sfmkit
