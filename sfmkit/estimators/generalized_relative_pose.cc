#include "sfmkit/estimators/generalized_relative_pose.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <type_traits>

#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <Eigen/SVD>

#include "sfmkit/estimators/generalized_relative_pose_start.h"
#include "sfmkit/geometry/essential_matrix.h"
#include "sfmkit/math/random.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace {

using internal::GeneralizedEpipolarSummary;

// r_m W r_n^T for rows m, n of R.
double RowFormW(const Eigen::Matrix3d& R, int m, const Eigen::Matrix3d& W, int n) {
  return R.row(m).dot(W * R.row(n).transpose());
}

// r_m Q e for row m of R and a 9-vector e.
double RowFormQ(const Eigen::Matrix3d& R, int m, const Matrix3x9d& Q,
                const Eigen::Matrix<double, 9, 1>& e) {
  return R.row(m).dot(Q * e);
}

// e^T S f.
double BilinearS(const Eigen::Matrix<double, 9, 1>& e, const Matrix9d& S,
                 const Eigen::Matrix<double, 9, 1>& f) {
  return e.dot(S * f);
}

Eigen::Matrix4d ComposeMatrix(const GeneralizedEpipolarSummary& s, const Eigen::Vector3d& cayley) {
  const Eigen::Matrix3d R = CayleyToRotationMatrix(cayley);
  Eigen::Matrix<double, 9, 1> vc, vr;
  for (int k = 0; k < 3; ++k) {
    for (int j = 0; j < 3; ++j) {
      vc(3 * k + j) = R(j, k);
      vr(3 * k + j) = R(k, j);
    }
  }
  Eigen::Matrix4d G;
  G(0, 0) = RowFormW(R, 2, s.W_yy, 2) - 2 * RowFormW(R, 2, s.W_yz, 1) + RowFormW(R, 1, s.W_zz, 1);
  G(0, 1) = RowFormW(R, 2, s.W_yz, 0) - RowFormW(R, 2, s.W_xy, 2) - RowFormW(R, 1, s.W_zz, 0) +
            RowFormW(R, 1, s.W_zx, 2);
  G(0, 2) = RowFormW(R, 2, s.W_xy, 1) - RowFormW(R, 2, s.W_yy, 0) - RowFormW(R, 1, s.W_zx, 1) +
            RowFormW(R, 1, s.W_yz, 0);
  G(1, 1) = RowFormW(R, 0, s.W_zz, 0) - 2 * RowFormW(R, 0, s.W_zx, 2) + RowFormW(R, 2, s.W_xx, 2);
  G(1, 2) = RowFormW(R, 0, s.W_zx, 1) - RowFormW(R, 0, s.W_yz, 0) - RowFormW(R, 2, s.W_xx, 1) +
            RowFormW(R, 0, s.W_xy, 2);
  G(2, 2) = RowFormW(R, 1, s.W_xx, 1) - 2 * RowFormW(R, 0, s.W_xy, 1) + RowFormW(R, 0, s.W_yy, 0);
  G(1, 0) = G(0, 1);
  G(2, 0) = G(0, 2);
  G(2, 1) = G(1, 2);
  G(0, 3) = RowFormQ(R, 2, s.Q1_y, vc) + RowFormQ(R, 2, s.Q2_y, vr) - RowFormQ(R, 1, s.Q1_z, vc) -
            RowFormQ(R, 1, s.Q2_z, vr);
  G(1, 3) = RowFormQ(R, 0, s.Q1_z, vc) + RowFormQ(R, 0, s.Q2_z, vr) - RowFormQ(R, 2, s.Q1_x, vc) -
            RowFormQ(R, 2, s.Q2_x, vr);
  G(2, 3) = RowFormQ(R, 1, s.Q1_x, vc) + RowFormQ(R, 1, s.Q2_x, vr) - RowFormQ(R, 0, s.Q1_y, vc) -
            RowFormQ(R, 0, s.Q2_y, vr);
  G(3, 3) = -BilinearS(vc, s.S11, vc) - BilinearS(vr, s.S22, vr) - 2 * BilinearS(vr, s.S12, vc);
  G(3, 0) = G(0, 3);
  G(3, 1) = G(1, 3);
  G(3, 2) = G(2, 3);
  return G;
}

// Ferrari's closed form on the diagonal and upper triangle of G; nothing is
// clamped.
Eigen::Vector4d EigenvaluesOf(const Eigen::Matrix4d& G) {
  const double g00 = G(0, 0), g01 = G(0, 1), g02 = G(0, 2), g03 = G(0, 3);
  const double g11 = G(1, 1), g12 = G(1, 2), g13 = G(1, 3);
  const double g22 = G(2, 2), g23 = G(2, 3);
  const double g33 = G(3, 3);

  // det(lambda I - G) = lambda^4 + B lambda^3 + C lambda^2 + D lambda + E.
  const double B = -g33 - g22 - g11 - g00;
  const double C = (g00 * g11 - g01 * g01) + (g00 * g22 - g02 * g02) + (g00 * g33 - g03 * g03) +
                   (g11 * g22 - g12 * g12) + (g11 * g33 - g13 * g13) + (g22 * g33 - g23 * g23);
  // Determinant of the symmetric 3x3 submatrix on the rows and columns i, j, k.
  const auto det3 = [](double a, double b, double c, double d, double e, double f) {
    // [[a, b, c], [b, d, e], [c, e, f]]
    return a * (d * f - e * e) - b * (b * f - e * c) + c * (b * e - d * c);
  };
  const double D = -(det3(g00, g01, g02, g11, g12, g22) + det3(g00, g01, g03, g11, g13, g33) +
                     det3(g00, g02, g03, g22, g23, g33) + det3(g11, g12, g13, g22, g23, g33));
  const double E = G.determinant();

  const double B2 = B * B;
  const double alpha = C - 0.375 * B2;
  const double beta = 0.125 * B2 * B - 0.5 * B * C + D;
  const double gamma = E + 0.0625 * B2 * C - 0.01171875 * B2 * B2 - 0.25 * B * D;

  const double p = -alpha * alpha / 12 - gamma;
  const double q = alpha * gamma / 3 - alpha * alpha * alpha / 108 - 0.125 * beta * beta;
  const double h = -p * p * p / 27;
  const double theta2 = std::pow(h, 0.3333333333333333);
  const double theta1 =
      std::sqrt(theta2) * std::cos(0.3333333333333333 * std::acos((-0.5 * q) / std::sqrt(h)));
  const double y = -0.8333333333333334 * alpha - (0.3333333333333333 * p * theta1 - theta2 * theta1) / theta2;

  const double w = std::sqrt(alpha + 2 * y);
  const double s_minus = std::sqrt(-3 * alpha - 2 * y - 2 * beta / w);
  const double s_plus = std::sqrt(-3 * alpha - 2 * y + 2 * beta / w);
  Eigen::Vector4d out;
  out(0) = (0.5 * w - 0.25 * B) + 0.5 * s_minus;
  out(1) = (0.5 * w - 0.25 * B) - 0.5 * s_minus;
  out(2) = (-0.25 * B - 0.5 * w) + 0.5 * s_plus;
  out(3) = (-0.25 * B - 0.5 * w) - 0.5 * s_plus;
  return out;
}

double CostOf(const GeneralizedEpipolarSummary& s, const Eigen::Vector3d& cayley, const int step) {
  THROW_CHECK_GE(step, 0);
  THROW_CHECK_LE(step, 1);
  const Eigen::Vector4d values = EigenvaluesOf(ComposeMatrix(s, cayley));
  return step == 0 ? values(2) : values(3);
}

Eigen::Matrix<double, 1, 3> GradientOf(const GeneralizedEpipolarSummary& s,
                                       const Eigen::Vector3d& cayley, const double current_cost) {
  Eigen::Matrix<double, 1, 3> gradient;
  for (int j = 0; j < 3; ++j) {
    Eigen::Vector3d shifted = cayley;
    shifted(j) += 1e-8;
    gradient(j) = CostOf(s, shifted, 1) - current_cost;
  }
  return gradient;
}

GeneralizedEpipolarSummary Pack(
    const Eigen::Matrix3d& W_xx, const Eigen::Matrix3d& W_yy, const Eigen::Matrix3d& W_zz,
    const Eigen::Matrix3d& W_xy, const Eigen::Matrix3d& W_yz, const Eigen::Matrix3d& W_zx,
    const Matrix3x9d& Q1_x, const Matrix3x9d& Q1_y, const Matrix3x9d& Q1_z,
    const Matrix3x9d& Q2_x, const Matrix3x9d& Q2_y, const Matrix3x9d& Q2_z,
    const Matrix9d& S11, const Matrix9d& S12, const Matrix9d& S22) {
  return {W_xx, W_yy, W_zz, W_xy, W_yz, W_zx, Q1_x, Q1_y, Q1_z, Q2_x, Q2_y, Q2_z, S11, S12, S22};
}

}  // namespace

////////////////////////////////////////////////////////////////////////////////
// Objective
////////////////////////////////////////////////////////////////////////////////

Eigen::Matrix3d CayleyToRotationMatrix(const Eigen::Vector3d& cayley) {
  const double r1 = cayley(0), r2 = cayley(1), r3 = cayley(2);
  const double k = 1 / (1 + r1 * r1 + r2 * r2 + r3 * r3);
  Eigen::Matrix3d R;
  R(0, 0) = (1 + r1 * r1 - r2 * r2 - r3 * r3) * k;
  R(0, 1) = 2 * (r1 * r2 - r3) * k;
  R(0, 2) = 2 * (r1 * r3 + r2) * k;
  R(1, 0) = 2 * (r1 * r2 + r3) * k;
  R(1, 1) = (1 - r1 * r1 + r2 * r2 - r3 * r3) * k;
  R(1, 2) = 2 * (r2 * r3 - r1) * k;
  R(2, 0) = 2 * (r1 * r3 - r2) * k;
  R(2, 1) = 2 * (r2 * r3 + r1) * k;
  R(2, 2) = (1 - r1 * r1 - r2 * r2 + r3 * r3) * k;
  return R;
}

Eigen::Vector3d RotationMatrixToCayley(const Eigen::Matrix3d& R) {
  const Eigen::Matrix3d I = Eigen::Matrix3d::Identity();
  const Eigen::Matrix3d C = (R - I) * (R + I).inverse();
  return Eigen::Vector3d(-C(1, 2), C(0, 2), -C(0, 1));
}

Eigen::Matrix4d ComposeGeneralizedEpipolarMatrix(
    const Eigen::Matrix3d& W_xx, const Eigen::Matrix3d& W_yy, const Eigen::Matrix3d& W_zz,
    const Eigen::Matrix3d& W_xy, const Eigen::Matrix3d& W_yz, const Eigen::Matrix3d& W_zx,
    const Matrix3x9d& Q1_x, const Matrix3x9d& Q1_y, const Matrix3x9d& Q1_z,
    const Matrix3x9d& Q2_x, const Matrix3x9d& Q2_y, const Matrix3x9d& Q2_z,
    const Matrix9d& S11, const Matrix9d& S12, const Matrix9d& S22,
    const Eigen::Vector3d& cayley) {
  return ComposeMatrix(Pack(W_xx, W_yy, W_zz, W_xy, W_yz, W_zx, Q1_x, Q1_y, Q1_z, Q2_x, Q2_y, Q2_z,
                            S11, S12, S22),
                       cayley);
}

