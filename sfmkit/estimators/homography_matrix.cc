#include "sfmkit/estimators/homography_matrix.h"

#include <cmath>

#include <Eigen/LU>
#include <Eigen/SVD>

#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace {

// First-row expansion, so that the accepted set does not depend on how a
// library routine orders its products.
double Determinant3(const Eigen::Matrix3d& H) {
  return H(0, 0) * (H(1, 1) * H(2, 2) - H(1, 2) * H(2, 1)) -
         H(0, 1) * (H(1, 0) * H(2, 2) - H(2, 0) * H(1, 2)) +
         H(0, 2) * (H(1, 0) * H(2, 1) - H(2, 0) * H(1, 1));
}

}  // namespace

void HomographyMatrixEstimator::Estimate(const std::vector<X_t>& points1,
                                         const std::vector<Y_t>& points2,
                                         std::vector<M_t>* models) {
  THROW_CHECK_EQ(points1.size(), points2.size());
  THROW_CHECK_GE(points1.size(), 4);
  THROW_CHECK(models != nullptr);
  models->clear();

  const size_t num_points = points1.size();
  Eigen::Matrix<double, Eigen::Dynamic, 9> A(2 * num_points, 9);
  for (size_t i = 0; i < num_points; ++i) {
    const double x = points1[i].x();
    const double y = points1[i].y();
    const double u = points2[i].x();
    const double v = points2[i].y();
    A.row(2 * i) << x, y, 1, 0, 0, 0, -u * x, -u * y, -u;
    A.row(2 * i + 1) << 0, 0, 0, x, y, 1, -v * x, -v * y, -v;
  }

  Eigen::Matrix<double, 9, 1> h;
  if (num_points == 4) {
    // Fix h[8] = 1: an 8x8 solve, much cheaper than a decomposition of A.
    const Eigen::Matrix<double, 8, 8> A8 = A.leftCols<8>();
    const Eigen::Matrix<double, 8, 1> b = -A.col(8);
    h.head<8>() = A8.partialPivLu().solve(b);
    h(8) = 1;
    if (h.head<8>().hasNaN()) {
      return;
    }
  } else {
    const Eigen::JacobiSVD<Eigen::Matrix<double, Eigen::Dynamic, 9>> svd(
        A, Eigen::ComputeFullV);
    // A non-finite matrix is not decomposed and has no non-zero singular
    // value.
    if (svd.info() != Eigen::Success || svd.rank() < 8) {
      return;
    }
    h = svd.matrixV().col(8);
  }

  const Eigen::Matrix3d H =
      Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(h.data());
  if (std::abs(Determinant3(H)) < 1e-8) {
    return;
  }
  models->push_back(H);
}

void HomographyMatrixEstimator::Residuals(const std::vector<X_t>& points1,
                                          const std::vector<Y_t>& points2,
                                          const M_t& H,
                                          std::vector<double>* residuals) {
  THROW_CHECK_EQ(points1.size(), points2.size());
  const size_t num_points = points1.size();
  residuals->resize(num_points);

  const double H_00 = H(0, 0), H_01 = H(0, 1), H_02 = H(0, 2);
  const double H_10 = H(1, 0), H_11 = H(1, 1), H_12 = H(1, 2);
  const double H_20 = H(2, 0), H_21 = H(2, 1), H_22 = H(2, 2);
  // Two points at a time on vectors of two doubles (the division is what
  // costs); every lane does the arithmetic of the single-point loop below
  // in the same order, so the residuals are the same to the bit.
  using Pair = double __attribute__((vector_size(2 * sizeof(double))));
  double* const out = residuals->data();
  size_t i = 0;
  for (; i + 1 < num_points; i += 2) {
    const Pair x = {points1[i].x(), points1[i + 1].x()};
    const Pair y = {points1[i].y(), points1[i + 1].y()};
    const Pair s = 1.0 / (H_20 * x + H_21 * y + H_22);
    const Pair du = Pair{points2[i].x(), points2[i + 1].x()} -
                    (H_00 * x + H_01 * y + H_02) * s;
    const Pair dv = Pair{points2[i].y(), points2[i + 1].y()} -
                    (H_10 * x + H_11 * y + H_12) * s;
    const Pair r = du * du + dv * dv;
    out[i] = r[0];
    out[i + 1] = r[1];
  }
  for (; i < num_points; ++i) {
    const double x = points1[i].x();
    const double y = points1[i].y();
    const double s = 1.0 / (H_20 * x + H_21 * y + H_22);
    const double du = points2[i].x() - (H_00 * x + H_01 * y + H_02) * s;
    const double dv = points2[i].y() - (H_10 * x + H_11 * y + H_12) * s;
    (*residuals)[i] = du * du + dv * dv;
  }
}

}  // namespace sfmkit
