#include "sfmkit/estimators/fundamental_matrix.h"

#include <cmath>

#include <Eigen/Geometry>
#include <Eigen/QR>

#include "sfmkit/estimators/utils.h"
#include "sfmkit/math/polynomial.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace {

// Cofactor matrix of the 3x3 matrix whose rows are f[0..2], f[3..5] and
// f[6..8] (the transpose of the column-major matrix of f); the determinant
// and the traces below are the same for a matrix and its transpose.
Eigen::Matrix3d Cofactors(const Eigen::Matrix<double, 9, 1>& f) {
  const Eigen::Vector3d r0 = f.segment<3>(0);
  const Eigen::Vector3d r1 = f.segment<3>(3);
  const Eigen::Vector3d r2 = f.segment<3>(6);
  Eigen::Matrix3d cofactors;
  cofactors.row(0) = r1.cross(r2);
  cofactors.row(1) = r2.cross(r0);
  cofactors.row(2) = r0.cross(r1);
  return cofactors;
}

// Sum over the nine entries of f times the cofactor at the same position.
double CofactorDot(const Eigen::Matrix<double, 9, 1>& f,
                   const Eigen::Matrix3d& cofactors) {
  double sum = 0;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      sum += f(3 * r + c) * cofactors(r, c);
    }
  }
  return sum;
}

}  // namespace

void SevenPointFundamentalMatrixEstimator::Estimate(
    const std::vector<X_t>& points1, const std::vector<Y_t>& points2,
    std::vector<M_t>* models) {
  THROW_CHECK_EQ(points1.size(), 7);
  THROW_CHECK_EQ(points2.size(), 7);
  THROW_CHECK(models != nullptr);
  models->clear();

  // Column i is the constraint of pair i on f, F(r, c) = f[r + 3c].
  Eigen::Matrix<double, 9, 7> M;
  for (int i = 0; i < 7; ++i) {
    const double x1 = points1[i].x();
    const double y1 = points1[i].y();
    const double x2 = points2[i].x();
    const double y2 = points2[i].y();
    M.col(i) << x1 * x2, x1 * y2, x1, y1 * x2, y1 * y2, y1, x2, y2, 1;
  }

  // The last two columns of Q span the null space of M^T.
  const Eigen::FullPivHouseholderQR<Eigen::Matrix<double, 9, 7>> qr(M);
  const Eigen::Matrix<double, 9, 9> Q = qr.matrixQ();
  Eigen::Matrix<double, 9, 1> f1 = Q.col(7);
  const Eigen::Matrix<double, 9, 1> f2 = Q.col(8);
  // Candidates are lambda * f1 + f2.
  f1 -= f2;

  // det(lambda F1 + F2) = c0 lambda^3 + c1 lambda^2 + c2 lambda + c3.
  const Eigen::Matrix3d cofactors1 = Cofactors(f1);
  const Eigen::Matrix3d cofactors2 = Cofactors(f2);
  const double c0 = f1.segment<3>(0).dot(cofactors1.row(0));
  const double c1 = CofactorDot(f2, cofactors1);
  const double c2 = CofactorDot(f1, cofactors2);
  const double c3 = f2.segment<3>(0).dot(cofactors2.row(0));
  if (std::abs(c0) < 1e-16) {
    return;
  }

  double roots[3];
  const int num_roots = SolveCubic(c1 / c0, c2 / c0, c3 / c0, roots);
  models->reserve(num_roots);
  for (int i = 0; i < num_roots; ++i) {
    Eigen::Matrix<double, 9, 1> f = roots[i] * f1 + f2;
    const double squared_norm = f.squaredNorm();
    if (squared_norm > 0) {
      f /= std::sqrt(squared_norm);
    }
    models->push_back(Eigen::Map<const Eigen::Matrix3d>(f.data()));
  }
}

void SevenPointFundamentalMatrixEstimator::Residuals(
    const std::vector<X_t>& points1, const std::vector<Y_t>& points2,
    const M_t& F, std::vector<double>* residuals) {
  ComputeSquaredSampsonErrors(points1, points2, F, residuals);
}

}  // namespace sfmkit