Eigen::Vector4d GeneralizedEpipolarEigenvalues(
    const Eigen::Matrix3d& W_xx, const Eigen::Matrix3d& W_yy, const Eigen::Matrix3d& W_zz,
    const Eigen::Matrix3d& W_xy, const Eigen::Matrix3d& W_yz, const Eigen::Matrix3d& W_zx,
    const Matrix3x9d& Q1_x, const Matrix3x9d& Q1_y, const Matrix3x9d& Q1_z,
    const Matrix3x9d& Q2_x, const Matrix3x9d& Q2_y, const Matrix3x9d& Q2_z,
    const Matrix9d& S11, const Matrix9d& S12, const Matrix9d& S22,
    const Eigen::Vector3d& cayley) {
  return EigenvaluesOf(ComposeMatrix(
      Pack(W_xx, W_yy, W_zz, W_xy, W_yz, W_zx, Q1_x, Q1_y, Q1_z, Q2_x, Q2_y, Q2_z, S11, S12, S22),
      cayley));
}

double GeneralizedEpipolarCost(
    const Eigen::Matrix3d& W_xx, const Eigen::Matrix3d& W_yy, const Eigen::Matrix3d& W_zz,
    const Eigen::Matrix3d& W_xy, const Eigen::Matrix3d& W_yz, const Eigen::Matrix3d& W_zx,
    const Matrix3x9d& Q1_x, const Matrix3x9d& Q1_y, const Matrix3x9d& Q1_z,
    const Matrix3x9d& Q2_x, const Matrix3x9d& Q2_y, const Matrix3x9d& Q2_z,
    const Matrix9d& S11, const Matrix9d& S12, const Matrix9d& S22,
    const Eigen::Vector3d& cayley, const int step) {
  return CostOf(
      Pack(W_xx, W_yy, W_zz, W_xy, W_yz, W_zx, Q1_x, Q1_y, Q1_z, Q2_x, Q2_y, Q2_z, S11, S12, S22),
      cayley, step);
}

Eigen::Matrix<double, 1, 3> GeneralizedEpipolarCostGradient(
    const Eigen::Matrix3d& W_xx, const Eigen::Matrix3d& W_yy, const Eigen::Matrix3d& W_zz,
    const Eigen::Matrix3d& W_xy, const Eigen::Matrix3d& W_yz, const Eigen::Matrix3d& W_zx,
    const Matrix3x9d& Q1_x, const Matrix3x9d& Q1_y, const Matrix3x9d& Q1_z,
    const Matrix3x9d& Q2_x, const Matrix3x9d& Q2_y, const Matrix3x9d& Q2_z,
    const Matrix9d& S11, const Matrix9d& S12, const Matrix9d& S22,
    const Eigen::Vector3d& cayley, const double current_cost) {
  return GradientOf(
      Pack(W_xx, W_yy, W_zz, W_xy, W_yz, W_zx, Q1_x, Q1_y, Q1_z, Q2_x, Q2_y, Q2_z, S11, S12, S22),
      cayley, current_cost);
}

////////////////////////////////////////////////////////////////////////////////
// Many-correspondence estimator
////////////////////////////////////////////////////////////////////////////////

namespace internal {

GeneralizedEpipolarSummary SummarizeGeneralizedEpipolarPairs(
    const std::vector<Eigen::Vector3d>& directions1, const std::vector<Eigen::Vector3d>& centres1,
    const std::vector<Eigen::Vector3d>& directions2, const std::vector<Eigen::Vector3d>& centres2) {
  GeneralizedEpipolarSummary s;
  for (Eigen::Matrix3d* W : {&s.W_xx, &s.W_yy, &s.W_zz, &s.W_xy, &s.W_yz, &s.W_zx}) W->setZero();
  for (Matrix3x9d* Q : {&s.Q1_x, &s.Q1_y, &s.Q1_z, &s.Q2_x, &s.Q2_y, &s.Q2_z}) Q->setZero();
  for (Matrix9d* S : {&s.S11, &s.S12, &s.S22}) S->setZero();
  for (size_t i = 0; i < directions1.size(); ++i) {
    const Eigen::Vector3d& d1 = directions1[i];
    const Eigen::Vector3d& d2 = directions2[i];
    const Eigen::Vector3d m2 = d2.cross(centres2[i]);
    const Eigen::Vector3d m1 = d1.cross(centres1[i]);
    Eigen::Matrix<double, 9, 1> u, v;
    for (int k = 0; k < 3; ++k) {
      for (int j = 0; j < 3; ++j) {
        u(3 * k + j) = d1(j) * m2(k);
        v(3 * k + j) = d2(j) * m1(k);
      }
    }
    const Eigen::Matrix3d d2d2 = d2 * d2.transpose();
    s.W_xx += d1(0) * d1(0) * d2d2;
    s.W_yy += d1(1) * d1(1) * d2d2;
    s.W_zz += d1(2) * d1(2) * d2d2;
    s.W_xy += d1(0) * d1(1) * d2d2;
    s.W_yz += d1(1) * d1(2) * d2d2;
    s.W_zx += d1(2) * d1(0) * d2d2;
    const Matrix3x9d d2u = d2 * u.transpose();
    const Matrix3x9d d2v = d2 * v.transpose();
    s.Q1_x += d1(0) * d2u;
    s.Q1_y += d1(1) * d2u;
    s.Q1_z += d1(2) * d2u;
    s.Q2_x += d1(0) * d2v;
    s.Q2_y += d1(1) * d2v;
    s.Q2_z += d1(2) * d2v;
    s.S11 -= u * u.transpose();
    s.S12 -= v * u.transpose();
    s.S22 -= v * v.transpose();
  }
  return s;
}

Eigen::Vector3d DescendGeneralizedEpipolarCost(const GeneralizedEpipolarSummary& summary,
                                               const Eigen::Vector3d& initial_cayley,
                                               CayleyDescentTrace* trace,
                                               const Eigen::Matrix3d& turn) {
  constexpr int kMaxNumStarts = 5;
  constexpr int kMaxNumIterations = 50;
  constexpr double kInitialStepLength = 0.01;
  constexpr double kMaxStepLength = 0.08;
  constexpr double kMinStepLength = 1e-5;

  const auto cost = [&summary](const Eigen::Vector3d& cayley) { return CostOf(summary, cayley, 1); };

  Eigen::Vector3d cayley = initial_cayley;
  for (int start = 1; start <= kMaxNumStarts; ++start) {
    if (trace != nullptr) trace->num_starts = start;
    if (start > 1) {
      const double bound = start <= 3 ? 0.3 : 0.6;
      const double nz = DrawUniformReal(-bound, bound);
      const double ny = DrawUniformReal(-bound, bound);
      const double nx = DrawUniformReal(-bound, bound);
      cayley = initial_cayley + Eigen::Vector3d(nx, ny, nz);
    }
    double e = cost(cayley);
    double step_length = kInitialStepLength;
    for (int iteration = 0; iteration < kMaxNumIterations; ++iteration) {
      const Eigen::Matrix<double, 1, 3> g = GradientOf(summary, cayley, e);
      const Eigen::Vector3d direction =
          g.squaredNorm() > 0 ? Eigen::Vector3d(g.transpose() / g.norm()) : Eigen::Vector3d(g.transpose());
      Eigen::Vector3d trial = cayley - step_length * direction;
      double trial_cost = cost(trial);
      // Grow the step while it improves, up to the largest length.
      while (trial_cost < e) {
        e = trial_cost;
        if (2 * step_length > kMaxStepLength) break;
        step_length *= 2;
        trial = cayley - step_length * direction;
        trial_cost = cost(trial);
      }
      // Shrink it while it is worse; after a growth this returns to the best
      // trial.
      while (trial_cost > e) {
        step_length /= 2;
        trial = cayley - step_length * direction;
        trial_cost = cost(trial);
      }
      if (trace != nullptr) trace->max_step_length = std::max(trace->max_step_length, step_length);
      cayley = trial;
      e = trial_cost;
      if (step_length < kMinStepLength) break;
    }
    // A start that ends near the identity with a large second eigenvalue is
    // retried from a perturbed vector; a NaN comparison accepts it.
    if (start == kMaxNumStarts) break;
    const double norm =
        turn.isIdentity(0)
            ? cayley.norm()
            : RotationMatrixToCayley(CayleyToRotationMatrix(cayley) * turn).norm();
    if (!(norm < 0.01 && CostOf(summary, cayley, 0) > 0.001)) break;
  }
  return cayley;
}

}  // namespace internal

void MakePlueckerLine(const Rigid3d& rig_from_cam, const Eigen::Vector3d& ray_in_cam,
                      Eigen::Vector3d* centre, Eigen::Matrix<double, 6, 1>* line) {
  *centre = rig_from_cam.translation;
  Eigen::Vector3d d = RotateByQuaternion(rig_from_cam.rotation, ray_in_cam);
  if (d.squaredNorm() > 0) d /= d.norm();
  line->head<3>() = d;
  line->tail<3>() = centre->cross(d);
}

