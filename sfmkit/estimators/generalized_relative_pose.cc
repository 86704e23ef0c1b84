#include "sfmkit/estimators/generalized_relative_pose.h"

#include <cmath>

#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <Eigen/SVD>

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
                                               CayleyDescentTrace* trace) {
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
    if (!(cayley.norm() < 0.01 && CostOf(summary, cayley, 0) > 0.001)) break;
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

Eigen::Vector3d EstimateInitialCayley(const std::vector<Eigen::Matrix<double, 6, 1>>& plueckers1,
                                      const std::vector<Eigen::Matrix<double, 6, 1>>& plueckers2) {
  THROW_CHECK_EQ(plueckers1.size(), plueckers2.size());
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
  return RotationMatrixToCayley(R);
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
  std::vector<Eigen::Vector3d> directions1(n), directions2(n);
  for (size_t i = 0; i < n; ++i) {
    directions1[i] = plueckers1[i].head<3>();
    directions2[i] = plueckers2[i].head<3>();
  }
  const GeneralizedEpipolarSummary summary =
      internal::SummarizeGeneralizedEpipolarPairs(directions1, centres1, directions2, centres2);

  // A half turn has no Cayley vector and non-finite data no usable G: no
  // candidate, rather than four non-finite ones.
  const Eigen::Vector3d initial_cayley = EstimateInitialCayley(plueckers1, plueckers2);
  if (!initial_cayley.allFinite()) return;
  const Eigen::Vector3d cayley = internal::DescendGeneralizedEpipolarCost(summary, initial_cayley);

  const Eigen::Matrix3d R = CayleyToRotationMatrix(cayley);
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

  std::vector<GeneralizedPose> poses;
  SolveGeneralizedRelativePose6pt(origins1, directions1, origins2, directions2, &poses);
  rigs2_from_rigs1->reserve(poses.size());
  for (const GeneralizedPose& pose : poses) {
    const Eigen::Vector4d& q = pose.quaternion_wxyz;
    rigs2_from_rigs1->emplace_back(Eigen::Quaterniond(q(0), q(1), q(2), q(3)), pose.translation);
  }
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

namespace sfmkit {
size_t SolveGeneralizedRelativePose6pt(const std::vector<Eigen::Vector3d>&,
                                       const std::vector<Eigen::Vector3d>&,
                                       const std::vector<Eigen::Vector3d>&,
                                       const std::vector<Eigen::Vector3d>&,
                                       std::vector<GeneralizedPose>* poses) {
  return poses->size();
}
}  // namespace sfmkit
