/*
 * Computes essential matrices from corresponding viewing directions, with the convention x2^T E x1
 * = 0. The five-point and eight-point estimators build the same linear constraints and return
 * candidate models without needing a start value; the five-point one can return several or none.
 * The weighted and the bearing estimator instead refine the matrix passed in E, which must hold a
 * start value: a shared routine splits it into a pose, minimizes Sampson errors over that pose and
 * composes the matrix again.
 */
#include "sfmkit/estimators/essential_matrix.h"

#include <algorithm>
#include <cmath>

#include <Eigen/LU>
#include <Eigen/QR>
#include <Eigen/SVD>

#include "sfmkit/estimators/five_point_coefficients.h"
#include "sfmkit/estimators/utils.h"
#include "sfmkit/geometry/essential_matrix.h"
#include "sfmkit/geometry/rigid3.h"
#include "sfmkit/math/polynomial.h"
#include "sfmkit/optim/tiny_solver.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace {

using RowMajorMatrix3d = Eigen::Matrix<double, 3, 3, Eigen::RowMajor>;
using ConstraintMatrix = Eigen::Matrix<double, Eigen::Dynamic, 9>;

// Row i holds x2[0] x1^T, x2[1] x1^T, x2[2] x1^T, so that its product with
// the row-major entries of E is x2^T E x1.
ConstraintMatrix EpipolarConstraints(const std::vector<Eigen::Vector3d>& x1,
                                     const std::vector<Eigen::Vector3d>& x2) {
  // One row per correspondence. The loop runs over x1 and reads x2 at the same index, so the
  // callers check for equal sizes first.
  ConstraintMatrix A(x1.size(), 9);
  for (size_t i = 0; i < x1.size(); ++i) {
    A.row(i) << x2[i](0) * x1[i].transpose(), x2[i](1) * x1[i].transpose(),
        x2[i](2) * x1[i].transpose();
  }
  return A;
}

}  // namespace