namespace {

// The rotation of EstimateInitialCayley, as a matrix (defined for any turn).
Eigen::Matrix3d EstimateInitialRotation(
    const std::vector<Eigen::Matrix<double, 6, 1>>& plueckers1,
    const std::vector<Eigen::Matrix<double, 6, 1>>& plueckers2) {
  const size_t n = plueckers1.size();
  Eigen::Vector3d m1 = Eigen::Vector3d::Zero();
  Eigen::Vector3d m2 = Eigen::Vector3d::Zero();
  for (size_t i = 0; i < n; ++i) {
    m1 += plueckers1[i].head<3>();
    m2 += plueckers2[i].head<3>();
  }
  m1 /= static_cast<double>(n);
  m2 /= static_cast<double>(n);
  Eigen::Matrix3d H = Eigen::Matrix3d::Zero();
  for (size_t i = 0; i < n; ++i) {
    H += (plueckers2[i].head<3>() - m2) * (plueckers1[i].head<3>() - m1).transpose();
  }
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(H, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::Matrix3d V = svd.matrixV();
  Eigen::Matrix3d R = V * svd.matrixU().transpose();
  if (R.determinant() < 0) {
    V.col(2) = -V.col(2);
    R = V * svd.matrixU().transpose();
  }
  return R;
}

}  // namespace

Eigen::Vector3d EstimateInitialCayley(const std::vector<Eigen::Matrix<double, 6, 1>>& plueckers1,
                                      const std::vector<Eigen::Matrix<double, 6, 1>>& plueckers2) {
  THROW_CHECK_EQ(plueckers1.size(), plueckers2.size());
  return RotationMatrixToCayley(EstimateInitialRotation(plueckers1, plueckers2));
}

void GRMultiPointEstimator::Estimate(const std::vector<X_t>& points1,
                                     const std::vector<Y_t>& points2,
                                     std::vector<M_t>* rigs2_from_rigs1) {
  THROW_CHECK_GE(points1.size(), 6);
  THROW_CHECK_EQ(points1.size(), points2.size());
  THROW_CHECK(rigs2_from_rigs1 != nullptr);
  rigs2_from_rigs1->clear();

  const size_t n = points1.size();
  std::vector<Eigen::Vector3d> centres1(n), centres2(n);
  std::vector<Eigen::Matrix<double, 6, 1>> plueckers1(n), plueckers2(n);
  for (size_t i = 0; i < n; ++i) {
    MakePlueckerLine(Inverse(points1[i].cam_from_rig), points1[i].ray_in_cam, &centres1[i],
                     &plueckers1[i]);
    MakePlueckerLine(Inverse(points2[i].cam_from_rig), points2[i].ray_in_cam, &centres2[i],
                     &plueckers2[i]);
  }
  // Cayley vectors grow without bound towards a half turn, where the
  // descent's bounded steps no longer move the rotation and the cost turns
  // flat: the second rig's lines are first turned by the starting rotation
  // R0, so that the descent looks for the remaining rotation R' near the
  // identity, and R = R' R0 (the translation is that of the turned problem).
  const Eigen::Matrix3d R0 = EstimateInitialRotation(plueckers1, plueckers2);
  // Non-finite data give no usable G: no candidate, rather than four
  // non-finite ones.
  if (!R0.allFinite()) return;
  std::vector<Eigen::Vector3d> directions1(n), directions2(n);
  for (size_t i = 0; i < n; ++i) {
    directions1[i] = plueckers1[i].head<3>();
    directions2[i] = R0 * plueckers2[i].head<3>();
    centres2[i] = R0 * centres2[i];
  }
  const GeneralizedEpipolarSummary summary =
      internal::SummarizeGeneralizedEpipolarPairs(directions1, centres1, directions2, centres2);
  const Eigen::Vector3d cayley =
      internal::DescendGeneralizedEpipolarCost(summary, Eigen::Vector3d::Zero(), nullptr, R0);

  const Eigen::Matrix3d R = CayleyToRotationMatrix(cayley) * R0;
  const Eigen::Matrix4d G = ComposeMatrix(summary, cayley);
  if (!G.allFinite()) return;
  const Eigen::EigenSolver<Eigen::Matrix4d> solver(G, true);
  const Eigen::Matrix4cd eigenvectors = solver.eigenvectors();

  const Eigen::Matrix3d Rt = R.transpose();
  const Eigen::Quaterniond rotation(Rt);
  rigs2_from_rigs1->resize(4);
  for (int j = 0; j < 4; ++j) {
    const Eigen::Vector4d v = eigenvectors.col(j).real();
    const Eigen::Vector3d t = v.head<3>() / v(3);
    (*rigs2_from_rigs1)[j] = Rigid3d(rotation, -Rt * t);
  }
}

////////////////////////////////////////////////////////////////////////////////
// Six-point estimator
////////////////////////////////////////////////////////////////////////////////

void GR6PEstimator::Estimate(const std::vector<X_t>& points1, const std::vector<Y_t>& points2,
                             std::vector<M_t>* rigs2_from_rigs1) {
  THROW_CHECK_EQ(points1.size(), 6);
  THROW_CHECK_EQ(points2.size(), 6);
  THROW_CHECK_NOTNULL(rigs2_from_rigs1);
  rigs2_from_rigs1->clear();

  std::vector<Eigen::Vector3d> origins1(6), directions1(6), origins2(6), directions2(6);
  for (size_t i = 0; i < 6; ++i) {
    const Rigid3d rig1_from_cam = Inverse(points1[i].cam_from_rig);
    origins1[i] = rig1_from_cam.translation;
    directions1[i] = RotateByQuaternion(rig1_from_cam.rotation, points1[i].ray_in_cam);
    const Rigid3d rig2_from_cam = Inverse(points2[i].cam_from_rig);
    origins2[i] = rig2_from_cam.translation;
    directions2[i] = RotateByQuaternion(rig2_from_cam.rotation, points2[i].ray_in_cam);
  }

  std::vector<SolverPose> poses;
  SolveGeneralizedRelativePose6pt(origins1, directions1, origins2, directions2, &poses);
  rigs2_from_rigs1->reserve(poses.size());
  for (const SolverPose& pose : poses) rigs2_from_rigs1->push_back(SolverPoseToRigid3d(pose));
}

void GR6PEstimator::Residuals(const std::vector<X_t>& points1, const std::vector<Y_t>& points2,
                              const M_t& rig2_from_rig1, std::vector<double>* residuals) {
  THROW_CHECK_EQ(points1.size(), points2.size());
  residuals->resize(points1.size());
  for (size_t i = 0; i < points1.size(); ++i) {
    const Rigid3d cam2_from_cam1 =
        points2[i].cam_from_rig * rig2_from_rig1 * Inverse(points1[i].cam_from_rig);
    const Eigen::Matrix3d E = EssentialMatrixFromPose(cam2_from_cam1);
    const Eigen::Vector3d& x1 = points1[i].ray_in_cam;
    const Eigen::Vector3d& x2 = points2[i].ray_in_cam;
    const Eigen::Vector3d a = E * x1;
    const Eigen::Vector3d b = E.transpose() * x2;
    const double r = x2.dot(a);
    (*residuals)[i] = r * r / (a(0) * a(0) + a(1) * a(1) + b(0) * b(0) + b(1) * b(1));
  }
}

}  // namespace sfmkit

////////////////////////////////////////////////////////////////////////////////
// Six-point minimal solver
////////////////////////////////////////////////////////////////////////////////
//
// Unknowns z = (q, T): an unnormalised quaternion q = (w, x, y, z) of the
// rotation R of x1 = R x2 + t, with Rq = |q|^2 R quadratic in q, and the
// translation in homogeneous form T = (T0, Tv), t = Tv / T0. Line pair i
// contributes
//
//   f_i = (Tv x d1 + T0 d1 x c1)^T Rq d2 + T0 d1^T Rq (d2 x c2) = 0,
//
// the generalized epipolar constraint times |q|^2 T0. The charts a^T q = 1
// and b^T T = 1, a and b fixed random complex vectors, make the system square
// (eight equations, eight unknowns). Unlike Cayley parameters, which send
// every half turn to infinity, the charts leave only a thin set of real
// poses far out, and paths through large translations stay bounded.
//
// The solver follows the 64 solutions of a fixed generic complex problem to
// the given lines along a straight path (a parameter homotopy); the start
// problem and its solutions were found once by monodromy and are committed.

