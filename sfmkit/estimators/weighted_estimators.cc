/*
 * Fits a fundamental matrix or a homography to weighted point pairs and measures how far a
 * homography misses its pairs. Both fits normalise each view, stack linear equations scaled by the
 * root of the weight, take the unit vector that the stacked matrix shrinks most, and undo the
 * normalisation. Arguments are checked before the output list is cleared, so a throw leaves it as
 * it was, while a fit that fails later leaves it empty.
 */
#include "sfmkit/estimators/weighted_estimators.h"

#include <cmath>

#include <Eigen/LU>
#include <Eigen/SVD>

#include "sfmkit/estimators/utils.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace {

using RowMajorMatrix3d = Eigen::Matrix<double, 3, 3, Eigen::RowMajor>;

// Expands along the first row; the homography fit uses it to turn down matrices close to singular.
double Determinant3(const Eigen::Matrix3d& H) {
  return H(0, 0) * (H(1, 1) * H(2, 2) - H(1, 2) * H(2, 1)) -
         H(0, 1) * (H(1, 0) * H(2, 2) - H(2, 0) * H(1, 2)) +
         H(0, 2) * (H(1, 0) * H(2, 1) - H(2, 0) * H(1, 1));
}

}  // namespace

void WeightedEightPointEstimator::Estimate(
    const std::vector<Eigen::Vector2d>& points1,
    const std::vector<Eigen::Vector2d>& points2,
    const std::vector<double>& weights, std::vector<Eigen::Matrix3d>* models) {
  THROW_CHECK_EQ(points1.size(), points2.size());
  THROW_CHECK_EQ(points1.size(), weights.size());
  THROW_CHECK_GE(points1.size(), 8);
  THROW_CHECK(models != nullptr);
  models->clear();

  const size_t num_points = points1.size();
  std::vector<Eigen::Vector2d> normed_points1, normed_points2;
  Eigen::Matrix3d normed_from_orig1, normed_from_orig2;
  CenterAndNormalizePoints(points1, &normed_points1, &normed_from_orig1);
  CenterAndNormalizePoints(points2, &normed_points2, &normed_from_orig2);

  Eigen::Matrix<double, Eigen::Dynamic, 9> A(num_points, 9);
  for (size_t i = 0; i < num_points; ++i) {
    const double x = normed_points1[i].x();
    const double y = normed_points1[i].y();
    const double xp = normed_points2[i].x();
    const double yp = normed_points2[i].y();
    // The nine products follow the row-major order of F, so the row times f equals x2^T F x1 for
    // the normalised pair.
    A.row(i) << xp * x, xp * y, xp, yp * x, yp * y, yp, x, y, 1;
    // The squared equation error gains the weight itself: weight 4 doubles the row and quadruples
    // its share. Weight 0 leaves a zero row, and a negative one gives NaN.
    A.row(i) *= std::sqrt(weights[i]);
  }

  // The full V is needed for exactly eight pairs: A is then 8 x 9 and a thin V would lack the
  // ninth column read below.
  const Eigen::JacobiSVD<Eigen::Matrix<double, Eigen::Dynamic, 9>> svd(
      A, Eigen::ComputeFullV);
  // A non-finite design matrix (negative weight, coincident points) is not
  // decomposed; its null vector would be zero and the denormalised model
  // zero or NaN, which no caller can use.
  if (svd.info() != Eigen::Success) {
    return;
  }
  // Singular values come in decreasing order, so the last column is the unit vector with the
  // smallest |A f|.
  const Eigen::Matrix<double, 9, 1> f = svd.matrixV().col(8);
  const Eigen::Matrix3d F0 = Eigen::Map<const RowMajorMatrix3d>(f.data());
  if (F0.hasNaN()) {
    return;
  }

  const Eigen::JacobiSVD<Eigen::Matrix3d> svd_F(
      F0, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::Vector3d singular_values = svd_F.singularValues();
  // Noise gives F0 full rank. Dropping the smallest singular value yields the nearest rank-2
  // matrix, whose epipolar lines meet in one point.
  singular_values(2) = 0;
  const Eigen::Matrix3d Fn = svd_F.matrixU() * singular_values.asDiagonal() *
                             svd_F.matrixV().transpose();

  // With n = T x in each view, n2^T Fn n1 = x2^T (T2^T Fn T1) x1, hence the transpose on the left.
  const Eigen::Matrix3d F =
      normed_from_orig2.transpose() * Fn * normed_from_orig1;
  if (!F.allFinite()) {
    return;
  }
  models->resize(1);
  (*models)[0] = F;
}

void WeightedHomographyEstimator::Estimate(
    const std::vector<Eigen::Vector2d>& points1,
    const std::vector<Eigen::Vector2d>& points2,
    const std::vector<double>& weights, std::vector<Eigen::Matrix3d>* models) {
  THROW_CHECK_EQ(points1.size(), points2.size());
  THROW_CHECK_EQ(points1.size(), weights.size());
  THROW_CHECK_GE(points1.size(), 4);
  THROW_CHECK(models != nullptr);
  models->clear();

  const size_t num_points = points1.size();
  std::vector<Eigen::Vector2d> normed_points1, normed_points2;
  Eigen::Matrix3d normed_from_orig1, normed_from_orig2;
  CenterAndNormalizePoints(points1, &normed_points1, &normed_from_orig1);
  CenterAndNormalizePoints(points2, &normed_points2, &normed_from_orig2);

  Eigen::Matrix<double, Eigen::Dynamic, 9> A(2 * num_points, 9);
  for (size_t i = 0; i < num_points; ++i) {
    const double x = normed_points1[i].x();
    const double y = normed_points1[i].y();
    const double xp = normed_points2[i].x();
    const double yp = normed_points2[i].y();
    const double w = std::sqrt(weights[i]);
    // Each pair gives two equations, xp * (h3 . p) = h1 . p and the same for yp with h2, where h1
    // to h3 are the rows of H and p is (x, y, 1).
    A.row(2 * i) << x, y, 1, 0, 0, 0, -xp * x, -xp * y, -xp;
    A.row(2 * i + 1) << 0, 0, 0, x, y, 1, -yp * x, -yp * y, -yp;
    A.row(2 * i) *= w;
    A.row(2 * i + 1) *= w;
  }

  const Eigen::JacobiSVD<Eigen::Matrix<double, Eigen::Dynamic, 9>> svd(
      A, Eigen::ComputeFullV);
  // A non-finite matrix is not decomposed and has no non-zero singular value.
  if (svd.info() != Eigen::Success || svd.rank() < 8) {
    return;
  }
  const Eigen::Matrix<double, 9, 1> h = svd.matrixV().col(8);
  const Eigen::Matrix3d Hn = Eigen::Map<const RowMajorMatrix3d>(h.data());
  const Eigen::Matrix3d H =
      normed_from_orig2.inverse() * Hn * normed_from_orig1;
  // A NaN determinant would pass the comparison with 1e-8, so NaN is tested by itself. The
  // threshold applies to the denormalised H.
  if (H.hasNaN() || std::abs(Determinant3(H)) < 1e-8) {
    return;
  }
  models->resize(1);
  (*models)[0] = H;
}

void WeightedEstimator::Residuals(const std::vector<Eigen::Vector2d>& points1,
                                  const std::vector<Eigen::Vector2d>& points2,
                                  const Eigen::Matrix3d& H,
                                  std::vector<double>* residuals) {
  THROW_CHECK_EQ(points1.size(), points2.size());
  const size_t num_points = points1.size();
  residuals->resize(num_points);
  for (size_t i = 0; i < num_points; ++i) {
    const Eigen::Vector3d p = H * points1[i].homogeneous();
    const double k = 1.0 / p.z();
    // For example, p = (20, 40, 2) projects to (10, 20); against a measured (13, 24) the residual
    // is 9 + 16 = 25.
    const double dx = points2[i].x() - k * p.x();
    const double dy = points2[i].y() - k * p.y();
    (*residuals)[i] = dx * dx + dy * dy;
  }
}

}  // namespace sfmkit