void FivePointEssentialMatrixEstimator::Estimate(
    const std::vector<X_t>& cam_rays1, const std::vector<Y_t>& cam_rays2,
    std::vector<M_t>* models) {
  THROW_CHECK_EQ(cam_rays1.size(), cam_rays2.size());
  THROW_CHECK_GE(cam_rays1.size(), 5);
  THROW_CHECK(models != nullptr);
  // Cleared up front, so that an early return leaves no models instead of old ones.
  models->clear();

  const ConstraintMatrix Q = EpipolarConstraints(cam_rays1, cam_rays2);

  // Basis of the (least-squares) null space of Q.
  Eigen::Matrix<double, 9, 4> N = Eigen::Matrix<double, 9, 4>::Zero();
  if (cam_rays1.size() == 5) {
    // The last four columns of the orthogonal factor of Q^T are orthogonal to all five rows of Q,
    // so they span its null space when the rows are independent.
    const Eigen::Matrix<double, 9, 5> Qt = Q.transpose();
    const Eigen::FullPivHouseholderQR<Eigen::Matrix<double, 9, 5>> qr(Qt);
    const Eigen::Matrix<double, 9, 9> orthogonal = qr.matrixQ();
    N = orthogonal.rightCols<4>();
  } else {
    // More than five rows generally have no four-dimensional null space. The right singular
    // vectors of the four smallest singular values, which Eigen sorts last, are the closest fit.
    const Eigen::JacobiSVD<ConstraintMatrix> svd(Q, Eigen::ComputeFullV);
    // A non-finite Q is not decomposed; the basis stays zero.
    if (svd.info() == Eigen::Success) {
      N = svd.matrixV().rightCols<4>();
    }
  }

  // Ten cubic constraints over the 20 monomials of x, y, z.
  Eigen::Matrix<double, 10, 20> A;
  internal::FivePointConstraintMatrix(N, &A);

  // Eliminate the first ten monomials.
  const Eigen::Matrix<double, 10, 10> A_left = A.leftCols<10>();
  const Eigen::Matrix<double, 10, 10> A_right = A.rightCols<10>();
  // Each row now expresses one of the first ten monomials through the last ten: monomial + C.row *
  // rest = 0.
  const Eigen::Matrix<double, 10, 10> C = A_left.partialPivLu().solve(A_right);

  // Rows (x^2 z, x^2), (y^2 z, y^2), (xyz, xy): e - z f leaves
  // x bx(z) + y by(z) + b1(z) = 0.
  Eigen::Matrix<double, 3, 13> B;
  // Uses rows 4 and 5, 6 and 7, 8 and 9 of C. Multiplying f by z and subtracting cancels the
  // leading monomials, and shifts the entries of f one power higher in z than those of e.
  for (int i = 0; i < 3; ++i) {
    const auto e = C.row(2 * i + 4);
    const auto f = C.row(2 * i + 5);
    B.row(i) << -f(0), e(0) - f(1), e(1) - f(2), e(2),  //
        -f(3), e(3) - f(4), e(4) - f(5), e(5),          //
        -f(6), e(6) - f(7), e(7) - f(8), e(8) - f(9), e(9);
  }

  Eigen::Matrix<double, 11, 1> coeffs;
  // The 3 x 3 system has a solution (x, y, 1) only where its determinant vanishes. Its columns
  // have degrees 3, 3 and 4 in z, hence a polynomial of degree 10.
  internal::FivePointTenthDegreeCoefficients(B, &coeffs);

  Eigen::VectorXd roots_real;
  Eigen::VectorXd roots_imag;
  if (!FindPolynomialRootsCompanionMatrix(coeffs, &roots_real, &roots_imag)) {
    return;
  }

  models->reserve(roots_real.size());
  for (Eigen::Index i = 0; i < roots_real.size(); ++i) {
    // Complex roots give no real matrix. The tolerance accepts roots whose imaginary part is only
    // rounding noise.
    if (std::abs(roots_imag(i)) > 1e-10) {
      continue;
    }
    const double z = roots_real(i);
    const double z2 = z * z;
    const double z3 = z2 * z;
    const double z4 = z3 * z;
    Eigen::Matrix3d Bz;
    // Evaluates the polynomials at this root; the coefficients in B are stored from the highest
    // power down.
    for (int j = 0; j < 3; ++j) {
      const auto b = B.row(j);
      Bz(j, 0) = b(0) * z3 + b(1) * z2 + b(2) * z + b(3);
      Bz(j, 1) = b(4) * z3 + b(5) * z2 + b(6) * z + b(7);
      Bz(j, 2) = b(8) * z4 + b(9) * z3 + b(10) * z2 + b(11) * z + b(12);
    }
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(Bz, Eigen::ComputeFullV);
    // At a root Bz is singular, and the singular vector of its smallest singular value is
    // proportional to (x, y, 1).
    const Eigen::Vector3d X = svd.matrixV().col(2);
    // The division below cannot scale such a vector to a last entry of 1.
    if (std::abs(X(2)) < 1e-10) {
      continue;
    }
    const double x = X(0) / X(2);
    const double y = X(1) / X(2);
    Eigen::Matrix<double, 9, 1> v = x * N.col(0) + y * N.col(1) + z * N.col(2) + N.col(3);
    const double squared_norm = v.squaredNorm();
    // A zero basis gives a zero vector, which is kept as it is instead of becoming NaN.
    if (squared_norm > 0) {
      v /= std::sqrt(squared_norm);
    }
    // The entries are in row-major order, as laid out by EpipolarConstraints; a default Eigen map
    // would give the transpose.
    models->push_back(Eigen::Map<const RowMajorMatrix3d>(v.data()));
  }
}

void FivePointEssentialMatrixEstimator::Residuals(
    const std::vector<X_t>& cam_rays1, const std::vector<Y_t>& cam_rays2,
    const M_t& E, std::vector<double>* residuals) {
  ComputeSquaredSampsonErrorsRays(cam_rays1, cam_rays2, E, residuals);
}