namespace sfmkit {
namespace internal {
namespace {

using Complex = std::complex<double>;
using Vector3c = Eigen::Matrix<Complex, 3, 1>;
using Vector4c = Eigen::Matrix<Complex, 4, 1>;
using Unknowns = Eigen::Matrix<Complex, 8, 1>;

template <typename Derived1, typename Derived2>
Complex Dot(const Eigen::MatrixBase<Derived1>& a, const Eigen::MatrixBase<Derived2>& b) {
  return a.cwiseProduct(b).sum();
}

struct Charts {
  Vector4c a, b;
};

// Complex 3-vectors as plain values: the tracker evaluates the system some
// ten thousand times a solve, and these inline to straight-line arithmetic.
struct V3 {
  Complex x, y, z;
};

inline V3 operator+(const V3& a, const V3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline V3 operator*(const Complex& k, const V3& a) { return {k * a.x, k * a.y, k * a.z}; }
inline V3 operator*(double k, const V3& a) { return {k * a.x, k * a.y, k * a.z}; }
inline Complex DotV(const V3& a, const V3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
// The cross product without conjugation: the equations stay holomorphic.
inline V3 CrossV(const V3& a, const V3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline V3 ToV3(const Vector3c& v) { return {v(0), v(1), v(2)}; }
// a + s b for a real s.
inline V3 Along(const V3& a, double s, const V3& b) { return a + s * b; }

struct M3 {
  Complex m[3][3];
  M3 Transposed() const {
    return {{{m[0][0], m[1][0], m[2][0]}, {m[0][1], m[1][1], m[2][1]}, {m[0][2], m[1][2], m[2][2]}}};
  }
  V3 operator*(const V3& v) const {
    return {m[0][0] * v.x + m[0][1] * v.y + m[0][2] * v.z, m[1][0] * v.x + m[1][1] * v.y + m[1][2] * v.z,
            m[2][0] * v.x + m[2][1] * v.y + m[2][2] * v.z};
  }
};

// Rq(q) = |q|^2 R(q), quadratic in q = (w, x, y, z).
M3 UnnormalizedRotationM3(const Complex q[4]) {
  const Complex w = q[0], x = q[1], y = q[2], z = q[3];
  const Complex ww = w * w, xx = x * x, yy = y * y, zz = z * z;
  const Complex xy = x * y, xz = x * z, yz = y * z, wx = w * x, wy = w * y, wz = w * z;
  return {{{ww + xx - yy - zz, 2.0 * (xy - wz), 2.0 * (xz + wy)},
           {2.0 * (xy + wz), ww - xx + yy - zz, 2.0 * (yz - wx)},
           {2.0 * (xz - wy), 2.0 * (yz + wx), ww - xx - yy + zz}}};
}

// The unknowns with the charts eliminated. A chart c^T v = 1 on four
// coordinates is solved for its largest coefficient's coordinate, so the
// three others are free: the system becomes six equations in six unknowns
// y = (q without q[p], T without T[r]).
struct ReducedChart {
  int pivot = 0;
  int free[3] = {1, 2, 3};
  Complex inverse_pivot;  // 1 / c[pivot]
  Complex ratio[3];       // c[free[j]] / c[pivot]

  explicit ReducedChart(const Vector4c& c) {
    c.cwiseAbs2().maxCoeff(&pivot);
    for (int k = 0, j = 0; k < 4; ++k) {
      if (k != pivot) free[j++] = k;
    }
    inverse_pivot = 1.0 / c(pivot);
    for (int j = 0; j < 3; ++j) ratio[j] = c(free[j]) * inverse_pivot;
  }
  void Lift(const Complex y[3], Complex v[4]) const {
    Complex dependent = inverse_pivot;
    for (int j = 0; j < 3; ++j) {
      v[free[j]] = y[j];
      dependent -= ratio[j] * y[j];
    }
    v[pivot] = dependent;
  }
  // d/dy_j of a function of v, from its gradient in v.
  Complex Reduce(const Complex gradient[4], int j) const {
    return gradient[free[j]] - ratio[j] * gradient[pivot];
  }
};

using Reduced = Eigen::Matrix<Complex, 6, 1>;

// LU factors of a 6 x 6 complex matrix with partial pivoting on the squared
// magnitude; one factorisation serves the Newton step and the tangent.
class Lu6 {
 public:
  // False when a pivot is zero or not finite.
  bool Factor() {
    for (int k = 0; k < 6; ++k) {
      int pivot = k;
      double largest = std::norm(a_[k][k]);
      for (int r = k + 1; r < 6; ++r) {
        const double magnitude = std::norm(a_[r][k]);
        if (magnitude > largest) {
          largest = magnitude;
          pivot = r;
        }
      }
      if (!(largest > 0) || !std::isfinite(largest)) return false;
      perm_[k] = pivot;
      if (pivot != k) {
        for (int c = 0; c < 6; ++c) std::swap(a_[k][c], a_[pivot][c]);
      }
      const Complex inverse = 1.0 / a_[k][k];
      a_[k][k] = inverse;
      for (int r = k + 1; r < 6; ++r) {
        const Complex factor = a_[r][k] * inverse;
        a_[r][k] = factor;
        for (int c = k + 1; c < 6; ++c) a_[r][c] -= factor * a_[k][c];
      }
    }
    return true;
  }
  Reduced Solve(Reduced b) const {
    // The row interchanges in order, then the unit lower triangle.
    for (int k = 0; k < 6; ++k) {
      if (perm_[k] != k) std::swap(b(k), b(perm_[k]));
    }
    for (int k = 0; k < 6; ++k) {
      for (int r = k + 1; r < 6; ++r) b(r) -= a_[r][k] * b(k);
    }
    for (int k = 5; k >= 0; --k) {
      Complex sum = b(k);
      for (int c = k + 1; c < 6; ++c) sum -= a_[k][c] * b(c);
      b(k) = sum * a_[k][k];
    }
    return b;
  }
  Complex& operator()(int r, int c) { return a_[r][c]; }

 private:
  Complex a_[6][6];
  int perm_[6];
};

}  // namespace

// The equation of one line pair at a point of the path,
//   f = (Tv x d1 + T0 m1)^T Rq d2 + T0 d1^T Rq m2,
// in any complex arithmetic C with 3-vectors V and 3x3 matrices M (one path
// in std::complex, or several paths at once in lanes).
template <typename C, typename V, typename M>
struct PairEquation {
  V u, v, Rm2;
  C d1_Rm2, value;

  // Inlined everywhere: the lockstep evaluation is compiled for several
  // instruction sets, and a call would fall back to the baseline one.
  __attribute__((always_inline)) PairEquation(const V& d1, const V& d2, const V& m1, const V& m2, const M& R,
                                              const C& T0, const V& Tv)
      : u(CrossV(Tv, d1) + T0 * m1), v(R * d2), Rm2(R * m2), d1_Rm2(DotV(d1, Rm2)),
        value(DotV(u, v) + T0 * d1_Rm2) {}

  // The gradients in q and in T = (T0, Tv).
  __attribute__((always_inline)) void Gradient(const V& d1, const V& d2, const V& m1, const V& m2, const C q[4],
                                               const C& T0, C grad_q[4], C grad_T[4]) const {
    // f = sum Rq(j, l) B(j, l) = q^T K q with B = u d2^T + T0 d1 m2^T,
    // so df/dq = 2 K q.
    const V T0d1 = T0 * d1;
    const C ua[3] = {u.x, u.y, u.z}, da[3] = {d2.x, d2.y, d2.z};
    const C ta[3] = {T0d1.x, T0d1.y, T0d1.z}, ma[3] = {m2.x, m2.y, m2.z};
    C B[3][3];
    for (int j = 0; j < 3; ++j) {
      for (int l = 0; l < 3; ++l) B[j][l] = ua[j] * da[l] + ta[j] * ma[l];
    }
    const C k00 = B[0][0] + B[1][1] + B[2][2], k11 = B[0][0] - B[1][1] - B[2][2];
    const C k22 = -B[0][0] + B[1][1] - B[2][2], k33 = -B[0][0] - B[1][1] + B[2][2];
    const C k12 = B[0][1] + B[1][0], k13 = B[0][2] + B[2][0], k23 = B[1][2] + B[2][1];
    const C k03 = B[1][0] - B[0][1], k02 = B[0][2] - B[2][0], k01 = B[2][1] - B[1][2];
    grad_q[0] = 2.0 * (k00 * q[0] + k01 * q[1] + k02 * q[2] + k03 * q[3]);
    grad_q[1] = 2.0 * (k01 * q[0] + k11 * q[1] + k12 * q[2] + k13 * q[3]);
    grad_q[2] = 2.0 * (k02 * q[0] + k12 * q[1] + k22 * q[2] + k23 * q[3]);
    grad_q[3] = 2.0 * (k03 * q[0] + k13 * q[1] + k23 * q[2] + k33 * q[3]);
    const V d1v = CrossV(d1, v);
    grad_T[0] = DotV(m1, v) + d1_Rm2;
    grad_T[1] = d1v.x;
    grad_T[2] = d1v.y;
    grad_T[3] = d1v.z;
  }

  // df/ds from the derivatives dd1, dd2, dm1, dm2 of the lines along the path.
  __attribute__((always_inline)) C PathDerivative(const V& d1, const V& dd1, const V& dd2, const V& dm1,
                                                  const V& dm2, const M& R, const C& T0, const V& Tv) const {
    const V du = CrossV(Tv, dd1) + T0 * dm1;
    return DotV(du, v) + DotV(u, R * dd2) + T0 * (DotV(dd1, Rm2) + DotV(d1, R * dm2));
  }
};

// The counts of SixPointSolverCounts.
thread_local SixPointTrackingCounts g_counts;
// One parameter point of the homotopy: six line pairs.
struct SixPointLines {
  Vector3c d1[6], c1[6], d2[6], c2[6];
};

namespace {

// The system along the straight path from the lines `from` (s = 0) to `to`
// (s = 1). Pair i contributes
//   f_i = (Tv x d1 + T0 m1)^T Rq d2 + T0 d1^T Rq m2,  m = d x c,
// with the directions linear in s and the moments m quadratic in s, kept as
// coefficients so that a point of the path costs a few multiplications.
class PathSystem {
 public:
  PathSystem(const SixPointLines& from, const SixPointLines& to, const Charts& charts)
      : q_chart_(charts.a), t_chart_(charts.b) {
    for (int i = 0; i < 6; ++i) {
      const V3 d1 = ToV3(from.d1[i]), c1 = ToV3(from.c1[i]), d2 = ToV3(from.d2[i]), c2 = ToV3(from.c2[i]);
      const V3 dd1 = ToV3(to.d1[i] - from.d1[i]), dc1 = ToV3(to.c1[i] - from.c1[i]);
      const V3 dd2 = ToV3(to.d2[i] - from.d2[i]), dc2 = ToV3(to.c2[i] - from.c2[i]);
      pair_[i] = {d1, dd1, d2, dd2,
                  {CrossV(d1, c1), CrossV(dd1, c1) + CrossV(d1, dc1), CrossV(dd1, dc1)},
                  {CrossV(d2, c2), CrossV(dd2, c2) + CrossV(d2, dc2), CrossV(dd2, dc2)}};
    }
  }

  Reduced Reduce(const Unknowns& z) const {
    Reduced y;
    for (int j = 0; j < 3; ++j) {
      y(j) = z(q_chart_.free[j]);
      y(3 + j) = z(4 + t_chart_.free[j]);
    }
    return y;
  }
  Unknowns Lift(const Reduced& y) const {
    Complex q[4], T[4];
    q_chart_.Lift(y.data(), q);
    t_chart_.Lift(y.data() + 3, T);
    Unknowns z;
    z << q[0], q[1], q[2], q[3], T[0], T[1], T[2], T[3];
    return z;
  }

  // The six equations at (y, s); with `lu` their Jacobian in y, factored,
  // and with `Hs` their derivative along the path. False when the
  // Jacobian is singular.
  bool Evaluate(const Reduced& y, double s, Reduced* H, Lu6* lu, Reduced* Hs) const {
    ++g_counts.evaluations;
    Complex q[4], T[4];
    q_chart_.Lift(y.data(), q);
    t_chart_.Lift(y.data() + 3, T);
    const M3 R = UnnormalizedRotationM3(q);
    const Complex T0 = T[0];
    const V3 Tv{T[1], T[2], T[3]};
    for (int i = 0; i < 6; ++i) {
      const Pair& p = pair_[i];
      const V3 d1 = Along(p.d1, s, p.dd1);
      const V3 d2 = Along(p.d2, s, p.dd2);
      const V3 m1 = p.m1[0] + s * (p.m1[1] + s * p.m1[2]);
      const V3 m2 = p.m2[0] + s * (p.m2[1] + s * p.m2[2]);
      const PairEquation<Complex, V3, M3> f(d1, d2, m1, m2, R, T0, Tv);
      (*H)(i) = f.value;
      if (lu != nullptr) {
        Complex grad_q[4], grad_T[4];
        f.Gradient(d1, d2, m1, m2, q, T0, grad_q, grad_T);
        for (int j = 0; j < 3; ++j) {
          (*lu)(i, j) = q_chart_.Reduce(grad_q, j);
          (*lu)(i, 3 + j) = t_chart_.Reduce(grad_T, j);
        }
      }
      if (Hs != nullptr) {
        const V3 dm1 = p.m1[1] + (2 * s) * p.m1[2];
        const V3 dm2 = p.m2[1] + (2 * s) * p.m2[2];
        (*Hs)(i) = f.PathDerivative(d1, p.dd1, p.dd2, dm1, dm2, R, T0, Tv);
      }
    }
    return lu == nullptr || lu->Factor();
  }

  struct Pair {
    V3 d1, dd1, d2, dd2;
    V3 m1[3], m2[3];  // coefficients of s^0, s^1, s^2
  };
  const Pair& pair(int i) const { return pair_[i]; }
  const ReducedChart& q_chart() const { return q_chart_; }
  const ReducedChart& t_chart() const { return t_chart_; }

 private:
  Pair pair_[6];
  ReducedChart q_chart_, t_chart_;
};

// Newton's method at s; true when it converges quickly from the start (a
// sign that it stayed on the same solution path). `first_step` receives
// the first step's length relative to 1 + |y| (the predictor's error) and
// `tangent` the path's tangent at the solution, from the last
// factorisation.
bool Correct(const PathSystem& system, double s, Reduced* y, int max_iterations, double first_step_tolerance,
             double tolerance, double* first_step, Reduced* tangent) {
  double previous = 0;
  for (int iteration = 0; iteration < max_iterations; ++iteration) {
    Reduced H, Hs;
    Lu6 lu;
    if (!system.Evaluate(*y, s, &H, &lu, &Hs)) return false;
    const Reduced dy = lu.Solve(H);
    const double step = dy.norm();
    if (!std::isfinite(step)) return false;
    *y -= dy;
    const double scale = 1 + y->norm();
    if (iteration == 0) {
      *first_step = step / scale;
      if (step > first_step_tolerance * scale) return false;
    }
    if (iteration > 0 && step > 0.1 * previous && step > 1e-13 * scale) return false;
    if (step < tolerance * scale) {
      // The tangent at the point before the last, tiny, step.
      *tangent = -lu.Solve(Hs);
      return tangent->allFinite();
    }
    previous = step;
  }
  return false;
}

// Newton's method at fixed lines, a few steps; returns the length of the
// last step relative to the solution's size.
double Polish(const SixPointLines& p, const Charts& charts, Unknowns* z) {
  const PathSystem system(p, p, charts);
  Reduced y = system.Reduce(*z);
  double relative_step = std::numeric_limits<double>::infinity();
  for (int iteration = 0; iteration < 6; ++iteration) {
    Reduced H;
    Lu6 lu;
    if (!system.Evaluate(y, 0, &H, &lu, nullptr)) return std::numeric_limits<double>::infinity();
    const Reduced dy = lu.Solve(H);
    if (!dy.allFinite()) return std::numeric_limits<double>::infinity();
    y -= dy;
    relative_step = dy.norm() / (1 + y.norm());
    if (relative_step < 1e-15) break;
  }
  *z = system.Lift(y);
  return relative_step;
}

// Step control of the tracker. Step lengths are in the path parameter s.
// After an accepted step the next length aims the predictor's error (the
// first correction, which grows as the fifth power of the step) at
// kPredictorTolerance, at most kMaxStep; a rejected step halves. The
// corrector accepts a prediction whose first Newton step is at most
// kFirstCorrectionTolerance (relative to 1 + |y|), that then contracts
// quickly, and that ends within kCorrectorTolerance in
// kMaxCorrectorIterations.
struct TrackerSettings {
  double kInitialStep;
  double kMaxStep;
  double kPredictorTolerance;
  double kFirstCorrectionTolerance;
  double kCorrectorTolerance;
  int kMaxCorrectorIterations;
};

// Fast settings for every path, and careful ones for a path that failed or
// ended where another did (it may have jumped).
constexpr TrackerSettings kFastTracking{0.1, 1.0, 1e-3, 0.1, 1e-6, 3};
constexpr TrackerSettings kCarefulTracking{0.01, 0.05, 1e-5, 1e-3, 1e-9, 4};
// The solver's own tracking: the fast settings, but a point is accepted once
// a Newton step falls below 1e-4. Newton's method converges quadratically
// there, so the point left is far closer than that; the next step's
// corrector and the final polish take it the rest of the way.
constexpr TrackerSettings kLockstepTracking{0.1, 1.0, 1e-3, 0.1, 1e-4, 3};

// Follows one solution from the lines `from` (s = 0) to `to` (s = 1) with a
// fourth-order Runge-Kutta predictor and a Newton corrector under adaptive
// step control. False when the path fails or diverges.
bool TrackPath(const SixPointLines& from, const SixPointLines& to, const Charts& chart, Unknowns* z,
               const TrackerSettings& settings = kFastTracking) {
  const auto [kInitialStep, kMaxStep, kPredictorTolerance, kFirstCorrectionTolerance, kCorrectorTolerance,
              kMaxCorrectorIterations] = settings;
  constexpr double kMinStep = 1e-9;
  constexpr double kDivergence = 1e8;
  constexpr int kMaxSteps = 20000;
  const PathSystem system(from, to, chart);
  const auto tangent = [&](const Reduced& at, double s, Reduced* dy) {
    Reduced H, Hs;
    Lu6 lu;
    if (!system.Evaluate(at, s, &H, &lu, &Hs)) return false;
    *dy = -lu.Solve(Hs);
    return dy->allFinite();
  };
  Reduced y = system.Reduce(*z);
  Reduced k1;
  if (!tangent(y, 0, &k1)) return false;
  double s = 0;
  double h = kInitialStep;
  ++g_counts.paths;
  for (int num_steps = 0; s < 1; ++num_steps) {
    ++g_counts.steps;
    if (num_steps > kMaxSteps) return false;
    h = std::min(h, 1 - s);
    Reduced k2, k3, k4;
    bool ok = tangent(y + 0.5 * h * k1, s + 0.5 * h, &k2) && tangent(y + 0.5 * h * k2, s + 0.5 * h, &k3) &&
              tangent(y + h * k3, s + h, &k4);
    Reduced predicted = y + (h / 6) * (k1 + 2.0 * k2 + 2.0 * k3 + k4);
    const double s_next = (1 - s - h) < 1e-15 ? 1.0 : s + h;
    double error = 0;
    Reduced k1_next;
    ok = ok && Correct(system, s_next, &predicted, kMaxCorrectorIterations, kFirstCorrectionTolerance,
                       kCorrectorTolerance, &error, &k1_next);
    if (ok) {
      y = predicted;
      s = s_next;
      k1 = k1_next;
      const double factor = error > 0 ? 0.9 * std::pow(kPredictorTolerance / error, 0.2) : 4.0;
      h = std::min(h * std::clamp(factor, 0.5, 4.0), kMaxStep);
      if (y.norm() > kDivergence) return false;
    } else {
      ++g_counts.rejected;
      h /= 2;
      if (h < kMinStep) return false;
    }
  }
  *z = system.Lift(y);
  return z->allFinite();
}


// Several paths in lockstep. One evaluation serves a register's worth of
// paths at once: every lane holds its own point (y, s), and the arithmetic
// runs on vectors of one AVX2 register, the real and imaginary parts apart:
// four doubles, or eight floats (the evaluation is also built for processors
// without AVX2). Each lane runs the tracker of TrackPath as a small state
// machine (start tangent, the three further Runge-Kutta stages, the Newton
// corrections) that needs exactly one evaluation per round, and takes the
// next path as soon as its own ends, so that lanes rarely idle. The points,
// tangents and step control stay in double precision whatever the
// arithmetic of the evaluation.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

// The lanes of one register of the arithmetic type F (double or float).
template <typename F>
struct Lanes {
  static constexpr int kCount = 32 / sizeof(F);
  typedef F Vector __attribute__((vector_size(32)));
};
constexpr int kLanes = Lanes<double>::kCount;

template <typename F>
struct LC {
  typename Lanes<F>::Vector re, im;
};
// A complex constant shared by all lanes.
template <typename F>
struct SC {
  F re, im;
};

template <typename F>
inline __attribute__((always_inline)) LC<F> operator+(const LC<F>& a, const LC<F>& b) {
  return {a.re + b.re, a.im + b.im};
}
template <typename F>
inline __attribute__((always_inline)) LC<F> operator-(const LC<F>& a, const LC<F>& b) {
  return {a.re - b.re, a.im - b.im};
}
template <typename F>
inline __attribute__((always_inline)) LC<F> operator*(const LC<F>& a, const LC<F>& b) {
  return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
template <typename F>
inline __attribute__((always_inline)) LC<F> operator*(const SC<F>& a, const LC<F>& b) {
  return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
template <typename F>
inline __attribute__((always_inline)) LC<F> operator*(std::type_identity_t<F> k, const LC<F>& a) {
  return {k * a.re, k * a.im};
}
template <typename F>
inline __attribute__((always_inline)) LC<F> operator-(const LC<F>& a) {
  return {-a.re, -a.im};
}
template <typename F>
inline __attribute__((always_inline)) LC<F> operator*(const typename Lanes<F>::Vector& k, const LC<F>& a) {
  return {k * a.re, k * a.im};
}
// c + s d for constants c, d and a real s per lane.
template <typename F>
inline __attribute__((always_inline)) LC<F> Affine(const SC<F>& c, const typename Lanes<F>::Vector& s,
                                                   const SC<F>& d) {
  return {c.re + s * d.re, c.im + s * d.im};
}
template <typename F>
inline __attribute__((always_inline)) LC<F> Broadcast(const SC<F>& c) {
  using Lane = typename Lanes<F>::Vector;
  return {Lane{} + c.re, Lane{} + c.im};
}

template <typename F>
struct LV3 {
  LC<F> x, y, z;
};
template <typename F>
inline __attribute__((always_inline)) LV3<F> operator+(const LV3<F>& a, const LV3<F>& b) {
  return {a.x + b.x, a.y + b.y, a.z + b.z};
}
template <typename F>
inline __attribute__((always_inline)) LV3<F> operator*(const LC<F>& k, const LV3<F>& a) {
  return {k * a.x, k * a.y, k * a.z};
}
template <typename F>
inline __attribute__((always_inline)) LC<F> DotV(const LV3<F>& a, const LV3<F>& b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
template <typename F>
inline __attribute__((always_inline)) LV3<F> CrossV(const LV3<F>& a, const LV3<F>& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// The path's coefficients in the arithmetic of the lanes.
template <typename F>
struct LanePair {
  SC<F> d1[3], dd1[3], d2[3], dd2[3];
  SC<F> m1[3][3], m2[3][3];  // [power of s][component]
};
template <typename F>
struct LaneChart {
  int pivot;
  int free[3];
  SC<F> inverse_pivot;
  SC<F> ratio[3];
};
template <typename F>
struct LanePath {
  LanePair<F> pair[6];
  LaneChart<F> q_chart, t_chart;
};

template <typename F>
SC<F> ToSC(const Complex& c) {
  return {static_cast<F>(c.real()), static_cast<F>(c.imag())};
}

template <typename F>
LanePath<F> MakeLanePath(const PathSystem& system) {
  LanePath<F> path;
  const auto put = [](const V3& v, SC<F> out[3]) {
    out[0] = ToSC<F>(v.x);
    out[1] = ToSC<F>(v.y);
    out[2] = ToSC<F>(v.z);
  };
  for (int i = 0; i < 6; ++i) {
    const PathSystem::Pair& p = system.pair(i);
    LanePair<F>& l = path.pair[i];
    put(p.d1, l.d1);
    put(p.dd1, l.dd1);
    put(p.d2, l.d2);
    put(p.dd2, l.dd2);
    for (int k = 0; k < 3; ++k) {
      put(p.m1[k], l.m1[k]);
      put(p.m2[k], l.m2[k]);
    }
  }
  const auto chart = [](const ReducedChart& c) {
    LaneChart<F> l;
    l.pivot = c.pivot;
    for (int j = 0; j < 3; ++j) {
      l.free[j] = c.free[j];
      l.ratio[j] = ToSC<F>(c.ratio[j]);
    }
    l.inverse_pivot = ToSC<F>(c.inverse_pivot);
    return l;
  };
  path.q_chart = chart(system.q_chart());
  path.t_chart = chart(system.t_chart());
  return path;
}

// Points and results of one round, lane by lane, in the arithmetic F.
template <typename F>
struct LaneInput {
  F y[6][2][Lanes<F>::kCount];  // [unknown][real, imaginary][lane]
  F s[Lanes<F>::kCount];
};
template <typename F>
struct LaneOutput {
  F newton[6][2][Lanes<F>::kCount];   // J^-1 H
  F tangent[6][2][Lanes<F>::kCount];  // -J^-1 Hs
  bool ok[Lanes<F>::kCount];          // the Jacobian's pivots are non-zero and finite
};

template <typename F>
inline __attribute__((always_inline)) void LiftLanes(const LaneChart<F>& c, const LC<F> y[3], LC<F> v[4]) {
  LC<F> dependent = Broadcast(c.inverse_pivot);
  for (int j = 0; j < 3; ++j) {
    v[c.free[j]] = y[j];
    dependent = dependent - c.ratio[j] * y[j];
  }
  v[c.pivot] = dependent;
}

template <typename F>
inline __attribute__((always_inline)) LV3<F> AlongLanes(const SC<F> c[3], const typename Lanes<F>::Vector& s,
                                                        const SC<F> d[3]) {
  return {Affine(c[0], s, d[0]), Affine(c[1], s, d[1]), Affine(c[2], s, d[2])};
}
template <typename F>
inline __attribute__((always_inline)) LV3<F> QuadraticLanes(const SC<F> m[3][3], const typename Lanes<F>::Vector& s) {
  LV3<F> out;
  LC<F>* parts[3] = {&out.x, &out.y, &out.z};
  for (int k = 0; k < 3; ++k) {
    *parts[k] = {m[0][k].re + s * (m[1][k].re + s * m[2][k].re), m[0][k].im + s * (m[1][k].im + s * m[2][k].im)};
  }
  return out;
}
template <typename F>
inline __attribute__((always_inline)) LV3<F> SlopeLanes(const SC<F> m[3][3], const typename Lanes<F>::Vector& s) {
  const typename Lanes<F>::Vector s2 = 2 * s;
  LV3<F> out;
  LC<F>* parts[3] = {&out.x, &out.y, &out.z};
  for (int k = 0; k < 3; ++k) *parts[k] = {m[1][k].re + s2 * m[2][k].re, m[1][k].im + s2 * m[2][k].im};
  return out;
}
template <typename F>
inline __attribute__((always_inline)) LV3<F> ConstLanes(const SC<F> c[3]) {
  return {Broadcast(c[0]), Broadcast(c[1]), Broadcast(c[2])};
}
template <typename F>
struct LM3 {
  LC<F> m[3][3];
  __attribute__((always_inline)) LV3<F> operator*(const LV3<F>& v) const {
    return {m[0][0] * v.x + m[0][1] * v.y + m[0][2] * v.z, m[1][0] * v.x + m[1][1] * v.y + m[1][2] * v.z,
            m[2][0] * v.x + m[2][1] * v.y + m[2][2] * v.z};
  }
};

// The system, its Jacobian and path derivative at every lane's point, as in
// PathSystem::Evaluate, then the LU factors of the Jacobian with partial
// pivoting (lane by lane, by selects) and the Newton step and tangent, all in
// the arithmetic F.
template <typename F>
inline __attribute__((always_inline)) void EvaluateLanesIn(const LanePath<F>& path,
                                                           const LaneInput<F>& in, LaneOutput<F>* out) {
  using Lane = typename Lanes<F>::Vector;
  constexpr int kCount = Lanes<F>::kCount;
  // Whole registers in and out.
  LC<F> y[6];
  for (int k = 0; k < 6; ++k) {
    std::memcpy(&y[k].re, in.y[k][0], sizeof(Lane));
    std::memcpy(&y[k].im, in.y[k][1], sizeof(Lane));
  }
  Lane s;
  std::memcpy(&s, in.s, sizeof(Lane));
  LC<F> q[4], T[4];
  LiftLanes(path.q_chart, y, q);
  LiftLanes(path.t_chart, y + 3, T);
  LM3<F> R;
  {
    const LC<F> ww = q[0] * q[0], xx = q[1] * q[1], yy = q[2] * q[2], zz = q[3] * q[3];
    const LC<F> xy = q[1] * q[2], xz = q[1] * q[3], yz = q[2] * q[3];
    const LC<F> wx = q[0] * q[1], wy = q[0] * q[2], wz = q[0] * q[3];
    R = {{{ww + xx - yy - zz, 2 * (xy - wz), 2 * (xz + wy)},
          {2 * (xy + wz), ww - xx + yy - zz, 2 * (yz - wx)},
          {2 * (xz - wy), 2 * (yz + wx), ww - xx - yy + zz}}};
  }
  const LC<F> T0 = T[0];
  const LV3<F> Tv{T[1], T[2], T[3]};
  LC<F> A[6][6], H[6], Hs[6];
  for (int i = 0; i < 6; ++i) {
    const LanePair<F>& p = path.pair[i];
    const LV3<F> d1 = AlongLanes(p.d1, s, p.dd1);
    const LV3<F> d2 = AlongLanes(p.d2, s, p.dd2);
    const LV3<F> m1 = QuadraticLanes(p.m1, s);
    const LV3<F> m2 = QuadraticLanes(p.m2, s);
    const PairEquation<LC<F>, LV3<F>, LM3<F>> f(d1, d2, m1, m2, R, T0, Tv);
    H[i] = f.value;
    LC<F> grad_q[4], grad_T[4];
    f.Gradient(d1, d2, m1, m2, q, T0, grad_q, grad_T);
    for (int j = 0; j < 3; ++j) {
      A[i][j] = grad_q[path.q_chart.free[j]] - path.q_chart.ratio[j] * grad_q[path.q_chart.pivot];
      A[i][3 + j] = grad_T[path.t_chart.free[j]] - path.t_chart.ratio[j] * grad_T[path.t_chart.pivot];
    }
    Hs[i] = f.PathDerivative(d1, ConstLanes(p.dd1), ConstLanes(p.dd2), SlopeLanes(p.m1, s), SlopeLanes(p.m2, s),
                             R, T0, Tv);
  }

  // LU with row interchanges chosen lane by lane: rows k and r swap in the
  // lanes whose pivot is r, and the right-hand sides swap with them.
  using Mask = decltype(Lane{} < Lane{});
  Mask ok = Lane{} == Lane{};
  for (int k = 0; k < 6; ++k) {
    Lane largest = A[k][k].re * A[k][k].re + A[k][k].im * A[k][k].im;
    Lane pivot = Lane{} + static_cast<F>(k);
    for (int r = k + 1; r < 6; ++r) {
      const Lane magnitude = A[r][k].re * A[r][k].re + A[r][k].im * A[r][k].im;
      const Mask larger = magnitude > largest;
      largest = larger ? magnitude : largest;
      pivot = larger ? Lane{} + static_cast<F>(r) : pivot;
    }
    // False for zero, infinite and NaN pivots.
    ok = ok & (largest > 0) & (largest < std::numeric_limits<F>::infinity());
    for (int r = k + 1; r < 6; ++r) {
      const Mask swap = pivot == static_cast<F>(r);
      const auto select = [&swap](LC<F>& a, LC<F>& b) {
        const LC<F> ta = a;
        a.re = swap ? b.re : a.re;
        a.im = swap ? b.im : a.im;
        b.re = swap ? ta.re : b.re;
        b.im = swap ? ta.im : b.im;
      };
      for (int c = k; c < 6; ++c) select(A[k][c], A[r][c]);
      select(H[k], H[r]);
      select(Hs[k], Hs[r]);
    }
    const Lane inverse_norm = 1 / (A[k][k].re * A[k][k].re + A[k][k].im * A[k][k].im);
    const LC<F> inverse{A[k][k].re * inverse_norm, -A[k][k].im * inverse_norm};
    A[k][k] = inverse;
    for (int r = k + 1; r < 6; ++r) {
      const LC<F> factor = A[r][k] * inverse;
      for (int c = k + 1; c < 6; ++c) A[r][c] = A[r][c] - factor * A[k][c];
      H[r] = H[r] - factor * H[k];
      Hs[r] = Hs[r] - factor * Hs[k];
    }
  }
  for (int k = 5; k >= 0; --k) {
    LC<F> h = H[k], hs = Hs[k];
    for (int c = k + 1; c < 6; ++c) {
      h = h - A[k][c] * H[c];
      hs = hs - A[k][c] * Hs[c];
    }
    H[k] = h * A[k][k];
    Hs[k] = hs * A[k][k];
  }
  for (int k = 0; k < 6; ++k) {
    const LC<F> tangent = -Hs[k];
    std::memcpy(out->newton[k][0], &H[k].re, sizeof(Lane));
    std::memcpy(out->newton[k][1], &H[k].im, sizeof(Lane));
    std::memcpy(out->tangent[k][0], &tangent.re, sizeof(Lane));
    std::memcpy(out->tangent[k][1], &tangent.im, sizeof(Lane));
  }
  for (int l = 0; l < kCount; ++l) out->ok[l] = ok[l] != 0;
}

// The evaluation on four lanes of doubles and on eight lanes of floats.
__attribute__((target_clones("arch=x86-64-v3", "default"), optimize("O3"))) void EvaluateLanes(
    const LanePath<double>& path, const LaneInput<double>& in, LaneOutput<double>* out) {
  EvaluateLanesIn(path, in, out);
}
__attribute__((target_clones("arch=x86-64-v3", "default"), optimize("O3"))) void EvaluateLanes(
    const LanePath<float>& path, const LaneInput<float>& in, LaneOutput<float>* out) {
  EvaluateLanesIn(path, in, out);
}

#pragma GCC diagnostic pop

// Follows the paths `todo` from their start points (*points)[j] at s = 0 to
// the lines of `system`'s end with kLockstepTracking, as TrackPath does one
// by one, Lanes<F>::kCount at a time with the evaluation in the arithmetic
// F. A path tracked to its end gets tracked[j] true and its endpoint in
// (*points)[j], a failed one false.
template <typename F>
void TrackPathsInLockstep(const PathSystem& system, const std::vector<size_t>& todo,
                          std::vector<Reduced>* points, std::vector<bool>* tracked) {
  constexpr int kCount = Lanes<F>::kCount;
  const auto [kInitialStep, kMaxStep, kPredictorTolerance, kFirstCorrectionTolerance, kCorrectorTolerance,
              kMaxCorrectorIterations] = kLockstepTracking;
  constexpr double kMinStep = 1e-9;
  constexpr double kDivergence = 1e8;
  constexpr int kMaxSteps = 20000;
  constexpr double kSingleCorrection = 3e-3;
  enum class Stage { kIdle, kStartTangent, kSecond, kThird, kFourth, kCorrect };
  struct State {
    Stage stage = Stage::kIdle;
    size_t path = 0;
    double s = 0, h = 0, s_next = 0, error = 0, previous = 0;
    int num_steps = 0, iteration = 0;
    Reduced y, k1, k2, k3, point;
  };
  const LanePath<F> lane_path = MakeLanePath<F>(system);
  std::array<State, kCount> lanes;
  size_t next = 0;

  const auto finish = [&](State& lane, bool ok) {
    (*points)[lane.path] = lane.y;
    (*tracked)[lane.path] = ok && system.Lift(lane.y).allFinite();
    lane.stage = Stage::kIdle;
  };
  // Sets up the next step of the Runge-Kutta predictor, or ends the path.
  const auto begin_step = [&](State& lane) {
    if (lane.s >= 1) return finish(lane, true);
    if (lane.num_steps++ > kMaxSteps) return finish(lane, false);
    ++g_counts.steps;
    lane.h = std::min(lane.h, 1 - lane.s);
    lane.point = lane.y + 0.5 * lane.h * lane.k1;
    lane.stage = Stage::kSecond;
  };
  const auto reject = [&](State& lane) {
    ++g_counts.rejected;
    lane.h /= 2;
    if (lane.h < kMinStep) return finish(lane, false);
    begin_step(lane);
  };
  const auto evaluation_s = [](const State& lane) {
    switch (lane.stage) {
      case Stage::kStartTangent: return 0.0;
      case Stage::kSecond:
      case Stage::kThird: return lane.s + 0.5 * lane.h;
      case Stage::kFourth: return lane.s + lane.h;
      case Stage::kCorrect: return lane.s_next;
      default: return 0.0;
    }
  };

  LaneInput<F> in;
  LaneOutput<F> out;
  // One lane's results at a time, declared once: a vector of complex numbers
  // is zeroed on construction.
  Reduced newton, tangent;
  for (;;) {
    for (State& lane : lanes) {
      if (lane.stage != Stage::kIdle || next >= todo.size()) continue;
      lane = State();
      lane.path = todo[next++];
      lane.y = (*points)[lane.path];
      lane.point = lane.y;
      lane.stage = Stage::kStartTangent;
      ++g_counts.paths;
    }
    int first_busy = -1;
    for (int l = 0; l < kCount; ++l) {
      if (lanes[l].stage != Stage::kIdle && first_busy < 0) first_busy = l;
    }
    if (first_busy < 0) break;
    for (int l = 0; l < kCount; ++l) {
      // An idle lane repeats a busy lane's point; its results are ignored.
      const State& lane = lanes[lanes[l].stage == Stage::kIdle ? first_busy : l];
      for (int k = 0; k < 6; ++k) {
        in.y[k][0][l] = static_cast<F>(lane.point(k).real());
        in.y[k][1][l] = static_cast<F>(lane.point(k).imag());
      }
      in.s[l] = static_cast<F>(evaluation_s(lane));
    }
    EvaluateLanes(lane_path, in, &out);
    ++g_counts.rounds;
    for (int l = 0; l < kCount; ++l) {
      State& lane = lanes[l];
      if (lane.stage == Stage::kIdle) continue;
      ++g_counts.evaluations;
      // The tangent's finiteness is checked as it is read (a float is finite
      // exactly when its double is); only a correction reads the Newton step.
      bool tangent_finite = true;
      for (int k = 0; k < 6; ++k) {
        const F re = out.tangent[k][0][l], im = out.tangent[k][1][l];
        tangent_finite = tangent_finite && std::isfinite(re) && std::isfinite(im);
        tangent(k) = Complex(re, im);
      }
      if (lane.stage == Stage::kCorrect) {
        for (int k = 0; k < 6; ++k) newton(k) = Complex(out.newton[k][0][l], out.newton[k][1][l]);
      }
      const bool ok = out.ok[l];
      // A prediction stage without a tangent ends the path at its start and
      // rejects the step elsewhere.
      if (lane.stage != Stage::kCorrect && !(ok && tangent_finite)) {
        if (lane.stage == Stage::kStartTangent) {
          finish(lane, false);
        } else {
          reject(lane);
        }
        continue;
      }
      switch (lane.stage) {
        case Stage::kStartTangent:
          lane.k1 = tangent;
          lane.h = kInitialStep;
          begin_step(lane);
          break;
        case Stage::kSecond:
          lane.k2 = tangent;
          lane.point = lane.y + 0.5 * lane.h * tangent;
          lane.stage = Stage::kThird;
          break;
        case Stage::kThird:
          lane.k3 = tangent;
          lane.point = lane.y + lane.h * tangent;
          lane.stage = Stage::kFourth;
          break;
        case Stage::kFourth:
          lane.point = lane.y + (lane.h / 6) * (lane.k1 + 2.0 * lane.k2 + 2.0 * lane.k3 + tangent);
          lane.s_next = (1 - lane.s - lane.h) < 1e-15 ? 1.0 : lane.s + lane.h;
          lane.iteration = 0;
          lane.previous = 0;
          lane.stage = Stage::kCorrect;
          break;
        case Stage::kCorrect: {
          if (!ok) {
            reject(lane);
            break;
          }
          const double step = newton.norm();
          if (!std::isfinite(step)) {
            reject(lane);
            break;
          }
          lane.point -= newton;
          const double scale = 1 + lane.point.norm();
          if (lane.iteration == 0) {
            lane.error = step / scale;
            if (step > kFirstCorrectionTolerance * scale) {
              reject(lane);
              break;
            }
          }
          if (lane.iteration > 0 && step > 0.1 * lane.previous && step > 1e-13 * scale) {
            reject(lane);
            break;
          }
          // A prediction whose first Newton step is as small as
          // kSingleCorrection is taken after that one step: the point left
          // is within about its square, and the tangent of that evaluation
          // is good enough for the next prediction.
          if (step < kCorrectorTolerance * scale ||
              (lane.iteration == 0 && step < kSingleCorrection * scale)) {
            if (!tangent_finite) {
              reject(lane);
              break;
            }
            lane.y = lane.point;
            lane.s = lane.s_next;
            lane.k1 = tangent;
            const double factor =
                lane.error > 0 ? 0.9 * std::pow(kPredictorTolerance / lane.error, 0.2) : 4.0;
            lane.h = std::min(lane.h * std::clamp(factor, 0.5, 4.0), kMaxStep);
            if (lane.y.norm() > kDivergence) {
              finish(lane, false);
              break;
            }
            begin_step(lane);
            break;
          }
          lane.previous = step;
          if (++lane.iteration >= kMaxCorrectorIterations) reject(lane);
          break;
        }
        case Stage::kIdle: break;
      }
    }
  }
}


// Polish of every tracked endpoint on `system` at s = 0, kLanes at a time;
// an endpoint whose polish fails keeps its value.
void PolishInLockstep(const PathSystem& system, std::vector<Unknowns>* endpoints,
                      const std::vector<bool>& tracked) {
  constexpr int kPolishIterations = 6;
  const LanePath<double> lane_path = MakeLanePath<double>(system);
  std::vector<size_t> todo;
  for (size_t j = 0; j < tracked.size(); ++j) {
    if (tracked[j]) todo.push_back(j);
  }
  LaneInput<double> in;
  LaneOutput<double> out;
  for (size_t first = 0; first < todo.size(); first += kLanes) {
    const int num = static_cast<int>(std::min<size_t>(kLanes, todo.size() - first));
    std::array<Reduced, kLanes> y;
    std::array<bool, kLanes> busy{};
    std::array<double, kLanes> previous{};
    for (int l = 0; l < num; ++l) {
      y[l] = system.Reduce((*endpoints)[todo[first + l]]);
      busy[l] = true;
    }
    for (int l = num; l < kLanes; ++l) y[l] = y[0];
    for (int l = 0; l < kLanes; ++l) in.s[l] = 0;
    for (int iteration = 0; iteration < kPolishIterations; ++iteration) {
      for (int l = 0; l < kLanes; ++l) {
        for (int k = 0; k < 6; ++k) {
          in.y[k][0][l] = y[l](k).real();
          in.y[k][1][l] = y[l](k).imag();
        }
      }
      EvaluateLanes(lane_path, in, &out);
      bool any = false;
      for (int l = 0; l < num; ++l) {
        if (!busy[l]) continue;
        g_counts.evaluations += 1;
        Reduced dy;
        for (int k = 0; k < 6; ++k) dy(k) = Complex(out.newton[k][0][l], out.newton[k][1][l]);
        if (!out.ok[l] || !dy.allFinite()) {
          busy[l] = false;
          continue;
        }
        y[l] -= dy;
        // Done at a step of rounding size, or at a small step far below the
        // one before: Newton's method then converges quadratically, the error
        // left is about the step's square, and further steps only move the
        // point by rounding.
        const double relative_step = dy.norm() / (1 + y[l].norm());
        const bool contracted = relative_step < 1e-12 && relative_step < 1e-3 * previous[l];
        previous[l] = relative_step;
        if (relative_step < 1e-15 || contracted || iteration + 1 == kPolishIterations) {
          (*endpoints)[todo[first + l]] = system.Lift(y[l]);
          busy[l] = false;
        }
        any = any || busy[l];
      }
      if (!any) break;
    }
  }
}

// Uniform in [-1, 1) from two 32-bit outputs, the same on every library.
double UniformFromBits(std::mt19937* gen) {
  const uint64_t r1 = (*gen)();
  const uint64_t r2 = (*gen)();
  return 2 * (static_cast<double>((r2 << 21) + (r1 >> 11)) * 0x1.0p-53) - 1;
}

Vector3c RandomComplexVector(std::mt19937* gen) {
  Vector3c v;
  for (int k = 0; k < 3; ++k) {
    const double re = UniformFromBits(gen);
    v(k) = Complex(re, UniformFromBits(gen));
  }
  return v;
}

SixPointLines RandomLines(std::mt19937* gen) {
  SixPointLines p;
  for (int i = 0; i < 6; ++i) {
    p.d1[i] = RandomComplexVector(gen);
    p.c1[i] = RandomComplexVector(gen);
    p.d2[i] = RandomComplexVector(gen);
    p.c2[i] = RandomComplexVector(gen);
  }
  return p;
}

bool Lexicographically(const Unknowns& a, const Unknowns& b) {
  for (int k = 0; k < 7; ++k) {
    if (a(k).real() != b(k).real()) return a(k).real() < b(k).real();
    if (a(k).imag() != b(k).imag()) return a(k).imag() < b(k).imag();
  }
  return false;
}

struct StartSystem {
  Charts charts;
  SixPointLines lines;
  std::vector<Unknowns> solutions;
};

// Lines with one known solution, then monodromy: every known solution is
// carried around a random triangle of lines back to the start lines, and new
// endpoints are kept. It ends when a loop finds nothing new and all 64
// solutions of the problem are known, or after three loops without news.
StartSystem FindStartSystem(unsigned seed) {
  std::mt19937 gen(seed);
  StartSystem start;
  const auto random_vector4 = [&gen] {
    Vector4c v;
    for (int k = 0; k < 4; ++k) {
      const double re = UniformFromBits(&gen);
      v(k) = Complex(re, UniformFromBits(&gen));
    }
    return v;
  };
  start.charts.a = random_vector4();
  start.charts.b = random_vector4();
  start.lines = RandomLines(&gen);
  Vector4c q = random_vector4();
  q /= Dot(start.charts.a, q);
  Vector4c T = random_vector4();
  T /= Dot(start.charts.b, T);
  const Complex q_values[4] = {q(0), q(1), q(2), q(3)};
  const M3 Rt = UnnormalizedRotationM3(q_values).Transposed();
  const V3 Tv{T(1), T(2), T(3)};
  for (int i = 0; i < 6; ++i) {
    // f_i = d2 . w: take d2 at random in the plane w^T d2 = 0.
    const V3 d1 = ToV3(start.lines.d1[i]);
    const V3 u = CrossV(Tv, d1) + T(0) * CrossV(d1, ToV3(start.lines.c1[i]));
    const V3 w = Rt * u + T(0) * CrossV(ToV3(start.lines.c2[i]), Rt * d1);
    const V3 r = ToV3(start.lines.d2[i]);
    const V3 d2 = r + (-DotV(w, r) / DotV(w, w)) * w;
    start.lines.d2[i] = Vector3c(d2.x, d2.y, d2.z);
  }
  Unknowns z;
  z << q, T;
  start.solutions.push_back(z);

  const auto is_known = [&start](const Unknowns& candidate) {
    for (const Unknowns& known : start.solutions) {
      if ((candidate - known).norm() < 1e-6 * (1 + known.norm())) return true;
    }
    return false;
  };
  constexpr size_t kNumSolutions = 64;
  constexpr int kLoopsWithoutNews = 3;
  constexpr int kMaxLoops = 100;
  int quiet_loops = 0;
  for (int loop = 0; loop < kMaxLoops && quiet_loops < kLoopsWithoutNews; ++loop) {
    if (quiet_loops > 0 && start.solutions.size() == kNumSolutions) break;
    const SixPointLines a = RandomLines(&gen);
    const SixPointLines b = RandomLines(&gen);
    const std::vector<Unknowns> known = start.solutions;
    bool news = false;
    for (const Unknowns& solution : known) {
      Unknowns z_loop = solution;
      if (!TrackPath(start.lines, a, start.charts, &z_loop) ||
          !TrackPath(a, b, start.charts, &z_loop) ||
          !TrackPath(b, start.lines, start.charts, &z_loop) ||
          !(Polish(start.lines, start.charts, &z_loop) < 1e-12)) {
        continue;
      }
      if (!is_known(z_loop)) {
        start.solutions.push_back(z_loop);
        news = true;
      }
    }
    quiet_loops = news ? 0 : quiet_loops + 1;
  }
  std::sort(start.solutions.begin(), start.solutions.end(), Lexicographically);
  return start;
}

std::string FormatComplex(const Complex& value) {
  char text[128];
  std::snprintf(text, sizeof(text), "{%.17g, %.17g}", value.real(), value.imag());
  return text;
}

// The start system of the solver, read once from the generated tables.
const StartSystem& LoadedStartSystem() {
  static const StartSystem start = [] {
    StartSystem s;
    for (int k = 0; k < 4; ++k) {
      s.charts.a(k) = Complex(kSixPointStartCharts[0][k][0], kSixPointStartCharts[0][k][1]);
      s.charts.b(k) = Complex(kSixPointStartCharts[1][k][0], kSixPointStartCharts[1][k][1]);
    }
    for (int i = 0; i < 6; ++i) {
      Vector3c* parts[4] = {&s.lines.d1[i], &s.lines.c1[i], &s.lines.d2[i], &s.lines.c2[i]};
      for (int part = 0; part < 4; ++part) {
        for (int k = 0; k < 3; ++k) {
          (*parts[part])(k) = Complex(kSixPointStartLines[i][part][k][0], kSixPointStartLines[i][part][k][1]);
        }
      }
    }
    for (int j = 0; j < kSixPointNumStartSolutions; ++j) {
      Unknowns z;
      for (int k = 0; k < 8; ++k) {
        z(k) = Complex(kSixPointStartSolutions[j][k][0], kSixPointStartSolutions[j][k][1]);
      }
      s.solutions.push_back(z);
    }
    return s;
  }();
  return start;
}

// The real constraints of the normalised problem: g_i = (t x d1 + d1 x c1)^T
// R d2 + d1^T R (d2 x c2), and their Jacobian in a rotation increment
// (R <- exp([delta]x) R) and t.
void RealConstraints(const std::array<Eigen::Vector3d, 6>& d1, const std::array<Eigen::Vector3d, 6>& c1,
                     const std::array<Eigen::Vector3d, 6>& d2, const std::array<Eigen::Vector3d, 6>& c2,
                     const Eigen::Matrix3d& R, const Eigen::Vector3d& t,
                     Eigen::Matrix<double, 6, 1>* g, Eigen::Matrix<double, 6, 6>* J) {
  for (int i = 0; i < 6; ++i) {
    const Eigen::Vector3d u = t.cross(d1[i]) + d1[i].cross(c1[i]);
    const Eigen::Vector3d v = R * d2[i];
    const Eigen::Vector3d Rm2 = R * d2[i].cross(c2[i]);
    (*g)(i) = u.dot(v) + d1[i].dot(Rm2);
    if (J != nullptr) {
      J->block<1, 3>(i, 0) = (v.cross(u) + Rm2.cross(d1[i])).transpose();
      J->block<1, 3>(i, 3) = d1[i].cross(v).transpose();
    }
  }
}

}  // namespace

SixPointTrackingCounts& SixPointSolverCounts() { return g_counts; }

std::string GenerateSixPointStartHeader() {
  const StartSystem start = FindStartSystem(20261219);
  std::string text =
      "// Generated by generalized_relative_pose_start_main.cc; do not edit.\n"
      "//\n"
      "// Start of the homotopy of the six-point rig relative pose solver: the\n"
      "// charts a and b (a^T q = 1, b^T T = 1), six complex line pairs\n"
      "// (d1, c1, d2, c2) and all solutions (q, T) of their eight equations,\n"
      "// found by monodromy from one planted solution. Complex values are\n"
      "// {real, imaginary}.\n"
      "#pragma once\n\n"
      "namespace sfmkit {\n"
      "namespace internal {\n\n";
  text += "inline constexpr double kSixPointStartCharts[2][4][2] = {\n";
  for (const Vector4c* chart : {&start.charts.a, &start.charts.b}) {
    text += "    {" + FormatComplex((*chart)(0)) + ", " + FormatComplex((*chart)(1)) + ",\n";
    text += "     " + FormatComplex((*chart)(2)) + ", " + FormatComplex((*chart)(3)) + "},\n";
  }
  text += "};\n\n";
  text += "inline constexpr double kSixPointStartLines[6][4][3][2] = {\n";
  for (int i = 0; i < 6; ++i) {
    text += "    {\n";
    const Vector3c* parts[4] = {&start.lines.d1[i], &start.lines.c1[i], &start.lines.d2[i],
                                &start.lines.c2[i]};
    for (const Vector3c* part : parts) {
      text += "        {" + FormatComplex((*part)(0)) + ", " + FormatComplex((*part)(1)) + ",\n";
      text += "         " + FormatComplex((*part)(2)) + "},\n";
    }
    text += "    },\n";
  }
  text += "};\n\n";
  text += "inline constexpr int kSixPointNumStartSolutions = " +
          std::to_string(start.solutions.size()) + ";\n\n";
  text += "inline constexpr double kSixPointStartSolutions[" + std::to_string(start.solutions.size()) +
          "][8][2] = {\n";
  for (const Unknowns& z : start.solutions) {
    text += "    {" + FormatComplex(z(0)) + ", " + FormatComplex(z(1)) + ",\n";
    text += "     " + FormatComplex(z(2)) + ", " + FormatComplex(z(3)) + ",\n";
    text += "     " + FormatComplex(z(4)) + ", " + FormatComplex(z(5)) + ",\n";
    text += "     " + FormatComplex(z(6)) + ", " + FormatComplex(z(7)) + "},\n";
  }
  text += "};\n\n}  // namespace internal\n}  // namespace sfmkit\n";
  return text;
}

size_t SolveSixPointTracking(const std::vector<Eigen::Vector3d>& origins1,
                             const std::vector<Eigen::Vector3d>& directions1,
                             const std::vector<Eigen::Vector3d>& origins2,
                             const std::vector<Eigen::Vector3d>& directions2, const bool lockstep,
                             std::vector<SolverPose>* poses) {
  THROW_CHECK_GE(origins1.size(), 6);
  THROW_CHECK_GE(directions1.size(), 6);
  THROW_CHECK_GE(origins2.size(), 6);
  THROW_CHECK_GE(directions2.size(), 6);
  THROW_CHECK_NOTNULL(poses);
  poses->clear();

  // Normalised problem: unit directions, centres about their means scaled to
  // unit root-mean-square distance. x1' = s (x1 - o1), x2' = s (x2 - o2).
  Eigen::Vector3d mean1 = Eigen::Vector3d::Zero(), mean2 = Eigen::Vector3d::Zero();
  for (int i = 0; i < 6; ++i) {
    mean1 += origins1[i] / 6.0;
    mean2 += origins2[i] / 6.0;
  }
  double spread = 0;
  for (int i = 0; i < 6; ++i) {
    spread += (origins1[i] - mean1).squaredNorm() + (origins2[i] - mean2).squaredNorm();
  }
  spread = std::sqrt(spread / 12);
  // Coinciding centres leave the scale of t undetermined: no pose.
  if (!(spread > 1e-12 * (1 + mean1.norm() + mean2.norm()))) return 0;
  const double scale = 1 / spread;
  std::array<Eigen::Vector3d, 6> d1, c1, d2, c2;
  for (int i = 0; i < 6; ++i) {
    d1[i] = directions1[i].normalized();
    d2[i] = directions2[i].normalized();
    c1[i] = scale * (origins1[i] - mean1);
    c2[i] = scale * (origins2[i] - mean2);
    if (!(d1[i].allFinite() && d2[i].allFinite() && c1[i].allFinite() && c2[i].allFinite()) ||
        directions1[i].squaredNorm() == 0 || directions2[i].squaredNorm() == 0) {
      return 0;
    }
  }
  SixPointLines target;
  for (int i = 0; i < 6; ++i) {
    target.d1[i] = d1[i].cast<Complex>();
    target.c1[i] = c1[i].cast<Complex>();
    target.d2[i] = d2[i].cast<Complex>();
    target.c2[i] = c2[i].cast<Complex>();
  }

  // Endpoints with relatively smaller imaginary parts count as real.
  constexpr double kMaxImaginary = 1e-4;
  const StartSystem& start = LoadedStartSystem();
  const size_t num_paths = start.solutions.size();
  std::vector<Unknowns> endpoints(start.solutions);
  std::vector<bool> tracked(num_paths);
  const auto track = [&](size_t j, const TrackerSettings& settings) {
    endpoints[j] = start.solutions[j];
    tracked[j] = TrackPath(start.lines, target, start.charts, &endpoints[j], settings);
    // An ill-conditioned endpoint may polish slowly; the real refinement
    // below and its constraint check decide.
    if (tracked[j]) Polish(target, start.charts, &endpoints[j]);
    tracked[j] = tracked[j] && endpoints[j].allFinite();
  };
  if (lockstep) {
    // Eight paths at a time in single precision; a path that it cannot
    // follow (it has passed close to another path, or ends ill-conditioned)
    // is followed again from its start in double precision, four at a time.
    // Starting it afresh matters: by the time the single-precision tracker
    // gives up, the path may already have crossed over to a neighbour.
    const PathSystem path(start.lines, target, start.charts);
    std::vector<Reduced> points(num_paths);
    std::vector<size_t> all(num_paths);
    for (size_t j = 0; j < num_paths; ++j) {
      points[j] = path.Reduce(start.solutions[j]);
      all[j] = j;
    }
    TrackPathsInLockstep<float>(path, all, &points, &tracked);
    std::vector<size_t> failed;
    for (size_t j = 0; j < num_paths; ++j) {
      if (tracked[j]) continue;
      points[j] = path.Reduce(start.solutions[j]);
      failed.push_back(j);
    }
    TrackPathsInLockstep<double>(path, failed, &points, &tracked);
    for (size_t j = 0; j < num_paths; ++j) endpoints[j] = path.Lift(points[j]);
    PolishInLockstep(PathSystem(target, target, start.charts), &endpoints, tracked);
    for (size_t j = 0; j < num_paths; ++j) tracked[j] = tracked[j] && endpoints[j].allFinite();
  } else {
    for (size_t j = 0; j < num_paths; ++j) track(j, kFastTracking);
  }
  // Distinct start solutions end at distinct solutions: a failed path and
  // paths that end together are followed again with care.
  std::vector<bool> retrack(num_paths);
  for (size_t j = 0; j < num_paths; ++j) {
    retrack[j] = retrack[j] || !tracked[j];
    for (size_t k = 0; k < j && tracked[j]; ++k) {
      if (tracked[k] && (endpoints[j] - endpoints[k]).norm() < 1e-6 * (1 + endpoints[j].norm())) {
        retrack[j] = retrack[k] = true;
      }
    }
  }
  for (size_t j = 0; j < num_paths; ++j) {
    if (retrack[j]) track(j, kCarefulTracking);
  }

  std::vector<std::pair<Eigen::Matrix3d, Eigen::Vector3d>> found;
  for (size_t j = 0; j < num_paths; ++j) {
    if (!tracked[j]) continue;
    const Unknowns& z = endpoints[j];
    // Real solutions only: q a complex multiple of a real quaternion, and a
    // finite real translation.
    Eigen::Index largest = 0;
    z.head<4>().cwiseAbs().maxCoeff(&largest);
    const Vector4c q = z.head<4>() / z(largest);
    if (!(q.imag().norm() < kMaxImaginary)) continue;
    if (!(std::abs(z(4)) > 1e-12 * z.tail<4>().norm())) continue;
    const Vector3c t_complex = z.tail<3>() / z(4);
    if (!(t_complex.imag().norm() < kMaxImaginary * (1 + t_complex.norm()))) continue;
    const Eigen::Vector4d q_real = q.real();
    Eigen::Matrix3d R =
        Eigen::Quaterniond(q_real(0), q_real(1), q_real(2), q_real(3)).normalized().toRotationMatrix();
    Eigen::Vector3d t = t_complex.real();

    // Gauss-Newton on the six real constraints.
    Eigen::Matrix<double, 6, 1> g;
    Eigen::Matrix<double, 6, 6> J;
    for (int iteration = 0; iteration < 5; ++iteration) {
      RealConstraints(d1, c1, d2, c2, R, t, &g, &J);
      const Eigen::Matrix<double, 6, 1> step = J.colPivHouseholderQr().solve(g);
      if (!step.allFinite()) break;
      const Eigen::Vector3d delta = -step.head<3>();
      if (delta.norm() > 0) R = Eigen::AngleAxisd(delta.norm(), delta.normalized()).toRotationMatrix() * R;
      t -= step.tail<3>();
      if (step.norm() < 1e-15 * (1 + t.norm())) break;
    }
    RealConstraints(d1, c1, d2, c2, R, t, &g, nullptr);
    if (!(g.cwiseAbs().maxCoeff() < 1e-9)) continue;

    // Every point in front along both lines; a point at a camera centre
    // (depth 0 up to rounding) is not.
    constexpr double kMinDepth = 1e-8;
    bool admissible = true;
    for (int i = 0; i < 6 && admissible; ++i) {
      Eigen::Matrix<double, 3, 2> A;
      A.col(0) = d1[i];
      A.col(1) = -(R * d2[i]);
      const Eigen::Vector3d b = R * c2[i] + t - c1[i];
      const Eigen::Vector2d depths = A.colPivHouseholderQr().solve(b);
      admissible = depths(0) > kMinDepth && depths(1) > kMinDepth;
    }
    if (!admissible) continue;

    bool duplicate = false;
    for (const auto& [R_known, t_known] : found) {
      duplicate = duplicate || ((R - R_known).norm() < 1e-8 && (t - t_known).norm() < 1e-8 * (1 + t.norm()));
    }
    if (duplicate || found.size() >= 64) continue;
    found.emplace_back(R, t);
  }

  for (const auto& [R, t_normalized] : found) {
    // x1 = R x2 + t in the given frames, then its inverse rig2_from_rig1.
    const Eigen::Vector3d t = t_normalized / scale - R * mean2 + mean1;
    const Eigen::Matrix3d Rt = R.transpose();
    const Eigen::Quaterniond rotation(Rt);
    SolverPose pose;
    pose.rotation = Eigen::Vector4d(rotation.w(), rotation.x(), rotation.y(), rotation.z());
    pose.translation = -Rt * t;
    poses->push_back(pose);
  }
  return poses->size();
}

}  // namespace internal

size_t SolveGeneralizedRelativePose6pt(const std::vector<Eigen::Vector3d>& origins1,
                                       const std::vector<Eigen::Vector3d>& directions1,
                                       const std::vector<Eigen::Vector3d>& origins2,
                                       const std::vector<Eigen::Vector3d>& directions2,
                                       std::vector<SolverPose>* poses) {
  return internal::SolveSixPointTracking(origins1, directions1, origins2, directions2, true, poses);
}

}  // namespace sfmkit