void EightPointEssentialMatrixEstimator::Estimate(
    const std::vector<X_t>& points1, const std::vector<Y_t>& points2,
    std::vector<M_t>* models) {
  CHECK_GE(points1.size(), 8);
  CHECK_EQ(points1.size(), points2.size());

  const ConstraintMatrix A = EpipolarConstraints(points1, points2);
  const Eigen::JacobiSVD<ConstraintMatrix> svd(A, Eigen::ComputeFullV);
  // Stays zero if the decomposition fails, in which case the single model returned is the zero
  // matrix.
  Eigen::Matrix<double, 9, 1> e = Eigen::Matrix<double, 9, 1>::Zero();
  if (svd.info() == Eigen::Success) {
    e = svd.matrixV().col(8);
  }
  const Eigen::Matrix3d E_raw = Eigen::Map<const RowMajorMatrix3d>(e.data());

  const Eigen::JacobiSVD<Eigen::Matrix3d> svd_E(
      E_raw, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Eigen::Vector3d singular_values = svd_E.singularValues();
  // An essential matrix has two equal singular values and one zero. Replacing (1.2, 0.8, 0.1) by
  // (1, 1, 0) gives the nearest such matrix in the Frobenius norm.
  const double s = (singular_values(0) + singular_values(1)) / 2;
  const Eigen::Matrix3d E = svd_E.matrixU() * Eigen::Vector3d(s, s, 0).asDiagonal() *
                            svd_E.matrixV().transpose();
  models->resize(1);
  (*models)[0] = E;
}

void EightPointEssentialMatrixEstimator::Residuals(
    const std::vector<X_t>& points1, const std::vector<Y_t>& points2,
    const M_t& E, std::vector<double>* residuals) {
  ComputeSquaredSampsonErrorsBearings(points1, points2, E, residuals);
}

// Works on a pose rather than on the nine entries, so the result is an essential matrix by
// construction. factors may be null for an unweighted problem.
template <typename CostFunctor>
bool RefineEssentialMatrix(const std::vector<Eigen::Vector3d>& points1,
                           const std::vector<Eigen::Vector3d>& points2,
                           const std::vector<double>* factors,
                           Eigen::Matrix3d* E) {
  Rigid3d cam2_from_cam1;
  std::vector<Eigen::Vector3d> points3D;
  PoseFromEssentialMatrix(*E, points1, points2, &cam2_from_cam1, &points3D);
  // No points came out of the decomposition, so there is no pose to start from; E is left
  // unchanged.
  if (points3D.empty()) {
    return false;
  }

  const CostFunctor functor(points1, points2, factors);
  using Function = AutoDiffResidualFunction<CostFunctor, 7>;
  Function function(functor);
  TinySolver<Function, RelativePoseManifold> solver;
  const TinySolverTypes::Options options;

  // Holds the quaternion in Eigen's coefficient order, then the translation. The two maps are
  // views into this array, so they show the solver's result after Solve.
  double x[7];
  Eigen::Map<Eigen::Vector4d> rotation(x);
  Eigen::Map<Eigen::Vector3d> translation(x + 4);
  rotation = cam2_from_cam1.rotation.coeffs();
  if (rotation.squaredNorm() > 0) {
    rotation /= rotation.norm();
  }
  translation = cam2_from_cam1.translation;
  // The scale of an essential matrix is arbitrary, so the translation is reduced to a direction.
  // The test avoids dividing by zero.
  if (translation.squaredNorm() > 0) {
    translation /= translation.norm();
  }

  solver.Solve(function, x, options);

  // A non-finite result is dropped. E is then composed from the start pose, and the function still
  // returns true.
  if (Eigen::Map<const Eigen::Matrix<double, 7, 1>>(x).allFinite()) {
    Eigen::Vector4d refined = rotation;
    if (refined.squaredNorm() > 0) {
      refined /= refined.norm();
    }
    cam2_from_cam1.rotation.coeffs() = refined;
    cam2_from_cam1.translation = translation;
  }
  *E = EssentialMatrixFromPose(cam2_from_cam1);
  return true;
}

// The template is defined in this source file, so other files can link only against the two
// functors instantiated here.
template bool RefineEssentialMatrix<RaySampsonCostFunctor>(
    const std::vector<Eigen::Vector3d>&, const std::vector<Eigen::Vector3d>&,
    const std::vector<double>*, Eigen::Matrix3d*);
template bool RefineEssentialMatrix<BearingSampsonCostFunctor>(
    const std::vector<Eigen::Vector3d>&, const std::vector<Eigen::Vector3d>&,
    const std::vector<double>*, Eigen::Matrix3d*);

bool WeightedEssentialMatrixEstimator::Estimate(
    const std::vector<Eigen::Vector3d>& cam_rays1,
    const std::vector<Eigen::Vector3d>& cam_rays2,
    const std::vector<double>& weights, Eigen::Matrix3d* E) {
  THROW_CHECK_EQ(cam_rays1.size(), cam_rays2.size());
  THROW_CHECK_EQ(cam_rays1.size(), weights.size());
  THROW_CHECK_GE(cam_rays1.size(), kMinNumSamples);
  THROW_CHECK_NOTNULL(E);

  std::vector<double> factors(weights.size());
  for (size_t i = 0; i < weights.size(); ++i) {
    // A residual scaled by sqrt(w) counts w times in a sum of squares: weight 4 gives factor 2.
    // Negative weights become 0 instead of NaN.
    factors[i] = std::sqrt(std::max(weights[i], 0.0));
  }
  return RefineEssentialMatrix<RaySampsonCostFunctor>(cam_rays1, cam_rays2,
                                                      &factors, E);
}

bool BearingEssentialMatrixEstimator::Estimate(
    const std::vector<Eigen::Vector3d>& bearings1,
    const std::vector<Eigen::Vector3d>& bearings2, Eigen::Matrix3d* E) {
  THROW_CHECK_EQ(bearings1.size(), bearings2.size());
  THROW_CHECK_GE(bearings1.size(), kMinNumSamples);
  THROW_CHECK_NOTNULL(E);
  return RefineEssentialMatrix<BearingSampsonCostFunctor>(bearings1, bearings2,
                                                          nullptr, E);
}

}  // namespace sfmkit
